// Key text handling, robust_send's injector order, the action log, and the key, media,
// volume and mute branches, against the fake injectors and endpoint.
#include "actions/keys.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "actions/dispatcher.h"
#include "core/runtime.h"
#include "fake_keys.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::FakeEndpoint;
using testing::FakeKeyEventSender;
using testing::FakeKeyInjector;
using testing::LogCapture;
using testing::TempDir;
using Keys = std::vector<std::string>;

// getline gives no extra entry for the newline that ends the file, so the size of the result is
// the number of lines written.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::istringstream in(testing::read_file(p));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Follows each value through the three steps in turn: cleaned text, split parts, aliased parts.
// "ctrl++" splits into "ctrl" and two empty parts, while a blank value becomes empty text with no
// parts at all.
TEST(KeyText, TrimsLowersSplitsAndAliases) {
  struct Case {
    std::string value, text;
    Keys parts, aliased;
  };
  const Case cases[] = {
      {"  Ctrl+Shift+M ", "ctrl+shift+m", {"ctrl", "shift", "m"}, {"ctrl", "shift", "m"}},
      {"control+c", "control+c", {"control", "c"}, {"ctrl", "c"}},
      {"command+c", "command+c", {"command", "c"}, {"win", "c"}},
      {"Meta+Option+X", "meta+option+x", {"meta", "option", "x"}, {"win", "alt", "x"}},
      // Blanks around "+" stay in the parts, so the aliases do not match them.
      {"control + c", "control + c", {"control ", " c"}, {"control ", " c"}},
      {"M", "m", {"m"}, {"m"}},
      {"\tF13\n", "f13", {"f13"}, {"f13"}},
      {"ctrl++", "ctrl++", {"ctrl", "", ""}, {"ctrl", "", ""}},
      {"   ", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = make_key_text(c.value);
    EXPECT_EQ(text, c.text);
    const Keys parts = split_key_text(text);
    EXPECT_EQ(parts, c.parts);
    Keys aliased;
    // Aliases apply to one whole part at a time, so "control" becomes "ctrl" but "control " with
    // its blank stays as it is.
    for (const auto& p : parts) aliased.push_back(alias_key(p));
    EXPECT_EQ(aliased, c.aliased);
  }
}

// Shared setup for the key tests: a KeyServices with two fake injectors, an action log inside a
// temporary directory and a fake volume endpoint. The backends have no key event sender unless a
// test adds one.
class KeysTest : public ::testing::Test {
 protected:
  KeysTest() : rt(Paths::with(dir.path(), dir.path())) {
    auto p = std::make_unique<FakeKeyInjector>("primary");
    auto f = std::make_unique<FakeKeyInjector>("fallback");
    // The plain pointers are taken before ownership moves into keys.backends and stay valid as
    // long as the injectors remain there.
    primary = p.get();
    fallback = f.get();
    keys.backends.primary = std::move(p);
    keys.backends.fallback = std::move(f);
    keys.action_log = dir / "action_log.txt";
    // Goes through endpoint.open() on every call, so the fake can count the openings and fail them
    // on request.
    keys.open_endpoint_volume = [this] { return endpoint.open(); };
  }

  // The face lines the deck has queued since the last call.
  std::vector<std::string> faces() {
    // A zero wait takes what is already queued and stops. Reading empties the queue, so a later
    // call shows only newer lines.
    std::vector<std::string> lines;
    while (auto e = deck.queue().pop_for(std::chrono::milliseconds(0))) lines.push_back(e->line);
    return lines;
  }

  // The order of these members matters: rt is built from the path of dir, and deck from rt.
  TempDir dir;
  Runtime rt;
  Deck deck{rt};
  KeyServices keys;
  FakeKeyInjector* primary;
  FakeKeyInjector* fallback;
  FakeEndpoint endpoint;
  LogCapture log;
};

// Cleaning and aliasing happen at different points. For "Control+C" the injector gets "ctrl" and
// "c", while the action log keeps the text before aliasing, 'control+c'.
TEST_F(KeysTest, SendsAliasedPartsThroughPrimaryAndLogsTheKeyTextFirst) {
  robust_send(keys, "  Ctrl+Shift+M ");
  robust_send(keys, "Control+C");
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"ctrl", "shift", "m"}, {"ctrl", "c"}}));
  EXPECT_TRUE(fallback->sends().empty());
  EXPECT_TRUE(log.contains("[DEBUG] robust_send: v='  Ctrl+Shift+M ', v_clean='ctrl+shift+m'"));
  const auto lines = file_lines(keys.action_log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] ACTION: Sending Key: 'ctrl\+shift\+m')")));
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[\d\d:\d\d:\d\d\] ACTION: Sending Key: 'control\+c')")));
}

