// The mixer against a fake audio device library whose blocks the test runs by hand.
#include "audio/audio_engine.h"

#include <gtest/gtest.h>

#include "audio/audio_catalogue.h"
#include "audio/mixer_subsystem.h"
#include "fake_audio.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::constant_sound;
using testing::FakeAudioHost;
using testing::FakeDecoder;
using testing::LogCapture;

// Fixture that gives each test its own engine over a fake host and a fake decoder. A test
// registers sounds with the decoder, starts the engine, queues clips with play() and then pulls
// audio itself through host->block(frames), so mixing advances by exactly the frames asked for.
// The result is interleaved stereo: frame f sits at out[2 * f] and out[2 * f + 1]. host and
// decoder must stay declared before engine, because members initialise in declaration order and
// engine is built from both.
class MixerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();
  AudioEngine engine{testing::fake_deps(host, decoder)};
};

TEST_F(MixerTest, StartsOnTheDefaultInputAndMixesAClipThatEndsMidBlock) {
  LogCapture log;
  // A null input choice selects the default input, device 0 here, as the logged line and
  // last_params confirm.
  ASSERT_TRUE(engine.start(Json(), 1));
  EXPECT_TRUE(engine.is_running());
  EXPECT_TRUE(log.contains("[AUDIO] Started Virtual Mic Stream (48kHz): In=0, Out=1"));
  EXPECT_EQ(host->last_params.input_device, 0);
  EXPECT_EQ(host->last_params.input_channels, 2);
  EXPECT_EQ(host->last_params.output_channels, 2);
  EXPECT_EQ(host->last_params.frames_per_block, 1024u);
  EXPECT_EQ(host->last_params.sample_rate, 48000);

  decoder->add("short.wav", constant_sound(100, 1, 0.5f));
  const auto id = engine.play("/sounds/short.wav", 0.5);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  const auto out = host->block(256);
  for (size_t f = 0; f < 256; ++f) {
    // The 100-frame clip of 0.5 played at volume 0.5 gives 0.25 on both channels, then silence
    // from frame 100 on. These values are exact in binary floating point, so equality needs no
    // tolerance.
    const float want = f < 100 ? 0.25f : 0.0f;
    ASSERT_EQ(out[2 * f], want) << f;
    ASSERT_EQ(out[2 * f + 1], want) << f;
  }
  // The clip is dropped within the block in which it runs out, not at the start of the next one.
  EXPECT_EQ(engine.clip_count(), 0u);
}

TEST_F(MixerTest, SixteenClipsAtOnceInInsertionOrderUntilEachEnds) {
  ASSERT_TRUE(engine.start(Json(), 3));  // a 2-channel output
  for (int i = 1; i <= 16; ++i) {
    // Clip i lasts 64 * i frames, so one clip ends every 64 frames and the longest ends at frame
    // 1024, well inside the 2048-frame block.
    decoder->add("c" + std::to_string(i) + ".wav", constant_sound(64 * i, 1, 0.05f));
    ASSERT_TRUE(engine.play("c" + std::to_string(i) + ".wav"));
  }
  EXPECT_EQ(engine.clip_count(), 16u);
  const auto out = host->block(2048);
  // Frame f hears every clip longer than f: 16 - f / 64 clips of 0.05 each.
  for (size_t f = 0; f < 1024; f += 63) {
    // Steps of 63 sample each clip count once, from 16 down to 1: frame 63 still hears 16 clips
    // (0.8), frame 126 hears 15 (0.75) and frame 1008 hears one (0.05). The tolerance is for
    // rounding, since 0.05 has no exact float value.
    EXPECT_NEAR(out[2 * f], 0.05f * static_cast<float>(16 - f / 64), 1e-5) << f;
  }
  EXPECT_EQ(out[2 * 1024], 0.0f);
  EXPECT_EQ(engine.clip_count(), 0u);
  // Room made for the finished clips is reused: a second round mixes the same way.
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(engine.play("c" + std::to_string(i) + ".wav"));
  EXPECT_NEAR(host->block(16)[0], 0.8f, 1e-5);
}

TEST_F(MixerTest, PlayWhileStoppedAddsNothingAndReadsNoFile) {
  // The sound is registered, so the refusal can only come from the engine being stopped; the zero
  // call count shows that this is decided before decoding.
  decoder->add("a.wav", constant_sound(10, 1, 0.5f));
  EXPECT_FALSE(engine.play("a.wav"));
  EXPECT_EQ(engine.clip_count(), 0u);
  EXPECT_EQ(decoder->calls, 0);
}

