// The entry points of the front-end modules that platform code opens at run time (Linux:
// libtavro_window.so, libtavro_tray.so). Each returns a loop it allocated, or nullptr with
// `error` filled. Module and program are built together, so C++ types may cross.
#pragma once

#include <string>

#include "platform/front_end.h"

namespace tavro::platform {

using OpenWindowFn = MainLoop* (*)(const WindowSpec& spec, std::string* error);
using OpenTrayFn = MainLoop* (*)(const TraySpec& spec, std::string* error);

inline constexpr const char* kOpenWindowEntry = "tavro_open_window";
inline constexpr const char* kOpenTrayEntry = "tavro_open_tray";

}  // namespace tavro::platform
