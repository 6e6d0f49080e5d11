// Linux: ownership of a path by stat(2) against the effective uid, and owner-only modes by
// chmod(2). Needs only libc.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ownership.h"

namespace tavro::platform {

std::string why_not_own(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "writable by others";
  }
  return {};
}

std::string keep_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & S_IXUSR ? 0700 : 0600);
  if ((st.st_mode & 07777) == mode) return {};
  if (::chmod(path.c_str(), mode) != 0) return std::strerror(errno);
  return {};
}

}  // namespace tavro::platform
