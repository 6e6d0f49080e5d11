// The audio page's routes on the real device library, decoder and mixer against a private
// PulseAudio daemon with a 440 Hz sine microphone and the virtual microphone set up: routing
// starts and stops the mixer, the test tone is heard on the chosen device, a recording holds
// the microphone's sine and lands on the page current when it ends, and an uploaded file
// that is no audio only fails its own playback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "actions/dispatcher.h"
#include "audio/audio_catalogue.h"
#include "audio/audio_subsystem.h"
#include "audio/mixer_subsystem.h"
#include "audio_probe.h"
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

// The frequency of the loud part of a recording, from the median distance between its
// rising zero crossings: sox's rough frequency averages over the silence around a short
// tone, and a dropped block on a busy machine would skew a plain count.
double loud_frequency(const std::filesystem::path& wav, double* peak = nullptr) {
  std::string error;
  const auto sound = platform::decode_sound_file(wav, &error);
  if (!sound || sound->frames() == 0) return 0;
  const std::vector<float>& s = sound->samples;
  const size_t ch = static_cast<size_t>(sound->channels);
  float top = 0;
  std::vector<double> periods;
  size_t last_rise = 0;
  for (size_t f = 1; f < sound->frames(); ++f) {
    top = std::max(top, std::fabs(s[f * ch]));
    if (s[(f - 1) * ch] < 0 && s[f * ch] >= 0 && std::fabs(s[f * ch]) < 0.5f) {
      // Only crossings inside a loud stretch: a quarter period later it is near its peak.
      const size_t quarter = f + sound->sample_rate / 1760;
      if (quarter < sound->frames() && s[quarter * ch] > 0.2f) {
        if (last_rise) periods.push_back(static_cast<double>(f - last_rise));
        last_rise = f;
      }
    }
  }
  if (peak) *peak = top;
  if (periods.size() < 10) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return sound->sample_rate / periods[periods.size() / 2];
}

class AudioRoutesOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse.ok()) GTEST_SKIP() << "pulseaudio does not start here";
    const platform::VirtualMicResult mic = platform::ensure_virtual_microphone();
    ASSERT_TRUE(mic.setup) << mic.error;
    std::string error;
    host = platform::open_audio_host_from(platform::audio_library_names(), &error);
    ASSERT_TRUE(host) << error;
    const Json records =
        query_device_records(host->host_apis(), host->devices(), host->default_input_device(),
                             host->default_output_device());
    for (const Json& r : records) {
      const int id = r.at("id").get<int>();
      if (r.at("name") == "pulse" && r.at("max_output_channels").get<int>() > 0) pulse_out = id;
      if (r.at("name") == mic.setup->output_device) mic_out = id;
      if (r.at("max_input_channels").get<int>() > 0 &&
          (input < 0 || input == host->default_input_device()))
        input = id;  // an input other than the default one when there is such
    }
    ASSERT_GE(pulse_out, 0);
    ASSERT_GE(mic_out, 0);
    ASSERT_GE(input, 0);

    setenv("SDL_AUDIODRIVER", "pulse", 1);
    MixerOptions options;
    options.audio = system_audio_engine_deps();
    options.audio.host = [h = host](std::string*) { return h; };
    options.open_default_output = [](std::string* e) { return platform::open_default_output(e); };
    audio = std::make_unique<AudioSubsystem>(f.deck,
                                             SoundToolDeps{[h = host](std::string*) { return h; }});
    mixer = std::make_unique<MixerSubsystem>(options);
    audio->install(f.rt, routes);  // before the mixer, as at start-up
    mixer->install(f.rt, routes);
    std::filesystem::create_directories(f.rt.paths.SOUNDS_FOLDER);
  }
  void TearDown() override {
    if (audio) audio->stop();
    if (mixer) mixer->stop();
  }

  Json call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& type = "application/json", int status = 200) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers["content-type"] = type;
    HttpHandler handler;
    EXPECT_EQ(routes.find(req, &handler), RouteTable::Match::kFound) << path;
    const HttpResponse r = handler(req);
    EXPECT_EQ(r.status, status) << r.body;
    return Json::parse(r.body);
  }

  // The recording streams of the daemon (the virtual microphone keeps one of its own).
  static int source_outputs() {
    FILE* p = popen("pactl list short source-outputs 2>/dev/null | wc -l", "r");
    int n = -1;
    if (p && fscanf(p, "%d", &n) != 1) n = -1;
    if (p) pclose(p);
    return n;
  }

  // What `source` hears while `act` runs, right after the recorder starts.
  template <typename Act>
  std::filesystem::path hear(const std::string& source, int seconds, Act act) {
    const auto wav = f.dir / ("heard" + std::to_string(++heard_count) + ".wav");
    const int before = source_outputs();
    testing::SourceRecording recording(source, wav, seconds);
    // The tone is short: play it only once the recorder is connected.
    EXPECT_TRUE(testing::wait_until([&] { return source_outputs() > before; }));
    act();
    EXPECT_TRUE(recording.wait());
    return wav;
  }

  testing::PulseServer pulse{
      testing::PulseServer::Options{.sine_mic = true, .sine_frequency = 440}};
  testing::TempHome home;
  testing::RuntimeFixture f;
  LogCapture log;
  RouteTable routes;
  std::shared_ptr<platform::AudioHost> host;
  int pulse_out = -1, mic_out = -1, input = -1;
  std::unique_ptr<AudioSubsystem> audio;
  std::unique_ptr<MixerSubsystem> mixer;
  int heard_count = 0;
};

