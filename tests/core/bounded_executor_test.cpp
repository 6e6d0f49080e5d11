// The bounded pool: a task never waits behind a slow one while a thread is still allowed,
// even when the pool's one idle worker has been handed the slow task but has not woken yet.
#include <gtest/gtest.h>

#include <atomic>

#include "core/bounded_executor.h"
#include "core/sync.h"
#include "test_support.h"

namespace tavro {
namespace {

TEST(BoundedExecutor, AQuickTaskDoesNotWaitBehindASlowOne) {
  BoundedExecutor pool("test-pool", BoundedExecutor::Limits{});
  for (int round = 0; round < 50; ++round) {
    // One idle worker left over from the task before.
    std::atomic<bool> warm{false};
    ASSERT_TRUE(pool.submit([&] { warm = true; }));
    ASSERT_TRUE(testing::wait_until([&] { return warm.load(); }));
    Event release;
    std::atomic<bool> quick_ran{false};
    ASSERT_TRUE(pool.submit([&] { release.wait_for(std::chrono::seconds(10)); }));
    ASSERT_TRUE(pool.submit([&] { quick_ran = true; }));
    EXPECT_TRUE(testing::wait_until([&] { return quick_ran.load(); }, std::chrono::seconds(3)))
        << "round " << round;
    release.set();
    ASSERT_TRUE(testing::wait_until([&] { return quick_ran.load(); }));
  }
}

}  // namespace
}  // namespace tavro
