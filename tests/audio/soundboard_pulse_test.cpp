// Soundboard presses through the dispatcher on the real device library, decoder and default
// output, against a private PulseAudio daemon with the virtual microphone set up: a press on
// a chosen device is heard on that device's sink, a press with a virtual output goes through
// the mixer it starts, and clips that add up past full scale come out limited.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "actions/dispatcher.h"
#include "audio/audio_catalogue.h"
#include "audio/mixer_subsystem.h"
#include "audio_probe.h"
#include "platform/audio_host.h"
#include "platform/default_output.h"
#include "platform/sound_file.h"
#include "platform/virtual_mic.h"
#include "pulse_server.h"
#include "runtime_fixture.h"
#include "server/route_table.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WavStats;

// HOME points at a temporary directory while it lives (the virtual microphone's device
// definition goes into ~/.asoundrc).
class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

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

// The sounding part of a recording: its 10 ms windows that reach a twentieth of full scale,
// so neither the silence around the sound nor a gap left by an underrun counts. Its RMS and
// its frequency from the zero crossings (a sum that wrapped around would cross far more
// often).
struct Loud {
  double rms = 0;
  double frequency = 0;
};
Loud loud_part(const std::filesystem::path& wav) {
  std::string error;
  const auto sound = platform::decode_sound_file(wav, &error);
  Loud loud;
  if (!sound || sound->channels != 1 || sound->sample_rate <= 0) return loud;
  const std::vector<float>& s = sound->samples;
  const size_t window = static_cast<size_t>(sound->sample_rate / 100);
  double sum = 0;
  size_t counted = 0;
  int crossings = 0;
  for (size_t start = 0; start + window <= s.size(); start += window) {
    const auto end = s.begin() + static_cast<std::ptrdiff_t>(start + window);
    const auto [lo, hi] = std::minmax_element(s.begin() + static_cast<std::ptrdiff_t>(start), end);
    if (std::max(-*lo, *hi) < 0.05f) continue;
    for (size_t i = start; i < start + window; ++i) {
      sum += static_cast<double>(s[i]) * s[i];
      if (i > start && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    counted += window;
  }
  if (counted == 0) return loud;
  loud.rms = std::sqrt(sum / static_cast<double>(counted));
  loud.frequency = crossings / 2.0 / (static_cast<double>(counted) / sound->sample_rate);
  return loud;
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
    execute_action(f.rt, make_record({{"type", "soundboard"}, {"value", sound}}));
  }

  // Records `source` for `seconds` while `act` runs: right after the recorder starts, or,
  // with `when_recording`, once it writes sound (a stream that already runs, such as the
  // mixer's, plays at once, while the recorder's own stream takes a while to start).
  template <typename Act>
  WavStats hear(const std::string& source, int seconds, Act act, Loud* loud = nullptr,
                bool when_recording = false) {
    const auto wav = f.dir / ("heard" + std::to_string(++recordings) + ".wav");
    testing::SourceRecording recording(source, wav, seconds);
    if (when_recording) {
      EXPECT_TRUE(testing::wait_until(
          [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(wav, ec);
            return !ec && size > 9600;  // a tenth of a second and the header
          },
          std::chrono::seconds(seconds)));
    }
    act();
    EXPECT_TRUE(recording.wait());
    if (loud) *loud = loud_part(wav);
    return testing::measure_wav(wav);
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

TEST_F(SoundboardOnPulse, TwoFullScaleClipsInTheMixerAreLimited) {
  // 20 cycles to a mixer block of 1024 frames: two clips are in phase even when the second
  // starts a block later, so they add up to twice full scale.
  const double hz = 937.5;
  make_tone("full.wav", 48000, 2, hz, 1.0);
  f.rt.state.set(&StateFields::virtual_out_id, Json(mic_id));
  Loud one_loud, two_loud;
  const WavStats one = hear(
      "tavro_mic", 6, [&] { press("full.wav"); }, &one_loud);
  ASSERT_TRUE(testing::wait_until([&] { return f.rt.audio_manager->clip_count() == 0; },
                                  std::chrono::seconds(10)));
  const WavStats two = hear(
      "tavro_mic", 5,
      [&] {
        press("full.wav");
        press("full.wav");
      },
      &two_loud, true);
  ASSERT_TRUE(one.ok) << one.text;
  ASSERT_TRUE(two.ok) << two.text;
  EXPECT_GT(one.peak, 0.8) << one.text;
  EXPECT_NEAR(one_loud.frequency, hz, 40) << one.text;
  // Limited: no louder at its peak than one clip and still the tone, but fuller, since the
  // doubled sine is flattened at full scale.
  EXPECT_LE(two.peak, 1.0) << two.text;
  EXPECT_NEAR(two.peak, one.peak, 0.1) << two.text;
  EXPECT_NEAR(two_loud.frequency, hz, 40) << two.text;
  EXPECT_GT(two_loud.rms, one_loud.rms * 1.1) << "one " << one_loud.rms << ", two " << two_loud.rms;
}

}  // namespace
}  // namespace tavro
