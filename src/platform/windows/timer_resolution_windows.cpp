// Windows: FineTimers. The system timer ticks every 15.6 ms unless a process asks for a finer
// period; timeBeginPeriod(1) asks for 1 ms until the matching timeEndPeriod.
#include <windows.h>
// after windows.h
#include <timeapi.h>

#include "platform/timer_resolution.h"

namespace tavro::platform {

FineTimers::FineTimers() : active_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimers::~FineTimers() {
  if (active_) timeEndPeriod(1);
}

}  // namespace tavro::platform
