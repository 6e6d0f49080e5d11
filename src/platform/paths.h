// Where the program and the user's files are, and the file names that differ per OS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

// Full path of the running executable.
std::filesystem::path executable_path();

// The per-user data root (Windows: %APPDATA%; Linux: $XDG_CONFIG_HOME, else ~/.config).
// Empty when the environment names none.
std::optional<std::filesystem::path> user_data_root();

// A per-user directory for runtime registrations (virtual decks); created on demand by
// the caller. Windows: %LOCALAPPDATA%\Tavro\run; Linux: $XDG_RUNTIME_DIR/tavro, else a
// folder in the temporary directory named after the user id.
std::filesystem::path runtime_registry_dir();

// Files that an earlier run or version may have left in the start-up directory, in the
// order in which they are removed. The first entry is the executable's own name + ".bak".
std::vector<std::string> leftover_file_names(const std::string& executable_name);

// The executable's file name as the program assumes it when unpackaged ("Tavro.exe").
std::string default_executable_name();

}  // namespace tavro::platform
