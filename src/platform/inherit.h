// Keeping what Tavro opens out of the programs it starts.
#pragma once

#include <cstdint>
#include <type_traits>

namespace tavro::platform {

// Marks an open descriptor (Linux: close-on-exec) or handle (Windows: not inheritable) so
// no started program receives it. Children are also started without inheriting anything
// beyond their standard streams (process.h); this covers the gap before that. Failures are
// ignored.
void keep_from_children(std::intptr_t native);

// The same for a native handle of any shape (int, SOCKET, HANDLE).
template <class Native>
void keep_native_from_children(Native native) {
  if constexpr (std::is_pointer_v<Native>)
    keep_from_children(reinterpret_cast<std::intptr_t>(native));
  else
    keep_from_children(static_cast<std::intptr_t>(native));
}

}  // namespace tavro::platform
