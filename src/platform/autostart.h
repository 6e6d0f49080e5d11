// Starting the program at log-in: the file that the desktop runs for each user session.
//
// Thread contract: free functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::platform {

struct AutostartEntry {
  std::filesystem::path file;                   // what to write (its folder may not exist yet)
  std::string content;                          // the file's exact bytes
  std::vector<std::filesystem::path> obsolete;  // older entries to remove first
  std::string message;                          // the success text for the user
};

// The entry that starts `executable` with --hidden at log-in. Windows: a one-line script
// in the Startup folder under %APPDATA%; Linux: an XDG autostart desktop entry in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart). Throws std::runtime_error when
// the environment names no such folder.
AutostartEntry autostart_entry(const std::filesystem::path& executable);

}  // namespace tavro::platform
