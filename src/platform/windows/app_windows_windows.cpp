// Windows application windows: the foreground window (GetForegroundWindow), its process
// (GetWindowThreadProcessId, OpenProcess with limited query rights,
// QueryFullProcessImageNameW), and the visible top-level windows with a title (EnumWindows,
// IsWindowVisible, GetWindowTextLengthW). Needs user32 and kernel32.
#include <windows.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/app_windows.h"

namespace tavro::platform {
namespace {

std::string utf8(const wchar_t* w, size_t n) {
  // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here. With
  // an explicit length the count it returns includes no terminator, and out gets exactly len
  // bytes.
  if (n == 0) return {};
  const int len =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

// The executable's file name of process `pid`. Empty when the process has ended or may not
// be inspected; `error` is filled for any other failure.
std::string process_name(DWORD pid, std::string* error) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) {
    const DWORD e = GetLastError();
    // OpenProcess reports ERROR_INVALID_PARAMETER for a process id that no longer exists, which
    // can happen between finding the window and opening its process.
    if (e != ERROR_ACCESS_DENIED && e != ERROR_INVALID_PARAMETER) {
      *error = "OpenProcess failed (error " + std::to_string(e) + ")";
    }
    return {};
  }
  wchar_t path[MAX_PATH * 4];
  // On entry size is the buffer's capacity in characters; on success it becomes the path's length
  // without the terminator, which the wstring below relies on.
  DWORD size = static_cast<DWORD>(sizeof path / sizeof path[0]);
  const BOOL ok = QueryFullProcessImageNameW(h, 0, path, &size);
  // The error code is taken before CloseHandle, which could overwrite it.
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) {
    if (e != ERROR_ACCESS_DENIED && e != ERROR_GEN_FAILURE) {
      *error = "QueryFullProcessImageNameW failed (error " + std::to_string(e) + ")";
    }
    return {};
  }
  std::wstring full(path, size);
  const size_t sep = full.find_last_of(L"\\/");
  // "C:\Tools\app.exe" gives "app.exe"; a path without a separator is kept whole.
  const std::wstring name = sep == std::wstring::npos ? full : full.substr(sep + 1);
  return utf8(name.data(), name.size());
}

class Win32AppWindows final : public AppWindows {
 public:
  ActiveProcess active_window_process() override {
    std::lock_guard<std::mutex> lock(mu_);
    ActiveProcess out;
    HWND w = GetForegroundWindow();
    if (!w) return out;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0) return out;
    out.name = process_name(pid, &out.error);
    // The error is tested first because process_name returns an empty name on failure too. With
    // neither error nor name, kind keeps its default, as it does when there is no foreground
    // window.
    if (!out.error.empty()) {
      out.kind = ActiveProcess::Kind::kFailed;
    } else if (!out.name.empty()) {
      out.kind = ActiveProcess::Kind::kFound;
    }
    return out;
  }

  WindowApps running_apps() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> names;
    // EnumWindows calls visit before it returns, so passing the address of the local set is valid.
    // As visit never stops the enumeration, a false result means that EnumWindows itself failed.
    if (!EnumWindows(&Win32AppWindows::visit, reinterpret_cast<LPARAM>(&names))) {
      return {false, {}, "EnumWindows failed (error " + std::to_string(GetLastError()) + ")"};
    }
    // The set has merged several windows of one program into a single name and put the names in
    // order.
    return {true, {names.begin(), names.end()}, {}};
  }

 private:
  static BOOL CALLBACK visit(HWND w, LPARAM param) {
    if (!IsWindowVisible(w) || GetWindowTextLengthW(w) == 0) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0) return TRUE;
    // This error is dropped on purpose of the list: a process that cannot be named is left out,
    // and the enumeration goes on.
    std::string error;
    std::string name = process_name(pid, &error);
    if (!name.empty()) reinterpret_cast<std::set<std::string>*>(param)->insert(std::move(name));
    return TRUE;
  }

  // Guards no other field; it makes calls to the two public methods on one object run one at a
  // time.
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<AppWindows> make_app_windows() { return std::make_unique<Win32AppWindows>(); }

}  // namespace tavro::platform