TEST_F(AudioRoutesOnPulse, SaveRoutingStartsAndStopsTheMixer) {
  const std::string started = "[AUDIO] Started Virtual Mic Stream (48kHz): In=";
  struct Case {
    const char* what;
    Json mic_in;
    Json virtual_out;
    bool running;
    int expect_in;
  };
  const Case cases[] = {
      {"device numbers as texts", std::to_string(input), std::to_string(pulse_out), true, input},
      {"the default input", -1, pulse_out, true, host->default_input_device()},
      {"no virtual output", std::to_string(input), "none", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_EQ(
        call("POST", "/api/audio/save_routing",
             Json{{"mic_in", c.mic_in}, {"virtual_out", c.virtual_out}, {"enabled", true}}.dump()),
        (Json{{"success", true}}));
    EXPECT_EQ(f.rt.audio_manager->is_running(), c.running);
    EXPECT_EQ(call("GET", "/api/audio/status")["is_running"], c.running);
    const StateFields s = f.rt.state.fields();
    EXPECT_EQ(s.mic_in_id,
              c.mic_in.is_string() ? Json(std::stoi(c.mic_in.get<std::string>())) : c.mic_in);
    EXPECT_EQ(f.saved_config()["_virtual_out_id"], s.virtual_out_id);
    if (c.running) {
      EXPECT_TRUE(f.rt.audio_manager->passthrough_enabled);
      EXPECT_TRUE(log.contains(started + std::to_string(c.expect_in) +
                               ", Out=" + std::to_string(pulse_out)));
    } else {
      EXPECT_EQ(s.virtual_out_id, Json("none"));
    }
  }
}

TEST_F(AudioRoutesOnPulse, TestToneIsHeardOnTheChosenDeviceOrTheDefault) {
  struct Case {
    const char* what;
    Json device;
    const char* source;
  };
  // The default device first: on this headless set-up a playback on ALSA's "default" right
  // after one on another device stutters.
  const Case cases[] = {{"not a number: the default output", "speakers", "test_out.monitor"},
                        {"the virtual microphone's device", std::to_string(mic_out), "tavro_mic"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.rt.state.set(&StateFields::sound_device, c.device);
    const auto wav = hear(c.source, 3, [&] {
      EXPECT_EQ(call("POST", "/api/test_sound"), (Json{{"success", true}}));
    });
    double peak = 0;
    EXPECT_NEAR(loud_frequency(wav, &peak), 440, 15) << testing::measure_wav(wav).text;
    EXPECT_GT(peak, 0.5);
  }
  EXPECT_TRUE(log.contains("[DEBUG] Playing test tone on device: " + std::to_string(mic_out)));
  EXPECT_TRUE(log.contains("[DEBUG] Playing test tone on device: None"));
}

TEST_F(AudioRoutesOnPulse, RecordingHoldsTheMicrophoneAndLandsOnThePageCurrentAtItsEnd) {
  f.rt.state.set_page("other", make_empty_grid());
  f.rt.state.set_record_field(f.rt.state.slot(f.rt.state.page("other"), "4"), "color", "#00ff00");
  const Json reply =
      call("POST", "/api/record_sound", "id=4&duration=3", "application/x-www-form-urlencoded");
  ASSERT_EQ(reply["success"], true);
  const std::string filename = reply["filename"];
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.rt.state.set(&StateFields::current_page, std::string("other"));  // switched meanwhile
  ASSERT_TRUE(testing::wait_until([&] { return log.contains("Saved recording to " + filename); },
                                  std::chrono::seconds(10)));
  EXPECT_TRUE(log.contains("Recording 3s..."));
  // The assignment ends with its grid_updated, after the save.
  const auto assigned = [&] {
    for (const auto& e : f.sink->events())
      if (e.event == "grid_updated") return e.payload;
    return std::optional<Json>();
  };
  ASSERT_TRUE(testing::wait_until([&] { return assigned().has_value(); }));

  std::string error;
  const auto sound = platform::decode_sound_file(f.rt.paths.SOUNDS_FOLDER / filename, &error);
  ASSERT_TRUE(sound) << error;
  EXPECT_EQ(sound->channels, 1);
  EXPECT_EQ(sound->sample_rate, 44100);
  EXPECT_EQ(sound->frames(), 3u * 44100u);
  double peak = 0;
  EXPECT_NEAR(loud_frequency(f.rt.paths.SOUNDS_FOLDER / filename, &peak), 440, 15);
  EXPECT_GT(peak, 0.3);

  const Json rec = f.rt.state.record_json(f.rt.state.slot(f.rt.state.page("other"), "4"));
  EXPECT_EQ(
      rec,
      (Json{{"color", "#00ff00"}, {"type", "soundboard"}, {"value", filename}, {"title", "REC"}}));
  EXPECT_TRUE(
      json_empty(f.rt.state.record_field(f.rt.state.slot(f.rt.state.page("main"), "4"), "value")));
  EXPECT_EQ(f.saved_config()["other"]["4"], rec);
  EXPECT_EQ(assigned(), (Json{{"id", "4"}, {"payload", rec}}));
}

TEST_F(AudioRoutesOnPulse, AnUploadThatIsNoAudioOnlyFailsItsOwnPlayback) {
  const std::string boundary = "b0undary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n6\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"sound\"; "
                           "filename=\"notes.mp3\"\r\n\r\nthese are my notes\r\n--" +
                           boundary + "--\r\n";
  const Json reply =
      call("POST", "/api/upload_sound", body, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(reply["success"], true);
  f.rt.state.set(&StateFields::sound_device, Json(std::to_string(pulse_out)));
  execute_action(f.deck, f.rt.state.slot(f.rt.get_current_grid(), "6"), "6");
  EXPECT_TRUE(testing::wait_until([&] { return log.contains_prefix("Playback error on device"); }));
  const Json listed = call("GET", "/api/list_sounds");
  EXPECT_EQ(listed["sounds"], Json::array({reply["filename"]}));
  EXPECT_EQ(call("POST", "/api/test_sound"), (Json{{"success", true}}));  // the rest still works
}

}  // namespace
}  // namespace tavro
