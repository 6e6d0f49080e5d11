// Linux: the desktop facilities of platform/{url_opener,process_launcher,power,
// task_manager}.h, all by starting programs directly (never through a shell) with the
// clean start of platform/process.h: no inherited descriptors, default signal mask.
// Implements: xdg-open for addresses (one carrying a secret through an owner-only page); command
// lines split into words (command_words.h); "systemctl suspend" / "systemctl poweroff" (waited
// for); gnome-system-monitor, else "xterm -e top". Started programs get a session of their own and
// are reaped in the background (start_detached), so none is left as a zombie. Does not implement:
// elevation, file-type associations. Needs: at run time xdg-utils, systemd, and one of
// gnome-system-monitor or xterm.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/api_token.h"
#include "platform/command_words.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/process_launcher.h"
#include "platform/task_manager.h"
#include "platform/url_opener.h"
#include "platform/user_secret.h"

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

// A page that sends the browser on to `address` at once (and offers it as a link).
std::string redirect_page(const std::string& address) {
  std::string safe;
  for (char c : address) {
    if (c == '&')
      safe += "&amp;";
    else if (c == '"')
      safe += "&quot;";
    else if (c == '<')
      safe += "&lt;";
    else if (c == '>')
      safe += "&gt;";
    else
      safe += c;
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         safe +
         "\"><title>Tavro</title></head>"
         "<body><a href=\"" +
         safe + "\">Open Tavro</a></body></html>\n";
}

// file:// and the path, with every byte but unreserved ones and '/' percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

class XdgUrlOpener : public UrlOpener {
 public:
  std::string open_url(const std::string& address) override {
    return start_detached({"xdg-open", address});
  }
  std::string open_secret_url(const std::string& address) override {
    const std::filesystem::path page = api_token_file().parent_path() / "open.html";
    if (std::string err = write_private_file(page, redirect_page(address)); !err.empty()) {
      return "cannot write " + page.string() + ": " + err;
    }
    return start_detached({"xdg-open", file_uri(page)});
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
