// Windows: thread names through SetThreadDescription, looked up at run time (Windows 10
// 1607 and later); on older systems nothing happens.
#include <windows.h>

#include <string>

#include "platform/thread_name.h"

namespace tavro::platform {

void set_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!fn) return;
  std::wstring wide;
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return;
  wide.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  fn(GetCurrentThread(), wide.c_str());
}

}  // namespace tavro::platform
