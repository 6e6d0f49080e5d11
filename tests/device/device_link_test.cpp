// The device link against decks played on pseudo-terminals.
#include "device/device_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "fake_services.h"
#include "pty_deck.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::FakeServices;
using testing::LogCapture;
using testing::PtyDeck;
using testing::RecordingSink;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

class DeviceLinkTest : public ::testing::Test {
 protected:
  explicit DeviceLinkTest(FakeServices::Time time = FakeServices::Time::kSystem)
      : services(time), rt(Paths::with(dir.path(), dir.path()), services) {
    rt.events.attach(sink);
    rt.state.set_page("main", grid_from_json(Json{{"4", {{"type", "url"}, {"value", "four"}}},
                                                  {"5", {{"type", "url"}, {"value", "five"}}}}));
  }
  ~DeviceLinkTest() override { link.reset(); }

  void start(DeviceLink::Pacing pacing = DeviceLink::Pacing::kEventDriven) {
    DeviceLink::Callbacks cb;
    cb.on_connected = [this] { ++connects; };
    cb.on_touch = [this](RecordPtr record, std::string key) {
      std::lock_guard<std::mutex> lock(mu);
      touches.emplace_back(rt.state.record_json(record), key);
    };
    cb.poll_system_monitors = [this] { ++system_polls; };
    cb.poll_weather = [this] { ++weather_polls; };
    DeviceLink::Options opt;
    opt.pacing = pacing;
    link = std::make_unique<DeviceLink>(out, std::move(cb), std::move(opt));
    link->start_serial_worker();
    link->start_hardware_loop();
  }
  void set_ports(std::vector<platform::SerialPortInfo> p) {
    services.set_serial_ports(std::move(p));
  }
  std::vector<std::pair<Json, std::string>> touched() {
    std::lock_guard<std::mutex> lock(mu);
    return touches;
  }
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : sink->named(name)) out.push_back(e.payload.value_or(Json()));
    return out;
  }
  size_t count(const std::string& name, const Json& payload) {
    size_t n = 0;
    for (const Json& p : payloads(name)) n += p == payload;
    return n;
  }
  size_t statuses(const std::string& s) { return count("status", Json{{"status", s}}); }

  TempDir dir;
  FakeServices services;
  Runtime rt;
  Deck out{rt};  // the deck's output side
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  LogCapture log;
  std::mutex mu;
  std::vector<std::pair<Json, std::string>> touches;
  std::atomic<int> connects{0}, system_polls{0}, weather_polls{0};
  std::unique_ptr<DeviceLink> link;
};

TEST_F(DeviceLinkTest, FindsTheDeckAnnouncesItAndSendsQueuedLinesInOrder) {
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  EXPECT_TRUE(log.contains("DEBUG: Pinging " + deck.port() + " for Tavro match..."));
  EXPECT_TRUE(log.contains("DEBUG: Tavro found and connected on " + deck.port() + "!"));
  EXPECT_TRUE(rt.state.get(&StateFields::connected));
  EXPECT_EQ(rt.state.get(&StateFields::port), deck.port());

  // DISCONNECTED, then CONNECTED and the notification, in this order.
  std::vector<testing::RecordingSink::Emitted> ev = sink->events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].event, "status");
  EXPECT_EQ(ev[0].payload, (Json{{"status", "DISCONNECTED"}}));
  EXPECT_EQ(ev[1].event, "status");
  EXPECT_EQ(ev[1].payload, (Json{{"status", "CONNECTED (" + deck.port() + ")"}}));
  EXPECT_EQ(ev[2].event, "notification");
  EXPECT_EQ(ev[2].payload,
            (Json{{"title", "Zařízení připojeno"},
                  {"message", "Tavro nalezen a připojen na portu " + deck.port() + "."},
                  {"type", "success"}}));

  out.send("CLR");
  for (int i = 0; i < 15; ++i)
    out.send("BTN:" + std::to_string(i) + ",112233,T " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return deck.count("BTN:14,112233,T 14") == 1; }));
  std::vector<std::string> got = deck.received();
  auto clr = std::find(got.begin(), got.end(), "CLR");
  ASSERT_NE(clr, got.end());
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(*(clr + 1 + i), "BTN:" + std::to_string(i) + ",112233,T " + std::to_string(i));

  // A late answer to an earlier probe is only logged and forwarded.
  deck.send("PONG_TAVRO");
  ASSERT_TRUE(wait_until([&] { return count("serial_rx", {{"line", "PONG_TAVRO"}}) == 1; }));
  EXPECT_TRUE(log.contains("RX <- PONG_TAVRO"));
  EXPECT_EQ(connects, 1);
}

