// A system without libsndfile, SDL2 and SDL2_mixer (no DLLs beside the program): every
// sound reports its library as unavailable, the program still starts, and a soundboard
// press on the default device fails with its playback error line.
#include <gtest/gtest.h>

#include "actions/dispatcher.h"
#include "audio/mixer_subsystem.h"
#include "http/route_table.h"
#include "platform/default_output.h"
#include "platform/sound_file.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;

TEST(MissingSoundLibraries, DecoderAndDefaultOutputAreUnavailable) {
  testing::TempDir dir;
  testing::write_file(dir / "tone.wav", "RIFF");
  std::string error;
  EXPECT_FALSE(platform::decode_sound_file(dir / "tone.wav", &error));
  EXPECT_EQ(error.rfind("libsndfile is not available: ", 0), 0u) << error;
  error.clear();
  EXPECT_EQ(platform::open_default_output(&error), nullptr);
  EXPECT_EQ(error.rfind("SDL2_mixer is not available: ", 0), 0u) << error;
}

TEST(MissingSoundLibraries, SoundboardPressLogsItsPlaybackError) {
  testing::RuntimeFixture f;
  testing::write_file(f.rt.paths.SOUNDS_FOLDER / "tone.wav", "RIFF");
  LogCapture log;
  RouteTable routes;
  MixerSubsystem mixer;  // the system's libraries, none of them present
  mixer.install(f.rt, routes);
  execute_action(f.deck, make_record({{"type", "soundboard"}, {"value", "tone.wav"}}));
  EXPECT_TRUE(testing::wait_until([&] {
    return log.contains_prefix("Playback error on device default: libsndfile is not available: ");
  }));
  // The mixer cannot start without its library either: a press with a virtual output
  // configured goes on to that device directly and fails there.
  f.rt.state.set(&StateFields::virtual_out_id, Json(3));
  execute_action(f.deck, make_record({{"type", "soundboard"}, {"value", "tone.wav"}}));
  mixer.stop();  // joins the playback threads
  EXPECT_FALSE(f.rt.audio_manager->is_running());
  EXPECT_TRUE(log.contains_prefix("Playback error on device 3: "));
  // The default output, first needed by the stop route, is not there either.
  HttpRequest stop{"POST", "/api/stop_sounds"};
  HttpHandler handler;
  ASSERT_EQ(routes.find(stop, &handler), RouteTable::Match::kFound);
  EXPECT_EQ(Json::parse(handler(stop).body)["success"], false);
  EXPECT_TRUE(log.contains_prefix("[AUDIO] Default output device unavailable"));
}

}  // namespace
}  // namespace tavro
