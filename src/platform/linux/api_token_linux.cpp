// Linux: the API token file under $XDG_RUNTIME_DIR (else a 0700 folder of the user's own in
// the temporary directory), written through a fresh 0600 file and a rename, read only when
// the folder and the file pass the owner checks. Needs nothing beyond libc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/api_token.h"

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

// Reads errno, so it has to be called before any other call can change it.
std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

fs::path token_folder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. The fallback name carries the uid, which gives each user a
  // folder of their own in the shared temporary directory.
  if (run && *run) return fs::path(run) / "tavro";
  return fs::temp_directory_path() / ("tavro-run-" + std::to_string(::geteuid()));
}

}  // namespace

std::string new_api_token() {
  std::random_device rd;  // getrandom(2) / /dev/urandom
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = rd();
    // Highest digit first, leading zeros kept: 0x1F gives "0000001f". Eight words thus make
    // exactly 64 digits.
    for (int shift = 28; shift >= 0; shift -= 4) out += hex[(word >> shift) & 0xF];
  }
  return out;
}

fs::path api_token_file() { return token_folder() / "api-token"; }

bool private_folder_ok(const fs::path& dir, std::string* why) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a folder fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (why) *why = errno_text("cannot inspect", dir);
    return false;
  }
  std::string problem;
  if (!S_ISDIR(st.st_mode)) {
    problem = "is not a folder";
  } else if (st.st_uid != ::geteuid()) {
    problem = "belongs to user " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    problem = "is open to other users";
  }
  if (problem.empty()) return true;
  if (why) *why = dir.string() + " " + problem;
  return false;
}

std::string publish_api_token(const std::string& token) {
  const fs::path dir = token_folder();
  // An existing folder is no error here; the checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_text("cannot create", dir);
  struct stat st {};
  // A folder of ours that others may enter (an older registry folder) is closed up; one of
  // someone else's is never used.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
  if (std::string why; !private_folder_ok(dir, &why)) return why;
  const fs::path file = dir / "api-token";
  // In the same folder as the target, so the rename stays on one file system and readers see the
  // old file or the complete new one.
  const fs::path temp = dir / ("api-token." + new_api_token().substr(0, 16));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text("cannot create", temp);
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Taken before close, which may overwrite errno.
  const std::string write_error = written ? "" : errno_text("cannot write", temp);
  ::close(fd);
  if (written && ::rename(temp.c_str(), file.c_str()) == 0) return {};
  const std::string error = written ? errno_text("cannot rename", temp) : write_error;
  ::unlink(temp.c_str());
  return error;
}

std::optional<std::string> read_api_token(std::string* why) {
  const fs::path file = api_token_file();
  if (!private_folder_ok(file.parent_path(), why)) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting for a writer if the name is a FIFO.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = errno_text("cannot open", file);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  // fstat examines the file that was opened, even if the name has been given to another since.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  } else if (why) {
    *why = file.string() + " is not a private file of this user";
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    // Keeps the reason set above; the caller must pass an empty string to receive this one.
    if (why && why->empty()) *why = file.string() + " holds no token";
    return std::nullopt;
  }
  return text;
}

}  // namespace tavro::platform
