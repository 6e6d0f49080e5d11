/*
 * Checks how the loop turns the foreground application into a page switch. The tests set the faked
 * foreground window, and the clock where it matters, call run_pass by hand and look at the current
 * page, the returned pause, the log or the notifications; the last test lets the loop's own thread
 * do the passes. The loop remembers the application it last acted on, so a pass depends on those
 * before it.
 */
#include "monitors/smart_profiles.h"

#include <gtest/gtest.h>

#include "pages/navigation.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using platform::ActiveProcess;
using testing::LogCapture;
using testing::RuntimeFixture;

class SmartProfilesTest : public ::testing::Test {
 protected:
  SmartProfilesTest() {
    for (const char* p : {"W", "X"}) fx.rt.state.set_page(p, make_empty_grid());
    // The mapping covers the odd cases: two keys that differ only in case, with "editor" listed
    // before "EDITOR" so that X is the expected page, a page that does not exist and an empty page
    // id.
    fx.rt.state.update([](StateFields& f) {
      f.auto_profiles = Json{{"Notepad.exe", "W"},
                             {"editor", "X"},
                             {"EDITOR", "W"},
                             {"gone", "deleted_page"},
                             {"blank", ""}};
    });
    SmartProfiles::Options options;
    options.active_window = [this] { return front; };
    options.now_seconds = [this] { return now; };
    loop = std::make_unique<SmartProfiles>(fx.deck, std::move(options));
  }

  void bring(const std::string& name) { front = {ActiveProcess::Kind::kFound, name, {}}; }
  std::string current() { return fx.rt.state.get(&StateFields::current_page); }
  size_t notifications() { return fx.sink->named("notification").size(); }

  RuntimeFixture fx;
  ActiveProcess front;
  // Must lie further past last_manual_switch than the hold-off lasts. That stamp is 0 until a
  // manual switch, so the first pass is free to act.
  double now = 1'000'000.0;
  // Last, so that it is destroyed before the window, clock and runtime it reads through `this`.
  std::unique_ptr<SmartProfiles> loop;
};

TEST_F(SmartProfilesTest, FollowsTheForegroundApplicationOncePerChange) {
  LogCapture log;
  struct Step {
    std::string app;  // brought to the front before the pass
    std::string page;
    size_t notifications;
  };
  // The notification counts are running totals, and each row starts from the page the row before
  // left.
  const Step steps[] = {
      {"notepad.exe", "W", 1},  // case ignored
      {"NOTEPAD.EXE", "W", 1},  // the same application again: nothing
      {"editor", "X", 2},       // the first of two keys that differ in case wins
      {"unmapped", "main", 2},  // back to main, no notification
      {"other", "main", 2},     // already on main: nothing
      {"gone", "main", 2},      // mapped to a page that does not exist
      {"blank", "main", 2},     // mapped to an empty page id
      {"Notepad.exe", "W", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.app);
    bring(s.app);
    EXPECT_EQ(loop->run_pass(), SmartProfiles::kWatchPause);
    EXPECT_EQ(current(), s.page);
    EXPECT_EQ(notifications(), s.notifications);
  }
  const auto n = fx.sink->named("notification");
  // The message has the process name as the lookup gave it, not the key "Notepad.exe" that
  // matched.
  EXPECT_EQ(*n[0].payload, (Json{{"title", "Auto-Switch"},
                                 {"message", "Switched to 'W' for notepad.exe"},
                                 {"type", "info"}}));
  EXPECT_TRUE(log.contains("[SMART] Auto-switching to page 'X' for process 'editor'"));
  EXPECT_TRUE(log.contains("[SMART] No mapping for 'unmapped', returning to MAIN"));
  EXPECT_FALSE(log.contains("[SMART] No mapping for 'other', returning to MAIN"));
  EXPECT_FALSE(log.contains("[SMART] Manual override active for 5 seconds."));
  // Automatic switches clear the history and announce the page.
  EXPECT_TRUE(fx.rt.state.get(&StateFields::page_stack).empty());
  EXPECT_FALSE(fx.sink->named("page_changed").empty());
}

TEST_F(SmartProfilesTest, AManualSwitchHoldsTheLoopOffForFiveSeconds) {
  bring("unmapped");
  switch_to_page(fx.deck, "X");  // by hand
  // The switch is stamped with real time, so the test clock is set from the stamp: passes 1 s and
  // 4.9 s after it are held off, and the one at 5.1 s acts.
  now = fx.rt.state.get(&StateFields::last_manual_switch) + 1;
  bring("notepad.exe");
  EXPECT_EQ(loop->run_pass(), SmartProfiles::kHeldOffPause);
  now += 3.9;
  EXPECT_EQ(loop->run_pass(), SmartProfiles::kHeldOffPause);
  EXPECT_EQ(current(), "X");

  // After the hold-off the application that is in front is acted on once.
  now += 0.2;
  EXPECT_EQ(loop->run_pass(), SmartProfiles::kWatchPause);
  EXPECT_EQ(current(), "W");
  switch_to_page(fx.deck, "X");
  // Six seconds is past the hold-off, so only the unchanged application keeps the loop from going
  // back to W.
  now = fx.rt.state.get(&StateFields::last_manual_switch) + 6;
  loop->run_pass();
  EXPECT_EQ(current(), "X");  // the same application: the manual choice stays
}

TEST_F(SmartProfilesTest, SwitchedOffItDoesNothingAndSwitchedOnItActsOnTheNextPass) {
  fx.rt.state.set(&StateFields::auto_switch_enabled, false);
  bring("notepad.exe");
  EXPECT_EQ(loop->run_pass(), SmartProfiles::kDisabledPause);
  EXPECT_EQ(current(), "main");
  fx.rt.state.set(&StateFields::auto_switch_enabled, true);
  // This works only because the disabled pass did not note notepad.exe as already handled.
  EXPECT_EQ(loop->run_pass(), SmartProfiles::kWatchPause);
  EXPECT_EQ(current(), "W");
}

TEST_F(SmartProfilesTest, LookupFailuresGiveNoNameAndNoDisplayIsToldOnce) {
  LogCapture log;
  front = {ActiveProcess::Kind::kNoDisplay, {}, "no X display (DISPLAY is not set)"};
  loop->run_pass();
  loop->run_pass();
  front = {ActiveProcess::Kind::kFailed, {}, "cannot read /proc/1/exe: I/O error"};
  loop->run_pass();
  front = {ActiveProcess::Kind::kNone, {}, {}};
  loop->run_pass();
  EXPECT_EQ(current(), "main");
  int told = 0;
  for (const std::string& l : log.lines()) told += l.rfind("[SMART] No foreground window", 0) == 0;
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(log.contains("[DEBUG] Window Process Error: cannot read /proc/1/exe: I/O error"));
}

TEST_F(SmartProfilesTest, TheThreadActsOnItsOwnUntilStopped) {
  // Set before the thread starts, since the thread reads `front` without a lock.
  bring("editor");
  loop->start();
  for (int i = 0; i < 100 && current() != "X"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(current(), "X");
  loop->stop();
  // A second stop must do no harm.
  loop->stop();
}

}  // namespace
}  // namespace tavro
