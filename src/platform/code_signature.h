// Code-signature test of an executable file before it is started: Authenticode, checked
// the way Windows checks a download (WinVerifyTrust, the system's trust roots).
//
// Thread contract: free function, callable from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tavro::platform {

// Empty when `file` carries a valid Authenticode signature that the system trusts, else
// why not. Windows: WinVerifyTrust (generic verify, no UI, no revocation check). Linux: no
// trust store for Windows signatures here, so every file is refused: a caller that would
// start an installer never starts one that was not checked.
std::string verify_code_signature(const std::filesystem::path& file);

}  // namespace tavro::platform
