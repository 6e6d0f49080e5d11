// Linux: the desktop facilities of platform/{url_opener,process_launcher,power,
// task_manager}.h, all by starting programs directly (never through a shell) with the
// clean start of platform/process.h: no inherited descriptors, default signal mask.
// Implements: xdg-open for addresses; command lines split into words (command_words.h);
// "systemctl suspend" / "systemctl poweroff" (waited for); gnome-system-monitor, else
// "xterm -e top". Started programs get a session of their own and are reaped in the
// background (start_detached), so none is left as a zombie.
// Does not implement: elevation, file-type associations.
// Needs: at run time xdg-utils, systemd, and one of gnome-system-monitor or xterm.
#include <chrono>
#include <string>
#include <vector>

#include "platform/command_words.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/process_launcher.h"
#include "platform/task_manager.h"
#include "platform/url_opener.h"

namespace tavro::platform {
namespace {

ChildOptions searched(const std::vector<std::string>& args) {
  ChildOptions o;
  o.args.assign(args.begin() + 1, args.end());
  o.search_path = true;
  return o;
}

std::string start_detached(const std::vector<std::string>& args) {
  if (args.empty()) return "empty command line";
  return platform::start_detached(args[0], searched(args));
}

std::string run_and_wait(const std::vector<std::string>& args) {
  ProcessResult r = run_process(args[0], searched(args), std::chrono::minutes(2));
  return r.error;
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
