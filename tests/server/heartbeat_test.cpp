// The heartbeat closes a silent session when pingInterval + pingTimeout have passed, also
// while every CPU is busy with something else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "server_test_support.h"

namespace tavro {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads that keep every CPU busy until destroyed.
class BusyCpus {
 public:
  BusyCpus() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyCpus() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;  // joined after stop_ is set
};

TEST(Heartbeat, SilentPollingSessionEndsOnTimeUnderLoad) {
  ChannelSettings settings;
  settings.ping_interval = 300ms;
  settings.ping_timeout = 200ms;
  std::promise<std::pair<std::string, Clock::time_point>> closed;
  auto closed_future = closed.get_future();
  std::atomic<bool> once{false};
  RouteTable routes;
  testing::RunningServer server(routes, settings, [&](SocketIoServer& ch) {
    ch.set_close_hook([&](const std::string&, std::string_view reason) {
      if (!once.exchange(true)) closed.set_value({std::string(reason), Clock::now()});
    });
  });
  BusyCpus busy;

  testing::PollingClient c{server.port(), ""};
  const auto started = Clock::now();  // the session opens after this
  c.open();
  const auto opened = Clock::now();  // ...and before this
  ASSERT_FALSE(c.sid.empty());
  // Silent from here on: no GET to receive the ping, no pong.
  ASSERT_EQ(closed_future.wait_for(5s), std::future_status::ready);
  const auto [reason, at] = closed_future.get();
  EXPECT_EQ(reason, "ping timeout");
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
  };
  const auto elapsed = at - started;
  std::printf(
      "heartbeat: closed %.1f to %.1f ms after the session opened (deadline 500 ms, "
      "%u busy threads)\n",
      ms(at - opened), ms(elapsed), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_GE(elapsed, 500ms);  // never before the deadline
  EXPECT_LT(elapsed, 750ms);  // generous: the aim is a few ms
  const auto later = c.get();
  EXPECT_EQ(later.status, 400);
  EXPECT_EQ(later.body, "{\"code\":1,\"message\":\"Session ID unknown\"}");
}

}  // namespace
}  // namespace tavro
