// Linux: FineTimers. High-resolution timers (timerfd, epoll) are precise already; nothing to
// ask for.
#include "platform/timer_resolution.h"

namespace tavro::platform {

FineTimers::FineTimers() = default;
FineTimers::~FineTimers() = default;

}  // namespace tavro::platform
