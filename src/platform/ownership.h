// Whether a file, socket or folder that Tavro reads from a place other users can reach is
// the user's own (another account must not be able to plant a deck registration there or
// listen as the Discord client), and keeping the user's own files to the user.
//
// Thread contract: free functions, callable from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tavro::platform {

// Empty when `path` (symbolic links followed) belongs to this user and, when it is a folder,
// nobody else may write in it; else why not, in words for the log ("owned by user 65534",
// "writable by others", "does not exist").
//  - Linux: the owner's uid is the effective uid; a folder has neither group nor other write
//    permission.
//  - Windows: the owner's SID is the user's own (or, in an elevated process, the
//    Administrators group, which then owns what the process creates); folders are not
//    checked for other writers, since the places read (%LOCALAPPDATA%) are per-user.
std::string why_not_own(const std::filesystem::path& path);

// Makes `path` readable by the user alone: Linux, a folder 0700 and a file 0600 (kept
// executable for the user when it was); Windows, nothing (the data folders under
// %APPDATA% are the user's by their inherited ACL). Empty, or the failure's text.
std::string keep_private(const std::filesystem::path& path);

}  // namespace tavro::platform
