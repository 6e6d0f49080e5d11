// Windows, for the front ends: UTF-8/UTF-16 conversion, a message-window MainLoop base that
// runs posted tasks through its window's queue, and the console's close and Ctrl+C as a
// request to quit. Header-only, included by the front-end files.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/main_loop.h"

namespace tavro::platform {

inline std::wstring widen_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string narrow_utf16(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A loop whose tasks travel as kTaskMessage to `hwnd()`; the subclass's window procedure
// hands every message to handle_common first. quit destroys the window (on_quit first),
// whose WM_DESTROY ends the message loop.
class WindowLoop : public MainLoop {
 public:
  static constexpr UINT kTaskMessage = WM_APP + 40;

  int run() override {
    install_console_handler();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    current() = nullptr;
    return exit_code_;
  }

  void post(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    if (!hwnd_ || !PostMessageW(hwnd_, kTaskMessage, 0, reinterpret_cast<LPARAM>(heap)))
      delete heap;
  }

  void quit(int exit_code) override {
    post([this, exit_code] {
      exit_code_ = exit_code;
      on_quit();
      if (hwnd_) DestroyWindow(hwnd_);
    });
  }

 protected:
  HWND hwnd() const { return hwnd_; }
  void set_hwnd(HWND h) { hwnd_ = h; }
  virtual void on_quit() {}

  // Tasks and the end of the loop; true when the message was handled here.
  bool handle_common(UINT msg, LPARAM lparam) {
    if (msg == kTaskMessage) {
      auto* task = reinterpret_cast<std::function<void()>*>(lparam);
      (*task)();
      delete task;
      return true;
    }
    if (msg == WM_DESTROY) {
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return true;
    }
    return false;
  }

 private:
  static std::atomic<WindowLoop*>& current() {
    static std::atomic<WindowLoop*> loop{nullptr};
    return loop;
  }
  static BOOL WINAPI on_console_event(DWORD) {
    if (WindowLoop* loop = current().load()) loop->quit(0);
    return TRUE;
  }
  void install_console_handler() {
    current() = this;
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }

  HWND hwnd_ = nullptr;
  int exit_code_ = 0;
};

}  // namespace tavro::platform
