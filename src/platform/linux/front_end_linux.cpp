// Linux: the front ends of platform/front_end.h. The window is its own program,
// tavro-window (GTK 3 and WebKitGTK 4.1, window_host_webkitgtk.cpp), which this process
// starts and follows: its lines ask for the default browser, its end is the window closed;
// it ends by itself when this process ends without closing it (given this process's id).
// The tray is a module loaded on first use (libtavro_tray.so: GIO's D-Bus), kept until the
// process ends. So a start without a display maps none of those libraries, and Tavro's own
// process never holds the web view's.
// Needs: DISPLAY or WAYLAND_DISPLAY for either front end; tavro-window and the module
// beside the executable or in ../lib/tavro.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "platform/front_end.h"
#include "platform/front_end_module.h"
#include "platform/linux/termination_signals.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The first of the program's helper files that exists, or empty.
fs::path helper_file(const std::string& file) {
  const fs::path dir = executable_path().parent_path();
  for (const fs::path& candidate : {dir / file, dir.parent_path() / "lib" / "tavro" / file}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return {};
}

// The symbol `entry` of a module, or nullptr with `error` filled.
void* module_entry(const std::string& file, const char* entry, std::string* error) {
  const fs::path path = helper_file(file);
  if (path.empty()) {
    if (error) *error = file + " not found beside " + executable_path().parent_path().string();
    return nullptr;
  }
  auto library = open_shared_library(path.string(), error);
  if (!library) return nullptr;
  void* symbol = library->symbol(entry);
  if (!symbol) {
    if (error) *error = path.string() + " has no " + entry;
    return nullptr;
  }
  library.release();  // kept for the life of the process
  return symbol;
}

// The window front end from this side: follows the window host's lines and its end, runs
// posted tasks, and takes the termination requests (which end the host, then the loop).
// Tasks and quit are noticed within one poll period.
// Thread contract: MainLoop's; the queue and the exit code are guarded by mu_.
class WindowHostLoop final : public MainLoop {
 public:
  WindowHostLoop(std::unique_ptr<ChildProcess> host, const WindowSpec& spec)
      : host_(std::move(host)), open_external_(spec.open_external) {
    signal_fd_ = termination_signal_fd(SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~WindowHostLoop() override {
    if (signal_fd_ >= 0) close(signal_fd_);
  }
  WindowHostLoop(const WindowHostLoop&) = delete;
  WindowHostLoop& operator=(const WindowHostLoop&) = delete;

  int run() override {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      std::optional<int> code;
      {
        MutexLock lock(mu_);
        tasks.swap(tasks_);
        code = exit_code_;
      }
      for (auto& task : tasks) task();
      signalfd_siginfo info;
      if (signal_fd_ >= 0 && read(signal_fd_, &info, sizeof info) == sizeof info) code = 0;
      if (code) {
        host_->terminate();
        return *code;
      }
      if (auto line = host_->read_line(std::chrono::milliseconds(100))) {
        if (line->rfind("OPEN ", 0) == 0 && open_external_) open_external_(line->substr(5));
      } else if (host_->output_ended()) {
        host_->terminate();  // reaps it
        return 0;            // the window was closed
      }
    }
  }

  void post(std::function<void()> task) override {
    MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }

  void quit(int exit_code) override {
    MutexLock lock(mu_);
    if (!exit_code_) exit_code_ = exit_code;
  }

 private:
  std::unique_ptr<ChildProcess> host_;
  std::function<void(const std::string&)> open_external_;
  int signal_fd_ = -1;
  Mutex mu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::optional<int> exit_code_ GUARDED_BY(mu_);
};

}  // namespace

bool display_available() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

std::unique_ptr<MainLoop> open_window(const WindowSpec& spec, std::string* error) {
  const fs::path host_path = helper_file("tavro-window");
  if (host_path.empty()) {
    if (error) *error = "tavro-window not found beside " + executable_path().parent_path().string();
    return nullptr;
  }
  std::string why;
  ChildOptions options;
  // The command line carries the origin only: the address itself may hold the API token,
  // and goes through the environment, which only this user can read.
  std::string origin = spec.url.substr(0, spec.url.find_first_of("?#"));
  options.args = {spec.title,
                  origin,
                  std::to_string(spec.width),
                  std::to_string(spec.height),
                  spec.resizable ? "1" : "0",
                  spec.storage_dir.string(),
                  std::to_string(::getpid())};
  options.environment = current_environment();
  options.environment->emplace_back("TAVRO_WINDOW_ADDRESS", spec.url);
  auto host = ChildProcess::start_with(host_path, options, &why);
  if (!host) {
    if (error) *error = why;
    return nullptr;
  }
  // Its first line tells whether the window is up.
  for (int waited = 0; waited < 300 && !host->output_ended(); ++waited) {
    auto line = host->read_line(std::chrono::milliseconds(100));
    if (!line) continue;
    if (*line == "READY") return std::make_unique<WindowHostLoop>(std::move(host), spec);
    if (line->rfind("ERROR ", 0) == 0) {
      if (error) *error = line->substr(6);
      return nullptr;
    }
  }
  if (error) *error = "the window host did not start";
  return nullptr;
}

std::unique_ptr<MainLoop> open_tray(const TraySpec& spec, std::string* error) {
  auto open = reinterpret_cast<OpenTrayFn>(module_entry("libtavro_tray.so", kOpenTrayEntry, error));
  return open ? std::unique_ptr<MainLoop>(open(spec, error)) : nullptr;
}

void show_notice(const std::string&, const std::string&) {}

}  // namespace tavro::platform
