/*
 * Checks the monitor's two polls against faked sources for CPU, memory, media, volume and HTTP.
 * poll_system_monitors compares media and mute with the shared state and, on a change, stores the
 * new values, redraws the slots of the matching types and sends a system_update event; load
 * figures are only stored. poll_weather makes one request and stores the temperature, or leaves
 * the old one on failure. A test changes a fake, runs a poll and looks at the state, the events
 * and the redrawn slots.
 */
#include "monitors/system_monitor.h"

#include <gtest/gtest.h>

#include "monitor_fakes.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::drawn_slots;
using testing::FakeHttp;
using testing::FakeMedia;
using testing::LogCapture;
using testing::RuntimeFixture;
using testing::VolumeScript;

class SystemMonitorTest : public ::testing::Test {
 protected:
  SystemMonitorTest() {
    // Slots 0, 1, 4 and 5 get media types, 2 and 6 the mute type, and slot 3 a type that no test
    // here expects to be redrawn.
    const GridPtr grid = fx.rt.get_current_grid();
    const char* types[] = {"spotify",   "spot_play", "sys_mute", "stats",
                           "spot_next", "spot_prev", "sys_mute"};
    for (int i = 0; i < 7; ++i) {
      fx.rt.state.set_slot(grid, std::to_string(i), make_record({{"type", types[i]}}));
    }
    auto media_owned = std::make_unique<FakeMedia>();
    // Taken before the move below: the monitor then owns the fake, and this pointer is valid only
    // as long as the monitor lives.
    media = media_owned.get();
    SystemMonitorSeams seams;
    seams.read_cpu_times = [this](std::string*) { return cpu; };
    seams.read_memory_use = [this](std::string*) { return mem; };
    seams.media = std::move(media_owned);
    seams.open_volume = testing::fake_volume_opener(volume);
    seams.http = http;
    seams.forecast_base = "http://127.0.0.1:9";
    // The monitor takes its first CPU sample here, 100 of 1000, which is the base for the load
    // worked out in the first run.
    monitor = std::make_unique<SystemMonitor>(fx.deck, std::move(seams));
  }

  // Runs one 2 s block; returns the system_update payloads and the redrawn slots.
  std::pair<std::vector<Json>, std::vector<int>> run() {
    // Empties the record of sent lines, so the slots returned come from this run alone. The event
    // sink keeps its events, hence the count taken before the poll.
    fx.sent();
    const size_t before = fx.sink->named("system_update").size();
    monitor->poll_system_monitors();
    std::vector<Json> events;
    const auto all = fx.sink->named("system_update");
    for (size_t i = before; i < all.size(); ++i) events.push_back(*all[i].payload);
    return {events, drawn_slots(fx.sent())};
  }

  RuntimeFixture fx;
  std::optional<platform::CpuTimes> cpu = platform::CpuTimes{100, 1000};
  std::optional<platform::MemoryUse> mem = platform::MemoryUse{1000, 250};
  std::shared_ptr<VolumeScript> volume = std::make_shared<VolumeScript>();
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  FakeMedia* media = nullptr;
  std::unique_ptr<SystemMonitor> monitor;
};

TEST_F(SystemMonitorTest, MediaChangesRedrawTheMediaSlotsAndTellTheUiOnce) {
  const std::vector<int> media_slots = {0, 1, 4, 5};
  struct Step {
    platform::MediaInfo media;
    bool changed;
    std::string song, artist;
    std::optional<std::string> source;
  };
  // Each row is compared with the state the row before left: `changed` is true when title, artist
  // or owner differ once an incomplete item has been turned into the placeholders. The last two
  // rows lack a title or everything, so after row four they change nothing.
  const Step steps[] = {
      {{"Artist", "Song", "app.one"}, true, "Song", "Artist", "app.one"},
      {{"Artist", "Song", "app.one"}, false, "Song", "Artist", "app.one"},
      // Same item, another owner.
      {{"Artist", "Song", "app.two"}, true, "Song", "Artist", "app.two"},
      // A title without an artist counts as nothing playing: placeholders once.
      {{"", "Song", "app.two"}, true, "Spotify", "Not Playing", std::nullopt},
      {{"Artist", "", ""}, false, "Spotify", "Not Playing", std::nullopt},
      {{}, false, "Spotify", "Not Playing", std::nullopt},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    media->next = s.media;
    auto [events, slots] = run();
    EXPECT_EQ(fx.rt.state.get(&StateFields::current_song), s.song);
    EXPECT_EQ(fx.rt.state.get(&StateFields::current_artist), s.artist);
    EXPECT_EQ(fx.rt.state.get(&StateFields::media_source), s.source);
    if (s.changed) {
      ASSERT_EQ(events.size(), 1u);
      // An event carries mute and media together, even when only one of them changed.
      EXPECT_EQ(events[0], (Json{{"sys_mute", false}, {"song", s.song}, {"artist", s.artist}}));
      EXPECT_EQ(slots, media_slots);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(slots.empty());
    }
  }
}