// When the primary fails, the fallback gets "control" and not "ctrl". A send saved by the fallback
// is not reported as critical; only both failing is, with the fallback's error in the message.
TEST_F(KeysTest, FallbackGetsUnaliasedPartsAndBothFailingIsCritical) {
  primary->fail_with("XTest: no X display");
  robust_send(keys, "control+c");
  EXPECT_EQ(fallback->sends(), (std::vector<Keys>{{"control", "c"}}));
  EXPECT_FALSE(log.contains_prefix("CRITICAL"));

  fallback->fail_with("uinput: cannot open /dev/uinput");
  robust_send(keys, "a");
  EXPECT_TRUE(log.contains("CRITICAL Keyboard Error: uinput: cannot open /dev/uinput"));
  // One try each, nothing retried; the log line was written for both sends.
  EXPECT_EQ(primary->sends().size(), 2u);
  // Both sends reached the fallback because the primary failed each time, so two entries here mean
  // one attempt per send.
  EXPECT_EQ(fallback->sends().size(), 2u);
  EXPECT_EQ(file_lines(keys.action_log).size(), 2u);
}

// An empty value and a blank one take different paths. The empty one returns before the action log
// is touched; the blank one is logged as '' and then has no parts to send.
TEST_F(KeysTest, EmptyAndBlankValues) {
  robust_send(keys, "");
  EXPECT_TRUE(log.contains("[DEBUG] robust_send: Received empty value"));
  // Checked before the blank send below, which does create the file.
  EXPECT_FALSE(std::filesystem::exists(keys.action_log));

  robust_send(keys, "   ");
  const auto lines = file_lines(keys.action_log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ACTION: Sending Key: ''"), std::string::npos);
  EXPECT_TRUE(primary->sends().empty());
  EXPECT_TRUE(fallback->sends().empty());
}

TEST_F(KeysTest, UnwritableActionLogDoesNotStopTheKey) {
  // The parent directories do not exist, so the log file cannot be opened, and the key has to go
  // out all the same.
  keys.action_log = dir / "missing" / "dir" / "action_log.txt";
  robust_send(keys, "a");
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"a"}}));
  EXPECT_TRUE(log.contains_prefix("["));
}

// Eight threads with 200 sends each must leave exactly 1600 lines, each written in one piece.
TEST_F(KeysTest, ConcurrentSendsAppendWholeLines) {
  constexpr int THREADS = 8, PER_THREAD = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t] {
      // Long texts make a torn write visible.
      const std::string value = "ctrl+" + std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < PER_THREAD; ++i) robust_send(keys, value);
    });
  }
  // Every writer has to be finished before the file is read, or the count would depend on timing.
  for (auto& th : threads) th.join();
  const auto lines = file_lines(keys.action_log);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  // The back-reference asks for the captured letter 299 more times, 300 in all. Each thread has
  // its own letter, so a line mixed from two threads cannot match.
  const std::regex whole(R"(\[\d\d:\d\d:\d\d\] ACTION: Sending Key: 'ctrl\+([a-h])\1{299}')");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

// The branch takes its keys from the record's "value" and sends them like any other key text; an
// empty return means success.
TEST_F(KeysTest, HotkeyBranchSendsTheRecordValue) {
  auto rec = make_record({{"type", "hotkey"}, {"value", "Alt+F4"}});
  EXPECT_EQ(run_key_action(deck, keys, "hotkey", rec, "3"), "");
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"alt", "f4"}}));
}