// The link's pauses, debounce and monitor periods on a clock that the test moves.
class DeviceLinkOnFakeClock : public DeviceLinkTest {
 protected:
  DeviceLinkOnFakeClock() : DeviceLinkTest(FakeServices::Time::kFake) {}
  testing::FakeClock& clock() { return services.fake_clock(); }
};

TEST_F(DeviceLinkOnFakeClock, DispatchesReceivedLines) {
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));

  deck.send("ACK_IMG_DAT");
  EXPECT_TRUE(out.ack().wait_for(3s));
  deck.send("REQ_IMG:3,abc");
  auto req = out.image_requests().pop_for(3s);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req, (std::pair<int, std::string>{3, "abc"}));

  deck.send("  [SYS] hello \xff");
  ASSERT_TRUE(wait_until([&] { return log.contains("RX <- [SYS] hello"); }));
  EXPECT_EQ(count("serial_rx", {{"line", "[SYS] hello"}}), 1u);

  deck.send("TOUCH:junk");
  deck.send("TOUCH:4");
  ASSERT_TRUE(wait_until([&] { return touched().size() == 1; }));
  EXPECT_EQ(touched()[0],
            (std::pair<Json, std::string>{{{"type", "url"}, {"value", "four"}}, "4"}));
  EXPECT_EQ(payloads("hardware_touch"), (std::vector<Json>{{{"id", 4}}}));
  EXPECT_TRUE(log.contains("RX <- TOUCH:junk"));

  // A slot that the page lacks: the touch is announced, nothing runs.
  services.advance(DeviceLink::kTouchDebounce);
  deck.send("TOUCH:9");
  ASSERT_TRUE(wait_until([&] {
    return log.contains("[DEBUG] hardware_loop: idx 9 not found in grid keys: ['4', '5']");
  }));
  EXPECT_EQ(count("hardware_touch", {{"id", 9}}), 1u);
  EXPECT_EQ(touched().size(), 1u);
  EXPECT_EQ(connects, 1);  // nothing above dropped the connection
}

// A port this user may not open: every later pass's DISCONNECTED carries the advice (a page
// that opens late learns it too), and once no port refuses, the passes stop saying it. A port
// that fails for another reason is no problem of access.
TEST_F(DeviceLinkOnFakeClock, APortThatRefusesThisUserIsToldWithEachPassWhileItDoes) {
  const std::string refused = dir.path().string() + "/ttyUSB7";
  const std::string gone = dir.path().string() + "/ttyUSB8";
  set_ports({{gone, "CP2102 - USB Serial (ttyUSB8)"}, {refused, "CP2102 - USB Serial (ttyUSB7)"}});
  services.set_permission_advice({{refused, "join the group"}});
  start();
  const Json told{{"status", "DISCONNECTED"}, {"problem", "join the group"}};
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    services.advance(DeviceLink::kNoDeckPause);
  }
  ASSERT_TRUE(wait_until([&] { return count("status", told) == 2; }));
  EXPECT_EQ(payloads("status").front(), (Json{{"status", "DISCONNECTED"}}));

  set_ports({{gone, "CP2102 - USB Serial (ttyUSB8)"}});
  const size_t plain = statuses("DISCONNECTED");
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    services.advance(DeviceLink::kNoDeckPause);
  }
  ASSERT_TRUE(wait_until([&] { return statuses("DISCONNECTED") >= plain + 1; }));
  EXPECT_LE(count("status", told), 3u);  // the pass that found it gone still told it
  EXPECT_EQ(payloads("status").back(), (Json{{"status", "DISCONNECTED"}}));
}

