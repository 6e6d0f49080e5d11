// Linux child processes through posix_spawn with a pipe on standard output; liveness by
// kill(pid, 0).
// Implements: ChildProcess, process_alive. Needs only libc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace tavro::platform {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int out_fd = -1;
  bool reaped = false;
  bool ended = false;
  std::string buffer;

  bool try_reap(bool block) {
    if (reaped) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  terminate();
  if (impl_->out_fd >= 0) ::close(impl_->out_fd);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The parent may block termination signals for its own threads; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (error) *error = std::strerror(rc);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->out_fd = fds[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = d.buffer.find('\n'); nl != std::string::npos) {
      std::string line = d.buffer.substr(0, nl);
      d.buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (d.ended) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd p{d.out_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(d.out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      d.ended = true;
      continue;
    }
    d.buffer.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::output_ended() const { return impl_->ended && impl_->buffer.empty(); }

long ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::running() { return !impl_->try_reap(false); }

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  if (d.try_reap(false)) return;
  ::kill(d.pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (d.try_reap(false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
}

void ChildProcess::kill() {
  Impl& d = *impl_;
  if (d.try_reap(false)) return;
  ::kill(d.pid, SIGKILL);
  d.try_reap(true);
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace tavro::platform
