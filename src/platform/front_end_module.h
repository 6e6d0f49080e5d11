// The entry point of the front-end module that platform code opens at run time (Linux:
// libtavro_tray.so). It returns a loop it allocated, or nullptr with `error` filled. Module
// and program are built together, so C++ types may cross.
#pragma once

#include <string>

#include "platform/front_end.h"

namespace tavro::platform {

using OpenTrayFn = MainLoop* (*)(const TraySpec& spec, std::string* error);

inline constexpr const char* kOpenTrayEntry = "tavro_open_tray";

}  // namespace tavro::platform
