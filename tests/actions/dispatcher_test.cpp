/*
 * Runs single actions, sequences and UI events through execute_action and checks what reaches the
 * outside: desktop calls, key presses, log lines and page changes. A fake desktop and a recording
 * hotkey handler stand in for the real ones, and both note a call before they report a failure, so
 * failed attempts can be checked too. Timing tests use lower bounds for pauses and generous upper
 * bounds for things that must end. Tests with background sequences join the runtime's tasks before
 * they judge the final result.
 */
#include "actions/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "http/route_table.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LogCapture;
using testing::RuntimeFixture;

// Records every desktop call; each call answers `error` (empty: success).
class FakeDesktop : public platform::UrlOpener,
                    public platform::ProcessLauncher,
                    public platform::PowerControl,
                    public platform::TaskManagerLauncher {
 public:
  std::string open_url(const std::string& a) override { return note("url " + a); }
  std::string start(const std::string& c) override { return note("open " + c); }
  std::string suspend() override { return note("suspend"); }
  std::string shut_down() override { return note("shutdown"); }
  std::string start_task_manager() override { return note("taskmgr"); }

  // Hands out a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls_;
  }
  // Set this before the action runs: note() returns it as the answer of whichever desktop call
  // comes next.
  std::string error;

 private:
  // The call is stored even when an error is about to be returned, so calls() lists attempts and
  // not only successes.
  std::string note(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    calls_.push_back(std::move(call));
    return error;
  }
  std::mutex mu;
  std::vector<std::string> calls_;
};

// A key seam stand-in: records (value, time) of each hotkey; the value "boom" throws.
struct KeyRecorder {
  struct Press {
    std::string value;
    // Taken from the steady clock, so the gap between two presses is not disturbed by a change of
    // the system time.
    Clock::time_point at;
  };
  std::mutex mu;
  std::vector<Press> presses;
  std::vector<std::string> values() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& p : presses) out.push_back(p.value);
    return out;
  }
};

// Shared setup: a runtime whose four desktop seams are one fake and whose "hotkey" type is a
// recorder instead of a real key sender.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    desktop = std::make_shared<FakeDesktop>();
    // The same object fills all four seams, so its single list shows the order of calls across
    // them.
    fx.rt.desktop = {desktop, desktop, desktop, desktop};
    fx.rt.action_handlers.add("hotkey", [this](Runtime& rt, const RecordPtr& r,
                                               const std::optional<std::string>& btn_id) {
      const std::string v = json_text(rt.state.record_field(r, "value"));
      {
        std::lock_guard<std::mutex> lock(keys.mu);
        // A press is stored as value@id, with "-" for a missing id: value "k" without a button
        // gives "k@-". This happens before the "boom" check, so a failing key is still listed.
        keys.presses.push_back({v + "@" + btn_id.value_or("-"), Clock::now()});
      }
      if (v == "boom") throw std::runtime_error("key failed");
    });
  }
  // Calls execute_action on the calling thread, so its exceptions reach the test. Tests that need
  // it to block use std::async around it.
  void run(const Json& record, std::optional<std::string> btn_id = std::nullopt) {
    execute_action(fx.deck, make_record(record), std::move(btn_id));
  }

  RuntimeFixture fx;
  std::shared_ptr<FakeDesktop> desktop;
  KeyRecorder keys;
};

// An empty record still logs, with None in place of the missing type and value, but touches
// neither the desktop, the deck nor the event sink.
TEST_F(DispatcherTest, EmptySlotOnlyLogs) {
  LogCapture log;
  run(Json::object(), "4");
  // Compares the whole list, so one extra log line fails the test as well.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[DEBUG] execute_action call: btn_id=4, type=None, value=None",
                             "Executing: ID=4, Type=None, Value=None"}));
  EXPECT_TRUE(desktop->calls().empty());
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_TRUE(fx.sink->events().empty());
}