// A touch within 0.15 s of the last accepted one is dropped, whatever its slot; at 0.15 s
// and after, it counts again.
TEST_F(DeviceLinkOnFakeClock, TwoTouchesWithinTheDebounceRunOneAction) {
  DeviceLink::Callbacks cb;
  cb.on_touch = [this](RecordPtr record, std::string key) {
    std::lock_guard<std::mutex> lock(mu);
    touches.emplace_back(rt.state.record_json(record), key);
  };
  link = std::make_unique<DeviceLink>(out, std::move(cb));

  struct Step {
    long long at_ms;
    const char* line;
    bool runs;
  };
  const Step steps[] = {
      {1000, "TOUCH:4", true}, {1100, "TOUCH:4", false}, {1149, "TOUCH:5", false},
      {1150, "TOUCH:5", true}, {1200, "TOUCH:4", false}, {1400, "TOUCH:4", true},
  };
  const auto start = clock().now();
  size_t expected = 0;
  for (const Step& step : steps) {
    services.advance(start + std::chrono::milliseconds(step.at_ms) - clock().now());
    EXPECT_TRUE(link->handle_line(step.line));
    expected += step.runs;
    ASSERT_TRUE(wait_until([&] { return touched().size() == expected; })) << step.at_ms;
    EXPECT_EQ(payloads("hardware_touch").size(), expected) << step.at_ms;
  }
  link.reset();  // joins the touch threads
  EXPECT_EQ(touched().size(), 3u);
  EXPECT_EQ(touched()[1].second, "5");
}

TEST_F(DeviceLinkTest, MalformedImageRequestDropsTheConnectionAndRediscovers) {
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  int expected = 1;
  for (const char* bad : {"REQ_IMG:5", "REQ_IMG:x,img"}) {
    deck.clear();
    deck.send(bad);
    ++expected;
    ASSERT_TRUE(wait_until([&] { return connects == expected; })) << bad;
    EXPECT_GE(deck.count("PING"), 1u) << bad;  // probed again
    EXPECT_EQ(statuses("DISCONNECTED"), static_cast<size_t>(expected));
  }
  EXPECT_EQ(out.image_requests().size(), 0u);
}

TEST_F(DeviceLinkTest, UnplugAndReplugRediscoversAndNeverSendsLinesQueuedMeanwhile) {
  auto first = std::make_unique<PtyDeck>();
  set_ports({{first->port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  PtyDeck second(/*answer_ping=*/false);
  set_ports({{second.port(), "Tavro Test Deck"}});
  first->unplug();
  ASSERT_TRUE(wait_until([&] { return statuses("DISCONNECTED") == 2; }));
  EXPECT_FALSE(rt.state.get(&StateFields::connected));
  out.send("QUEUED WHILE AWAY");
  std::this_thread::sleep_for(300ms);
  second.set_answer_ping(true);  // the deck is back
  ASSERT_TRUE(wait_until([&] { return connects == 2; }, 6s));
  out.send("AFTER");
  ASSERT_TRUE(wait_until([&] { return second.count("AFTER") == 1; }));
  EXPECT_EQ(second.count("QUEUED WHILE AWAY"), 0u);
  EXPECT_EQ(rt.state.get(&StateFields::port), second.port());
}

// Lines still waiting in the queue when the deck comes back were queued while it was away:
// the writer drops them even though a deck is connected by the time it reaches them.
TEST_F(DeviceLinkTest, ABacklogQueuedWhileAwayIsNotSentToTheReturningDeck) {
  auto first = std::make_unique<PtyDeck>();
  set_ports({{first->port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  PtyDeck second(/*answer_ping=*/false);
  set_ports({{second.port(), "Tavro Test Deck"}});
  first->unplug();
  ASSERT_TRUE(wait_until([&] { return statuses("DISCONNECTED") == 2; }));
  // The writer drops about one line a millisecond: far more than it gets through before
  // the deck below answers.
  for (int i = 0; i < 5000; ++i) out.send("AWAY " + std::to_string(i));
  second.set_answer_ping(true);
  ASSERT_TRUE(wait_until([&] { return connects == 2; }, 6s));
  out.send("AFTER");
  ASSERT_TRUE(wait_until([&] { return second.count("AFTER") == 1; }, 15s));
  const std::vector<std::string> got = second.received();
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.rfind("AWAY ", 0) == 0; }),
            0);
}

// A deck that stops draining the port: the writer gives up at the write deadline, the link
// counts the port as lost (nothing hangs, stop() still returns) and finds the deck again
// once it reads.
TEST_F(DeviceLinkTest, APortThatStopsDrainingIsDroppedAndFoundAgain) {
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  deck.set_reading(false);
  const std::string filler(1000, 'x');
  for (int i = 0; i < 600; ++i) out.send("FILL:" + filler);
  ASSERT_TRUE(
      wait_until([&] { return log.contains_prefix("Serial worker error: write timed out"); }, 30s));
  ASSERT_TRUE(wait_until(
      [&] { return log.contains_prefix("DEBUG Error: Serial connection lost: write timed out"); },
      10s));
  ASSERT_TRUE(wait_until([&] { return statuses("DISCONNECTED") >= 2; }, 10s));
  deck.set_reading(true);
  ASSERT_TRUE(wait_until([&] { return connects == 2; }, 30s));
  out.send("AFTER");
  ASSERT_TRUE(wait_until([&] { return deck.count("AFTER") == 1; }, 10s));
}

// While a flash job holds the port the link gives it up and stays away, pass after pass of
// its stand-down pause; the first pass after the job finds the deck again.
TEST_F(DeviceLinkOnFakeClock, StandsDownWhileFlashing) {
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}});
  start();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  ASSERT_TRUE(out.begin_flashing());
  ASSERT_TRUE(wait_until([&] { return !link->has_connection(); }, 2s));
  out.send("DURING FLASH");
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    services.advance(DeviceLink::kStandDownPause);
  }
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  EXPECT_EQ(connects, 1);
  EXPECT_FALSE(link->has_connection());
  out.end_flashing();
  services.advance(DeviceLink::kStandDownPause);
  ASSERT_TRUE(wait_until([&] { return connects == 2; }));
  out.send("AFTER FLASH");
  ASSERT_TRUE(wait_until([&] { return deck.count("AFTER FLASH") == 1; }));
  EXPECT_EQ(deck.count("DURING FLASH"), 0u);
}

