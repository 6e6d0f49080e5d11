// The X11 window seam and the smart-profiles loop under Xvfb with openbox keeping
// _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST, with test programs of distinct executable names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "monitors/smart_profiles.h"
#include "pages/navigation.h"
#include "platform/app_windows.h"
#include "runtime_fixture.h"
#include "test_child.h"
#include "x_server.h"

namespace tavro {
namespace {

using testing::RuntimeFixture;
using testing::TestChild;
using testing::wait_until;
using namespace std::chrono_literals;

// Exercises the window queries and the SmartProfiles loop against a real X server, with small
// programs that are opened, activated, minimised and ended. The server, openbox and a folder of
// renamed program copies are static and shared by the X11Windows tests, while each test opens its
// own windows. run_text carries the xdotool and xprop commands and returns an empty string if the
// command cannot be started. A test waits until client_listed sees a window before activating it,
// since activation goes through the window manager. The last test works without a display.
std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class X11Windows : public ::testing::Test {
 protected:
  // The order matters: openbox inherits DISPLAY, so the variable must name the new server before
  // openbox starts.
  static void SetUpTestSuite() {
    x_ = new testing::XvfbServer();
    // Leaves wm_ready_ false and dir_ null; SetUp then fails each test before its body can use
    // them.
    if (!x_->ok()) return;
    setenv("DISPLAY", x_->display().c_str(), 1);
    wm_ = new TestChild({"openbox", "--sm-disable"});
    // The window manager is ready once it manages a new window (a window mapped while it
    // is still starting may stay unmanaged).
    wm_ready_ = wait_until(
        [] {
          // Each attempt opens a new probe and gives it 1 s, so a window that stayed unmanaged is
          // replaced rather than waited for.
          TestChild probe({X_TEST_WINDOW, "probe"});
          const std::string id = probe.read_line().value_or("");
          return !id.empty() && client_listed(id, 1s);
        },
        15s);
    dir_ = new testing::TempDir();
    for (const char* name : {"tavro_app_one", "tavro_app_two", "tavro_app_hidden"}) {
      // Applications are told apart by executable name, so one program copied under three names
      // serves as three applications.
      std::filesystem::copy_file(X_TEST_WINDOW, *dir_ / name);
      std::filesystem::permissions(*dir_ / name, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
  }
  // Runs in reverse order of creation, so the server outlives openbox, its client. Deleting the
  // pointers left null by an early return does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    delete wm_;
    delete x_;
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(x_->ok() && wm_ready_) << "Xvfb or openbox did not start"; }

  // Starts a test program; returns it with its window id.
  std::pair<std::unique_ptr<TestChild>, std::string> open(const std::string& exe,
                                                          const std::string& title,
                                                          const std::string& flag = "") {
    std::vector<std::string> argv = {(*dir_ / exe).string(), title};
    if (!flag.empty()) argv.push_back(flag);
    auto child = std::make_unique<TestChild>(argv);
    // The program reports its window id as its first line. The caller must keep the returned child
    // for as long as it needs the window.
    std::string id = child->read_line().value_or("");
    return {std::move(child), id};
  }
  static void activate(const std::string& id) {
    // With --sync xdotool returns only once the window is active, so the next query does not see
    // the previous one.
    run_text("xdotool windowactivate --sync " + id + " 2>/dev/null");
  }
  static bool client_listed(const std::string& id, std::chrono::milliseconds timeout = 5s) {
    char hex[32];
    // The id is read as decimal but xprop prints hexadecimal: 4194305 is searched for as 0x400001.
    // An empty id makes std::stoul throw.
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(id));
    return wait_until(
        [&] { return run_text("xprop -root _NET_CLIENT_LIST").find(hex) != std::string::npos; },
        timeout);
  }

  static testing::XvfbServer* x_;
  static TestChild* wm_;
  static bool wm_ready_;
  static testing::TempDir* dir_;
};

testing::XvfbServer* X11Windows::x_ = nullptr;
TestChild* X11Windows::wm_ = nullptr;
bool X11Windows::wm_ready_ = false;
testing::TempDir* X11Windows::dir_ = nullptr;

TEST_F(X11Windows, ForegroundProcessAndRunningApps) {
  auto [one, one_id] = open("tavro_app_one", "First");
  // Many X programs never set _NET_WM_PID: the X-Resource extension names the process.
  auto [two, two_id] = open("tavro_app_two", "Second", "--no-pid");
  // Never mapped, so it is not waited for in the client list, and its name must be missing from
  // the running apps below.
  auto [hidden, hidden_id] = open("tavro_app_hidden", "Hidden", "--unmapped");
  ASSERT_TRUE(client_listed(one_id) && client_listed(two_id));
  auto windows = platform::make_app_windows();

  activate(one_id);
  platform::ActiveProcess p = windows->active_window_process();
  EXPECT_EQ(p.kind, platform::ActiveProcess::Kind::kFound) << p.error;
  EXPECT_EQ(p.name, "tavro_app_one");
  activate(two_id);
  EXPECT_EQ(windows->active_window_process().name, "tavro_app_two");

  const std::vector<std::string> both = {"tavro_app_one", "tavro_app_two"};
  platform::WindowApps apps = windows->running_apps();
  ASSERT_TRUE(apps.ok) << apps.error;
  EXPECT_EQ(apps.names, both);

  // A minimised window still counts; one whose program ended does not.
  run_text("xdotool windowminimize --sync " + one_id);
  EXPECT_EQ(windows->running_apps().names, both);
  // Ends the second program; the list is polled because the window manager needs a moment to drop
  // the window.
  two.reset();
  EXPECT_TRUE(wait_until([&] { return windows->running_apps().names.size() == 1; }));
}

TEST_F(X11Windows, TheDeckFollowsTheForegroundApplication) {
  RuntimeFixture fx;
  for (const char* p : {"W", "X"}) fx.rt.state.set_page(p, make_empty_grid());
  // The rule's name differs in case from the executable tavro_app_one, so the switch below also
  // shows that matching ignores case.
  fx.rt.state.update([](StateFields& f) { f.auto_profiles = Json{{"Tavro_App_One", "W"}}; });
  // Added to the clock the loop reads, so a hold can run out without a real wait. It is atomic
  // because the loop reads it while the test changes it.
  std::atomic<double> offset{0};
  SmartProfiles::Options options;
  options.active_window =
      [w = std::shared_ptr<platform::AppWindows>(platform::make_app_windows())] {
        return w->active_window_process();
      };
  options.now_seconds = [&offset] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset.load();
  };
  SmartProfiles loop(fx.deck, std::move(options));
  auto [one, one_id] = open("tavro_app_one", "First");
  auto [two, two_id] = open("tavro_app_two", "Second");
  ASSERT_TRUE(client_listed(one_id) && client_listed(two_id));
  // The loop starts with an application in front that has no rule, so the first switch must come
  // from the activation that follows.
  activate(two_id);
  loop.start();
  auto page = [&] { return fx.rt.state.get(&StateFields::current_page); };

