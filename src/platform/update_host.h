// What self-update needs of the OS: the names of its files, the size floor of a download,
// the code-signature test, removing the downloaded-file mark, unpacking an update of the
// whole folder, and starting the guardian that swaps the old version for the new one after
// the program has ended.
//
// Thread contract: free functions, callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

enum class GuardianScript { kPowerShell, kPosixShell };

struct UpdateHost {
  std::string new_executable_name;  // the download: "Tavro_new.exe" / "tavro_new"
  std::string transcript_name;      // "update_ps_log.txt" / "update_sh_log.txt"
  std::uintmax_t min_size = 0;      // a smaller download is refused
  GuardianScript script = GuardianScript::kPosixShell;
  // What an update replaces. Linux: the whole folder of a portable install (executable,
  // helpers, resources), downloaded as one signed archive (gzip tar), since the helpers and
  // the UI must match the executable. Windows: the executable alone.
  bool whole_folder = false;
};
UpdateHost update_host();

// Fetches a file that accompanies the download (its `suffix` appended to the download's
// address, e.g. ".minisig"); nullopt when it cannot be had.
using CompanionFetcher = std::function<std::optional<std::string>(const std::string& suffix)>;

// Empty when this build can accept an update at all, else why not; asked before anything
// is fetched, so a certain refusal costs no download.
//  - Windows: the running executable `running_exe` has a valid Authenticode signature (an
//    unsigned build accepts nothing). `public_key` is not used.
//  - Linux: `public_key` is a usable minisign public key (a build without one accepts
//    nothing). `running_exe` is not used.
std::string update_refusal(const std::filesystem::path& running_exe, const std::string& public_key);

struct SignatureVerdict {
  std::string refusal;  // empty when the signature holds, else why not
  // The version the signature vouches for ("1.2.3"), empty when the signed data names none.
  // The caller refuses an update that is not newer than the running version, so an older
  // signed release cannot be offered again.
  std::string version;
};

// The signature test of `new_file`, and the version it vouches for.
//  - Windows: Authenticode (WinVerifyTrust) on both files, and the same signing
//    certificate on the new file as on `running_exe`; an unsigned running build accepts
//    nothing. The version is the new file's version resource (fixed file version, "a.b.c.d"),
//    which the signature covers. `fetch_companion` and `public_key` are not used.
//  - Linux: a detached minisign signature (fetched as ".minisig") made with the release key
//    `public_key` (the text of a minisign public key, or its base64 line); no key accepts
//    nothing. The version is the second word of the signed trusted comment
//    "tavro <version> …". `running_exe` is not used.
SignatureVerdict verify_update_signature(const std::filesystem::path& new_file,
                                         const std::filesystem::path& running_exe,
                                         const CompanionFetcher& fetch_companion,
                                         const std::string& public_key);

// Whether downloaded files carry a mark to remove (Windows' zone identifier; Linux has none).
bool unblock_needed();
// Removes it (PowerShell Unblock-File, no window, waited for): nullopt when PowerShell ran,
// whatever its exit status, else why it could not be started.
std::optional<std::string> unblock_download(const std::filesystem::path& file);

// Unpacks the downloaded update archive (whole_folder hosts: a gzip tar) into the existing,
// empty folder `into`. Returns the failure's text, or empty. Windows: always a failure.
std::string unpack_update_archive(const std::filesystem::path& archive,
                                  const std::filesystem::path& into);

// The guardian's environment as NAME=value entries: Windows, exactly seven (APPDATA, PATH,
// SYSTEMDRIVE, SYSTEMROOT, TEMP, TMP, USERPROFILE; sorted, as Windows keeps them); Linux,
// empty: the guardian inherits this process's environment.
std::vector<std::string> guardian_environment();

// Where the guardian script is written. Windows: the folder named by TEMP (read as UTF-16,
// so a user named "Jiří" keeps his path), else the current directory. Linux: $TMPDIR, else
// /tmp.
std::filesystem::path guardian_temp_dir();

// Starts the guardian script detached from this process (its own session or process group,
// no window, no inherited handles; Windows: the seven-variable environment). Returns the
// failure's text, or empty.
std::string start_guardian(const std::filesystem::path& script);

// This process's id.
long current_process_id();

// Ends this process at once with exit code 0: no clean-up runs.
[[noreturn]] void exit_now();

}  // namespace tavro::platform
