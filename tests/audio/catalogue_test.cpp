// The catalogue's pure parts over a fake host: the query's device walk and its line, the
// low-latency twin lookup, the /api/sound_info route, and the rate conversion of playback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cmath>

#include "audio/audio_catalogue.h"
#include "audio/audio_subsystem.h"
#include "audio/catalogue_routes.h"
#include "fake_audio_host.h"
#include "platform/audio_resample.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using platform::AudioHostApi;
using platform::HostApiType;
using testing::FakeAudioHost;

// Runs the catalogue code on lists built in memory, so each result follows from the test's own
// data. Devices get their index from their place in the add() chain, and the expected ids are
// those places. The route tests register a reading function, fetch the handler from the route
// table as a server would, and judge the answer, the log and how often the reading ran. The
// resampling tests use inputs small or regular enough to work out by hand. This helper reduces the
// records to id and name, keeping their order, so the walk can be compared apart from channels and
// default flags.
std::vector<std::pair<int, std::string>> ids_and_names(const Json& records) {
  std::vector<std::pair<int, std::string>> out;
  for (const Json& r : records) out.emplace_back(r["id"].get<int>(), r["name"].get<std::string>());
  return out;
}

TEST(AudioQuery, WalksTheListedHostApiOncePerCutName) {
  struct Case {
    const char* what;
    std::vector<AudioHostApi> apis;
    std::vector<std::pair<int, std::string>> expected;
  };
  // Devices of host API 0 and 1; which API is listed decides which ones appear.
  FakeAudioHost host;
  // With host API 1 listed, the walk keeps ids 1, 3 and 5. Names are cut at the comma and trimmed,
  // so 2 repeats 1, and 4 repeats "Line" from 3 although one is an output and the other an input.
  // The empty name is listed as "Unknown".
  host.add("Primary Sound Driver", 0, 0, 2)
      .add("Microphone (USB Audio), Front", 1, 2, 0)
      .add("Microphone (USB Audio)", 1, 1, 0)  // equal once cut: the first wins
      .add("  Line , In", 1, 0, 2)             // trimmed
      .add("Line", 1, 2, 0)                    // outputs and inputs share the names
      .add("", 1, 0, 2)                        // no name
      .add("Speakers", 0, 0, 2);
  // The first case puts MME at index 1, so a walk fixed on host API 0 would give ids 0 and 6
  // instead. The other two have no exact MME and must fall back to host API 0.
  const Case cases[] = {
      {"MME found by name at index 1",
       {{0, "Windows DirectSound", HostApiType::kDirectSound}, {1, "MME", HostApiType::kMme}},
       {{1, "Microphone (USB Audio)"}, {3, "Line"}, {5, "Unknown"}}},
      {"no MME: host API 0",
       {{0, "ALSA", HostApiType::kAlsa}, {1, "OSS", HostApiType::kOss}},
       {{0, "Primary Sound Driver"}, {6, "Speakers"}}},
      {"a name that only starts with MME is not MME",
       {{0, "ALSA", HostApiType::kAlsa}, {1, "MME (legacy)", HostApiType::kOther}},
       {{0, "Primary Sound Driver"}, {6, "Speakers"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids_and_names(query_device_records(c.apis, host.list, -1, -1)), c.expected);
  }
}

TEST(AudioQuery, RecordsCarryChannelsAndTheDefaultFlags) {
  FakeAudioHost host;
  host.add("Mic", 0, 2, 0).add("Speakers", 0, 0, 8).add("Headset", 0, 1, 2);
  // A device is flagged when it is the default in either direction: 0 as input and 1 as output.
  // The whole JSON is compared, so an extra or missing field fails too.
  const Json records =
      query_device_records({{0, "MME", HostApiType::kMme}}, host.list, /*in=*/0, /*out=*/1);
  EXPECT_EQ(records, Json::parse(R"([
    {"id":0,"name":"Mic","max_input_channels":2,"max_output_channels":0,"is_default":true},
    {"id":1,"name":"Speakers","max_input_channels":0,"max_output_channels":8,"is_default":true},
    {"id":2,"name":"Headset","max_input_channels":1,"max_output_channels":2,"is_default":false}
  ])"));
}

TEST(AudioQuery, LineIsPlainAsciiWithEscapes) {
  FakeAudioHost host;
  host.apis = {{0, "MME", HostApiType::kMme}};
  host.add("Mikrofon (Gerät für Sprache)", 0, 1, 0).add("Kopfhörer \xF0\x9F\x8E\xA7", 0, 0, 2);
  // The byte 0xFF cannot occur in valid UTF-8. Such a name must neither break the line nor drop
  // the device, hence the count of three below.
  host.add("Bad \xFF byte", 0, 0, 2);
  std::string line;
  ASSERT_EQ(audio_query_line(&host, "", &line), 0);
  // The loop variable has to be unsigned: where char is signed, bytes from 0x80 up are negative
  // and would pass the comparison.
  for (unsigned char ch : line) ASSERT_LT(ch, 0x80) << line;
  EXPECT_NE(line.find(R"(Ger\u00e4t f\u00fcr)"), std::string::npos) << line;
  // The headphone sign is U+1F3A7, beyond 16 bits. Less 0x10000 that leaves 0xF3A7, whose upper
  // bits give d83c and whose lower ten bits give dfa7.
  EXPECT_NE(line.find(R"(\ud83c\udfa7)"), std::string::npos) << line;  // a surrogate pair
  const Json parsed = Json::parse(line);
  EXPECT_EQ(parsed["success"], true);
  EXPECT_EQ(parsed["devices"][0]["name"], "Mikrofon (Gerät für Sprache)");
  EXPECT_EQ(parsed["devices"].size(), 3u);
}

TEST(AudioQuery, FailuresGiveTheFailureLineAndExitCodeOne) {
  std::string line;
  // A null host stands for a library that did not load; the second argument then supplies the
  // error text.
  EXPECT_EQ(audio_query_line(nullptr, "PortAudio library not found", &line), 1);
  EXPECT_EQ(Json::parse(line),
            (Json{{"success", false}, {"error", "PortAudio library not found"}}));

  FakeAudioHost host;
  // Here the host exists but throws while listing. The exception must not escape: its message
  // becomes the error in the line.
  host.throw_on_devices = true;
  EXPECT_EQ(audio_query_line(&host, "", &line), 1);
  EXPECT_EQ(Json::parse(line), (Json{{"success", false}, {"error", "device list unreadable"}}));
}

// MME cuts names at 31 characters; WASAPI has them whole.
FakeAudioHost cable_host(int ds_api, int wasapi_api) {
  // The two arguments are the host API numbers stamped on the full-name devices. The caller must
  // fill in apis to match, as the list of host APIs is still empty on return.
  FakeAudioHost host;
  // "CABLE Output (VB-Audio Virtual " is exactly 31 characters, its last one a space, so the cut
  // names are no longer equal to the whole ones. Device 4 has the same full name as 6 and comes
  // first, which catches a lookup that ignores the host API.
  host.add("Microsoft Sound Mapper - Input", 0, 2, 0)                  // 0
      .add("CABLE Output (VB-Audio Virtual ", 0, 2, 0)                 // 1
      .add("CABLE Input (VB-Audio Virtual C", 0, 0, 2)                 // 2
      .add("Speakers (Realtek(R) Audio)", 0, 0, 2)                     // 3
      .add("CABLE Input (VB-Audio Virtual Cable)", ds_api, 0, 2)       // 4
      .add("CABLE Output (VB-Audio Virtual Cable)", wasapi_api, 2, 0)  // 5
      .add("CABLE Input (VB-Audio Virtual Cable)", wasapi_api, 0, 2)   // 6
      .add("Speakers (Realtek(R) Audio)", wasapi_api, 0, 2);           // 7
  return host;
}

TEST(WasapiTwin, FindsTheWasapiDeviceByTypeAndDirection) {
  FakeAudioHost usual = cable_host(1, 2);
  usual.apis = testing::windows_host_apis();
  // WASAPI at host API index 1 and DirectSound at 2: index 2 would be the wrong twin.
  FakeAudioHost reordered = cable_host(2, 1);
  reordered.apis = {{0, "MME", HostApiType::kMme},
                    {1, "Windows WASAPI", HostApiType::kWasapi},
                    {2, "Windows DirectSound", HostApiType::kDirectSound}};
  struct Case {
    int index;
    bool is_input;
    int expected;
  };
  // Device 2 must pass over 4, which is DirectSound, and reach 6. Indexes that name no device,
  // negative or past the last one (7), come back as they were given.
  const Case cases[] = {
      {2, false, 6},  // "CABLE Input (VB-Audio Virtual C" -> base "CABLE Input"
      {1, true, 5},
      {3, false, 7},
      {3, true, 3},   // no WASAPI speakers with input
                      // channels: unchanged
      {0, true, 0},   // no WASAPI twin by name
      {6, false, 6},  // a WASAPI device is its own twin
      {-101, true, -101},
      {-102, false, -102},
      {-1, true, -1},
      {99, false, 99},
  };
  // Both hosts hold the same names at the same indexes and differ only in the number that means
  // WASAPI, so equal answers show that the type decides.
  for (FakeAudioHost* host : {&usual, &reordered}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.index) + (c.is_input ? " in" : " out"));
      EXPECT_EQ(resolve_wasapi_device(host, c.index, c.is_input), c.expected);
    }
  }
}

TEST(WasapiTwin, LogsOnlyAResolvedTwin) {
  FakeAudioHost host = cable_host(1, 2);
  host.apis = testing::windows_host_apis();
  testing::LogCapture log;
  EXPECT_EQ(resolve_wasapi_device(&host, 2, false), 6);
  EXPECT_EQ(resolve_wasapi_device(&host, -101, false), -101);
  EXPECT_EQ(resolve_wasapi_device(nullptr, 2, false), 2);
  // Three lookups ran but just the first changed its index, so exactly one line is expected.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[AUDIO] Resolved WASAPI device: 'CABLE Input (VB-Audio Virtual "
                             "Cable)' (Index 6)"});

  // The full-name devices are still present but belong to DirectSound, so a matching name alone
  // must not move index 2.
  FakeAudioHost no_wasapi = cable_host(1, 1);
  no_wasapi.apis = {{0, "MME", HostApiType::kMme},
                    {1, "Windows DirectSound", HostApiType::kDirectSound}};
  EXPECT_EQ(resolve_wasapi_device(&no_wasapi, 2, false), 2);
  EXPECT_EQ(device_base_name("CABLE Input (VB-Audio Virtual C"), "CABLE Input");
  EXPECT_EQ(device_base_name("pulse"), "pulse");
}

