// The monitors as the program runs them: paced by the device link's connected passes,
// against a deck played on a pseudo-terminal. The link's pauses and the monitor periods run
// on the fake clock, so time moves only where a test moves it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "../device/pty_deck.h"
#include "device/device_link.h"
#include "monitor_fakes.h"
#include "monitors/monitor_schedule.h"
#include "monitors/system_monitor.h"
#include "pulse_server.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::FakeServices;
using testing::PtyDeck;
using testing::RuntimeFixture;
using testing::wait_until;
using namespace std::chrono_literals;

// A gate that blocks whoever passes it until the test opens it.
struct Gate {
  // The arrival is counted before the wait, so reached() can report a caller that is still
  // blocked. Once release() has run the gate stays open, and later callers go straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool reached() {
    std::lock_guard<std::mutex> lock(mu);
    return waiting > 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and is never lowered, so reached() stays true after the gate has opened.
  int waiting = 0;
  bool open = false;
};

// Counts a query before it can block, so a rise in queries means that a system block has begun,
// not that it has finished. A null gate never blocks. The counter is atomic because the test reads
// it while a block runs.
struct SlowMedia : platform::MediaSessions {
  explicit SlowMedia(Gate* g) : gate(g) {}
  platform::MediaInfo current() override {
    ++queries;
    if (gate) gate->pass();
    return {"Artist", "Song", "app"};
  }
  Gate* gate;
  std::atomic<int> queries{0};
};

struct SlowHttp : testing::FakeHttp {
  explicit SlowHttp(Gate* g) : gate(g) {
    answer = {200, {}, R"({"current_weather":{"temperature":7.5}})", {}};
  }
  platform::HttpClientResponse fetch(const platform::HttpClientRequest& r,
                                     const platform::HttpBodySink& sink) override {
    // The base class records the request and gives up its lock before the gate is passed, so
    // count() already includes a blocked request and can be called meanwhile.
    auto a = FakeHttp::fetch(r, sink);
    if (gate) gate->pass();
    return a;
  }
  Gate* gate;
};

// Joins the real link, schedule and monitor: each link pass calls the schedule, which runs the
// monitor's blocks against the fakes. The tests steer this from outside, by plugging the deck,
// moving the clock and opening gates.
class LinkMonitorsTest : public ::testing::Test {
 protected:
  // Slots 2 and 11 hold the mute cells whose redraw is checked, and slot 4 is an ordinary cell
  // that must not be redrawn with them. A gate may be null, and without open_volume a fake volume
  // is used.
  void start(Gate* media_gate, Gate* http_gate,
             std::function<platform::EndpointOpen()> open_volume = {}) {
    const GridPtr grid = fx.rt.get_current_grid();
    fx.rt.state.set_slot(grid, "2", make_record({{"type", "sys_mute"}}));
    fx.rt.state.set_slot(grid, "4", make_record({{"type", "url"}, {"value", "x"}}));
    fx.rt.state.set_slot(grid, "11", make_record({{"type", "sys_mute"}}));
    SystemMonitorSeams seams;
    auto m = std::make_unique<SlowMedia>(media_gate);
    // The monitor takes ownership through the seams, so this plain pointer is valid only as long
    // as the monitor lives.
    media = m.get();
    seams.media = std::move(m);
    http = std::make_shared<SlowHttp>(http_gate);
    seams.http = http;
    seams.open_volume =
        open_volume ? std::move(open_volume)
                    : testing::fake_volume_opener(std::make_shared<testing::VolumeScript>());
    monitor = std::make_unique<SystemMonitor>(fx.deck, std::move(seams));
    schedule = std::make_unique<MonitorSchedule>(
        MonitorSchedule::Blocks{[this] { monitor->poll_system_monitors(); },
                                [this] { monitor->poll_weather(); },
                                [this] { monitor->release_volume_control(); }},
        fx.rt.services.clock());
    schedule->start();
    // Set before the link's workers start, so that the first connected pass already reaches the
    // schedule.
    fx.rt.on_link_pass = [this] { schedule->on_link_pass(); };

    DeviceLink::Callbacks cb;
    cb.on_touch = [this](RecordPtr, std::string key) {
      std::lock_guard<std::mutex> lock(mu);
      touches.push_back(key);
    };
    link = std::make_unique<DeviceLink>(fx.deck, std::move(cb));
    link->start_serial_worker();
    link->start_hardware_loop();
  }
  void plug() { fx.services.set_serial_ports({{deck.port(), "Tavro Test Deck"}}); }
  testing::FakeClock& clock() { return fx.services.fake_clock(); }
  size_t touched() {
    std::lock_guard<std::mutex> lock(mu);
    return touches.size();
  }
  // The link goes first because its passes call into the schedule, and the schedule is stopped
  // before the monitor that its blocks use is destroyed. The schedule is null if the test never
  // got as far as start().
  void TearDown() override {
    link.reset();
    if (schedule) schedule->stop();
  }