TEST_F(DispatcherTest, SimpleBranchesAndEmptyValues) {
  struct Case {
    Json record;
    std::vector<std::string> calls;
    std::vector<std::string> keys;
  };
  // Each row gives a record, the expected desktop calls and the expected key presses. Two empty
  // lists mean the action must do nothing visible here, as for an empty url or an unknown type.
  const Case cases[] = {
      {{{"type", "url"}, {"value", "https://example.org/?a=1&b"}},
       {"url https://example.org/?a=1&b"},
       {}},
      {{{"type", "url"}, {"value", ""}}, {}, {}},
      {{{"type", "open"}, {"value", "notepad \"C:/my file.txt\""}},
       {"open notepad \"C:/my file.txt\""},
       {}},
      {{{"type", "open"}}, {}, {}},
      {{{"type", "hotkey"}, {"value", "ctrl+c"}}, {}, {"ctrl+c@7"}},
      {{{"type", "hotkey"}, {"value", ""}}, {}, {}},
      {{{"type", "sys_sleep"}}, {"suspend"}, {}},
      {{{"type", "sys_shutdown"}, {"value", "x"}}, {"shutdown"}, {}},
      {{{"type", "stats"}}, {"taskmgr"}, {}},
      {{{"type", "spotify"}}, {}, {}},
      {{{"type", "weather"}}, {}, {}},
      {{{"type", "clock"}}, {}, {}},
      {{{"type", "media"}}, {}, {}},
      {{{"type", "no_such_type"}, {"value", "x"}}, {}, {}},
      {{{"type", "soundboard"}, {"value", "a.wav"}}, {}, {}},  // not plugged in here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    // A fresh runtime and fake for each row keep one case's calls out of the next case's lists.
    RuntimeFixture local;
    auto fake = std::make_shared<FakeDesktop>();
    local.rt.desktop = {fake, fake, fake, fake};
    std::vector<std::string> pressed;
    local.rt.action_handlers.add(
        "hotkey", [&](Runtime& rt, const RecordPtr& r, const std::optional<std::string>& id) {
          // Stored without a lock because the hotkey branch runs on this thread, and the list is
          // compared as soon as execute_action returns.
          pressed.push_back(json_text(rt.state.record_field(r, "value")) + "@" + id.value_or("-"));
        });
    execute_action(local.deck, make_record(c.record), "7");
    EXPECT_EQ(fake->calls(), c.calls);
    EXPECT_EQ(pressed, c.keys);
  }
}

// With the same refusal from the desktop, "open" and "stats" log it and return, while "url" and
// the power actions throw it to the caller.
TEST_F(DispatcherTest, FailuresOfOpenAndStatsAreLoggedOthersPassOn) {
  desktop->error = "refused";
  LogCapture log;
  EXPECT_NO_THROW(run({{"type", "open"}, {"value", "nothing-here"}}));
  EXPECT_NO_THROW(run({{"type", "stats"}}));
  EXPECT_TRUE(log.contains("[ERROR] open 'nothing-here' failed: refused"));
  EXPECT_TRUE(log.contains("[ERROR] task manager failed to start: refused"));
  EXPECT_THROW(run({{"type", "url"}, {"value", "x"}}), std::runtime_error);
  EXPECT_THROW(run({{"type", "sys_sleep"}}), std::runtime_error);
  EXPECT_THROW(run({{"type", "sys_shutdown"}}), std::runtime_error);
  // An array in place of a record object is a different failure: invalid_argument does not derive
  // from runtime_error, so the two expectations cannot be confused.
  EXPECT_THROW(run(Json::array({1, 2})), std::invalid_argument);
}

