// Windows: SetThreadDescription (Windows 10 1607 and later), looked up at run time so that
// older systems and wine without it simply keep unnamed threads.
#include <windows.h>

#include "platform/thread_name.h"

namespace tavro::platform {

void set_thread_name(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto fn = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!fn) return;
  std::wstring wide(name.begin(), name.end());
  fn(GetCurrentThread(), wide.c_str());
}

}  // namespace tavro::platform

// Stop requests wait on std::binary_semaphore; see _GLIBCXX_USE_POSIX_SEMAPHORE in the top
// CMakeLists.txt for why a MinGW build must not use libstdc++'s atomic-wait semaphore.
#if defined(__MINGW32__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_USE_POSIX_SEMAPHORE)
#error "MinGW builds need _GLIBCXX_USE_POSIX_SEMAPHORE (a stop request can hang otherwise)"
#endif