TEST_F(MixerTest, StopAndRestartResumeAHalfPlayedClip) {
  platform::DecodedSound ramp;
  ramp.channels = 1;
  ramp.sample_rate = 48000;
  // Each sample encodes its own frame number, so one output value tells where playback stands.
  // Dividing by a power of two keeps the values exact.
  for (int i = 0; i < 2048; ++i) ramp.samples.push_back(static_cast<float>(i) / 4096.0f);
  decoder->add("ramp.wav", ramp);
  ASSERT_TRUE(engine.start(Json(), 1));
  ASSERT_TRUE(engine.play("ramp.wav"));
  EXPECT_EQ(host->block(1024)[2 * 1023], 1023 / 4096.0f);
  engine.stop();
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(host->stream_stops, 1);
  // stop() closes the stream but keeps the clip and its position. The next start therefore
  // continues at frame 1024 (0.25) without another play().
  EXPECT_EQ(engine.clip_count(), 1u);
  ASSERT_TRUE(engine.start(Json(), 1));
  EXPECT_EQ(host->block(1024)[0], 1024 / 4096.0f);
}

TEST_F(MixerTest, PlayConvertsTheRateAndLogsFilesItCannotUse) {
  LogCapture log;
  ASSERT_TRUE(engine.start(Json(), 1));
  decoder->add("cd.wav", constant_sound(441, 2, 0.25f, 44100));
  // Decoding succeeds here but yields no frames, which play() refuses just like a file it cannot
  // decode.
  decoder->add("empty.wav", constant_sound(0, 1, 0, 44100));
  ASSERT_TRUE(engine.play("cd.wav"));
  const auto out = host->block(1024);
  EXPECT_EQ(out[2 * 479], 0.25f);  // 441 frames at 44.1 kHz are 480 at 48 kHz
  EXPECT_EQ(out[2 * 480], 0.0f);

  EXPECT_FALSE(engine.play("noise.txt"));
  EXPECT_TRUE(log.contains("[AUDIO] Play error: Format not recognised."));
  EXPECT_FALSE(engine.play("empty.wav"));
  EXPECT_TRUE(log.contains_prefix("[AUDIO] Play error: "));
  EXPECT_EQ(engine.clip_count(), 0u);
}

