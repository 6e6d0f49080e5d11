// Windows: the parts of platform/front_end.h that are not the window or the tray: a
// desktop is always there, and a notice is a message box.
// Needs: user32.
#include <windows.h>

#include "platform/front_end.h"
#include "platform/windows/win_loop.h"

namespace tavro::platform {

bool display_available() { return true; }

void show_notice(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, widen_utf8(text).c_str(), widen_utf8(title).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

}  // namespace tavro::platform