TEST_F(SystemMonitorTest, MuteFollowsTheEndpointAndRedrawsEveryMuteSlot) {
  LogCapture log;
  run();
  EXPECT_EQ(volume->opened, 1);

  volume->muted = true;
  auto [events, slots] = run();
  EXPECT_TRUE(fx.rt.state.get(&StateFields::sys_muted));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"sys_mute", true}, {"song", "Spotify"}, {"artist", "Not Playing"}}));
  EXPECT_EQ(slots, (std::vector<int>{2, 6}));
  EXPECT_TRUE(log.contains("DEBUG: System Mute changed to True. Updating deck..."));
  EXPECT_TRUE(log.contains("DEBUG: Updating hardware mute button at 6"));

  // The mute action stored the new state itself: nothing more here.
  fx.rt.state.set(&StateFields::sys_muted, false);
  volume->muted = false;
  EXPECT_TRUE(run().first.empty());
  EXPECT_EQ(volume->opened, 1);  // one interface for all those reads
}

TEST_F(SystemMonitorTest, AFailedMuteReadDropsTheInterfaceAndTheNextRunOpensANewOne) {
  LogCapture log;
  volume->open_fails = true;
  run();
  EXPECT_TRUE(log.contains("DEBUG Error: Volume interface init failed: no endpoint"));
  volume->open_fails = false;
  run();
  // `opened` counts successful openings only: it is 1 after one failed and one good run.
  EXPECT_EQ(volume->opened, 1);

  // An empty value makes the read fail, which must leave the stored mute state alone.
  volume->muted.reset();
  EXPECT_TRUE(run().first.empty());
  EXPECT_TRUE(log.contains("DEBUG Warning: Volume polling failed: device gone"));
  EXPECT_FALSE(fx.rt.state.get(&StateFields::sys_muted));

  volume->muted = true;
  EXPECT_EQ(run().first.size(), 1u);
  EXPECT_EQ(volume->opened, 2);
}

TEST_F(SystemMonitorTest, AnInterfaceThatKeepsFailingToOpenIsLoggedOnceAndOnChange) {
  LogCapture log;
  const auto failures = [&] {
    size_t n = 0;
    for (const std::string& line : log.lines())
      n += line.rfind("DEBUG Error: Volume interface init failed: ", 0) == 0 ? 1 : 0;
    return n;
  };
  volume->open_fails = true;
  for (int i = 0; i < 3; ++i) run();
  EXPECT_EQ(failures(), 1u);
  volume->open_error = "server gone";
  run();
  run();
  EXPECT_EQ(failures(), 2u);
  EXPECT_TRUE(log.contains("DEBUG Error: Volume interface init failed: server gone"));
  // It opens, a read fails and the interface is dropped; the next failure to open is news.
  volume->open_fails = false;
  run();
  volume->muted.reset();
  run();
  // The error text is still "server gone", yet it is logged again, because the interface had
  // opened in between.
  volume->open_fails = true;
  run();
  run();
  EXPECT_EQ(failures(), 3u);
}

