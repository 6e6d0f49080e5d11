// The media query against test players on a private session bus, through the 2 s block.
#include <gtest/gtest.h>

#include <cstdlib>

#include "monitor_fakes.h"
#include "monitors/system_monitor.h"
#include "runtime_fixture.h"
#include "test_child.h"

namespace tavro {
namespace {

using testing::drawn_slots;
using testing::RuntimeFixture;
using testing::TestChild;

// One private bus serves the whole suite, while each test gets its own runtime state and monitor.
// The media sessions are the platform's real ones. The volume is a fake that reads unmuted, so the
// machine's own sound setting does not enter into the event counts.
class MprisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new TestChild({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                          "--print-address"});
    // The daemon prints its address once it can be reached. Putting it in the environment before
    // any player or media session is created brings both onto this bus instead of the user's own.
    const std::optional<std::string> address = bus_->read_line();
    if (address) setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  MprisTest() {
    const GridPtr grid = fx.rt.get_current_grid();
    fx.rt.state.set_slot(grid, "3", make_record({{"type", "spotify"}}));
    fx.rt.state.set_slot(grid, "9", make_record({{"type", "spot_play"}}));
    SystemMonitorSeams seams;
    seams.media = platform::make_media_sessions();
    seams.open_volume = testing::fake_volume_opener(std::make_shared<testing::VolumeScript>());
    monitor = std::make_unique<SystemMonitor>(fx.deck, std::move(seams));
  }

  // Waits for "ready", which the player prints after it owns its bus name; a block run earlier
  // could miss it. Destroying the returned child makes the player leave the bus. Without an entry
  // the player reports an empty desktop entry.
  std::unique_ptr<TestChild> player(const std::string& name, const std::string& entry = "") {
    std::vector<std::string> argv = {MPRIS_PLAYER, name};
    if (!entry.empty()) argv.push_back(entry);
    auto p = std::make_unique<TestChild>(argv);
    EXPECT_EQ(p->read_line(), "ready");
    return p;
  }

  // Runs the block; the number of system_update events and whether the media slots were
  // redrawn.
  std::pair<size_t, bool> run() {
    // Takes the lines queued so far, so that the second call returns just those of this block. A
    // result of {1, true} means one event and exactly slots 3 and 9 drawn, in that order; a
    // partial redraw gives false.
    fx.sent();
    const size_t before = fx.sink->named("system_update").size();
    monitor->poll_system_monitors();
    const std::vector<int> slots = drawn_slots(fx.sent());
    return {fx.sink->named("system_update").size() - before, slots == std::vector<int>{3, 9}};
  }
  // Reads the three values from one snapshot of the state, so they belong together.
  std::tuple<std::string, std::string, std::optional<std::string>> media() {
    const StateFields f = fx.rt.state.fields();
    return {f.current_artist, f.current_song, f.media_source};
  }

  static TestChild* bus_;
  RuntimeFixture fx;
  std::unique_ptr<SystemMonitor> monitor;
};

TestChild* MprisTest::bus_ = nullptr;

TEST_F(MprisTest, PlayingChangingTrackAndOwnerStoppingAndLeaving) {
  ASSERT_TRUE(bus_ && bus_->ok());
  EXPECT_EQ(run(), std::make_pair(size_t{0}, false));  // no player: placeholders stay

  auto one = player("one", "one-player");
  EXPECT_EQ(run(), std::make_pair(size_t{0}, false));  // a player that never played
  ASSERT_TRUE(one->command("play Artist A|Song 1"));
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));
  EXPECT_EQ(media(),
            std::make_tuple("Artist A", "Song 1", std::optional<std::string>("one-player")));
  EXPECT_EQ(run(), std::make_pair(size_t{0}, false));

  ASSERT_TRUE(one->command("play Artist A|Song 2"));
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));
  EXPECT_EQ(std::get<1>(media()), "Song 2");

  // The same track, now from a player without a desktop entry: its bus name is the source.
  auto two = player("two");
  ASSERT_TRUE(two->command("play Artist A|Song 2"));
  // No block runs between the two commands, so the monitor sees just the outcome. Artist and title
  // are the same as before, and the event comes from the change of source alone.
  ASSERT_TRUE(one->command("pause"));
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));
  EXPECT_EQ(media(), std::make_tuple("Artist A", "Song 2",
                                     std::optional<std::string>("org.mpris.MediaPlayer2.two")));

  // Player one is still paused on Song 2 at this point, yet it does not take over: once the
  // playing source stops, the placeholders return.
  ASSERT_TRUE(two->command("stop"));
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));
  EXPECT_EQ(media(), std::make_tuple("Not Playing", "Spotify", std::optional<std::string>()));
  EXPECT_EQ(run(), std::make_pair(size_t{0}, false));

  ASSERT_TRUE(two->command("play Artist B|Song 3"));
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));
  // Both players leave before the next block, so their going counts as one change and the block
  // after it reports nothing.
  one.reset();
  two.reset();
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));  // the players went away: once
  EXPECT_EQ(std::get<1>(media()), "Spotify");
  EXPECT_EQ(run(), std::make_pair(size_t{0}, false));
}

// Unlike a paused player left over after another one stops, a paused track is accepted here,
// because the monitor has not shown any track yet. The idle player has empty metadata and must not
// hide the one behind it.
TEST_F(MprisTest, AnItemPausedBeforeTheFirstLookShows) {
  ASSERT_TRUE(bus_ && bus_->ok());
  auto idle = player("idle");  // stopped, first by name: passed over
  auto one = player("one", "one-player");
  ASSERT_TRUE(one->command("play Artist A|Song 1"));
  ASSERT_TRUE(one->command("pause"));
  EXPECT_EQ(run(), std::make_pair(size_t{1}, true));
  EXPECT_EQ(media(),
            std::make_tuple("Artist A", "Song 1", std::optional<std::string>("one-player")));
  EXPECT_EQ(run(), std::make_pair(size_t{0}, false));
}

TEST(MprisNoBus, NoSessionBusGivesEmptyValuesSilently) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the setenv() below may invalidate the pointer that getenv()
  // returned.
  const std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-test-bus", 1);
  auto media = platform::make_media_sessions();
  const platform::MediaInfo info = media->current();
  EXPECT_TRUE(info.artist.empty() && info.title.empty() && info.source.empty());
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

}  // namespace
}  // namespace tavro