// With a key event sender present, each media type produces two events with the same code, first
// with false and then with true. Neither the injectors nor the action log is used.
TEST_F(KeysTest, MediaKeysUseKeyEventsWhereTheOsHasThem) {
  auto events = std::make_unique<FakeKeyEventSender>();
  FakeKeyEventSender* ev = events.get();
  keys.backends.key_events = std::move(events);
  for (const char* type : {"spot_play", "spot_next", "spot_prev"})
    EXPECT_EQ(run_key_action(deck, keys, type, make_record(), "1"), "");
  EXPECT_EQ(ev->events(),
            (std::vector<std::pair<int, bool>>{
                {179, false}, {179, true}, {176, false}, {176, true}, {177, false}, {177, true}}));
  EXPECT_TRUE(primary->sends().empty());
  EXPECT_FALSE(std::filesystem::exists(keys.action_log));
}

// Without a key event sender the media types become named keys on the primary injector. A failure
// there is dropped: the result is still empty and the fallback is not tried.
TEST_F(KeysTest, MediaKeysWithoutKeyEventsGoThroughPrimaryAndIgnoreFailure) {
  for (const char* type : {"spot_play", "spot_next", "spot_prev"})
    EXPECT_EQ(run_key_action(deck, keys, type, make_record(), "1"), "");
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"playpause"}, {"nexttrack"}, {"prevtrack"}}));
  primary->fail_with("boom");
  EXPECT_EQ(run_key_action(deck, keys, "spot_play", make_record(), "1"), "");
  EXPECT_TRUE(fallback->sends().empty());
  EXPECT_FALSE(std::filesystem::exists(keys.action_log));
}

// Unlike a hotkey, a volume key has no second try on the fallback, and unlike a media key it hands
// the injector's error back to the caller.
TEST_F(KeysTest, VolumeKeysUsePrimaryOnlyAndReturnItsFailure) {
  EXPECT_EQ(run_key_action(deck, keys, "sys_vol_up", make_record(), std::nullopt), "");
  EXPECT_EQ(run_key_action(deck, keys, "sys_vol_down", make_record(), std::nullopt), "");
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"volumeup"}, {"volumedown"}}));
  primary->fail_with("XTest: no X display");
  EXPECT_EQ(run_key_action(deck, keys, "sys_vol_up", make_record(), std::nullopt),
            "XTest: no X display");
  EXPECT_TRUE(fallback->sends().empty());
  EXPECT_FALSE(std::filesystem::exists(keys.action_log));
}

// The read-back draws every mute face of the current page again, wherever the press came
// from (the deck or the UI), and no other face.
TEST_F(KeysTest, MuteStoresTheReadStateAndRedrawsTheMuteFaces) {
  // Three slots show the selection: 7 is the button pressed, 9 is another mute button that must be
  // redrawn too, and 3 is a hotkey that must not appear among the faces.
  auto rec = make_record({{"type", "sys_mute"}});
  const GridPtr grid = rt.get_current_grid();
  rt.state.set_slot(grid, "7", rec);
  rt.state.set_slot(grid, "9", make_record({{"type", "sys_mute"}, {"title", "again"}}));
  rt.state.set_slot(grid, "3", make_record({{"type", "hotkey"}, {"value", "a"}}));
  // The stored state follows what the endpoint reports after the key press; the fake key does not
  // toggle anything by itself.
  endpoint.muted = true;
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", rec, "7"), "");
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"volumemute"}}));
  EXPECT_TRUE(rt.state.get(&StateFields::sys_muted));
  EXPECT_EQ(faces(), (std::vector<std::string>{"BTN_IMG:7,141b29,def_mute_v4, ",
                                               "BTN_IMG:9,141b29,def_mute_v4, "}));

  endpoint.muted = false;
  // Without a button id, as when the press does not come from a slot, the same two faces are still
  // redrawn.
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", rec, std::nullopt), "");
  EXPECT_FALSE(rt.state.get(&StateFields::sys_muted));
  EXPECT_EQ(faces(), (std::vector<std::string>{"BTN_IMG:7,141b29,def_unmute_v4, ",
                                               "BTN_IMG:9,141b29,def_unmute_v4, "}));
  EXPECT_EQ(endpoint.opened, 2);  // opened afresh for each press
}

