// The update guardian's script: the text that waits for this process to end, puts the new
// version in place of the old and starts it. PowerShell (Windows) swaps the executables;
// POSIX sh (Linux) swaps the whole folder of a portable install.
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

struct FolderGuardianValues {
  std::filesystem::path log_path;  // the transcript, in the old folder's bin/
  std::filesystem::path root;      // the install's folder: bin/, lib/, share/
  std::filesystem::path new_root;  // the new version's folder, unpacked beside it
  std::filesystem::path backup;    // where the old folder is kept (an earlier one is replaced)
  std::string executable_name;     // bin/<name> is started
  long current_pid = 0;
};

inline constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// Every path is written as a single-quoted literal of the script's language, so no path
// text is ever expanded or run; paths are taken literally (no wildcards). The text is UTF-8
// and begins with its byte-order mark, so Windows PowerShell reads every path right.
std::string powershell_guardian(const GuardianValues& v);
// Waits for the process, then (retrying like the executable swap) moves `root` to `backup`
// and `new_root` to `root`; carries what the old bin/ held beside the executable (a portable
// install's data: config.json, uploads/, sounds/, ...) into the new bin/, and starts the new
// executable there. When the new folder never moves in, the old one is moved back.
std::string posix_folder_guardian(const FolderGuardianValues& v);

// 'text' with its single quotes escaped: PowerShell doubles them; sh closes, escapes and
// reopens ('\'').
std::string powershell_quote(const std::string& text);
std::string sh_quote(const std::string& text);

}  // namespace tavro
