// Linux local time: localtime_r. Implements all of local_time.h.
#include "platform/local_time.h"

namespace tavro::platform {

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

}  // namespace tavro::platform
