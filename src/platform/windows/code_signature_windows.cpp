// Windows: Authenticode through WinVerifyTrust (WINTRUST_ACTION_GENERIC_VERIFY_V2, no UI,
// no revocation check), its state closed after each call.
// Implements: verify_code_signature (code_signature.h). Links wintrust.
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

#include "platform/code_signature.h"

namespace tavro::platform {

std::string verify_code_signature(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  // info keeps only a pointer, so path must stay alive and unchanged until the closing call has
  // returned.
  info.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verify call leaves its state handle in data, so the same structure goes back to be
  // released. This comes before the verdict is examined, so that every return path has closed the
  // state.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (verdict == 0) return {};
  // Ten characters and the terminator fit: TRUST_E_NOSIGNATURE, for example, is written as
  // 0x800B0100.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(verdict));
  if (verdict == TRUST_E_NOSIGNATURE) return std::string("no signature (") + code + ")";
  return std::string("signature not trusted (") + code + ")";
}

}  // namespace tavro::platform
