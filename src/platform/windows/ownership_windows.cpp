// Windows: ownership by the owner SID of a file, folder or kernel object, compared with the
// process token's user and default owner. Implements platform/ownership.h and owner_sid.h.
// Folders are not checked for other writers, and keep_private leaves the inherited ACL of
// the per-user data folder as it is. Links advapi32.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/ownership.h"
#include "platform/windows/owner_sid.h"

namespace tavro::platform {
namespace {

// The token's information of `kind` (TokenUser or TokenOwner), empty when it cannot be read.
std::vector<BYTE> token_info(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  std::vector<BYTE> out;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  out.resize(size);
  if (size == 0 || !GetTokenInformation(token, kind, out.data(), size, &size)) out.clear();
  CloseHandle(token);
  return out;
}

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an unknown owner";
  std::string out = text;
  LocalFree(text);
  return out;
}

}  // namespace

std::string why_not_own_sid(PSID owner) {
  if (!owner || !IsValidSid(owner)) return "no owner";
  const std::vector<BYTE> user = token_info(TokenUser);
  const std::vector<BYTE> def = token_info(TokenOwner);
  if (!user.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
    return {};
  if (!def.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(def.data())->Owner))
    return {};
  return "owned by " + sid_text(owner);
}

std::string why_not_own_handle(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "its owner cannot be read (error " + std::to_string(rc) + ")";
  std::string why = why_not_own_sid(owner);
  LocalFree(sd);
  return why;
}

std::string why_not_own_process(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return "process " + std::to_string(pid) + " cannot be asked who runs it";
  HANDLE token = nullptr;
  std::string why = "process " + std::to_string(pid) + " runs as another user";
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> theirs(size);
    const std::vector<BYTE> ours = token_info(TokenUser);
    if (size > 0 && !ours.empty() &&
        GetTokenInformation(token, TokenUser, theirs.data(), size, &size) &&
        EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                 reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid)) {
      why.clear();
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return why;
}

std::string why_not_own(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  const DWORD rc = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "its owner cannot be read (error " + std::to_string(rc) + ")";
  std::string why = why_not_own_sid(owner);
  LocalFree(sd);
  return why;
}

std::string keep_private(const std::filesystem::path&) { return {}; }

}  // namespace tavro::platform