  activate(one_id);
  ASSERT_TRUE(wait_until([&] { return page() == "W"; }, 3s));
  activate(one_id);
  // Leaves time for a wrong second switch to show: activating the window that is already in front
  // must add no notification.
  std::this_thread::sleep_for(1200ms);
  const auto notes = fx.sink->named("notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].payload->at("message"), "Switched to 'W' for tavro_app_one");

  activate(two_id);
  // No rule names tavro_app_two, so the deck goes back to main.
  ASSERT_TRUE(wait_until([&] { return page() == "main"; }, 3s));

  // A manual switch holds the loop off; once the hold is over the change is acted on.
  switch_to_page(fx.deck, "X");
  activate(one_id);
  // The window in front now has a rule for W, so staying on X can only come from the hold.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page(), "X");
  // Moves the loop's clock 5 s ahead, past the hold. The window has not changed since, so the loop
  // must act on the change it held back.
  offset = 5;
  EXPECT_TRUE(wait_until([&] { return page() == "W"; }, 3s));

  // Switched off: nothing; switched on: acts within 2 s.
  fx.rt.state.set(&StateFields::auto_switch_enabled, false);
  // Gives the loop time to take in the setting before the foreground changes.
  std::this_thread::sleep_for(1100ms);
  activate(two_id);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page(), "W");
  // The foreground application changed while switching was off, so the loop has to act on the
  // window it finds, not wait for another activation.
  fx.rt.state.set(&StateFields::auto_switch_enabled, true);
  EXPECT_TRUE(wait_until([&] { return page() == "main"; }, 3s));
  // Both notifications belong to the switches to W; the returns to main and the manual switch to X
  // add none.
  EXPECT_EQ(fx.sink->named("notification").size(), 2u);
  loop.stop();
}

TEST(NoXDisplay, SaysWhyThereIsNothingToRead) {
  const char* saved = std::getenv("DISPLAY");
  // The value is copied before unsetenv, which may invalidate the pointer; afterwards saved only
  // tells whether DISPLAY was set.
  const std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto windows = platform::make_app_windows();
  EXPECT_EQ(windows->active_window_process().kind, platform::ActiveProcess::Kind::kNoDisplay);
  const platform::WindowApps apps = windows->running_apps();
  EXPECT_FALSE(apps.ok);
  EXPECT_NE(apps.error.find("no X display"), std::string::npos) << apps.error;
  // The environment belongs to the whole process, so later tests need DISPLAY back; if it was
  // unset before, it stays unset.
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
}  // namespace tavro
