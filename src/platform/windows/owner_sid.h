// The owner check shared by the Windows files: whether an object's owner SID is this user's.
#pragma once

#include <windows.h>

#include <string>

namespace tavro::platform {

// Empty when `owner` is the user's SID or the token's default owner (the Administrators
// group in an elevated process); else why not.
std::string why_not_own_sid(PSID owner);

// The same for an open kernel object, such as the client end of a named pipe (its owner
// is the pipe's creator).
std::string why_not_own_handle(HANDLE object);

// Empty when the process `pid` runs as this user (its token's user SID is ours); else why
// not, also when its token cannot be read (another user's, or an elevated process).
std::string why_not_own_process(DWORD pid);

}  // namespace tavro::platform
