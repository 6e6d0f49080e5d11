// The device link against the deck simulator running the real firmware on a
// pseudo-terminal, found through its registration like a real deck.
#include "device/virtual_deck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include "actions/dispatcher.h"
#include "device/device_link.h"
#include "device/faces.h"
#include "device/port_listing.h"
#include "fake_services.h"
#include "platform/process.h"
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
  VirtualDeckLinkTest() : rt(Paths::with(dir.path(), dir.path()), services) {
    rt.events.attach(sink);
    rt.state.set_page("main", grid_from_json(Json{{"4", {{"type", "url"}, {"value", "four"}}},
                                                  {"5", {{"type", "url"}, {"value", "five"}}}}));
    options.simulator = TAVRO_SIM;
    options.flash_dir = dir / "flash";
    options.registry_dir = dir / "run";
    services.set_deck_registry_dir(options.registry_dir);  // the decks are all it lists
    options.unpaced = true;
  }
  ~VirtualDeckLinkTest() override {
    link.reset();
    deck.stop();
  }
  // The link wired as Tavro wires it (redraw on connecting and on page changes, touches to
  // execute_action) or, with `recording`, with touches only recorded.
  void start_link(bool recording = true) {
    DeviceLink::Callbacks cb;
    cb.on_connected = [this, recording] {
      if (!recording) out.redraw();
      ++connects;
    };
    cb.on_touch = [this, recording](RecordPtr record, std::string key) {
      {
        std::lock_guard<std::mutex> lock(mu);
        touches.emplace_back(rt.state.record_json(record), key);
      }
      if (!recording) execute_action(out, record, key);
    };
    link = std::make_unique<DeviceLink>(out, std::move(cb));
    link->start_serial_worker();
    link->start_hardware_loop();
  }
  // The face line each cell of the deck last drew ("" where none).
  std::vector<std::string> cells() {
    VirtualDeck::Reply r = deck.state();
    std::vector<std::string> out;
    if (!r.error.empty()) return out;
    for (const Json& c : Json::parse(r.body).value("cells", Json::array()))
      out.push_back(c.is_string() ? c.get<std::string>() : "");
    return out;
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
  testing::FakeServices services{testing::FakeServices::Time::kSystem};
  Runtime rt;
  Deck out{rt};  // the deck's output side
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  LogCapture log;
  VirtualDeck deck;
  VirtualDeck::StartOptions options;
  std::mutex mu;
  std::vector<std::pair<Json, std::string>> touches;
  std::atomic<int> connects{0};
  std::unique_ptr<DeviceLink> link;
};

// The current firmware and the version 1 one that decks in the field may still run: both
// work with this controller.
class EitherFirmware : public VirtualDeckLinkTest, public ::testing::WithParamInterface<int> {
 protected:
  EitherFirmware() { options.firmware_version = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Firmware, EitherFirmware, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "V1" : "Current"; });

TEST_P(EitherFirmware, TheDeckSaysItsFirmwareVersionOrIsTakenForVersion1) {
  ASSERT_EQ(deck.start(options), "");
  start_link();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 10s));
  const int want = GetParam() == 1 ? 1 : 2;
  ASSERT_TRUE(wait_until([&] { return rt.state.get(&StateFields::firmware_version) == want; }));
  EXPECT_TRUE(log.contains(want == 2 ? std::string("DEBUG: Deck firmware version 2")
                                     : "DEBUG: Deck firmware version 1 (it gives no version); "
                                       "this Tavro carries version 2: update the deck's firmware"));
  // Told once per connection, though every probe answer carries it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->named("deck_firmware").size(), 1u);
  EXPECT_EQ(sink->named("deck_firmware")[0].payload, (Json{{"version", want}, {"carried", 2}}));
}

