// Windows: process names from a Toolhelp snapshot (the executable's file name, e.g.
// "Discord.exe").
// Implements: running_process_names. Needs kernel32 only.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "platform/process_names.h"

namespace tavro::platform {

std::vector<std::string> running_process_names() {
  std::vector<std::string> names;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    const std::wstring w(e.szExeFile);
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    names.push_back(std::move(s));
  }
  CloseHandle(snap);
  return names;
}

}  // namespace tavro::platform
