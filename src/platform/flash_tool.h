// The firmware flashing tool (arduino-cli): where it is found on this system and the
// environment it runs with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tavro::platform {

struct FlashToolDirs {
  std::filesystem::path data_dir;     // DATA_DIR
  std::filesystem::path base_dir;     // BASE_DIR
  std::filesystem::path working_dir;  // the current working directory
};

// The tool: one on the program search path, else the first existing file of this system's
// list (Windows: arduino-cli.exe in DATA_DIR, BASE_DIR, the working directory, the Arduino
// IDE 2's bundled copy under %LOCALAPPDATA% and %USERPROFILE%\AppData\Local, the two
// "Arduino CLI" folders of Program Files; Linux: arduino-cli in DATA_DIR, BASE_DIR, the
// working directory, ~/.local/bin, ~/bin, then the IDE 2's bundled copy beside an
// arduino-ide executable). nullopt when there is none.
std::optional<std::filesystem::path> find_flash_tool(const FlashToolDirs& dirs);

struct FlashToolEnvironment {
  Environment environment;  // what the tool is started with
  std::string root;         // shown as "Root" in the job's log
};

// The tool's environment built from `own` (the controller's). Windows: the system folders
// put in front of PATH, SystemRoot/WINDIR/COMSPEC, PATHEXT with .EXE, TEMP/TMP,
// USERPROFILE = `home` and LOCALAPPDATA under it; names are matched without regard to
// case. Linux: `own` unchanged, root "/".
FlashToolEnvironment flash_tool_environment(const Environment& own, const std::string& home);

// The user's home directory (Windows: the profile folder; Linux: $HOME).
std::string user_home_directory();

}  // namespace tavro::platform
