// The device library seam and the virtual microphone against a private PulseAudio daemon:
// the sink and source set up once however often asked, a tone played on the ALSA device
// bound to the sink heard on the virtual microphone, and a duplex stream carrying the
// test microphone there. Each test opens its own host after writing ~/.asoundrc (a
// temporary HOME), since the library reads its device list when it is first initialised.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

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

std::string pactl_output(const std::string& args) {
  std::string out;
  FILE* p = popen(("timeout 10 pactl " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The second column of `pactl list short <what>`.
std::vector<std::string> pactl_names(const std::string& what) {
  std::vector<std::string> names;
  FILE* p = popen(("timeout 10 pactl list short " + what + " 2>/dev/null").c_str(), "r");
  if (!p) return names;
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) {
    std::istringstream line(buf);
    std::string index, name;
    if (line >> index >> name) names.push_back(name);
  }
  pclose(p);
  return names;
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::shared_ptr<const std::vector<float>> tone(double hz, int rate, double seconds, float amp) {
  auto s = std::make_shared<std::vector<float>>(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s->size(); ++i)
    (*s)[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return s;
}

int find_output(platform::AudioHost& host, const std::string& name) {
  for (const platform::AudioDeviceInfo& d : host.devices())
    if (d.name == name && d.max_output_channels > 0) return d.index;
  return -1;
}

TEST(AudioHost, AMissingLibraryGivesNoHostAndSaysWhy) {
  std::string error;
  EXPECT_EQ(platform::open_audio_host_from({"libportaudio-missing.so.9"}, &error), nullptr);
  EXPECT_NE(error.find("PortAudio library not found"), std::string::npos) << error;
  EXPECT_NE(error.find("libportaudio-missing.so.9"), std::string::npos) << error;
  // A library without the functions is refused as well.
  EXPECT_EQ(platform::open_audio_host_from({"libc.so.6"}, &error), nullptr);
  EXPECT_NE(error.find("has no Pa_Initialize"), std::string::npos) << error;
}

TEST(VirtualMic, SetUpTwiceLeavesOneSinkOneSourceAndTheUsersConfig) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  TempHome home;
  const std::string mine = "# my settings\npcm.mine {\n    type null\n}\n";
  testing::write_file(home.asoundrc(), mine);

  const platform::VirtualMicResult first = platform::ensure_virtual_microphone();
  ASSERT_TRUE(first.setup) << first.error;
  EXPECT_TRUE(first.setup->loaded_sink);
  EXPECT_TRUE(first.setup->loaded_source);
  const std::string once = testing::read_file(home.asoundrc());

  const platform::VirtualMicResult second = platform::ensure_virtual_microphone();
  ASSERT_TRUE(second.setup) << second.error;
  EXPECT_FALSE(second.setup->loaded_sink);
  EXPECT_FALSE(second.setup->loaded_source);
  EXPECT_EQ(second.setup->output_device, "tavro_virtual_mic");
  EXPECT_EQ(second.setup->alsa_config, home.asoundrc());

  EXPECT_EQ(count(pactl_names("sinks"), "tavro_mic_sink"), 1u);
  EXPECT_EQ(count(pactl_names("sources"), "tavro_mic"), 1u);
  const std::string listing = pactl_output("list sinks") + pactl_output("list sources");
  EXPECT_NE(listing.find("Description: Tavro Virtual Microphone output\n"), std::string::npos);
  EXPECT_NE(listing.find("Description: Tavro Virtual Microphone\n"), std::string::npos);
  const std::string text = testing::read_file(home.asoundrc());
  EXPECT_EQ(text, once);
  EXPECT_EQ(text.rfind(mine, 0), 0u) << text;  // the user's part kept as it was
  EXPECT_EQ(occurrences(text, "pcm.tavro_virtual_mic"), 1u) << text;
  EXPECT_NE(text.find("device tavro_mic_sink"), std::string::npos) << text;

  // A block edited by hand is put back; what follows it is kept.
  std::string edited = text;
  edited.replace(edited.find("device tavro_mic_sink"), 21, "device elsewhere");
  testing::write_file(home.asoundrc(), edited + "pcm.after { type null }\n");
  ASSERT_TRUE(platform::ensure_virtual_microphone().setup);
  EXPECT_EQ(testing::read_file(home.asoundrc()), text + "pcm.after { type null }\n");
}

TEST(VirtualMic, WithoutASoundServerItIsAnError) {
  TempDir empty_runtime;
  TempHome home;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", empty_runtime.path().c_str(), 1);
  const platform::VirtualMicResult r = platform::ensure_virtual_microphone();
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(r.setup);
  EXPECT_NE(r.error.find("PulseAudio"), std::string::npos) << r.error;
  EXPECT_FALSE(std::filesystem::exists(home.asoundrc()));
}

// Plays on the virtual microphone's output device and records the virtual microphone.
class VirtualMicSound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok());
    const platform::VirtualMicResult r = platform::ensure_virtual_microphone();
    ASSERT_TRUE(r.setup) << r.error;
    std::string error;
    host = platform::open_audio_host_from(platform::audio_library_names(), &error);
    ASSERT_TRUE(host) << error;
    device = find_output(*host, "tavro_virtual_mic");
    ASSERT_GE(device, 0);
  }

  testing::PulseServer pulse{
      testing::PulseServer::Options{.sine_mic = true, .sine_frequency = 440}};
  TempHome home;
  std::unique_ptr<platform::AudioHost> host;
  int device = -1;
};

