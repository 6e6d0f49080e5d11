// Smart profiles: the deck follows the foreground application. A thread looks at the
// foreground window about once a second; when its process changes and the user has mapped
// that process name to a page, the deck switches to the page; an unmapped application
// brings the deck back to "main". A manual page switch holds it off for 5 s.
//
// Thread contract: run_pass is called by one thread at a time (the "smart_profiles" thread
// that start begins, or a test). start and stop are called on one other thread; stop joins
// the thread and may be called more than once. The mapping is read as a copy taken under the
// state's lock, so the request threads that edit it never tear the walk.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "device/deck.h"
#include "platform/app_windows.h"

namespace tavro {

class SmartProfiles {
 public:
  struct Options {
    std::function<platform::ActiveProcess()> active_window;
    // Seconds since the epoch, the clock of state.last_manual_switch.
    std::function<double()> now_seconds;
  };

  static constexpr std::chrono::milliseconds kDisabledPause{2000};
  static constexpr std::chrono::milliseconds kHeldOffPause{500};
  static constexpr std::chrono::milliseconds kWatchPause{1000};
  static constexpr double kManualHoldSeconds = 5.0;

  SmartProfiles(Deck& deck, Options options);
  ~SmartProfiles();
  SmartProfiles(const SmartProfiles&) = delete;
  SmartProfiles& operator=(const SmartProfiles&) = delete;

  // The process name of the foreground window; nothing when there is none or it cannot be
  // read.
  std::optional<std::string> get_active_window_process();

  // One pass of the loop; returns the pause before the next.
  std::chrono::milliseconds run_pass();

  void start();
  void stop();

 private:
  Deck& deck_;
  Runtime& rt_;
  Options options_;
  std::string last_proc_ = "---";
  bool told_no_display_ = false;
  std::jthread thread_;
};

}  // namespace tavro
