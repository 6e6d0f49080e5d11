// Windows: a handle (or socket) that is not inheritable.
// Implements platform/inherit.h. Needs only kernel32.
#include <windows.h>

#include "platform/inherit.h"

namespace tavro::platform {

void keep_from_children(std::intptr_t native) {
  HANDLE h = reinterpret_cast<HANDLE>(native);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace tavro::platform
