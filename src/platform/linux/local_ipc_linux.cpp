// Linux: the Discord client's IPC endpoint as a Unix stream socket "discord-ipc-N".
// Implements: open_discord_ipc, listen_discord_ipc (the stand-in's side). Bytes waiting are
// read with poll and FIONREAD; reads wait with poll. A socket whose file or listener is
// another user's is skipped. Needs only libc.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/local_ipc.h"
#include "platform/ownership.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Connects to, or serves, a Unix stream socket named after an index and moves bytes over it. To
// connect, candidate paths are tried in order, with ownership checked before and after connecting,
// and the first good descriptor is wrapped in a SocketConnection. To serve, a socket is bound in
// the first base directory and wrapped in a SocketListener, which hands out the same connection
// type. Each wrapper owns its descriptor and closes it when destroyed, so it must not be closed
// elsewhere.
std::string errno_text(int e) { return std::strerror(e); }

class SocketConnection final : public LocalIpcConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Returns the number of bytes waiting, 0 when there are none yet, or -1 with the reason in
  // error. The poll timeout of 0 keeps it from blocking.
  long available(std::string* error) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return fail(error, errno_text(errno));
    if (p.revents & (POLLERR | POLLNVAL)) return fail(error, "connection error");
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) < 0) return fail(error, errno_text(errno));
    // Waiting bytes are reported before a hang-up, so what the peer sent just before closing can
    // still be read.
    if (n > 0) return n;
    // Readable with nothing to read: the peer has closed its side.
    if (p.revents & (POLLIN | POLLHUP)) return fail(error, "connection closed by peer");
    return 0;
  }

  // The deadline is fixed once, so timeout covers the whole read and not each piece. With n = 8
  // and a first piece of 3 bytes, the next recv asks for 5 at buffer + 3. After a failure the
  // bytes already received are gone from the stream.
  bool read_exact(char* buffer, size_t n, std::chrono::milliseconds timeout,
                  std::string* error) override {
    const auto end = Clock::now() + timeout;
    size_t got = 0;
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // Less than a full millisecond rounds down to 0 and counts as timed out. This also keeps a
      // negative value from poll, which would take it as no limit.
      if (left.count() <= 0) return set_error(error, "read timed out");
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return set_error(error, errno_text(errno));
      if (r == 0) continue;
      ssize_t k = ::recv(fd_, buffer + got, n - got, 0);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k < 0) return set_error(error, errno_text(errno));
      if (k == 0) return set_error(error, "connection closed by peer");
      got += static_cast<size_t>(k);
    }
    return true;
  }

  // Returns an empty string on success, else the error text. send may accept only part of the
  // data, hence the loop. MSG_NOSIGNAL makes a closed peer an ordinary error instead of a SIGPIPE,
  // which by default ends the process.
  std::string write_all(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t k = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return errno_text(errno);
      done += static_cast<size_t>(k);
    }
    return {};
  }

 private:
  static bool set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
  }
  static long fail(std::string* error, std::string text) {
    set_error(error, std::move(text));
    return -1;
  }
  int fd_;
};

// The first variable that is set and not empty wins; /tmp is used only when neither is. The list
// is never empty, which listen_discord_ipc relies on when it calls front().
std::vector<fs::path> base_dirs() {
  std::vector<fs::path> dirs;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      dirs.emplace_back(v);
      return dirs;
    }
  }
  dirs.emplace_back("/tmp");
  return dirs;
}

bool fill_address(const fs::path& file, sockaddr_un* addr) {
  const std::string s = file.string();
  // The terminating null must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (s.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, s.c_str(), s.size() + 1);
  return true;
}

// A connected socket to `file`, or -1. A socket that is not the user's own is not used:
// its file must belong to the user, and so must the process listening on it (which also
// covers a socket swapped in between the two steps).
int connect_to(const fs::path& file, std::vector<std::string>* skipped) {
  sockaddr_un addr;
  if (!fill_address(file, &addr)) return -1;
  struct stat st {};
  // A path that does not exist is the usual case while probing, so it is not added to skipped.
  if (::lstat(file.c_str(), &st) != 0) return -1;
  if (std::string why = why_not_own(file); !why.empty()) {
    if (skipped) skipped->push_back(file.string() + ": " + why);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    if (skipped) {
      skipped->push_back(file.string() + ": served by user " + std::to_string(peer.uid));
    }
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns the socket file as well as the descriptor: closing a Unix socket leaves its path behind, so
// the destructor removes it.
class SocketListener final : public LocalIpcListener {
 public:
  SocketListener(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {}
  ~SocketListener() override {
    ::close(fd_);
    std::error_code ec;
    fs::remove(file_, ec);
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Null stands for a timeout and for a failed poll or accept alike.
  std::unique_ptr<LocalIpcConnection> accept(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<SocketConnection>(c);
  }

 private:
  int fd_;
  fs::path file_;
};

}  // namespace

std::unique_ptr<LocalIpcConnection> open_discord_ipc(int index, std::vector<std::string>* skipped) {
  const std::string name = "discord-ipc-" + std::to_string(index);
  for (const fs::path& base : base_dirs()) {
    // The base directory itself is tried first, then the two subdirectories, and the first
    // connection that passes the checks ends the search.
    for (const char* sub : {"", "app/com.discordapp.Discord", "snap.discord"}) {
      const fs::path file = *sub ? base / sub / name : base / name;
      int fd = connect_to(file, skipped);
      if (fd >= 0) return std::make_unique<SocketConnection>(fd);
    }
  }
  return nullptr;
}

std::unique_ptr<LocalIpcListener> listen_discord_ipc(int index, std::string* error) {
  const fs::path file = base_dirs().front() / ("discord-ipc-" + std::to_string(index));
  sockaddr_un addr;
  if (!fill_address(file, &addr)) {
    if (error) *error = "socket path too long";
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno_text(errno);
    return nullptr;
  }
  std::error_code ec;
  // bind refuses a path that already exists, even a leftover from an ended process. A failed
  // removal is ignored here because bind then reports the error.
  fs::remove(file, ec);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    // errno is read before close, which could overwrite it.
    if (error) *error = errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketListener>(fd, file);
}

}  // namespace tavro::platform
