/*
 * Checks on a settable clock when the schedule starts its two periodic blocks. Time alone starts
 * nothing: a call of on_link_pass starts the blocks that are due. They run on other threads, so
 * the tests call wait_idle before they read what the callbacks recorded.
 */
#include "monitors/monitor_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fake_services.h"

namespace tavro {
namespace {

using Clock = MonitorSchedule::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

// The schedule comes last, so it is destroyed first, while the counters and the clock it uses
// still exist.
struct ScheduleFixture {
  ScheduleFixture()
      : schedule({[this] { ++system_runs; }, [this] { ++weather_runs; }, {}}, clock) {}
  // One link pass at `t` (from the start), then waits for the blocks it started.
  std::pair<int, int> pass_at(Clock::duration t) {
    clock.advance(start + t - clock.now());
    schedule.on_link_pass();
    schedule.wait_idle();
    return {system_runs.load(), weather_runs.load()};
  }
  std::atomic<int> system_runs{0};
  std::atomic<int> weather_runs{0};
  FakeClock clock;
  const Clock::time_point start = clock.now();
  MonitorSchedule schedule;
};

TEST(MonitorSchedule, BothBlocksOnTheFirstPassThenEachAfterItsPeriod) {
  ScheduleFixture f;
  f.schedule.start();
  struct Step {
    Clock::duration at;
    int system, weather;
  };
  // A block is due only when more than its period has gone by since its last start. The system
  // block ran at 2040 ms, so 4041 ms is 2001 ms later and starts it; exactly 300 s after its first
  // run the weather block still waits.
  const Step steps[] = {
      {seconds(0), 1, 1},           {milliseconds(40), 1, 1},     {seconds(2), 1, 1},
      {milliseconds(2040), 2, 1},   {milliseconds(4041), 3, 1},   {seconds(300), 4, 1},
      {milliseconds(300040), 4, 2}, {milliseconds(300080), 4, 2}, {seconds(601), 5, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(s.at).count());
    EXPECT_EQ(f.pass_at(s.at), std::make_pair(s.system, s.weather));
  }
}

TEST(MonitorSchedule, NoPassesNoPolls) {
  ScheduleFixture f;
  f.schedule.start();
  f.clock.advance(seconds(100000));
  f.schedule.wait_idle();
  EXPECT_EQ(f.system_runs, 0);
  EXPECT_EQ(f.weather_runs, 0);
}

TEST(MonitorSchedule, ASlowBlockNeitherHoldsThePassNorStartsTwice) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> weather_runs{0}, system_runs{0};
  FakeClock clock;
  MonitorSchedule schedule({[&] { ++system_runs; },
                            [&] {
                              ++weather_runs;
                              released.wait();
                            },
                            {}},
                           clock);
  schedule.start();
  schedule.on_link_pass();  // returns although the weather block hangs
  for (int i = 1; i <= 3; ++i) {
    clock.advance(seconds(301));
    schedule.on_link_pass();
  }
  // Must come before wait_idle, which would otherwise wait for the hanging block for ever. The
  // shared future stays ready, so the second run does not block.
  release.set_value();
  schedule.wait_idle();
  EXPECT_EQ(weather_runs, 1);
  EXPECT_GE(system_runs, 1);
  // Once the block is done, the next due pass starts it again.
  clock.advance(seconds(1));
  schedule.on_link_pass();
  schedule.wait_idle();
  EXPECT_EQ(weather_runs, 2);
  schedule.stop();
}

TEST(MonitorSchedule, TheSystemThreadExitRunsOnItsOwnThreadAtStop) {
  std::thread::id block_thread, exit_thread;
  MonitorSchedule schedule({[&] { block_thread = std::this_thread::get_id(); }, [] {},
                            [&] { exit_thread = std::this_thread::get_id(); }},
                           platform::steady_clock());
  schedule.start();
  schedule.on_link_pass();
  schedule.wait_idle();
  schedule.stop();
  // A default id stands for no thread. Without this check two unset ids would compare equal and
  // satisfy the next one.
  EXPECT_TRUE(block_thread != std::thread::id());
  EXPECT_TRUE(exit_thread == block_thread);
}

}  // namespace
}  // namespace tavro
