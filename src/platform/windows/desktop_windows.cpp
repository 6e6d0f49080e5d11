// Windows: the desktop facilities of platform/{url_opener,process_launcher,power,
// task_manager}.h.
// Implements: ShellExecuteW "open" for addresses; CreateProcessW with the command line as
// it stands (no interpreter, handles closed at once); the suspend and shutdown command
// lines through cmd.exe, waited for, without a console window; "taskmgr".
// Does not implement: elevation (a program that needs it fails to start).
// Needs: shell32 (MinGW-w64).
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/power.h"
#include "platform/process_launcher.h"
#include "platform/task_manager.h"
#include "platform/url_opener.h"

namespace tavro::platform {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string error_text(DWORD code) { return "Windows error " + std::to_string(code); }

// Starts `command_line`; waits for it when `wait` is set. Returns the failure's text.
std::string create_process(const std::string& command_line, DWORD flags, bool wait) {
  std::wstring line = widen(command_line);
  if (line.empty()) return "empty command line";
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                      &pi)) {
    return error_text(GetLastError());
  }
  if (wait) WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

class ShellUrlOpener : public UrlOpener {
 public:
  std::string open_url(const std::string& address) override {
    const std::wstring wide = widen(address);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return "ShellExecute failed with code " + std::to_string(result);
    return {};
  }
};

class CreateProcessLauncher : public ProcessLauncher {
 public:
  std::string start(const std::string& command_line) override {
    return create_process(command_line, 0, false);
  }
};

class CommandPower : public PowerControl {
 public:
  std::string suspend() override {
    return create_process("cmd.exe /c rundll32.exe powrprof.dll,SetSuspendState 0,1,0",
                          CREATE_NO_WINDOW, true);
  }
  std::string shut_down() override {
    return create_process("cmd.exe /c shutdown /s /t 0", CREATE_NO_WINDOW, true);
  }
};

class TaskManager : public TaskManagerLauncher {
 public:
  std::string start_task_manager() override { return create_process("taskmgr", 0, false); }
};

}  // namespace

std::shared_ptr<UrlOpener> make_url_opener() { return std::make_shared<ShellUrlOpener>(); }
std::shared_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_shared<CreateProcessLauncher>();
}
std::shared_ptr<PowerControl> make_power_control() { return std::make_shared<CommandPower>(); }
std::shared_ptr<TaskManagerLauncher> make_task_manager_launcher() {
  return std::make_shared<TaskManager>();
}

}  // namespace tavro::platform
