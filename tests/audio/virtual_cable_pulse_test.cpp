// /api/install_vbcable on Linux against a private PulseAudio daemon: it sets up the virtual
// microphone once however often it is asked, says so when no server answers, a soundboard
// clip reaches a program recording the virtual microphone, and a new start makes the
// objects again after the server lost them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "actions/dispatcher.h"
#include "app/subsystems.h"
#include "audio/audio_subsystem.h"
#include "audio/mixer_subsystem.h"
#include "audio_probe.h"
#include "http/route_table.h"
#include "platform/audio_host.h"
#include "platform/default_output.h"
#include "pulse_server.h"
#include "runtime_fixture.h"
#include "temp_home.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TempHome;

// The timeout keeps a daemon that hangs from blocking the tests. Error output is dropped, and if
// the command can't be run the list is empty, which named() counts as zero objects.
std::vector<std::string> pactl_lines(const std::string& args) {
  std::vector<std::string> lines;
  FILE* p = popen(("timeout 10 pactl " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return lines;
  char buf[2048];
  while (fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  pclose(p);
  return lines;
}

// How many objects of `what` (sinks, sources) are named exactly `name`.
size_t named(const std::string& what, const std::string& name) {
  // The short listing starts with the index and then the name. Comparing the whole second word
  // keeps "tavro_mic" from also counting "tavro_mic_sink.monitor", the monitor source that
  // PulseAudio gives each sink.
  size_t n = 0;
  for (const std::string& line : pactl_lines("list short " + what)) {
    std::istringstream in(line);
    std::string index, got;
    if (in >> index >> got && got == name) ++n;
  }
  return n;
}

// Unloads the modules that made the virtual microphone, as a log-out would lose them (the
// source first: unloading the sink takes its remap source with it).
void unload_virtual_microphone() {
  // The modules are listed anew for each kind, so an index that went away with the first unloading
  // is not used again. Looking for "tavro_mic" in the line finds both modules, since the sink's
  // name begins with it, and leaves the daemon's other modules alone.
  for (const char* module : {"module-remap-source", "module-null-sink"}) {
    for (const std::string& line : pactl_lines("list short modules")) {
      if (line.find(module) == std::string::npos || line.find("tavro_mic") == std::string::npos)
        continue;
      std::istringstream in(line);
      std::string index;
      in >> index;
      ASSERT_TRUE(testing::PulseServer::pactl("unload-module " + index)) << line;
    }
  }
  // A failed ASSERT in this helper marks the test as failed but returns only from the helper, not
  // from the test that called it.
  ASSERT_EQ(named("sinks", "tavro_mic_sink"), 0u);
  ASSERT_EQ(named("sources", "tavro_mic"), 0u);
}

// Members are built from top to bottom and destroyed in reverse. The daemon is therefore up before
// anything can connect to it and outlives the audio subsystem, which needs the deck from the
// fixture above it.
class VirtualCableOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without a working PulseAudio skips these tests rather than failing them; skipping
    // in SetUp keeps the test body from running.
    if (!pulse.ok()) GTEST_SKIP() << "pulseaudio does not start here";
    audio.install(f.rt, routes);
  }

  // Goes through the route table, so method and path are checked along with the answer.
  Json post_install() {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/install_vbcable";
    HttpHandler handler;
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
    return Json::parse(handler(request).body);
  }

  testing::PulseServer pulse{
      testing::PulseServer::Options{.sine_mic = true, .sine_frequency = 440}};
  TempHome home;
  testing::RuntimeFixture f;
  LogCapture log;
  RouteTable routes;
  AudioSubsystem audio{f.deck};
};

// The second request still answers success, but both "created" flags turn false: it found the
// objects and added none. The counts from pactl confirm that independently of the reply.
TEST_F(VirtualCableOnPulse, TwiceLeavesOneSinkAndOneSourceAndSaysWhatItMade) {
  const Json first = post_install();
  const Json second = post_install();
  EXPECT_EQ(first, (Json{{"success", true},
                         {"sink", "tavro_mic_sink"},
                         {"sink_created", true},
                         {"source", "tavro_mic"},
                         {"source_created", true},
                         {"output_device", "tavro_virtual_mic"}}));
  EXPECT_EQ(second["success"], true);
  EXPECT_EQ(second["sink_created"], false);
  EXPECT_EQ(second["source_created"], false);
  EXPECT_EQ(named("sinks", "tavro_mic_sink"), 1u);
  EXPECT_EQ(named("sources", "tavro_mic"), 1u);
}

TEST_F(VirtualCableOnPulse, WithoutASoundServerItAnswersWhy) {
  TempDir empty_runtime;
  // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
  const std::string saved = std::getenv("XDG_RUNTIME_DIR");
  // PulseAudio clients look for the server's socket below this folder, so an empty one hides the
  // running daemon without stopping it.
  setenv("XDG_RUNTIME_DIR", empty_runtime.path().c_str(), 1);
  const Json reply = post_install();
  // Put back before the first check, so that the fixture and later tests find the daemon again
  // whatever the outcome.
  setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(reply["success"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("PulseAudio"), std::string::npos) << reply;
  // Just "success" and "error": a failure must not report sinks or sources.
  EXPECT_EQ(reply.size(), 2u);
}

TEST_F(VirtualCableOnPulse, ASoundboardClipIsHeardByAProgramRecordingTheVirtualMicrophone) {
  ASSERT_EQ(post_install()["success"], true);
  // The library reads its device list when it opens: after the set-up, as at a start.
  std::string error;
  std::shared_ptr<platform::AudioHost> host =
      platform::open_audio_host_from(platform::audio_library_names(), &error);
  ASSERT_TRUE(host) << error;
  // Makes SDL play through PulseAudio; it must be set before the mixer opens its device.
  setenv("SDL_AUDIODRIVER", "pulse", 1);
  MixerOptions options;
  options.audio = system_audio_engine_deps();
  // The engine gets the host opened above instead of opening its own. The lambda holds a shared
  // pointer, so the library stays open as long as the options or the mixer keep it.
  options.audio.host = [host](std::string*) { return host; };
  options.open_default_output = [](std::string* e) { return platform::open_default_output(e); };
  MixerSubsystem mixer(options);
  mixer.install(f.rt, routes);
  // With the two ordinary outputs set to "none", the virtual microphone is the one output left for
  // the clip.
  f.rt.state.set(&StateFields::sound_device, Json("none"));
  f.rt.state.set(&StateFields::secondary_sound_device, Json("none"));
  f.rt.state.set(&StateFields::virtual_out_id, Json("tavro_virtual_mic"));
  ASSERT_TRUE(f.rt.audio_manager->start(Json(-1), Json("tavro_virtual_mic")));

  const auto clip = f.rt.paths.SOUNDS_FOLDER / "clip.wav";
  std::filesystem::create_directories(f.rt.paths.SOUNDS_FOLDER);
  // A 2.5 s clip at half of full scale, shorter than the recording, so that a late start of
  // playback still leaves it inside.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + clip.string() +
                         "' synth 2.5 sine 1000 vol 0.5 >/dev/null 2>&1")
                            .c_str()),
            0);
  // The clip is started from within the recording, since a clip played earlier could be over
  // before the recorder listens.
  const testing::WavStats heard = testing::record_while("tavro_mic", f.dir / "heard.wav", 6, [&] {
    execute_action(f.deck, make_record({{"type", "soundboard"}, {"value", "clip.wav"}}));
  });
  // Stopped before the checks, so a failed ASSERT can't leave the test with the mixer running.
  mixer.stop();
  ASSERT_TRUE(heard.ok) << heard.text;
  // The clip's amplitude is 0.5, so 0.3 allows for some loss on the way but not for silence. The
  // frequency may lie between 940 and 1060 Hz.
  EXPECT_GT(heard.peak, 0.3) << heard.text;
  EXPECT_NEAR(heard.rough_frequency, 1000, 60) << heard.text;  // the clip, not the 440 Hz mic
}