TEST_F(DeviceLinkTest, ProbesOnlyMatchingPortsAndKeepsTheSilentOneAsFallback) {
  PtyDeck silent(/*answer_ping=*/false);
  PtyDeck other;  // would answer, but its description does not pass the filter
  const std::string missing = dir.path().string() + "/ttyUSB9";
  set_ports({{missing, "CP2102 - USB Serial (ttyUSB9)"},
             {silent.port(), "Arduino Uno (ttyACM0)"},
             {other.port(), "Bluetooth link"}});
  start();
  ASSERT_TRUE(wait_until(
      [&] {
        return log.contains("DEBUG: " + silent.port() + " did not respond to PING. Closing.");
      },
      8s));
  EXPECT_TRUE(log.contains_prefix("DEBUG: Failed probing " + missing + ": "));
  ASSERT_TRUE(wait_until([&] { return rt.state.get(&StateFields::port) == silent.port(); }));
  EXPECT_EQ(other.count("PING"), 0u);
  // PINGs repeat, at most one each 0.3 s within the 3.8 s (a slow machine sends fewer).
  EXPECT_GE(silent.count("PING"), 2u);
  EXPECT_LE(silent.count("PING"), 13u);
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(system_polls, 0);  // no monitors without a deck

  // Next time the remembered port is probed first, even though a deck is listed before it.
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}, {silent.port(), "Arduino Uno (ttyACM0)"}});
  log.clear();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 15s));
  std::vector<std::string> lines = log.lines();
  auto ping_silent = std::find(lines.begin(), lines.end(),
                               "DEBUG: Pinging " + silent.port() + " for Tavro match...");
  auto ping_deck = std::find(lines.begin(), lines.end(),
                             "DEBUG: Pinging " + deck.port() + " for Tavro match...");
  ASSERT_NE(ping_silent, lines.end());
  EXPECT_LT(ping_silent, ping_deck);
  ASSERT_TRUE(wait_until([&] { return system_polls >= 1; }));
  EXPECT_EQ(weather_polls, 1);
}

TEST_F(DeviceLinkTest, PolledPacingBehavesTheSame) {
  PtyDeck deck;
  set_ports({{deck.port(), "Tavro Test Deck"}});
  start(DeviceLink::Pacing::kPolled);
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  deck.send("TOUCH:4");
  deck.write_raw("TOUCH:5");  // no line end: taken as a line after the read timeout
  ASSERT_TRUE(wait_until([&] { return log.contains("RX <- TOUCH:5"); }));
  EXPECT_EQ(touched().size(), 1u);  // the second came within the debounce window
}

}  // namespace
}  // namespace tavro