// Once the mute key has gone out, a failed read-back is only logged: the action reports success,
// and the stored state and the faces stay as they were.
TEST_F(KeysTest, MuteReadFailureChangesNothing) {
  // Starts from true, so a failure path that reset the flag to its other value would be noticed at
  // the end.
  rt.state.set(&StateFields::sys_muted, true);
  endpoint.read_error = "GetMute failed (HRESULT 0x80004005)";
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", make_record(), "2"), "");
  EXPECT_TRUE(
      log.contains("DEBUG Error: Manual mute sync failed: GetMute failed (HRESULT 0x80004005)"));
  // The read error is cleared so that the second press fails one step earlier, at opening the
  // endpoint.
  endpoint.read_error.clear();
  endpoint.open_error = "PulseAudio: Connection refused";
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", make_record(), "2"), "");
  EXPECT_TRUE(log.contains("DEBUG Error: Manual mute sync failed: PulseAudio: Connection refused"));
  EXPECT_TRUE(rt.state.get(&StateFields::sys_muted));
  EXPECT_TRUE(faces().empty());
}

// The order is key first, read-back second. A failed key returns its error at once and the
// endpoint is not opened.
TEST_F(KeysTest, MuteKeyFailureEndsTheActionBeforeTheReadBack) {
  primary->fail_with("XTest: no X display");
  EXPECT_EQ(run_key_action(deck, keys, "sys_mute", make_record(), "2"), "XTest: no X display");
  EXPECT_EQ(endpoint.opened, 0);
}

// Names must match exactly, including case: "HOTKEY" is not a key action, and neither is the
// similar "sys_discord_mute".
TEST(KeyActions, TypesHandled) {
  for (const char* t :
       {"hotkey", "spot_play", "spot_next", "spot_prev", "sys_vol_up", "sys_vol_down", "sys_mute"})
    EXPECT_TRUE(is_key_action(t)) << t;
  for (const char* t : {"", "url", "multi", "spotify", "sys_discord_mute", "HOTKEY"})
    EXPECT_FALSE(is_key_action(t)) << t;
}

// Through the dispatcher: the branches are plugged in, the mute redraw reaches the deck's
// send queue, and a volume key failure passes to the dispatcher's caller.
TEST(KeyActionsRegistered, DispatcherRunsTheBranches) {
  testing::RuntimeFixture f;
  auto keys = std::make_shared<KeyServices>();
  auto p = std::make_unique<FakeKeyInjector>("primary");
  FakeKeyInjector* primary = p.get();
  keys->backends.primary = std::move(p);
  keys->backends.fallback = std::make_unique<FakeKeyInjector>("fallback");
  keys->action_log = f.rt.paths.DATA_DIR / "action_log.txt";
  FakeEndpoint endpoint{.muted = true};
  keys->open_endpoint_volume = [&endpoint] { return endpoint.open(); };
  f.rt.keys = keys;
  // Keeps the plugged-in handlers registered; they go away when this is cleared near the end of
  // the test.
  Registrations held = register_key_actions(f.deck);

  execute_action(f.deck, make_record({{"type", "hotkey"}, {"value", "Command+C"}}), "3");
  execute_action(f.deck, make_record({{"type", "hotkey"}, {"value", ""}}), "3");
  execute_action(f.deck, make_record({{"type", "spot_next"}}), "4");
  // Three actions but two sends: the hotkey with an empty value reaches no injector.
  EXPECT_EQ(primary->sends(), (std::vector<Keys>{{"win", "c"}, {"nexttrack"}}));

  const RecordPtr mute = make_record({{"type", "sys_mute"}});
  f.rt.state.set_slot(f.rt.get_current_grid(), "7", mute);
  // The result is dropped on purpose. Taking the lines sent so far leaves only the mute redraw for
  // the check below.
  f.sent();
  execute_action(f.deck, mute, "7");
  EXPECT_TRUE(f.rt.state.get(&StateFields::sys_muted));
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"BTN_IMG:7,141b29,def_mute_v4, "}));

  primary->fail_with("XTest: no X display");
  // run_key_action returns a failure as text, and on this path it arrives at the caller of
  // execute_action as a runtime_error.
  EXPECT_THROW(execute_action(f.deck, make_record({{"type", "sys_vol_down"}}), "1"),
               std::runtime_error);

  // Dropped with their owner's stop: the types run nothing any more.
  held.clear();
  // The primary is still set to fail, so the lack of an exception shows that the handler is no
  // longer reached.
  EXPECT_NO_THROW(execute_action(f.deck, make_record({{"type", "sys_vol_down"}}), "1"));
  EXPECT_FALSE(f.rt.action_handlers.find("hotkey"));
}

}  // namespace
}  // namespace tavro