TEST_F(MixerTest, FailedStartsLogAndStayStopped) {
  struct Case {
    const char* name;
    Json in, out;
    std::string open_error;
    std::string line;
  };
  // The first three cases fail while the devices are being chosen, with no error set on the host;
  // the last passes that stage and fails when the stream is opened.
  const Case cases[] = {
      {"input without input channels", 1, 2, "",
       "[AUDIO] Failed to start virtual mic stream: Invalid number of channels: input device 1 "
       "has no input channels"},
      {"no such device", Json(), 42, "",
       "[AUDIO] Failed to start virtual mic stream: Invalid device index 42"},
      {"no device by that name", "Nowhere", 2, "",
       "[AUDIO] Failed to start virtual mic stream: no input device matches 'Nowhere'"},
      {"the library refuses the stream", "-1", 2, "Device unavailable",
       "[AUDIO] Failed to start virtual mic stream: Device unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps an earlier case's line from satisfying this one's check.
    LogCapture log;
    host->open_error = c.open_error;
    EXPECT_FALSE(engine.start(c.in, c.out));
    EXPECT_FALSE(engine.is_running());
    EXPECT_TRUE(log.contains(c.line));
  }
  // A name picks the first device that holds it; an index goes through the twin lookup.
  host->open_error.clear();
  // The engine that has just failed four times starts here, so a failed start must leave nothing
  // behind that blocks a later one.
  EXPECT_TRUE(engine.start("Headset", "CABLE"));
  EXPECT_EQ(host->last_params.input_device, 3);
  // The channel count follows the chosen device: the Headset is mono, while the default input was
  // opened with two channels.
  EXPECT_EQ(host->last_params.input_channels, 1);
  EXPECT_EQ(host->last_params.output_device, 2);
}

TEST(MixerLibrary, UnavailableLibraryFailsStart) {
  AudioEngineDeps deps;
  deps.host = [](std::string* e) {
    *e = "libportaudio.so.2: cannot open shared object file";
    // The null host signals the failure and *e carries the reason. The explicit type makes the
    // lambda return a shared_ptr.
    return std::shared_ptr<platform::AudioHost>();
  };
  AudioEngine engine(deps);
  LogCapture log;
  EXPECT_FALSE(engine.start(Json(), 2));
  EXPECT_TRUE(log.contains_prefix("[AUDIO] PortAudio is not installed"));
}

TEST(WasapiTwin, FindsTheWasapiDeviceOfTheSameBaseName) {
  FakeAudioHost host;
  // The new entries belong to host API 2, which the subclass below reports as WASAPI. Devices 5
  // and 6 share a name and differ only in output channels, so a lookup by name alone would stop at
  // 5.
  host.devices_.push_back({4, "Speakers (HD Audio)", 2, 0, 2, 48000});
  host.devices_.push_back({5, "CABLE Input (VB-Audio Virtual Cable)", 2, 0, 0, 48000});
  host.devices_.push_back({6, "CABLE Input (VB-Audio Virtual Cable)", 2, 0, 2, 48000});
  struct WasapiHost : FakeAudioHost {
    std::vector<platform::AudioHostApi> host_apis() override {
      return {{0, "MME", platform::HostApiType::kMme},
              {1, "Windows DirectSound", platform::HostApiType::kDirectSound},
              {2, "Windows WASAPI", platform::HostApiType::kWasapi}};
    }
  } wasapi;
  wasapi.devices_ = host.devices_;
  LogCapture log;
  EXPECT_EQ(resolve_wasapi_device(&wasapi, 2, false), 6);  // 5 has no output channels
  EXPECT_TRUE(log.contains(
      "[AUDIO] Resolved WASAPI device: 'CABLE Input (VB-Audio Virtual Cable)' (Index 6)"));
  EXPECT_EQ(resolve_wasapi_device(&wasapi, 1, false), 4);
  // The last argument asks for an input device. None of the added WASAPI entries has input
  // channels, so the given index comes back unchanged.
  EXPECT_EQ(resolve_wasapi_device(&wasapi, 0, true), 0);  // no WASAPI microphone
  // Negative ids are not looked up and pass through as they are.
  for (int id : {-101, -102, -1}) EXPECT_EQ(resolve_wasapi_device(&wasapi, id, false), id);
  FakeAudioHost mme_only;
  EXPECT_EQ(resolve_wasapi_device(&mme_only, 2, false), 2);  // no WASAPI device at all
  EXPECT_EQ(resolve_wasapi_device(nullptr, 2, false), 2);
}

TEST(MixerBoot, StartsOnlyWithAVirtualOutput) {
  auto host = std::make_shared<FakeAudioHost>();
  auto decoder = std::make_shared<FakeDecoder>();
  {
    // Both halves share one host, so its open count is checked here, before the second half opens
    // a stream.
    testing::RuntimeFixture f;
    AudioEngine engine(testing::fake_deps(host, decoder));
    LogCapture log;
    // Only the output is set, so the logged MicIn=-1 is the state's initial value. "default" does
    // not count as a virtual output, and the mixer stays off.
    f.rt.state.set(&StateFields::virtual_out_id, Json("default"));
    boot_start_mixer(f.rt, engine);
    EXPECT_TRUE(log.contains(
        "[DEBUG] run_server: Init state before audio start: MicIn=-1, VirtOut=default"));
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(host->opens, 0);
  }
  testing::RuntimeFixture f;
  AudioEngine engine(testing::fake_deps(host, decoder));
  // The state has to be filled before boot_start_mixer reads it. The output id is text and the
  // input id a number, and both forms must resolve to a device.
  f.rt.state.set(&StateFields::virtual_out_id, Json("2"));
  f.rt.state.set(&StateFields::mic_in_id, Json(3));
  f.rt.state.set(&StateFields::mic_passthrough, true);
  boot_start_mixer(f.rt, engine);
  EXPECT_TRUE(engine.is_running());
  EXPECT_TRUE(engine.passthrough_enabled);
  EXPECT_EQ(host->last_params.input_device, 3);
  EXPECT_EQ(host->last_params.output_device, 2);
  // The microphone now reaches the output: mono Headset to both channels.
  EXPECT_EQ(host->block(2, {0.5f, -0.5f}), (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
}

}  // namespace
}  // namespace tavro
