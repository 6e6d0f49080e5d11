// Whether the program runs with administrator rights.
#pragma once

namespace tavro::platform {

// Windows: IsUserAnAdmin() != 0. Linux: effective uid 0. A failing call counts as false.
bool is_admin();

}  // namespace tavro::platform
