// Linux: close-on-exec on a descriptor.
// Implements platform/inherit.h. Needs only libc.
#include <fcntl.h>

#include "platform/inherit.h"

namespace tavro::platform {

void keep_from_children(std::intptr_t native) {
  const int fd = static_cast<int>(native);
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tavro::platform
