// robust_send and the key branches against a real X server (Xvfb) through XTest, and the
// mute read-back against a real PulseAudio daemon with a null sink.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "actions/keys.h"
#include "core/runtime.h"
#include "device/deck.h"
#include "pulse_server.h"
#include "test_support.h"
#include "x_server.h"

namespace tavro {
namespace {

using testing::KeyEventSeen;
using testing::KeyWindow;
using testing::LogCapture;
using testing::PulseServer;
using testing::TempDir;
using testing::XvfbServer;

struct Ev {
  bool press;
  KeySym keysym;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  const char* name = XKeysymToString(e.keysym);
  return os << (e.press ? "+" : "-") << (name ? name : "?");
}

std::vector<Ev> plain(const std::vector<KeyEventSeen>& seen) {
  std::vector<Ev> out;
  for (const auto& s : seen) out.push_back({s.press, s.keysym});
  return out;
}

class KeysX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    window = std::make_unique<KeyWindow>(xvfb.display());
    ASSERT_TRUE(window->ok());
    platform::KeyBackendOptions options;
    options.x_display = xvfb.display();
    options.uinput_path = (dir / "no-uinput").string();  // the fallback can never work here
    keys.backends = platform::make_key_backends(options);
    keys.action_log = dir / "action_log.txt";
  }

  // The events of one send, ended by a marker key "z" so that nothing sent is missed and
  // an empty send is seen as empty.
  std::vector<Ev> events_of(const std::function<void()>& send) {
    window->clear();
    send();
    const std::string err = keys.backends.primary->send({"z"});
    EXPECT_EQ(err, "");
    std::vector<Ev> seen;
    if (!testing::wait_until([&] {
          seen = plain(window->events());
          return seen.size() >= 2 && seen.back() == Ev{false, XK_z};
        }))
      ADD_FAILURE() << "marker key never arrived";
    seen.resize(seen.size() - 2);
    return seen;
  }

  TempDir dir;
  XvfbServer xvfb;
  std::unique_ptr<KeyWindow> window;
  KeyServices keys;
  Runtime rt{Paths::with(dir.path(), dir.path())};
  Deck deck{rt};

  // The face lines the deck has queued so far.
  std::vector<std::string> faces() {
    std::vector<std::string> lines;
    while (auto e = deck.queue().pop_for(std::chrono::milliseconds(0))) lines.push_back(e->line);
    return lines;
  }
  LogCapture log;
};

TEST_F(KeysX11Test, CombinationsArriveInOrderAndReleaseInReverse) {
  struct Case {
    const char* value;
    std::vector<Ev> expected;
  };
  const Case cases[] = {
      {"  Ctrl+Shift+M ",
       {{true, XK_Control_L},
        {true, XK_Shift_L},
        {true, XK_m},
        {false, XK_m},
        {false, XK_Shift_L},
        {false, XK_Control_L}}},
      {"control+c", {{true, XK_Control_L}, {true, XK_c}, {false, XK_c}, {false, XK_Control_L}}},
      {"option+Tab", {{true, XK_Alt_L}, {true, XK_Tab}, {false, XK_Tab}, {false, XK_Alt_L}}},
      {"command+e", {{true, XK_Super_L}, {true, XK_e}, {false, XK_e}, {false, XK_Super_L}}},
      {"ctrlright+f5",
       {{true, XK_Control_R}, {true, XK_F5}, {false, XK_F5}, {false, XK_Control_R}}},
      // A capital letter is its lower-case key, with no shift added.
      {"M", {{true, XK_m}, {false, XK_m}}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(events_of([&] { robust_send(keys, c.value); }), c.expected);
  }
  EXPECT_TRUE(log.contains_prefix("[DEBUG] robust_send: Sent 'ctrl+shift+m' via XTest"));
  EXPECT_FALSE(log.contains_prefix("CRITICAL"));
}

TEST_F(KeysX11Test, CapitalLetterCarriesNoShiftState) {
  window->clear();
  robust_send(keys, "Q");
  ASSERT_TRUE(window->wait_for(2));
  const auto seen = window->events();
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XK_q));
  EXPECT_EQ(seen[0].state & ShiftMask, 0u);
}

// An unknown name (here "ctrl " and " c", from blanks around "+") makes the primary fail
// before it sends anything; the fallback knows no such name either, so nothing is sent and
// no modifier is left pressed.
TEST_F(KeysX11Test, BlanksAroundPlusAreUnknownNamesAndSendNothing) {
  EXPECT_EQ(events_of([&] { robust_send(keys, "Ctrl + C"); }), std::vector<Ev>{});
  EXPECT_TRUE(
      log.contains("[DEBUG] robust_send: Primary failed: XTest: unknown key name 'ctrl '. "
                   "Trying fallback (uinput)..."));
  EXPECT_TRUE(log.contains("CRITICAL Keyboard Error: uinput: unknown key name 'ctrl '"));
}