  RuntimeFixture fx{FakeServices::Time::kFake};
  PtyDeck deck;
  std::mutex mu;
  std::vector<std::string> touches;
  SlowMedia* media = nullptr;
  std::shared_ptr<SlowHttp> http;
  std::unique_ptr<SystemMonitor> monitor;
  std::unique_ptr<MonitorSchedule> schedule;
  std::unique_ptr<DeviceLink> link;
};

TEST_F(LinkMonitorsTest, NothingIsPolledWithoutADeckAndEverythingOnTheFirstConnectedPass) {
  start(nullptr, nullptr);
  for (int pause = 0; pause < 3; ++pause) {  // the link looks for a deck after each pause
    // The clock may move only once the link is asleep. An advance made earlier would be lost on a
    // pause that had not yet begun, and the link would sleep on.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    fx.services.advance(DeviceLink::kNoDeckPause);
  }
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  EXPECT_EQ(media->queries, 0);
  EXPECT_EQ(http->count(), 0u);
  const StateFields f = fx.rt.state.fields();
  EXPECT_EQ(f.temp, "?");
  EXPECT_EQ(f.current_song, "Spotify");
  EXPECT_EQ(f.cpu, 0);

  plug();
  fx.services.advance(DeviceLink::kNoDeckPause);
  // The link finds the deck after its pause and a probe. The two blocks run on threads of
  // their own, so either may finish first.
  ASSERT_TRUE(wait_until(
      [&] {
        const StateFields now = fx.rt.state.fields();
        return now.temp == "7.5C" && now.current_song == "Song" && now.ram > 0;
      },
      10s));
  EXPECT_EQ(http->count(), 1u);
}

TEST_F(LinkMonitorsTest, TouchesAreHandledWhileBothBlocksHang) {
  Gate media_gate, http_gate;
  plug();
  start(&media_gate, &http_gate);
  // Both gates being reached at the same time shows that neither block waits for the other. The
  // touch sent next must then get through while both are still held.
  ASSERT_TRUE(wait_until([&] { return media_gate.reached() && http_gate.reached(); }, 10s));
  deck.send("TOUCH:4");
  EXPECT_TRUE(wait_until([&] { return touched() == 1; }));
  media_gate.release();
  http_gate.release();
  EXPECT_TRUE(wait_until([&] { return fx.rt.state.get(&StateFields::temp) == "7.5C"; }));
}

TEST_F(LinkMonitorsTest, MuteToggledOutsideReachesTheStateTheUiAndEveryMuteCell) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_TRUE(testing::PulseServer::pactl("set-sink-mute test_out 0"));
  plug();
  start(nullptr, nullptr, platform::open_default_endpoint_volume);
  // The request is counted before its block ends, so wait_idle() is still needed. Only then are
  // the lines of the first drawing cleared and the events counted, which leaves the later checks
  // with the effect of the mute change alone.
  ASSERT_TRUE(wait_until([&] { return http->count() > 0; }, 10s));  // first pass done
  schedule->wait_idle();
  deck.clear();
  const size_t before = fx.sink->named("system_update").size();

  ASSERT_TRUE(testing::PulseServer::pactl("set-sink-mute test_out 1"));
  fx.services.advance(MonitorSchedule::kSystemPeriod + 1ms);  // the next 2 s block
  ASSERT_TRUE(wait_until([&] { return fx.rt.state.get(&StateFields::sys_muted); }));
  // The whole list must match, so a redraw of slot 4 or a second drawing of a mute cell fails the
  // test.
  ASSERT_TRUE(wait_until([&] {
    const auto lines = deck.received();
    return testing::drawn_slots(lines) == std::vector<int>{2, 11};
  }));
  const auto events = fx.sink->named("system_update");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().payload->at("sys_mute"), true);
  // A later block finds no change.
  const int queries = media->queries;
  fx.services.advance(MonitorSchedule::kSystemPeriod + 1ms);
  ASSERT_TRUE(wait_until([&] { return media->queries > queries; }));
  schedule->wait_idle();
  EXPECT_EQ(fx.sink->named("system_update").size(), before + 1);
}

}  // namespace
}  // namespace tavro
