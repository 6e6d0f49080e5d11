// The local wall-clock time.
#pragma once

#include <ctime>

namespace tavro::platform {

// The current local time, broken down (thread-safe).
std::tm local_time_now();

}  // namespace tavro::platform