TEST_F(KeysX11Test, MediaAndVolumeTypesSendTheirKeys) {
  struct Case {
    const char* type;
    KeySym keysym;
  };
  const Case cases[] = {
      {"spot_play", XF86XK_AudioPlay},           {"spot_next", XF86XK_AudioNext},
      {"spot_prev", XF86XK_AudioPrev},           {"sys_vol_up", XF86XK_AudioRaiseVolume},
      {"sys_vol_down", XF86XK_AudioLowerVolume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(
        events_of([&] { EXPECT_EQ(run_key_action(deck, keys, c.type, make_record(), "4"), ""); }),
        (std::vector<Ev>{{true, c.keysym}, {false, c.keysym}}));
  }
  EXPECT_FALSE(std::filesystem::exists(keys.action_log));
}

// F13 has no keycode in Xvfb's keymap: a spare keycode is borrowed for the send and
// handed back afterwards.
TEST_F(KeysX11Test, KeysymMissingFromTheKeymapGoesThroughABorrowedKeycode) {
  EXPECT_EQ(
      events_of([&] { robust_send(keys, "shift+F13"); }),
      (std::vector<Ev>{{true, XK_Shift_L}, {true, XK_F13}, {false, XK_F13}, {false, XK_Shift_L}}));
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(XKeysymToKeycode(d, XK_F13), 0);
  XCloseDisplay(d);
}

TEST_F(KeysX11Test, ConcurrentSendsKeepEachCombinationWhole) {
  window->clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 10; ++i) robust_send(keys, "ctrl+shift+m");
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(window->wait_for(240));
  const auto seen = plain(window->events());
  const std::vector<Ev> one = {{true, XK_Control_L}, {true, XK_Shift_L},  {true, XK_m},
                               {false, XK_m},        {false, XK_Shift_L}, {false, XK_Control_L}};
  for (std::size_t i = 0; i < seen.size(); i += 6)
    EXPECT_EQ(std::vector<Ev>(seen.begin() + i, seen.begin() + i + 6), one) << "at " << i;
}

TEST(KeyInjectionUnavailable, ErrorsSayWhyNeitherInjectorWorks) {
  TempDir dir;
  LogCapture log;
  KeyServices keys;
  platform::KeyBackendOptions options;
  options.x_display = ":bad";
  options.uinput_path = (dir / "no-uinput").string();
  keys.backends = platform::make_key_backends(options);
  keys.action_log = dir / "action_log.txt";
  robust_send(keys, "a");
  EXPECT_TRUE(log.contains_prefix(
      "[DEBUG] robust_send: Primary failed: XTest: cannot connect to X display ':bad'"));
  EXPECT_TRUE(log.contains("CRITICAL Keyboard Error: uinput: cannot open " +
                           (dir / "no-uinput").string() +
                           ": No such file or directory (load the uinput kernel module)"));

  // A Wayland session without an X display.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto wayland = platform::make_key_backends({});
  EXPECT_EQ(wayland.primary->send({"a"}),
            "XTest: no X display in this Wayland session (DISPLAY is not set)");
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
}

// Nothing in a headless session acts on the mute key (no desktop turns XF86AudioMute into
// a sink mute), so the test sets the sink's mute itself and checks that the read-back after
// the key press stores the sink's real state.
TEST_F(KeysX11Test, MuteReadBackStoresTheDefaultSinkState) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << "pulseaudio did not start";
  keys.open_endpoint_volume = [] { return platform::open_default_endpoint_volume(); };
  auto rec = make_record({{"type", "sys_mute"}});
  rt.state.set_slot(rt.get_current_grid(), "9", rec);

  ASSERT_TRUE(PulseServer::pactl("set-sink-mute test_out 1"));
  EXPECT_EQ(events_of([&] { EXPECT_EQ(run_key_action(deck, keys, "sys_mute", rec, "9"), ""); }),
            (std::vector<Ev>{{true, XF86XK_AudioMute}, {false, XF86XK_AudioMute}}));
  EXPECT_TRUE(rt.state.get(&StateFields::sys_muted));

  ASSERT_TRUE(PulseServer::pactl("set-sink-mute test_out 0"));
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", rec, "9"), "");
  EXPECT_FALSE(rt.state.get(&StateFields::sys_muted));
  EXPECT_EQ(faces(), (std::vector<std::string>{"BTN_IMG:9,141b29,def_mute_v4, ",
                                               "BTN_IMG:9,141b29,def_unmute_v4, "}));
  EXPECT_FALSE(log.contains_prefix("DEBUG Error"));
}

TEST_F(KeysX11Test, MuteReadBackWithoutSoundServerChangesNothing) {
  TempDir empty_runtime;  // no daemon listens here
  setenv("XDG_RUNTIME_DIR", empty_runtime.path().c_str(), 1);
  keys.open_endpoint_volume = [] { return platform::open_default_endpoint_volume(); };
  rt.state.set(&StateFields::sys_muted, true);
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", make_record(), "9"), "");
  EXPECT_TRUE(log.contains("DEBUG Error: Manual mute sync failed: PulseAudio: Connection refused"));
  EXPECT_TRUE(rt.state.get(&StateFields::sys_muted));
  EXPECT_TRUE(faces().empty());
}

}  // namespace
}  // namespace tavro
