// Windows: a console control handler that releases a waiting event.
#include <windows.h>

#include "platform/signals.h"

namespace tavro::platform {
namespace {
HANDLE g_stop_event = nullptr;
BOOL WINAPI on_console_event(DWORD) {
  if (g_stop_event) SetEvent(g_stop_event);
  return TRUE;
}
}  // namespace

void wait_for_termination() {
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  WaitForSingleObject(g_stop_event, INFINITE);
}

}  // namespace tavro::platform

namespace tavro::platform {

void block_termination_signals() {}

}  // namespace tavro::platform
