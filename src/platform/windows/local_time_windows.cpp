// Windows local time: localtime_s. Implements all of local_time.h.
#include "platform/local_time.h"

namespace tavro::platform {

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  localtime_s(&out, &now);
  return out;
}

}  // namespace tavro::platform
