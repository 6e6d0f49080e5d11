// When the monitor blocks run: the 2 s block when more than 2 s have passed since it last
// started, the 300 s block when more than 300 s have passed (both at once on the first
// pass). Only a pass of the device link loop with a deck connected asks (on_link_pass), so
// nothing is polled while no deck is there.
//
// The blocks do not run on the link's thread: each has a worker thread of its own
// ("monitors", "weather"), and on_link_pass only hands a due block to its idle worker. A
// slow media query or forecast request thus never delays the reading of the deck's lines.
// A block still running when it falls due again is not started twice; it starts on the
// first pass after it has finished, and its run time is taken then.
//
// Thread contract: on_link_pass is called by one thread at a time (the device link loop)
// and never blocks. start and stop are called on one other thread (start-up); stop joins
// both workers and may be called more than once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/services.h"

namespace tavro {

class BlockWorker;

class MonitorSchedule {
 public:
  using Clock = platform::Clock;
  struct Blocks {
    std::function<void()> system;   // the 2 s block
    std::function<void()> weather;  // the 300 s block
    // Run on the system block's worker thread just before it ends.
    std::function<void()> system_thread_exit;
  };

  static constexpr std::chrono::seconds kSystemPeriod{2};
  static constexpr std::chrono::seconds kWeatherPeriod{300};

  // The periods are measured on `clock` (the program's: rt.services.clock()), which must
  // outlive the schedule.
  MonitorSchedule(Blocks blocks, Clock& clock);
  ~MonitorSchedule();
  MonitorSchedule(const MonitorSchedule&) = delete;
  MonitorSchedule& operator=(const MonitorSchedule&) = delete;

  void start();
  void stop();
  void on_link_pass();
  // Waits until neither block runs nor is about to (for tests and the benchmark).
  void wait_idle();

 private:
  Clock& clock_;
  std::unique_ptr<BlockWorker> system_;
  std::unique_ptr<BlockWorker> weather_;
  std::optional<Clock::time_point> last_system_;
  std::optional<Clock::time_point> last_weather_;
};

}  // namespace tavro
