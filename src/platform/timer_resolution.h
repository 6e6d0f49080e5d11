// Timer precision for deadlines that must be met to the millisecond (the UI channel's
// heartbeat): while a FineTimers object lives, the process's timers wake within about 1 ms.
//
// Thread contract: create and destroy on the same thread; objects may nest.
#pragma once

namespace tavro::platform {

class FineTimers {
 public:
  FineTimers();
  ~FineTimers();
  FineTimers(const FineTimers&) = delete;
  FineTimers& operator=(const FineTimers&) = delete;

 private:
  [[maybe_unused]] bool active_ = false;  // read only where the system is asked (Windows)
};

}  // namespace tavro::platform
