// Linux child processes: posix_spawn with a pipe on standard output (and error), started
// clean: empty signal mask, default dispositions, every descriptor from 3 up closed in the
// child (posix_spawn_file_actions_addclosefrom_np where glibc has it, else fork/exec with
// close_range). A child of its own group leads a new process group, which is signalled
// whole. Detached programs get a session of their own and are reaped by one
// background thread. Liveness by kill(pid, 0).
// Implements: current_environment, ChildProcess, start_detached, process_alive. Needs only
// libc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "platform/process.h"
#include "platform/thread_name.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define TAVRO_SPAWN_CLOSEFROM 1
#else
#include <sys/syscall.h>
constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
#endif

extern char** environ;

namespace tavro::platform {

namespace {

// Waits for the children that were started without a waiting caller. One thread, started
// on first need, polling every 200 ms while it has children to wait for.
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static ChildReaper reaper;
    return reaper;
  }
  void adopt(pid_t pid) {
    {
      MutexLock lock(mu_);
      pids_.push_back(pid);
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      }
    }
    cv_.notify_all();
  }

 private:
  // Not analysed: it holds the lock but for its waits, which take the stop token and so go
  // through a std::condition_variable_any on the plain mutex.
  void run(std::stop_token stop) NO_THREAD_SAFETY_ANALYSIS {
    set_thread_name("child-reaper");
    std::unique_lock<std::mutex> lock(mu_.native());
    while (!stop.stop_requested()) {
      cv_.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
      for (size_t i = 0; i < pids_.size();) {
        int status = 0;
        const pid_t r = ::waitpid(pids_[i], &status, WNOHANG);
        if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
          pids_[i] = pids_.back();
          pids_.pop_back();
        } else {
          ++i;
        }
      }
    }
  }
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);  // last: stopped and joined first
};

// What one spawn needs, in the C shapes exec takes.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt: environ
  std::string cwd;                              // empty: unchanged
  int out_fd = -1;                              // becomes standard output (and error if merged)
  int err_fd = -1;                              // becomes standard error when not merged
  bool merge_stderr = false;
  bool new_session = false;
  bool new_group = false;
  bool search_path = false;
};

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Every signal but the two that cannot be caught.
sigset_t all_signals() {
  sigset_t set;
  sigfillset(&set);
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  return set;
}

#ifdef TAVRO_SPAWN_CLOSEFROM