TEST_F(SystemMonitorTest, MuteAndMediaInOneRunGiveTwoEventsMuteFirst) {
  volume->muted = true;
  media->next = {"Artist", "Song", "app"};
  auto [events, slots] = run();
  ASSERT_EQ(events.size(), 2u);
  const Json expected = {{"sys_mute", true}, {"song", "Song"}, {"artist", "Artist"}};
  // The mute event already holds the new song, so both changes are stored before either event is
  // sent.
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(events[1], expected);
  // The redraws go the other way round from the events, media slots before mute slots.
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 4, 5, 2, 6}));
}

TEST_F(SystemMonitorTest, LoadIsTheShareSinceTheLastSampleWithTheFractionDropped) {
  cpu = platform::CpuTimes{479, 2000};  // 379 of 1000 since the first sample: 37.9 %
  mem = platform::MemoryUse{1000, 251};
  auto [events, slots] = run();
  EXPECT_EQ(fx.rt.state.get(&StateFields::cpu), 37);
  // Memory in use is total less available: 1000 - 251 = 749 of 1000, or 74.9 %, stored as 74.
  EXPECT_EQ(fx.rt.state.get(&StateFields::ram), 74);
  EXPECT_TRUE(events.empty());  // load alone redraws nothing and tells nobody
  EXPECT_TRUE(slots.empty());

  LogCapture log;
  cpu.reset();
  mem.reset();
  media->next = {"A", "S", "x"};
  EXPECT_EQ(run().first.size(), 1u);  // the rest of the block still runs
  EXPECT_EQ(fx.rt.state.get(&StateFields::cpu), 37);
  EXPECT_TRUE(log.contains_prefix("DEBUG Error: CPU load unavailable"));
}

TEST_F(SystemMonitorTest, WeatherStoresTheTemperatureAndKeepsItOnAnyFailure) {
  EXPECT_EQ(fx.rt.state.get(&StateFields::temp), "?");
  http->answer.status = 500;
  monitor->poll_weather();
  EXPECT_EQ(fx.rt.state.get(&StateFields::temp), "?");

  http->answer = {200, {}, R"({"current_weather":{"temperature":21.4,"windspeed":3}})", {}};
  monitor->poll_weather();
  EXPECT_EQ(fx.rt.state.get(&StateFields::temp), "21.4C");
  ASSERT_EQ(http->requests.size(), 2u);
  EXPECT_EQ(http->requests[1].method, "GET");
  EXPECT_EQ(http->requests[1].url,
            "http://127.0.0.1:9/v1/forecast?latitude=50.08&longitude=14.43&current_weather=true");
  EXPECT_EQ(http->requests[1].timeout, std::chrono::seconds(2));

  // The first row holds a readable temperature, so only its status can reject it. The others fail
  // on transport, on parsing, on a temperature that is absent or not a number, and on a top level
  // that is no object.
  const platform::HttpClientResponse failures[] = {
      {500, {}, R"({"current_weather":{"temperature":30}})", {}},
      {0, {}, "", "timed out"},
      {200, {}, "{not json", {}},
      {200, {}, R"({"current_weather":{}})", {}},
      {200, {}, R"({"current_weather":{"temperature":"warm"}})", {}},
      {200, {}, "[1,2]", {}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    http->answer = f;
    monitor->poll_weather();
    EXPECT_EQ(fx.rt.state.get(&StateFields::temp), "21.4C");
  }
  // The weather poll only writes the state; it neither sends events nor redraws.
  EXPECT_TRUE(fx.sink->events().empty());
  EXPECT_TRUE(fx.sent().empty());
}

TEST(FormatTemperature, WritesTheNumberAsTheAnswerHadIt) {
  EXPECT_EQ(format_temperature(21.4), "21.4C");
  EXPECT_EQ(format_temperature(21.0), "21.0C");
  EXPECT_EQ(format_temperature(-0.5), "-0.5C");
  // An integer stays without a decimal part, while the double 21.0 above keeps its ".0".
  EXPECT_EQ(format_temperature(21), "21C");
  EXPECT_EQ(format_temperature(Json::parse("-3")), "-3C");
  EXPECT_EQ(format_temperature("21"), std::nullopt);
  EXPECT_EQ(format_temperature(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavro
