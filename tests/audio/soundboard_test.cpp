// The soundboard's action types and /api/stop_sounds, run through the dispatcher against a
// fake device library, a fake default output and a decoder of in-memory sounds.
#include "audio/soundboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "actions/dispatcher.h"
#include "audio/mixer_subsystem.h"
#include "fake_audio.h"
#include "http/route_table.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::constant_sound;
using testing::FakeAudioHost;
using testing::FakeDecoder;
using testing::FakeDefaultOutput;
using testing::LogCapture;
using testing::wait_until;

// A board with its fakes; the mixer subsystem installed into a runtime of its own.
struct Board {
  explicit Board(bool with_default_output = true) {
    decoder->add("tone.wav", constant_sound(480, 1, 0.5f));
    for (const char* name : {"tone.wav", "notes.txt"}) {
      testing::write_file(f.rt.paths.SOUNDS_FOLDER / name, "x");
    }
    testing::write_file(f.rt.paths.DATA_DIR / "secret.wav", "x");
    decoder->add("secret.wav", constant_sound(480, 1, 0.5f));
    MixerOptions options;
    options.audio = testing::fake_deps(host, decoder);
    options.open_default_output = [this, with_default_output](std::string* error) {
      ++output_opens;
      if (!with_default_output) *error = "no audio output";
      return with_default_output ? std::static_pointer_cast<platform::DefaultOutput>(out) : nullptr;
    };
    sub = std::make_unique<MixerSubsystem>(options);
    sub->install(f.rt, routes);
    state(
        {{"sound_device", "default"}, {"secondary_sound_device", "none"}, {"virtual_out_id", -1}});
  }

  void state(const Json& fields) {
    for (const auto& [k, v] : fields.items()) {
      if (k == "sound_device") f.rt.state.set(&StateFields::sound_device, v);
      if (k == "secondary_sound_device") f.rt.state.set(&StateFields::secondary_sound_device, v);
      if (k == "virtual_out_id") f.rt.state.set(&StateFields::virtual_out_id, v);
      if (k == "master_volume") f.rt.state.set(&StateFields::master_volume, v);
    }
  }

  void press(Json record) {
    record["type"] = "soundboard";
    if (!record.contains("value")) record["value"] = "tone.wav";
    execute_action(f.deck, make_record(record), "4");
  }

  HttpResponse post_stop_sounds() {
    HttpRequest request{"POST", "/api/stop_sounds"};
    HttpHandler handler;
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
    return handler(request);
  }

  // Waits for every playback thread to end, after which nothing more can play.
  void settle() { sub->stop(); }

  size_t stopped_playbacks() {
    size_t n = 0;
    for (const auto& p : host->played()) n += p.playback->stopped ? 1 : 0;
    return n;
  }

  testing::RuntimeFixture f;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();
  std::shared_ptr<FakeDefaultOutput> out = std::make_shared<FakeDefaultOutput>();
  RouteTable routes;
  std::unique_ptr<MixerSubsystem> sub;
  std::atomic<int> output_opens{0};
};

class SoundboardTest : public ::testing::Test, public Board {};

TEST_F(SoundboardTest, LoopingPressTogglesOffEveryPlaybackAndPlaysAgainOnTheThird) {
  state({{"secondary_sound_device", 3}});
  LogCapture log;
  const Json loop = {{"loop", true}, {"id", "7"}};
  press(loop);
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 1 && host->played().size() == 1; }));
  EXPECT_TRUE(
      log.contains("[DEBUG] Soundboard: device_id=default, secondary=3, loop=true, cell_id=7, "
                   "mic_passthrough=false, virtual_out=-1"));
  EXPECT_TRUE(sub->soundboard()->has_loop("7"));
  // The default device's sound ends: the loop plays it again from its beginning.
  out->end_all();
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 2; }));

  press(loop);  // toggles off: both devices stop, nothing new plays
  ASSERT_TRUE(wait_until([&] { return out->busy_count() == 0 && stopped_playbacks() == 1; }));
  EXPECT_FALSE(sub->soundboard()->has_loop("7"));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(out->plays().size(), 2u);
  EXPECT_EQ(host->played().size(), 1u);

  press(loop);
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 3 && host->played().size() == 2; }));
  EXPECT_TRUE(sub->soundboard()->has_loop("7"));
}

TEST_F(SoundboardTest, LoopWithoutIdPlaysOnceAndCannotBeToggled) {
  press({{"loop", true}});
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 1; }));
  out->end_all();
  press({{"loop", true}});
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 2; }));
  out->end_all();
  settle();
  EXPECT_EQ(out->plays().size(), 2u);  // neither press played its sound again
}

TEST_F(SoundboardTest, FinalVolumeReachesEveryDevice) {
  struct Case {
    Json volume, master;
    double want;
  };
  const Case cases[] = {{"80", 50, 0.4}, {150, 100, 1.5}, {Json(), 100, 1.0}};
  state({{"secondary_sound_device", "3"}});
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume.dump());
    state({{"master_volume", c.master}});
    Json record = Json::object();
    if (!c.volume.is_null()) record["volume"] = c.volume;
    press(record);
    ++n;
    ASSERT_TRUE(wait_until([&] { return out->plays().size() == n && host->played().size() == n; }));
    EXPECT_NEAR(out->plays().back().volume, c.want, 1e-9);
    const auto played = host->played().back();
    EXPECT_EQ(played.device, 3);
    EXPECT_EQ(played.rate, 48000);
    EXPECT_NEAR((*played.samples)[0], 0.5 * c.want, 1e-6);  // the one-shot is scaled
  }
}

TEST_F(SoundboardTest, VirtualOutputThroughTheMixerOrStraightToTheDevice) {
  // No virtual output: neither a virtual-output thread nor a mixer start.
  for (const Json& none : {Json("default"), Json(-1)}) {
    state({{"virtual_out_id", none}});
    press(Json::object());
  }
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 2; }));
  EXPECT_EQ(host->opens, 0);
  EXPECT_TRUE(host->played().empty());

  // The mixer does not start: the clip goes straight to the virtual output device.
  LogCapture log;
  host->open_error = "Device unavailable";
  state({{"virtual_out_id", "2"}});
  press(Json::object());
  ASSERT_TRUE(wait_until([&] { return host->played().size() == 1; }));
  EXPECT_EQ(host->played()[0].device, 2);
  EXPECT_TRUE(log.contains("[AUDIO] Failed to start virtual mic stream: Device unavailable"));

  // The next press starts it and hands it the clip once; toggling the loop off leaves the
  // mixer's copy playing.
  host->open_error.clear();
  const Json loop = {{"loop", true}, {"id", "9"}};
  press(loop);
  ASSERT_TRUE(f.rt.audio_manager->is_running());
  EXPECT_EQ(host->last_params.output_device, 2);
  EXPECT_EQ(f.rt.audio_manager->clip_count(), 1u);
  press(loop);
  settle();
  EXPECT_EQ(f.rt.audio_manager->clip_count(), 1u);
  EXPECT_EQ(host->played().size(), 1u);
}

TEST_F(SoundboardTest, StopSoundsEndsLoopsAndOneShots) {
  state({{"secondary_sound_device", 3}});
  press({{"loop", true}, {"id", "a"}});
  press({{"loop", true}, {"id", "b"}});
  press(Json::object());  // a one-shot without a stop signal
  ASSERT_TRUE(wait_until([&] { return host->played().size() == 3 && out->plays().size() == 3; }));
  execute_action(f.deck, make_record({{"type", "stop_sounds"}}));
  EXPECT_EQ(out->halt_alls, 1);
  EXPECT_EQ(stopped_playbacks(), 3u);
  EXPECT_FALSE(sub->soundboard()->has_loop("a"));
  EXPECT_FALSE(sub->soundboard()->has_loop("b"));
  settle();
  EXPECT_EQ(out->plays().size(), 3u);  // no loop played again
}

TEST_F(SoundboardTest, StopSoundsRouteOnlyHaltsChannelsSoADefaultLoopRestarts) {
  press({{"loop", true}, {"id", "5"}});
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 1; }));
  const HttpResponse r = post_stop_sounds();
  EXPECT_EQ(Json::parse(r.body), (Json{{"success", true}}));
  EXPECT_EQ(out->halt_alls, 1);
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 2; }));
  EXPECT_TRUE(sub->soundboard()->has_loop("5"));
}