// Returns 0 or the errno of the failure.
int spawn_clean(SpawnRequest& r, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (r.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, r.out_fd, STDOUT_FILENO);
    if (r.merge_stderr) posix_spawn_file_actions_adddup2(&actions, r.out_fd, STDERR_FILENO);
  }
  if (!r.merge_stderr && r.err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, r.err_fd, STDERR_FILENO);
  if (!r.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, r.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t all = all_signals();
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (r.new_session) flags |= POSIX_SPAWN_SETSID;
  if (r.new_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv = c_strings(r.argv);
  std::vector<std::string> env_copy = r.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = c_strings(env_copy);
  char** env = r.env ? envp.data() : environ;
  const int rc = r.search_path
                     ? ::posix_spawnp(pid, r.program.c_str(), &actions, &attr, argv.data(), env)
                     : ::posix_spawn(pid, r.program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

#else

// fork/exec: the child resets its signals, closes 3 and up and reports a failed exec
// through a close-on-exec pipe.
int spawn_clean(SpawnRequest& r, pid_t* pid) {
  std::vector<char*> argv = c_strings(r.argv);
  std::vector<std::string> env_copy = r.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = c_strings(env_copy);
  char** env = r.env ? envp.data() : environ;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const sigset_t all = all_signals();
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler runs in the child before exec
  const pid_t child = ::fork();
  if (child == 0) {
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    if (r.new_session) ::setsid();
    if (r.new_group) ::setpgid(0, 0);
    if (r.out_fd >= 0) {
      ::dup2(r.out_fd, STDOUT_FILENO);
      if (r.merge_stderr) ::dup2(r.out_fd, STDERR_FILENO);
    }
    if (!r.merge_stderr && r.err_fd >= 0) ::dup2(r.err_fd, STDERR_FILENO);
    int err = 0;
    if (!r.cwd.empty() && ::chdir(r.cwd.c_str()) != 0) err = errno;
    if (err == 0) {
      // Marked close-on-exec rather than closed, so the report pipe lives until exec.
      if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < max; ++fd)
          if (fd != report[1]) ::close(fd);
      }
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      if (r.search_path)
        ::execvpe(r.program.c_str(), argv.data(), env);
      else
        ::execve(r.program.c_str(), argv.data(), env);
      err = errno;
    }
    (void)::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_errno;
  }
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof err) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

#endif

SpawnRequest make_request(const std::filesystem::path& program, const ChildOptions& o) {
  SpawnRequest r;
  r.program = program.string();
  r.argv.push_back(r.program);
  r.argv.insert(r.argv.end(), o.args.begin(), o.args.end());
  if (o.environment) {
    r.env.emplace();
    for (const auto& [name, value] : *o.environment) r.env->push_back(name + "=" + value);
  }
  r.cwd = o.working_directory.string();
  r.merge_stderr = o.merge_stderr;
  r.new_group = o.own_group;
  r.search_path = o.search_path;
  return r;
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool group = false;  // pid is also the id of the child's own process group
  int out_fd = -1;
  bool reaped = false;
  int exit_code = 0;
  bool ended = false;
  std::string buffer;

  bool try_reap(bool block) {
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      reaped = true;
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;
    }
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
  ChildOptions options;
  options.args = args;
  return start_with(program, options, error);
}

std::unique_ptr<ChildProcess> ChildProcess::start_with(const std::filesystem::path& program,
                                                       const ChildOptions& options,
                                                       std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  SpawnRequest request = make_request(program, options);
  request.out_fd = fds[1];
  if (!options.merge_stderr && !options.stderr_file.empty()) {
    request.err_fd = ::open(options.stderr_file.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (request.err_fd < 0) {
      if (error) *error = options.stderr_file.string() + ": " + std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
  }
  pid_t pid = -1;
  const int rc = spawn_clean(request, &pid);
  ::close(fds[1]);
  if (request.err_fd >= 0) ::close(request.err_fd);
  if (rc != 0) {
    ::close(fds[0]);
    if (error) *error = program.string() + ": " + std::strerror(rc);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->group = options.own_group;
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
    if (d.ended) {
      if (d.buffer.empty()) return std::nullopt;
      std::string line;
      line.swap(d.buffer);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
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

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!d.try_reap(false)) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return d.exit_code;
}

// The group id stays taken while any member lives, so signalling it after the child was
// reaped reaches only what the child left behind (or nothing: ESRCH).
void ChildProcess::terminate(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  if (d.group) {
    ::kill(-d.pid, SIGTERM);
  } else {
    if (d.try_reap(false)) return;
    ::kill(d.pid, SIGTERM);
  }
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (d.try_reap(false) && !(d.group && ::kill(-d.pid, 0) == 0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
}

void ChildProcess::kill() {
  Impl& d = *impl_;
  if (d.group) {
    ::kill(-d.pid, SIGKILL);
  } else {
    if (d.try_reap(false)) return;
    ::kill(d.pid, SIGKILL);
  }
  d.try_reap(true);
}

std::string start_detached(const std::filesystem::path& program, const ChildOptions& options,
                           long* pid) {
  SpawnRequest request = make_request(program, options);
  request.new_session = true;
  pid_t child = -1;
  if (const int rc = spawn_clean(request, &child); rc != 0)
    return program.string() + ": " + std::strerror(rc);
  ChildReaper::instance().adopt(child);
  if (pid) *pid = child;
  return {};
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A killed process its parent has not reaped yet still answers kill(0), but it holds
  // nothing any more: its files and terminals are closed and may already be someone
  // else's. The state is the first field after the parenthesised name, which may itself
  // contain spaces and parentheses.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;  // no /proc: trust kill(0)
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tavro::platform