// A button with a hold and a double-tap action: a quick tap runs the press, a hold the hold
// action, a double tap the double-tap action, each alone. A version 1 deck reports no
// releases, so a hold there is a press.
TEST_P(EitherFirmware, TapHoldAndDoubleTapEachRunTheirOwnAction) {
  rt.state.set_page(
      "main", grid_from_json(Json{{"6",
                                   {{"type", "url"},
                                    {"value", "press"},
                                    {"on_hold", {{"type", "url"}, {"value", "hold"}}},
                                    {"on_double_tap", {{"type", "url"}, {"value", "twice"}}}}}}));
  const bool v1 = GetParam() == 1;
  ASSERT_EQ(deck.start(options), "");
  start_link();
  ASSERT_TRUE(wait_until([&] { return rt.state.get(&StateFields::firmware_version) >= 1; }, 10s));
  auto ran = [&] {
    std::vector<std::string> values;
    for (auto& [record, key] : touched()) values.push_back(record.value("value", "") + "@" + key);
    return values;
  };
  using V = std::vector<std::string>;

  ASSERT_EQ(deck.tap_slot(6), "");
  ASSERT_TRUE(wait_until([&] { return ran().size() == 1; }));
  EXPECT_EQ(ran(), V{"press@6"});

  std::this_thread::sleep_for(400ms);  // past the double-tap wait
  ASSERT_EQ(deck.tap_slot(6, 800ms), "");
  ASSERT_TRUE(wait_until([&] { return ran().size() == 2; }));
  EXPECT_EQ(ran()[1], v1 ? "press@6" : "hold@6");

  if (!v1) {
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(deck.double_tap_slot(6), "");
    ASSERT_TRUE(wait_until([&] { return ran().size() == 3; }));
    EXPECT_EQ(ran()[2], "twice@6");
  }
  std::this_thread::sleep_for(600ms);  // nothing else follows
  EXPECT_EQ(ran().size(), v1 ? 2u : 3u);
}

TEST_P(EitherFirmware, FindsTheDeckAndATouchOnItsScreenRunsTheSlotsRecord) {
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

  // A second tap right after another: the first runs; the second only when the machine was
  // slow enough to put it past the debounce (its timing is tested on a stepped clock).
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(deck.tap_slot(5), "");  // press, ~80 ms hold, release
  ASSERT_EQ(deck.tap_slot(4), "");
  ASSERT_TRUE(wait_until([&] { return touched().size() >= 2; }));
  EXPECT_EQ(touched()[1].second, "5");
  EXPECT_LE(touched().size(), 3u);
}

TEST_P(EitherFirmware, AKilledAndRestartedDeckIsFoundAgain) {
  ASSERT_EQ(deck.start(options), "");
  start_link();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 10s));
  const size_t before = disconnected();
  deck.stop();
  ASSERT_TRUE(wait_until([&] { return disconnected() > before; }));
  out.send("BTN:0,ff0000,QUEUED WHILE AWAY");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(deck.start(options), "");
  // Found again within the 3 s a replugged deck may take.
  ASSERT_TRUE(wait_until([&] { return connects == 2; }, 3s));
  EXPECT_EQ(rt.state.get(&StateFields::port), deck.port());
  // The line queued while the deck was away never reached it.
  out.send("BTN:1,00ff00,AFTER");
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

TEST_P(EitherFirmware, AFolderTouchedOnTheDeckOpensItsPageAndBackReturns) {
  rt.state.set_page("main",
                    grid_from_json(Json{{"0", {{"type", "url"}, {"value", "x"}, {"title", "WEB"}}},
                                        {"7", {{"type", "folder"}, {"value", ""}}}}));
  ASSERT_EQ(deck.start(options), "");
  start_link(false);
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 10s));
  // The full redraw reaches every cell (the deck trims the blank title).
  std::vector<std::string> main_cells;
  ASSERT_TRUE(wait_until([&] {
    main_cells = cells();
    return main_cells.size() == 15 &&
           std::all_of(main_cells.begin(), main_cells.end(), [](auto& c) { return !c.empty(); });
  }));
  EXPECT_EQ(main_cells[3], "BTN:3,000000,");

  // The folder: a new page with a Back button in the touched slot, and the deck shows it.
  ASSERT_EQ(deck.tap_slot(7), "");
  ASSERT_TRUE(wait_until([&] { return rt.state.get(&StateFields::current_page) != "main"; }));
  const std::string folder = rt.state.get(&StateFields::current_page);
  EXPECT_EQ(rt.state.get(&StateFields::page_stack), std::vector<std::string>{"main"});
  EXPECT_EQ(rt.state.record_json(rt.state.slot(rt.get_current_grid(), "7")).value("type", ""),
            "back");
  EXPECT_TRUE(wait_until([&] { return !sink->named("page_changed").empty(); }));
  ASSERT_TRUE(wait_until([&] {
    std::vector<std::string> c = cells();
    return c.size() == 15 && c[0] == "BTN:0,000000," && c[7] != main_cells[7];
  }));

  // Back, touched on the deck: the main page again, as it was drawn before.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(deck.tap_slot(7), "");
  ASSERT_TRUE(wait_until([&] { return rt.state.get(&StateFields::current_page) == "main"; }));
  EXPECT_TRUE(rt.state.get(&StateFields::page_stack).empty());
  EXPECT_TRUE(wait_until([&] { return cells() == main_cells; }));
  EXPECT_TRUE(rt.state.page(folder) != nullptr);
}