TEST_F(SoundboardTest, BadInputLogsItsLineAndChangesNothingElse) {
  struct Case {
    const char* name;
    Json record;
    Json state;
    std::vector<std::string> lines;  // empty: no soundboard line at all
    bool keeps_loop = false;         // a loop whose playbacks failed keeps its entry
  };
  const Case cases[] = {
      {"missing file", {{"value", "gone.wav"}, {"loop", true}, {"id", "1"}}, Json::object(), {}},
      {"outside the sounds folder", {{"value", "../secret.wav"}}, Json::object(), {}},
      {"not a sound file",
       {{"value", "notes.txt"}, {"loop", true}, {"id", "1"}},
       {{"secondary_sound_device", 3}},
       {"Playback error on device default: Format not recognised.",
        "Playback error on device 3: Format not recognised."},
       true},
      {"volume not a number",
       {{"volume", "loud"}, {"loop", true}, {"id", "1"}},
       Json::object(),
       {"Soundboard error: volume is not a number: loud"}},
      {"master volume not a number",
       Json::object(),
       {{"master_volume", "max"}},
       {"Soundboard error: master_volume is not a number: max"}},
      {"device index naming no device",
       Json::object(),
       {{"sound_device", "42"}},
       {"Playback error on device 42: Invalid device"}},
      {"device name naming no device",
       Json::object(),
       {{"sound_device", "Nowhere"}},
       {"Playback error on device Nowhere: no output device matches 'Nowhere'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board t;  // a fresh board each
    LogCapture log;
    t.state(c.state);
    t.press(c.record);
    // The press itself returns at once; its playback threads log their failures.
    ASSERT_TRUE(wait_until([&] {
      return std::all_of(c.lines.begin(), c.lines.end(),
                         [&](const std::string& line) { return log.contains(line); });
    }));
    // Read before settle(), whose stop of every sound empties the loops.
    EXPECT_EQ(t.sub->soundboard()->has_loop("1"), c.keeps_loop);
    if (c.keeps_loop) {
      t.press(c.record);  // the next press only removes the entry
      EXPECT_FALSE(t.sub->soundboard()->has_loop("1"));
    }
    t.settle();
    std::vector<std::string> board_lines;
    for (const auto& line : log.lines()) {
      if (line.rfind("Soundboard error", 0) == 0 || line.rfind("Playback error", 0) == 0 ||
          (c.lines.empty() && line.rfind("[DEBUG] Soundboard", 0) == 0)) {
        board_lines.push_back(line);
      }
    }
    std::sort(board_lines.begin(), board_lines.end());
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(board_lines, want);  // each once: the second press played nothing
    EXPECT_TRUE(t.out->plays().empty());
    EXPECT_TRUE(t.host->played().empty());
  }
}

TEST_F(SoundboardTest, TheDefaultOutputOpensOnItsFirstUseOnce) {
  // Installed, a stop action, a press on another device: nothing needed it yet.
  execute_action(f.deck, make_record({{"type", "stop_sounds"}}));
  state({{"sound_device", 3}});
  press(Json::object());
  ASSERT_TRUE(wait_until([&] { return host->played().size() == 1; }));
  EXPECT_EQ(output_opens, 0);
  EXPECT_EQ(host->opens, 0);  // nor the device library's mixer stream
  state({{"sound_device", "default"}});
  press(Json::object());
  press(Json::object());
  ASSERT_TRUE(wait_until([&] { return out->plays().size() == 2; }));
  EXPECT_EQ(Json::parse(post_stop_sounds().body), (Json{{"success", true}}));
  EXPECT_EQ(output_opens, 1);
}

class NoDefaultOutputTest : public ::testing::Test, public Board {
 protected:
  NoDefaultOutputTest() : Board(false) {}
};

TEST_F(NoDefaultOutputTest, EachDefaultPressFailsWithThePlaybackError) {
  LogCapture log;
  state({{"secondary_sound_device", 3}});
  press(Json::object());
  press(Json::object());
  settle();
  EXPECT_TRUE(log.contains("Playback error on device default: no audio output"));
  // Reported when it was first needed, and not tried again.
  EXPECT_TRUE(log.contains(
      "[AUDIO] Default output device unavailable, sounds on \"default\" will not play: no audio "
      "output"));
  EXPECT_EQ(output_opens, 1);
  EXPECT_EQ(host->played().size(), 2u);  // the other device plays on
  const Json r = Json::parse(post_stop_sounds().body);
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "no audio output"}}));
}

}  // namespace
}  // namespace tavro
