// The bounded pool: a task never waits behind a slow one while a thread is still allowed,
// even when the pool's one idle worker has been handed the slow task but has not woken yet.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/bounded_executor.h"
#include "core/sync.h"
#include "test_support.h"

namespace tavro {
namespace {

TEST(BoundedExecutor, AQuickTaskDoesNotWaitBehindASlowOne) {
  BoundedExecutor pool("test-pool", BoundedExecutor::Limits{});
  for (int round = 0; round < 50; ++round) {
    // Shared with the tasks, which may still be leaving release.wait_for when the round ends
    // (or when a failed assertion leaves the test early).
    struct Round {
      std::atomic<bool> warm{false};
      std::atomic<bool> quick_ran{false};
      Event release;
    };
    auto r = std::make_shared<Round>();
    // One idle worker left over from the task before.
    ASSERT_TRUE(pool.submit([r] { r->warm = true; }));
    ASSERT_TRUE(testing::wait_until([&] { return r->warm.load(); }));
    ASSERT_TRUE(pool.submit([r] { r->release.wait_for(std::chrono::seconds(10)); }));
    ASSERT_TRUE(pool.submit([r] { r->quick_ran = true; }));
    EXPECT_TRUE(testing::wait_until([&] { return r->quick_ran.load(); }, std::chrono::seconds(3)))
        << "round " << round;
    r->release.set();
  }
}

}  // namespace
}  // namespace tavro
