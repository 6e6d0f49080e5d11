// Windows: listening sockets leave SO_REUSEADDR off (it would allow a second bind of the
// same port). Implements platform/listen.h. Needs no package.
#include "platform/listen.h"

namespace tavro::platform {

bool listen_reuses_address() { return false; }

}  // namespace tavro::platform
