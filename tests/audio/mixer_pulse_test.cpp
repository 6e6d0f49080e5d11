// The mixer on the real audio device library against a private PulseAudio daemon with a
// 440 Hz sine microphone: a clip handed to the running mixer, and the microphone carried
// through, are both heard on the virtual microphone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_engine.h"
#include "audio_probe.h"
#include "platform/audio_host.h"
#include "platform/virtual_mic.h"
#include "pulse_server.h"
#include "temp_home.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::TempDir;
using testing::TempHome;

// Plays and records real sound through a private daemon. SetUp creates the virtual microphone,
// opens the host and finds the output device that feeds it, then builds an engine on that host;
// each test starts the engine, records the virtual microphone and checks loudness and pitch.
// Members are destroyed in reverse order, so the engine and host go before the daemon they use,
// which is declared first.
class MixerOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok());
    const platform::VirtualMicResult r = platform::ensure_virtual_microphone();
    ASSERT_TRUE(r.setup) << r.error;
    std::string error;
    host = platform::open_audio_host_from(platform::audio_library_names(), &error);
    ASSERT_TRUE(host) << error;
    for (const auto& d : host->devices()) {
      // The listed name need only contain the sink's name. If nothing matches, device stays -1 and
      // the assertion below ends the setup.
      if (d.max_output_channels > 0 && d.name.find(r.setup->output_device) != std::string::npos) {
        device = d.index;
        break;
      }
    }
    ASSERT_GE(device, 0);
    AudioEngineDeps deps = system_audio_engine_deps();
    // Hands the engine the host already opened here, so the index found above refers to the same
    // device list.
    deps.host = [this](std::string*) { return host; };
    engine = std::make_unique<AudioEngine>(deps);
  }
  void TearDown() override {
    // SetUp may have failed before the engine existed.
    if (engine) engine->stop();
  }

  testing::WavStats record_virtual_mic(const std::string& name, int seconds) {
    return testing::record_while("tavro_mic", home.dir() / name, seconds, [] {});
  }

  testing::PulseServer pulse{
      testing::PulseServer::Options{.sine_mic = true, .sine_frequency = 440}};
  TempHome home;
  std::shared_ptr<platform::AudioHost> host;
  int device = -1;
  std::unique_ptr<AudioEngine> engine;
};

TEST_F(MixerOnPulse, AClipHandedToTheRunningMixerIsHeard) {
  const auto clip = home.dir() / "clip.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + clip.string() +
                         "' synth 4 sine 1000 vol 0.5 >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_TRUE(engine->start(Json(), device));
  ASSERT_TRUE(engine->play(clip, 1.0));
  const testing::WavStats heard = record_virtual_mic("clip-heard.wav", 7);
  ASSERT_TRUE(heard.ok) << heard.text;
  EXPECT_GT(heard.peak, 0.3) << heard.text;
  // The microphone's 440 Hz would pull the measured pitch away from the clip's 1000.
  EXPECT_NEAR(heard.rough_frequency, 1000, 60) << heard.text;  // no microphone in it
}

TEST_F(MixerOnPulse, PassthroughCarriesTheMicrophone) {
  // Set before start; no clip is played, so a 440 Hz tone can only come from the microphone.
  engine->passthrough_enabled = true;
  ASSERT_TRUE(engine->start("none", device));
  const testing::WavStats heard = record_virtual_mic("mic-heard.wav", 6);
  ASSERT_TRUE(heard.ok) << heard.text;
  EXPECT_GT(heard.peak, 0.3) << heard.text;
  EXPECT_NEAR(heard.rough_frequency, 440, 60) << heard.text;
}

}  // namespace
}  // namespace tavro