// A page change in progress holds the transition lock; a touched hotkey runs regardless,
// and a folder touched meanwhile waits for its turn.
TEST_F(DispatcherTest, OnlyTransitionsWaitForTheTransitionLock) {
  // Held by the test thread itself, which is why the actions below must run on other threads.
  std::unique_lock<std::mutex> transition(fx.rt.page_transition_lock);
  auto hotkey = std::async(std::launch::async, [&] { run({{"type", "hotkey"}, {"value", "k"}}); });
  // Ten seconds is only a ceiling; the wait returns as soon as the hotkey action has finished.
  ASSERT_EQ(hotkey.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(keys.values(), std::vector<std::string>{"k@-"});

  // The target page is stored before the folder action starts, so the lock is what holds the
  // action back and not a missing page.
  fx.rt.state.set_page("P", make_empty_grid());
  auto folder = std::async(std::launch::async, [&] { run({{"type", "folder"}, {"value", "P"}}); });
  // Still pending after 50 ms with the page unchanged: the action waits before it switches
  // anything.
  EXPECT_EQ(folder.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(fx.rt.state.get(&StateFields::current_page), "main");
  transition.unlock();
  // Waits for the action and would rethrow its exception, so the page is read only after the
  // switch is complete.
  folder.get();
  EXPECT_EQ(fx.rt.state.get(&StateFields::current_page), "P");
}

// Stopping the program ends a running delay and the rest of a background sequence.
TEST_F(DispatcherTest, StoppingInterruptsDelaysAndBackgroundSequences) {
  // 600000 ms is ten minutes, so finishing within the ten seconds allowed below can only come from
  // the stop.
  auto delay = std::async(std::launch::async, [&] { run({{"type", "delay"}, {"value", 600000}}); });
  const Json steps = Json::array(
      {Json{{"type", "delay"}, {"value", 600000}}, Json{{"type", "hotkey"}, {"value", "z"}}});
  // This sequence has no "value", so it runs in the background and run() returns while its own
  // long delay is still pending.
  run({{"type", "multi"}, {"actions", steps}});
  EXPECT_EQ(delay.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  fx.rt.stopping.set();
  ASSERT_EQ(delay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Joining first makes the empty key list conclusive: the "z" step was skipped and is not merely
  // late.
  fx.rt.tasks.join_all();
  EXPECT_TRUE(keys.values().empty());
}

// Values past what the steady clock can hold as a deadline still wait (until the stop).
TEST_F(DispatcherTest, HugeDelaysWaitUntilTheStop) {
  // Covers integers at the 64-bit limits, digit strings and a double. "9999999999999999" fits in
  // 64 bits as milliseconds, but is about 1e22 nanoseconds, while a signed 64-bit count ends near
  // 9.2e18.
  const Json values[] = {Json(18446744073709551615ULL), Json(9223372036854775807LL),
                         Json("99999999999999999999"), Json("9999999999999999"), Json(1e300)};
  std::vector<std::future<void>> delays;
  for (const Json& v : values) {
    delays.push_back(std::async(std::launch::async, [&, v] {
      run({{"type", "delay"}, {"value", v}});
    }));
  }
  // A deadline that overflowed into the past would end its delay at once and show up here as
  // ready.
  for (auto& d : delays)
    EXPECT_EQ(d.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Needed before the futures go out of scope as well: the destructor of a std::async future waits
  // for its task.
  fx.rt.stopping.set();
  for (auto& d : delays) ASSERT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// add() answers whether the type may be plugged in. "url" and "folder" are refused, while
// "sys_mute" and "stop_sounds" are open to handlers.
TEST_F(DispatcherTest, OnlyOwnedTypesCanBePluggedIn) {
  EXPECT_TRUE(fx.rt.action_handlers.add("sys_mute", [](auto&, auto&, auto&) {}));
  EXPECT_FALSE(fx.rt.action_handlers.add("url", [](auto&, auto&, auto&) {}));
  EXPECT_FALSE(fx.rt.action_handlers.add("folder", [](auto&, auto&, auto&) {}));
  bool ran = false;
  fx.rt.action_handlers.add("stop_sounds", [&](auto&, auto&, auto&) { ran = true; });
  run({{"type", "stop_sounds"}});
  EXPECT_TRUE(ran);
}

// A held handler goes with its handle, but never takes a later owner's handler with it.
TEST_F(DispatcherTest, AHeldHandlerGoesWithItsHandleOnly) {
  // Counts which handler ran. The first run reaches the first handler, the second run its
  // replacement, and the third nobody, so both counters end at 1.
  int first = 0, second = 0;
  Registration a = fx.rt.action_handlers.hold("stop_sounds", [&](auto&, auto&, auto&) { ++first; });
  // A refused type gives back an inactive handle instead of an error.
  EXPECT_FALSE(fx.rt.action_handlers.hold("url", [](auto&, auto&, auto&) {}).active());
  run({{"type", "stop_sounds"}});
  Registration b =
      fx.rt.action_handlers.hold("stop_sounds", [&](auto&, auto&, auto&) { ++second; });
  a.reset();  // replaced already: the newer handler stays
  run({{"type", "stop_sounds"}});
  b.reset();
  run({{"type", "stop_sounds"}});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(fx.rt.action_handlers.find("stop_sounds"));
}

// Which values count as a pause: the number 1.9 is cut to 1 ms and " +60 " is read as 60, but the
// string "1.5", a negative number, a boolean and plain text give no pause.
TEST_F(DispatcherTest, DelayValues) {
  struct Case {
    Json value;
    int min_ms;  // a lower bound
    bool pauses;
  };
  const Case cases[] = {
      {"abc", 0, false}, {"1.5", 0, false},  {-5, 0, false},      {true, 0, false},
      {1.9, 1, true},    {"120", 120, true}, {" +60 ", 60, true}, {80, 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto start = Clock::now();
    run({{"type", "delay"}, {"value", c.value}});
    const auto took = Clock::now() - start;
    // A real pause gets only a lower bound, since a busy machine can always make it longer.
    if (c.pauses) {
      EXPECT_GE(took, std::chrono::milliseconds(c.min_ms));
    } else {
      EXPECT_LT(took, std::chrono::seconds(2));  // no pause (a misread value would wait long)
    }
  }
}

// Having a "value" makes this sequence synchronous: run() returns after the last step, so the
// presses can be read below without the lock.
TEST_F(DispatcherTest, SynchronousSequencePacing) {
  LogCapture log;
  const Json record = {{"type", "multi"},
                       {"value", "1"},
                       {"actions",
                        {{{"type", "hotkey"}, {"value", "a"}},
                         {{"type", "delay"}, {"value", 200}},
                         {{"type", "hotkey"}, {"value", "b"}}}}};
  const auto start = Clock::now();
  run(record, "2");
  const auto end = Clock::now();
  ASSERT_EQ(keys.values(), (std::vector<std::string>{"a@2", "b@2"}));
  const auto gap = keys.presses[1].at - keys.presses[0].at;
  const auto first = keys.presses[0].at - start;
  EXPECT_GE(gap, std::chrono::milliseconds(250));   // delay 200 + the 50 ms step gap
  EXPECT_LT(first, std::chrono::milliseconds(50));  // no gap before the first step
  EXPECT_GE(end - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(log.contains("[MULTI] Executing sequence of 3 steps"));
  std::printf(
      "sequence gap: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
}

// The failing key is recorded before it throws, so a list with only "boom" proves that the next
// step did not run, and the exception reaches the caller.
TEST_F(DispatcherTest, SynchronousSequenceStopsAtAFailingStep) {
  const Json record = {
      {"type", "multi"},
      {"value", "x"},
      {"actions",
       {{{"type", "hotkey"}, {"value", "boom"}}, {{"type", "hotkey"}, {"value", "never"}}}}};
  EXPECT_THROW(run(record), std::runtime_error);
  EXPECT_EQ(keys.values(), std::vector<std::string>{"boom@-"});
}

TEST_F(DispatcherTest, BackgroundSequenceReturnsAtOnceAndSkipsFailingSteps) {
  LogCapture log;
  // A gate for the first step: it blocks until the test sets the promise, which makes "run() did
  // not wait" checkable without relying on timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fx.rt.action_handlers.add("spot_next", [&](auto&, auto&, auto&) { released.wait(); });
  const Json record = {{"type", "multi"},
                       {"actions",
                        {{{"type", "spot_next"}},
                         {{"type", "hotkey"}, {"value", "boom"}},
                         {{"type", "multi"},  // nested: synchronous by its own value
                          {"value", "y"},
                          {"actions", {{{"type", "hotkey"}, {"value", "c"}}}}},
                         {{"type", "hotkey"}, {"value", "d"}}}}};
  run(record, "9");
  EXPECT_TRUE(keys.values().empty());  // the first step still blocks: run() did not wait
  release.set_value();
  // The gate must be open before this join, or the first step would never end. The join also keeps
  // the handler from using the local future after the test returns.
  fx.rt.tasks.join_all();
  // The failing step is passed over, the nested sequence finishes before "d" starts, and the
  // button id is handed down to its steps.
  EXPECT_EQ(keys.values(), (std::vector<std::string>{"boom@9", "c@9", "d@9"}));
  EXPECT_TRUE(log.contains("Macro step error: key failed"));
}

// Drives the registered "execute_action" event the way a client would. A payload with no data,
// with empty data or with null is dropped without even a log line.
TEST_F(DispatcherTest, UiEvent) {
  RouteTable routes;
  register_action_events(routes, fx.deck);
  const EventHandler* handler = routes.event("execute_action");
  ASSERT_NE(handler, nullptr);
  LogCapture log;
  (*handler)(Json{{"id", 3}});
  (*handler)(Json{{"data", Json::object()}, {"id", 3}});
  (*handler)(Json());
  EXPECT_TRUE(log.lines().empty());
  (*handler)(Json{{"data", {{"type", "hotkey"}, {"value", "k"}}}, {"id", 3}});
  EXPECT_TRUE(
      log.contains("Socket Execute Action: ID=3, data={\"type\":\"hotkey\",\"value\":\"k\"}"));
  (*handler)(Json{{"data", {{"type", "hotkey"}, {"value", "boom"}}}});
  // The numeric id 3 arrives as the text "3" and a missing id as "-". The failing key is recorded,
  // yet its exception does not leave the event handler.
  EXPECT_EQ(keys.values(), (std::vector<std::string>{"k@3", "boom@-"}));
}

}  // namespace
}  // namespace tavro