class SoundInfoRoute : public ::testing::Test {
 protected:
  // The route must be registered before this is called. Request and handler are local, so threads
  // calling it together share just the route table and the log.
  HttpResponse get() {
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/sound_info";
    HttpHandler handler;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a response.
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
    return handler(request);
  }
  RouteTable routes;
  testing::LogCapture log;
};

TEST_F(SoundInfoRoute, AnswersInputsThenOutputsWithTheVersion) {
  const Json both = {{"id", 3},          {"name", "Headset"}, {"is_default", false},
                     {"is_input", true}, {"is_output", true}, {"engine", "sd_iso"}};
  const Json out = {{"id", 4},           {"name", "Speakers"}, {"is_default", true},
                    {"is_input", false}, {"is_output", true},  {"engine", "sd_iso"}};
  // The headset is in both lists and must appear twice in the answer: the route joins inputs and
  // outputs without removing duplicates.
  register_catalogue_routes(routes, [&] { return AudioCatalogue{{both}, {both, out}}; });
  const HttpResponse r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"success", true}, {"devices", {both, both, out}}, {"version", "1.0.11"}}));
  EXPECT_TRUE(log.contains("[DEBUG] API /api/sound_info hit!"));
}

TEST_F(SoundInfoRoute, AnUnexpectedFailureAnswers500WithATraceback) {
  // The return type is written out because a body that only throws would otherwise make the lambda
  // return void.
  register_catalogue_routes(routes, []() -> AudioCatalogue { throw std::runtime_error("boom"); });
  const HttpResponse r = get();
  EXPECT_EQ(r.status, 500);
  const Json body = Json::parse(r.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error"], "Critical API Error in sound_info: boom");
  // ASSERT, since get<std::string>() on the next line would throw if the value were not a string.
  ASSERT_TRUE(body["traceback"].is_string());
  EXPECT_NE(body["traceback"].get<std::string>().find("boom"), std::string::npos);
  EXPECT_TRUE(log.contains("Critical API Error in sound_info: boom"));
}

// Requests in a burst share one reading of the catalogue; one forgotten because the devices
// changed is taken again, and a failed one is not kept. (The limit is far off here: a burst
// on a busy machine may take longer than the real one.)
TEST_F(SoundInfoRoute, ABurstSharesOneReadingUntilItIsForgotten) {
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
  const auto forget = register_catalogue_routes(
      routes,
      [&] {
        // Counted before the throw, so a failed reading shows in the number as well.
        ++reads;
        if (fail) throw std::runtime_error("boom");
        return AudioCatalogue{};
      },
      std::chrono::hours(1));
  std::vector<std::thread> burst;
  // The burst threads may run the reading, which is why the counter and the flag are atomic.
  for (int i = 0; i < 8; ++i) burst.emplace_back([this] { EXPECT_EQ(get().status, 200); });
  for (auto& t : burst) t.join();
  EXPECT_EQ(reads, 1);
  forget();
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(reads, 2);
  forget();
  fail = true;
  EXPECT_EQ(get().status, 500);
  EXPECT_EQ(reads, 3);
  // No forget() comes before the next request. Its reading, the fourth, is taken because the third
  // one failed and was not kept.
  fail = false;
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(reads, 4);
}

// A reading older than the limit is taken again.
TEST_F(SoundInfoRoute, AnOldReadingIsTakenAgain) {
  std::atomic<int> reads{0};
  register_catalogue_routes(
      routes, [&] { return ++reads, AudioCatalogue{}; }, std::chrono::milliseconds(50));
  EXPECT_EQ(get().status, 200);
  // The sleep lasts at least 80 ms against a limit of 50, so a slow machine only makes the reading
  // older and cannot upset the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(reads, 2);
}

TEST(AudioSubsystem, InstallsTheCatalogueRoute) {
  testing::RuntimeFixture fx;
  RouteTable routes;
  AudioSubsystem audio{fx.deck};
  audio.install(fx.rt, routes);
  HttpRequest request;
  request.method = "GET";
  request.path = "/api/sound_info";
  HttpHandler handler;
  // The handler is looked up but not run.
  EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
  EXPECT_EQ(default_audio_query_command().args, std::vector<std::string>{"--query-audio"});
  EXPECT_EQ(default_audio_query_command().time_limit, std::chrono::seconds(5));
}

TEST(Resample, FrameCountsAndEnds) {
  struct Case {
    size_t frames;
    double from, to;
    size_t expected;
  };
  // The count is frames * to / from, with exact halves going to the even number: 3 frames give 4.5
  // and so 4, where rounding halves up would give 5.
  const Case cases[] = {
      {44100, 44100, 48000, 48000}, {3, 32000, 48000, 4},  // 4.5 goes to the even neighbour
      {1, 32000, 48000, 2},                                // 1.5 goes to 2
      {5, 32000, 48000, 8},                                // 7.5 goes to 8
      {0, 44100, 48000, 0},         {48000, 48000, 44100, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " @ " + std::to_string(c.from));
    EXPECT_EQ(platform::resampled_frame_count(c.frames, c.from, c.to), c.expected);
  }

  std::vector<float> tone(44100);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(std::sin(i * 0.01));
  const std::vector<float> up = platform::resample_linear(tone, 1, 44100, 48000);
  ASSERT_EQ(up.size(), 48000u);
  // Both ends are compared for exact equality: conversion must begin and finish on the source's
  // own samples.
  EXPECT_EQ(up.front(), tone.front());
  EXPECT_EQ(up.back(), tone.back());
}

TEST(Resample, InterpolatesEachChannelOnItsOwn) {
  // Stereo, 3 frames at 32 kHz: new positions 0, 2/3, 4/3, 2 in source frames.
  const std::vector<float> src = {0, 10, 3, 10, 6, 4};
  const std::vector<float> out = platform::resample_linear(src, 2, 32000, 48000);
  const std::vector<float> expected = {0, 10, 2, 10, 4, 8, 6, 4};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-5) << i;

  // A single frame becomes two (1.5 rounds to 2) and has no neighbour to blend with, so it is
  // repeated.
  EXPECT_EQ(platform::resample_linear({0.25f, -0.5f}, 2, 32000, 48000),
            (std::vector<float>{0.25f, -0.5f, 0.25f, -0.5f}));
}

}  // namespace
}  // namespace tavro
