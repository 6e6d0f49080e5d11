// POSIX: open/write/fsync, rename(2) and an fsync of the directory. Files are created for
// the user alone (0600).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/durable_file.h"

namespace tavro::platform {
namespace {
// Reads errno when called, so it must run before any call that may change it. A missing file gives
// "[Errno 2] No such file or directory: 'a' (open)".
std::string errno_text(const char* what, const std::filesystem::path& path) {
  return std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
         path.string() + "' (" + what + ")";
}
}  // namespace

std::string write_file_synced(const std::filesystem::path& path, std::string_view data) {
  // The mode counts only on creation; an existing file is emptied at once and keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text("open", path);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      std::string err = errno_text("write", path);
      ::close(fd);
      return err;
    }
    // A write may take fewer bytes than asked: 4 of 10 leaves 6, sent from p + 4.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string err = errno_text("fsync", path);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno_text("close", path);
  return {};
}

// Both paths must be on one file system, or rename fails and `to` stays as it was.
std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_text("rename", from);
  std::filesystem::path dir = to.parent_path();
  // A bare name such as "a.json" has an empty parent path.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename itself has happened
    ::close(dfd);
  }
  return {};
}

}  // namespace tavro::platform
