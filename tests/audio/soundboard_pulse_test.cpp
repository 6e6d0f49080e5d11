// Soundboard presses through the dispatcher on the real device library, decoder and default
// output, against a private PulseAudio daemon with the virtual microphone set up: a press on
// a chosen device is heard on that device's sink, and a press with a virtual output goes
// through the mixer it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "actions/dispatcher.h"
#include "audio/audio_catalogue.h"
#include "audio/mixer_subsystem.h"
#include "audio_probe.h"
#include "http/route_table.h"
#include "platform/audio_host.h"
#include "platform/default_output.h"
#include "platform/sound_file.h"
#include "platform/virtual_mic.h"
#include "pulse_server.h"
#include "runtime_fixture.h"
#include "temp_home.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TempHome;
using testing::WavStats;

bool sox(const std::string& args) {
  return std::system(("sox " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The id the device catalogue lists for the output device called `name`, or -1.
int catalogue_output_id(platform::AudioHost& host, const std::string& name) {
  const Json records = query_device_records(
      host.host_apis(), host.devices(), host.default_input_device(), host.default_output_device());
  for (const Json& r : records) {
    if (r.at("name") == name && r.at("max_output_channels").get<int>() > 0)
      return r.at("id").get<int>();
  }
  return -1;
}

class SoundboardOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse.ok()) GTEST_SKIP() << "pulseaudio does not start here";
    const platform::VirtualMicResult mic = platform::ensure_virtual_microphone();
    ASSERT_TRUE(mic.setup) << mic.error;
    // The library reads the device list when it opens, so after the virtual microphone.
    std::string error;
    host = platform::open_audio_host_from(platform::audio_library_names(), &error);
    ASSERT_TRUE(host) << error;
    pulse_id = catalogue_output_id(*host, "pulse");
    mic_id = catalogue_output_id(*host, mic.setup->output_device);
    ASSERT_GE(pulse_id, 0);
    ASSERT_GE(mic_id, 0);

    setenv("SDL_AUDIODRIVER", "pulse", 1);
    MixerOptions options;
    options.audio = system_audio_engine_deps();
    options.audio.host = [h = host](std::string*) { return h; };
    options.open_default_output = [](std::string* e) { return platform::open_default_output(e); };
    mixer = std::make_unique<MixerSubsystem>(options);
    mixer->install(f.rt, routes);
    f.rt.state.set(&StateFields::sound_device, Json("none"));
    f.rt.state.set(&StateFields::secondary_sound_device, Json("none"));
    f.rt.state.set(&StateFields::virtual_out_id, Json(-1));
    f.rt.state.set(&StateFields::master_volume, Json(100));
    std::filesystem::create_directories(f.rt.paths.SOUNDS_FOLDER);
  }
  void TearDown() override {
    if (mixer) mixer->stop();
    for (const auto& line : log.lines()) {
      EXPECT_NE(line.rfind("Playback error", 0), 0u) << line;
      EXPECT_NE(line.rfind("[AUDIO] Play error", 0), 0u) << line;
      EXPECT_NE(line.rfind("[AUDIO] Failed", 0), 0u) << line;
    }
  }

  // A sine tone file in the sounds folder.
  void make_tone(const std::string& name, int rate, double seconds, double hz, double amplitude) {
    const auto file = f.rt.paths.SOUNDS_FOLDER / name;
    ASSERT_TRUE(sox("-n -r " + std::to_string(rate) + " -c 2 '" + file.string() + "' synth " +
                    std::to_string(seconds) + " sine " + std::to_string(hz) + " vol " +
                    std::to_string(amplitude)));
  }

  void press(const std::string& sound) {
    execute_action(f.deck, make_record({{"type", "soundboard"}, {"value", sound}}));
  }

  // Records `source` for `seconds` while `act` runs, right after the recorder starts.
  template <typename Act>
  WavStats hear(const std::string& source, int seconds, Act act) {
    const auto wav = f.dir / ("heard" + std::to_string(++recordings) + ".wav");
    return testing::record_while(source, wav, seconds, act);
  }

  testing::PulseServer pulse{
      testing::PulseServer::Options{.sine_mic = true, .sine_frequency = 440}};
  TempHome home;
  testing::RuntimeFixture f;
  LogCapture log;
  RouteTable routes;
  std::shared_ptr<platform::AudioHost> host;
  int pulse_id = -1;
  int mic_id = -1;
  std::unique_ptr<MixerSubsystem> mixer;
  int recordings = 0;
};

TEST_F(SoundboardOnPulse, PressOnAChosenDeviceIsHeardOnItsSink) {
  make_tone("tone.wav", 44100, 2.5, 1000, 0.5);
  struct Case {
    const char* what;
    int id;
    const char* source;
  };
  const Case cases[] = {{"the server's ALSA device", pulse_id, "test_out.monitor"},
                        {"the virtual microphone's device", mic_id, "tavro_mic"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.rt.state.set(&StateFields::sound_device, Json(std::to_string(c.id)));
    const WavStats heard = hear(c.source, 6, [&] { press("tone.wav"); });
    ASSERT_TRUE(heard.ok) << heard.text;
    EXPECT_GT(heard.peak, 0.3) << heard.text;
    EXPECT_LT(heard.peak, 0.7) << heard.text;
    EXPECT_NEAR(heard.rough_frequency, 1000, 60) << heard.text;
  }
  EXPECT_FALSE(f.rt.audio_manager->is_running());  // no virtual output, no mixer
}

TEST_F(SoundboardOnPulse, VirtualOutputPressStartsTheMixerAndIsHeardThroughIt) {
  make_tone("tone.wav", 44100, 2.5, 1000, 0.5);
  f.rt.state.set(&StateFields::virtual_out_id, Json(std::to_string(mic_id)));
  f.rt.state.set(&StateFields::master_volume, Json(80));
  const WavStats heard = hear("tavro_mic", 6, [&] {
    press("tone.wav");
    EXPECT_TRUE(f.rt.audio_manager->is_running());
    EXPECT_EQ(f.rt.audio_manager->clip_count(), 1u);  // handed to the mixer, once
  });
  ASSERT_TRUE(heard.ok) << heard.text;
  EXPECT_NEAR(heard.peak, 0.4, 0.12) << heard.text;            // half scale at 80 %
  EXPECT_NEAR(heard.rough_frequency, 1000, 60) << heard.text;  // the microphone is not carried
  EXPECT_TRUE(log.contains_prefix("[AUDIO] Started Virtual Mic Stream (48kHz): In="));
}

}  // namespace
}  // namespace tavro
