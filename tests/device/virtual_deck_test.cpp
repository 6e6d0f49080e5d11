// The device link against the deck simulator running the real firmware on a
// pseudo-terminal, found through its registration like a real deck.
#include "device/virtual_deck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "device/device_link.h"
#include "device/port_listing.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::RecordingSink;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

class VirtualDeckLinkTest : public ::testing::Test {
 protected:
  VirtualDeckLinkTest() : rt(Paths::with(dir.path(), dir.path())) {
    rt.events.attach(sink);
    rt.state.set_page("main", grid_from_json(Json{{"4", {{"type", "url"}, {"value", "four"}}},
                                                  {"5", {{"type", "url"}, {"value", "five"}}}}));
    options.simulator = TAVRO_SIM;
    options.flash_dir = dir / "flash";
    options.registry_dir = dir / "run";
    options.unpaced = true;
  }
  ~VirtualDeckLinkTest() override {
    link.reset();
    deck.stop();
  }
  void start_link() {
    DeviceLink::Callbacks cb;
    cb.on_connected = [this] { ++connects; };
    cb.on_touch = [this](RecordPtr record, std::string key) {
      std::lock_guard<std::mutex> lock(mu);
      touches.emplace_back(rt.state.record_json(record), key);
    };
    DeviceLink::Options opt;
    opt.list_ports = [this] { return list_registered_decks(options.registry_dir); };
    link = std::make_unique<DeviceLink>(rt, std::move(cb), std::move(opt));
    link->start_serial_worker();
    link->start_hardware_loop();
  }
  std::vector<std::pair<Json, std::string>> touched() {
    std::lock_guard<std::mutex> lock(mu);
    return touches;
  }
  size_t disconnected() {
    size_t n = 0;
    for (auto& e : sink->named("status")) n += e.payload == Json{{"status", "DISCONNECTED"}};
    return n;
  }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  LogCapture log;
  VirtualDeck deck;
  VirtualDeck::StartOptions options;
  std::mutex mu;
  std::vector<std::pair<Json, std::string>> touches;
  std::atomic<int> connects{0};
  std::unique_ptr<DeviceLink> link;
};

TEST_F(VirtualDeckLinkTest, FindsTheDeckAndATouchOnItsScreenRunsTheSlotsRecord) {
  ASSERT_EQ(deck.start(options), "");
  start_link();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 10s));
  const std::string port = deck.port();
  EXPECT_TRUE(log.contains("DEBUG: Tavro found and connected on " + port + "!"));
  std::vector<RecordingSink::Emitted> notes = sink->named("notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].payload, (Json{{"title", "Zařízení připojeno"},
                                    {"message", "Tavro nalezen a připojen na portu " + port + "."},
                                    {"type", "success"}}));

  ASSERT_EQ(deck.tap_slot(4), "");
  ASSERT_TRUE(wait_until([&] { return touched().size() == 1; }));
  EXPECT_EQ(touched()[0],
            (std::pair<Json, std::string>{{{"type", "url"}, {"value", "four"}}, "4"}));

  // Two touches about 0.1 s apart run one action.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(deck.tap_slot(5), "");  // press, ~80 ms hold, release
  ASSERT_EQ(deck.tap_slot(4), "");
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(touched().size(), 2u);
  EXPECT_EQ(touched()[1].second, "5");
}

TEST_F(VirtualDeckLinkTest, AKilledAndRestartedDeckIsFoundAgain) {
  ASSERT_EQ(deck.start(options), "");
  start_link();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 10s));
  const size_t before = disconnected();
  deck.stop();
  ASSERT_TRUE(wait_until([&] { return disconnected() > before; }));
  rt.send_to_arduino("BTN:0,ff0000,QUEUED WHILE AWAY");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(deck.start(options), "");
  ASSERT_TRUE(wait_until([&] { return connects == 2; }, 8s));
  EXPECT_EQ(rt.state.get(&StateFields::port), deck.port());
  // The line queued while the deck was away never reached it.
  rt.send_to_arduino("BTN:1,00ff00,AFTER");
  auto cells = [&] {
    VirtualDeck::Reply r = deck.state();
    return r.error.empty() ? Json::parse(r.body).value("cells", Json::array()) : Json::array();
  };
  ASSERT_TRUE(wait_until([&] {
    Json c = cells();
    return c.size() == 15 && c[1].is_string() && c[1].get<std::string>() == "BTN:1,00ff00,AFTER";
  }));
  EXPECT_FALSE(cells()[0].is_string() &&
               cells()[0].get<std::string>().find("QUEUED") != std::string::npos);
}

}  // namespace
}  // namespace tavro
