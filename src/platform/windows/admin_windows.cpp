// Windows: the shell's IsUserAnAdmin. Needs shell32.
#include <windows.h>
#include <shlobj.h>

#include "platform/admin.h"

namespace tavro::platform {

bool is_admin() { return IsUserAnAdmin() != FALSE; }

}  // namespace tavro::platform
