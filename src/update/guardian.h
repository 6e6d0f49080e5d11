// The update guardian's script: the text that waits for this process to end, swaps the
// executables and starts the new one, for PowerShell (Windows) and POSIX sh (Linux).
//
// Thread contract: pure functions.
#pragma once

#include <filesystem>
#include <string>

namespace tavro {

struct GuardianValues {
  std::filesystem::path log_path;      // the transcript beside the executable
  std::filesystem::path exe_path;      // the executable being replaced
  std::filesystem::path new_exe_path;  // the new one, beside it
  long current_pid = 0;
  std::filesystem::path exe_dir;
};

// Every path is written as a single-quoted literal of the script's language, so no path
// text is ever expanded or run.
std::string powershell_guardian(const GuardianValues& v);
std::string posix_guardian(const GuardianValues& v);

// 'text' with its single quotes escaped: PowerShell doubles them; sh closes, escapes and
// reopens ('\'').
std::string powershell_quote(const std::string& text);
std::string sh_quote(const std::string& text);

}  // namespace tavro