TEST_F(VirtualMicSound, AToneIsHeardOnTheVirtualMicrophoneAtItsOwnPitch) {
  // 44.1 kHz, as a typical sound file, which the device takes; and a rate above what any
  // device takes, which is converted. The pitch shows the sound kept its speed.
  for (const int rate : {44100, 1000000}) {
    SCOPED_TRACE(rate);
    const auto samples = tone(1000, rate, 4.0, 0.5f);
    const std::filesystem::path wav = home.dir() / ("heard" + std::to_string(rate) + ".wav");
    testing::SourceRecording recording("tavro_mic", wav, 7);
    std::string error;
    std::unique_ptr<platform::AudioPlayback> playback =
        host->play(device, samples, 1, rate, &error);
    ASSERT_TRUE(playback) << error;
    EXPECT_TRUE(
        testing::wait_until([&] { return playback->finished(); }, std::chrono::seconds(15)));
    ASSERT_TRUE(recording.wait());
    playback->stop();
    playback->stop();  // idempotent

    const testing::WavStats heard = testing::measure_wav(wav);
    ASSERT_TRUE(heard.ok) << heard.text;
    EXPECT_GT(heard.peak, 0.3) << heard.text;
    EXPECT_GT(heard.rms, 0.1) << heard.text;
    EXPECT_NEAR(heard.rough_frequency, 1000, 60) << heard.text;
  }
}

TEST_F(VirtualMicSound, ADuplexStreamCarriesTheMicrophoneThere) {
  platform::DuplexStreamParams params;  // default input: the daemon's 440 Hz sine source
  params.output_device = device;
  params.input_channels = 1;
  params.output_channels = 2;
  std::atomic<unsigned long> blocks{0};
  std::string error;
  std::unique_ptr<platform::AudioStream> stream = host->open_duplex(
      params,
      [&](const float* in, float* out, unsigned long frames) {
        for (unsigned long f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = in ? in[f] : 0.0f;
        blocks.fetch_add(1);
      },
      &error);
  ASSERT_TRUE(stream) << error;
  const std::filesystem::path wav = home.dir() / "duplex.wav";
  {
    testing::SourceRecording recording("tavro_mic", wav, 6);
    ASSERT_TRUE(recording.wait());
  }
  stream->stop();
  stream->stop();
  const unsigned long after_stop = blocks.load();
  EXPECT_GT(after_stop, 0u);

  const testing::WavStats heard = testing::measure_wav(wav);
  ASSERT_TRUE(heard.ok) << heard.text;
  EXPECT_GT(heard.peak, 0.3) << heard.text;
  EXPECT_NEAR(heard.rough_frequency, 440, 60) << heard.text;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(blocks.load(), after_stop);  // no block after stop()
}

TEST_F(VirtualMicSound, PlayRefusesWhatCannotPlay) {
  std::string error;
  EXPECT_EQ(host->play(9999, tone(440, 48000, 0.1, 0.5f), 1, 48000, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(host->play(device, nullptr, 1, 48000, &error), nullptr);
  platform::DuplexStreamParams params;
  params.output_device = 9999;
  EXPECT_EQ(host->open_duplex(
                params, [](const float*, float*, unsigned long) {}, &error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tavro
