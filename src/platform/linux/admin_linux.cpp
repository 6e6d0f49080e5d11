// Linux: "administrator" means effective uid 0.
#include <unistd.h>

#include "platform/admin.h"

namespace tavro::platform {

bool is_admin() { return ::geteuid() == 0; }

}  // namespace tavro::platform