// With a 2-second idle time the deck darkens by itself; the next touch only wakes it and runs
// nothing, the one after runs. The brightness given at the connect is the one it wakes to.
TEST_F(VirtualDeckLinkTest, AnIdleDeckGoesDarkAndTheWakingTouchRunsNothing) {
  rt.state.update([](StateFields& f) {
    f.idle_seconds = 2;
    f.brightness = 60;
  });
  ASSERT_EQ(deck.start(options), "");
  start_link();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }, 10s));
  auto backlight = [&] {
    VirtualDeck::Reply r = deck.state();
    return r.error.empty() ? Json::parse(r.body).value("backlight", -2) : -2;
  };
  ASSERT_TRUE(wait_until([&] { return backlight() == 153; }));
  ASSERT_TRUE(wait_until([&] { return backlight() == 38; }, 5s));  // dimmed
  ASSERT_TRUE(wait_until([&] { return backlight() == 0; }, 5s));   // dark

  ASSERT_EQ(deck.tap_slot(4), "");
  ASSERT_TRUE(wait_until([&] { return log.contains("RX <- WAKE"); }));
  EXPECT_EQ(backlight(), 153);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(touched().empty());

  ASSERT_EQ(deck.tap_slot(4), "");
  ASSERT_TRUE(wait_until([&] { return touched().size() == 1; }));
  EXPECT_EQ(touched()[0].second, "4");
}

// An accented title reaches the deck as letters its font draws.
TEST_P(EitherFirmware, AccentedTitlesShowWhole) {
  rt.state.set_slot(rt.get_current_grid(), "2",
                    make_record(Json{{"type", "delay"}, {"title", "Čau Ľudia"}}));
  ASSERT_EQ(deck.start(options), "");
  start_link(/*recording=*/false);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto c = cells();
        return c.size() == 15 && c[2] == "BTN:2,141b29,CAU LUDIA";
      },
      10s));
}

// True once the process is gone (or a zombie nobody has reaped yet).
bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The simulator ends when the program that started it is killed, and a deck left behind by
// a program that is gone is ended by the next start.
TEST_F(VirtualDeckLinkTest, TheDeckEndsWithItsProgramAndLeftoversAreEnded) {
  std::string err;
  auto parent = platform::ChildProcess::start(
      "/bin/sh",
      {"-c", R"("$0" --flash-dir "$1" --registry-dir "$2" --unpaced & wait)", TAVRO_SIM,
       (dir / "flash").string(), (dir / "run").string()},
      &err);
  ASSERT_TRUE(parent) << err;
  const auto hello = parent->read_line(10s);
  ASSERT_TRUE(hello);
  const long sim = Json::parse(*hello).at("pid").get<long>();
  parent->kill();  // as SIGKILL of Tavro
  EXPECT_TRUE(wait_until([&] { return process_gone(sim); }, 10s));

  // A deck whose registration names a program that no longer runs.
  auto gone = platform::ChildProcess::start("/bin/true", {}, &err);
  ASSERT_TRUE(gone) << err;
  const long dead_pid = gone->pid();
  gone->terminate();
  ASSERT_EQ(deck.start(options), "");
  std::filesystem::path registration;
  for (const auto& e : std::filesystem::directory_iterator(dir / "run")) registration = e.path();
  Json entry = Json::parse(testing::read_file(registration));
  const long leftover = entry.at("pid").get<long>();
  entry["parent_pid"] = dead_pid;
  testing::write_file(registration, entry.dump());
  LogCapture ends;
  EXPECT_EQ(VirtualDeck::end_leftovers(dir / "run"), 1);
  EXPECT_TRUE(wait_until([&] { return process_gone(leftover); }, 10s));
  EXPECT_TRUE(ends.contains("[INIT] Ended the virtual deck left by an earlier run (pid " +
                            std::to_string(leftover) + ")"));
  // A deck of a running program is left alone.
  ASSERT_EQ(deck.start(options), "");
  EXPECT_EQ(VirtualDeck::end_leftovers(dir / "run"), 0);
  EXPECT_TRUE(deck.running());
}

}  // namespace
}  // namespace tavro
