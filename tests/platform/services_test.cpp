// The system clock's interruptible wait, and the fake clock that the tests move by hand.
#include "platform/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_services.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(SteadyClock, WaitsForTheDeadlineOrTheStopWhicheverComesFirst) {
  platform::Clock& clock = platform::steady_clock();
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleep_for(std::stop_token(), 20ms));
  EXPECT_GE(clock.now() - start, 20ms);
  EXPECT_TRUE(clock.wait_until(std::stop_token(), start));  // already past

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleep_for(stopped.get_token(), 60s));

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  const auto before = clock.now();
  EXPECT_FALSE(clock.sleep_for(source.get_token(), 60s));
  EXPECT_LT(clock.now() - before, 30s);  // cut short, not served out
}

// A stop requested while the waiter is waking races the waiter's removal of its stop
// callback; that race must never leave the waiter (and so the join) stuck. Many rounds,
// since the losing interleaving is narrow.
TEST(SteadyClock, AStopRacingTheWakeNeverHangsTheWaiter) {
  for (int round = 0; round < 600; ++round) {
    std::jthread waiter(
        [](std::stop_token stop) { platform::steady_clock().sleep_for(stop, 60s); });
    if (round % 2) std::this_thread::yield();
    waiter.request_stop();
    waiter.join();
  }
}

TEST(FakeClock, WaitsEndOnlyWhenTimeIsMovedPastThemOrOnStop) {
  FakeClock clock;
  std::atomic<int> short_result{-1}, long_result{-1}, stopped_result{-1};
  std::stop_source stop;
  std::jthread short_wait([&] { short_result = clock.sleep_for(std::stop_token(), 5s); });
  std::jthread long_wait([&] { long_result = clock.sleep_for(std::stop_token(), 60s); });
  std::jthread stopped_wait([&] { stopped_result = clock.sleep_for(stop.get_token(), 60s); });
  ASSERT_TRUE(clock.wait_for_sleepers(3));

  clock.advance(5s - 1ms);
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  EXPECT_EQ(short_result, -1);

  clock.advance(1ms);  // exactly at the first deadline
  short_wait.join();
  EXPECT_EQ(short_result, 1);
  ASSERT_TRUE(clock.wait_for_sleepers(2));

  stop.request_stop();
  stopped_wait.join();
  EXPECT_EQ(stopped_result, 0);
  EXPECT_EQ(long_result, -1);

  clock.advance(1h);
  long_wait.join();
  EXPECT_EQ(long_result, 1);
  EXPECT_FALSE(clock.wait_for_sleepers(1, 10ms));  // nobody left
}

}  // namespace
}  // namespace tavro
