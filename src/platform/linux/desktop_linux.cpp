// Linux: the desktop facilities of platform/{url_opener,process_launcher,power,
// task_manager}.h, all by starting programs with posix_spawnp (never through a shell).
// Implements: xdg-open for addresses; command lines split into words (command_words.h);
// "systemctl suspend" / "systemctl poweroff" (waited for); gnome-system-monitor, else
// "xterm -e top". Started programs get a session of their own and are reaped by one
// background thread, so none is left as a zombie.
// Does not implement: elevation, file-type associations.
// Needs: glibc (posix_spawnp with POSIX_SPAWN_SETSID); at run time xdg-utils, systemd,
// and one of gnome-system-monitor or xterm.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/command_words.h"
#include "platform/power.h"
#include "platform/process_launcher.h"
#include "platform/task_manager.h"
#include "platform/thread_name.h"
#include "platform/url_opener.h"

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
      std::lock_guard<std::mutex> lock(mu_);
      pids_.push_back(pid);
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      }
    }
    cv_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    set_thread_name("child-reaper");
    std::unique_lock<std::mutex> lock(mu_);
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
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_;
  std::jthread thread_;  // last: stopped and joined first
};

// Starts argv[0] (searched in PATH). Returns the failure's text, or empty; on success the
// child's id is stored in *pid.
std::string spawn(const std::vector<std::string>& args, bool own_session, pid_t* pid) {
  if (args.empty()) return "empty command line";
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const int err = ::posix_spawnp(pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return args[0] + ": " + std::strerror(err);
  return {};
}

std::string start_detached(const std::vector<std::string>& args) {
  pid_t pid = 0;
  std::string err = spawn(args, true, &pid);
  if (err.empty()) ChildReaper::instance().adopt(pid);
  return err;
}

std::string run_and_wait(const std::vector<std::string>& args) {
  pid_t pid = 0;
  std::string err = spawn(args, false, &pid);
  if (!err.empty()) return err;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

class XdgUrlOpener : public UrlOpener {
 public:
  std::string open_url(const std::string& address) override {
    return start_detached({"xdg-open", address});
  }
};

class SpawnLauncher : public ProcessLauncher {
 public:
  std::string start(const std::string& command_line) override {
    auto words = split_command_words(command_line);
    if (!words) return "unbalanced quotes in the command line";
    if (words->empty()) return "empty command line";
    return start_detached(*words);
  }
};

class SystemdPower : public PowerControl {
 public:
  std::string suspend() override { return run_and_wait({"systemctl", "suspend"}); }
  std::string shut_down() override { return run_and_wait({"systemctl", "poweroff"}); }
};

class SystemMonitor : public TaskManagerLauncher {
 public:
  std::string start_task_manager() override {
    if (start_detached({"gnome-system-monitor"}).empty()) return {};
    return start_detached({"xterm", "-e", "top"});
  }
};

}  // namespace

std::shared_ptr<UrlOpener> make_url_opener() { return std::make_shared<XdgUrlOpener>(); }
std::shared_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_shared<SpawnLauncher>();
}
std::shared_ptr<PowerControl> make_power_control() { return std::make_shared<SystemdPower>(); }
std::shared_ptr<TaskManagerLauncher> make_task_manager_launcher() {
  return std::make_shared<SystemMonitor>();
}

}  // namespace tavro::platform
