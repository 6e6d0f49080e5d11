// The sound file decoder over the system's libsndfile, and a soundboard press on the
// default device through SDL2_mixer heard on a private PulseAudio server's sink monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "actions/dispatcher.h"
#include "audio/mixer_subsystem.h"
#include "audio_probe.h"
#include "http/route_table.h"
#include "platform/sound_file.h"
#include "pulse_server.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A 16-bit PCM WAV file of interleaved samples.
void write_wav(const std::filesystem::path& p, int channels, int rate,
               const std::vector<int16_t>& samples) {
  std::string d;
  // Appends the value in the machine's own byte order; WAV fields are little-endian, so this
  // relies on a little-endian host.
  auto u32 = [&d](uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&d](uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  d += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36.
  u32(36 + bytes);
  d += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  d += "data";
  u32(bytes);
  d.append(reinterpret_cast<const char*>(samples.data()), bytes);
  testing::write_file(p, d);
}

// True only on exit status 0, so a missing sox also reads as failure. The shell parses the
// arguments, which is why callers quote their paths.
bool sox(const std::string& args) {
  return std::system(("sox " + args + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(SoundFile, DecodesWholeFilesAndReportsTheLibrarysErrors) {
  TempDir dir;
  write_wav(dir / "s.wav", 2, 44100, {16384, -16384, 8192, 0, -32768, 32767});
  std::string error;
  const auto wav = platform::decode_sound_file(dir / "s.wav", &error);
  ASSERT_TRUE(wav) << error;
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->sample_rate, 44100);
  ASSERT_EQ(wav->frames(), 3u);
  // Samples are scaled by 1/32768: 16384 becomes 0.5 and -32768 exactly -1.
  EXPECT_FLOAT_EQ(wav->samples[0], 0.5f);
  EXPECT_FLOAT_EQ(wav->samples[1], -0.5f);
  EXPECT_FLOAT_EQ(wav->samples[2], 0.25f);
  EXPECT_FLOAT_EQ(wav->samples[4], -1.0f);

  testing::write_file(dir / "notes.txt", "not a sound, just some words of text for the library");
  EXPECT_FALSE(platform::decode_sound_file(dir / "notes.txt", &error));
  EXPECT_EQ(error, "Format not recognised.");
  // Without this the previous message would satisfy the check on the missing file.
  error.clear();
  EXPECT_FALSE(platform::decode_sound_file(dir / "gone.wav", &error));
  EXPECT_FALSE(error.empty());

  if (!sox("-n -r 48000 -c 2 '" + (dir / "t.mp3").string() + "' synth 0.5 sine 440")) {
    GTEST_SKIP() << "sox cannot write MP3 here";
  }
  const auto mp3 = platform::decode_sound_file(dir / "t.mp3", &error);
  ASSERT_TRUE(mp3) << error;
  EXPECT_EQ(mp3->channels, 2);
  EXPECT_EQ(mp3->sample_rate, 48000);
  EXPECT_GE(mp3->frames(), 24000u);  // the encoder pads a little
  EXPECT_LT(mp3->frames(), 24000u + 4800u);
}

// Level and frequency of the loud part of a raw 16-bit mono recording.
struct Heard {
  // All three stay 0 when nothing loud was recorded.
  double seconds = 0, rms = 0, frequency = 0;
};
// Trims the recording to the span between its first and last loud samples, then measures that
// span, so silence around the tone does not lower the level.
Heard analyse(const std::string& raw, int rate) {
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  // These starting values leave first >= last when no sample passes the threshold, which returns
  // the empty result below.
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // About 5 % of full scale, well under the 8192 peak of a tone at a quarter of full scale.
    if (std::abs(s[i]) > 1600) {
      first = std::min(first, i);
      last = i;
    }
  }
  Heard h;
  if (first >= last) return h;
  double sum = 0;
  int crossings = 0;
  for (size_t i = first; i <= last; ++i) {
    sum += (s[i] / 32768.0) * (s[i] / 32768.0);
    if (i > first && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  const size_t n = last - first + 1;
  h.seconds = static_cast<double>(n) / rate;
  h.rms = std::sqrt(sum / n);
  // A sine changes sign twice a cycle: 1320 crossings in 1.5 s are 440 Hz.
  h.frequency = crossings / 2.0 / h.seconds;
  return h;
}

TEST(DefaultDevice, PressIsHeardOnTheDefaultSinksMonitor) {
  testing::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "pulseaudio does not start here";
  // SDL reads this when its audio starts, so it must be set before the press opens the default
  // output.
  setenv("SDL_AUDIODRIVER", "pulse", 1);
  testing::RuntimeFixture f;
  const auto tone = f.rt.paths.SOUNDS_FOLDER / "tone.wav";
  std::filesystem::create_directories(tone.parent_path());
  ASSERT_TRUE(sox("-n -r 48000 -c 1 '" + tone.string() + "' synth 1.5 sine 440 vol 0.5"));
  LogCapture log;
  RouteTable routes;
  MixerSubsystem mixer;  // the system's libraries
  mixer.install(f.rt, routes);

  const auto raw = f.dir / "heard.raw";
  // The format, rate and channel count must match what analyse() is given: 16-bit mono at 48000
  // Hz.
  const std::string rec =
      "timeout -s INT 5 parec --device=test_out.monitor --raw "
      "--format=s16le --rate=48000 --channels=1 '" +
      raw.string() + "' >/dev/null 2>&1";
  // Counted before the recorder starts, so that its own stream shows up as a new one.
  const int streams_before = testing::recording_streams();
  std::thread recorder([&rec] { std::system(rec.c_str()); });
  // The press waits for the recorder, or the tone's start would be lost. The result is asserted
  // only after join(), since returning early with a joinable thread would end the process.
  const bool hearing = testing::wait_for_recorder(streams_before);
  f.rt.state.set(&StateFields::master_volume, Json(50));
  execute_action(f.deck, make_record({{"type", "soundboard"}, {"value", "tone.wav"}}));
  recorder.join();  // parec ends at its time limit; the file holds all it heard
  ASSERT_TRUE(hearing) << "the recorder never connected";
  EXPECT_FALSE(log.contains_prefix("[AUDIO] Default output device unavailable"));
  for (const auto& line : log.lines())
    EXPECT_EQ(line.rfind("Playback error", 0), std::string::npos) << line;
  const Heard h = analyse(testing::read_file(raw), 48000);
  EXPECT_GT(h.seconds, 1.0);
  // File level 0.5 times master 0.5 is a peak of 0.25, or 0.177 RMS. Unscaled playback would give
  // 0.354, outside the tolerance.
  EXPECT_NEAR(h.rms, 0.5 * 0.5 / std::sqrt(2.0), 0.06);  // the tone at half volume
  EXPECT_NEAR(h.frequency, 440, 20);
  mixer.stop();
}

}  // namespace
}  // namespace tavro