TEST_F(VirtualCableOnPulse, ANewStartMakesTheObjectsAgainForAUserWhoSetThemUp) {
  struct Case {
    const char* what;
    bool set_up_before;  // the route ran for this user (its ALSA definition is there)
    Json virtual_out;
    bool restored;
  };
  // Either sign is enough: the definition the route left in the home folder, or a virtual output
  // that names the device. A user with neither, whose output is device 3, must not be given
  // objects nobody asked for.
  const Case cases[] = {
      {"set up through the route", true, Json(-1), true},
      {"virtual output names the device", false, Json("tavro_virtual_mic"), true},
      {"never set up", false, Json(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case, so the definition written in the first does not count as a set-up
    // in the next two.
    TempHome user;
    if (c.set_up_before) {
      ASSERT_EQ(post_install()["success"], true);
    }
    // The daemon is shared by all cases, so the objects restored in one are still there at the
    // next. Without this, the start would find them and have nothing to create.
    if (named("sinks", "tavro_mic_sink") > 0) unload_virtual_microphone();
    f.rt.state.set(&StateFields::virtual_out_id, c.virtual_out);
    // Otherwise the "restored" line of an earlier case would satisfy the check, or break the last
    // case.
    log.clear();

    // A second subsystem with its own routes plays the part of the program's next start.
    AudioSubsystem next_start(f.deck);
    RouteTable next_routes;
    next_start.install(f.rt, next_routes);
    next_start.start();

    EXPECT_EQ(named("sinks", "tavro_mic_sink"), c.restored ? 1u : 0u);
    EXPECT_EQ(named("sources", "tavro_mic"), c.restored ? 1u : 0u);
    // Compared with the flag itself, so the line must also be absent where nothing is restored.
    EXPECT_EQ(log.contains("[AUDIO] Virtual microphone restored: sink tavro_mic_sink (created), "
                           "source tavro_mic (created)"),
              c.restored);
  }
}

TEST_F(VirtualCableOnPulse, AtStartTheMicrophoneIsBackBeforeTheMixerLooksForItsDevice) {
  ASSERT_EQ(post_install()["success"], true);
  unload_virtual_microphone();
  f.rt.state.set(&StateFields::virtual_out_id, Json("tavro_virtual_mic"));
  setenv("SDL_AUDIODRIVER", "pulse", 1);
  // The program's own list of subsystems, in its start order, with the system's libraries.
  std::vector<std::unique_ptr<Subsystem>> audio_parts;
  for (auto& s : feature_subsystems(f.deck)) {
    const std::string name = s->name();
    if (name == "audio" || name == "mixer") audio_parts.push_back(std::move(s));
  }
  // If either subsystem were renamed or dropped from the list, the test would stop here instead of
  // quietly testing less.
  ASSERT_EQ(audio_parts.size(), 2u);
  RouteTable next_routes;
  // Every part is installed before the first one starts, and both loops keep the list's order. If
  // the mixer came first, the device it looks for would not exist yet.
  for (auto& s : audio_parts) s->install(f.rt, next_routes);
  for (auto& s : audio_parts) s->start();

  EXPECT_TRUE(f.rt.audio_manager->is_running());
  EXPECT_EQ(named("sources", "tavro_mic"), 1u);
  EXPECT_TRUE(log.contains_prefix("[AUDIO] Started Virtual Mic Stream (48kHz): In="));
  // Stopped in reverse, so the mixer lets go of its device before the audio subsystem stops.
  for (auto it = audio_parts.rbegin(); it != audio_parts.rend(); ++it) (*it)->stop();
}

}  // namespace
}  // namespace tavro
