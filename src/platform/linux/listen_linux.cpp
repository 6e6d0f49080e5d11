// Linux: listening sockets set SO_REUSEADDR (TIME_WAIT does not block a restart).
// Implements platform/listen.h. Needs no package.
#include "platform/listen.h"

namespace tavro::platform {

bool listen_reuses_address() { return true; }

}  // namespace tavro::platform
