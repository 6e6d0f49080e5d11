// Telling a press from a hold and a double tap, on a stepped clock.
#include "device/touch_gestures.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;

// One step of a scripted sequence, timed from the start of the run. A poll ignores the slot. The
// table names a slot only where it is not 4, as in {R, 100ms, 3}, a release on another cell.
struct Event {
  enum Kind { kTouch, kRelease, kPoll } kind;
  std::chrono::milliseconds at;
  int slot = 4;
};

// The first three records belong to the button on slot 4, the last to the plain one on slot 9.
// Each value names its action, so the list of values shows what ran and in which order.
struct Buttons {
  RecordPtr press = make_record(Json{{"type", "url"}, {"value", "press"}});
  RecordPtr hold = make_record(Json{{"type", "url"}, {"value", "hold"}});
  RecordPtr twice = make_record(Json{{"type", "url"}, {"value", "twice"}});
  RecordPtr other = make_record(Json{{"type", "url"}, {"value", "other"}});
};

// Runs the events against a button on slot 4 (slot 9 is a plain one) and returns what ran,
// as the records' values.
std::vector<std::string> run(const std::vector<Event>& events, bool with_hold, bool with_twice,
                             bool releases = true) {
  Buttons b;
  TouchGestures g;
  const TouchGestures::Time t0{};
  std::vector<std::string> ran;
  // Collects the runs that a call hands back, in order, and checks that each carries the key of
  // the button its record belongs to.
  auto take = [&](std::vector<TouchGestures::Run> runs) {
    for (auto& r : runs) {
      ran.push_back(r.record->data.value("value", ""));
      EXPECT_EQ(r.key, r.record == b.other ? "9" : "4");
    }
  };
  for (const Event& e : events) {
    const TouchGestures::Time now = t0 + e.at;
    switch (e.kind) {
      case Event::kTouch:
        if (e.slot == 9) {
          take(g.touch({9, "9", b.other, nullptr, nullptr}, releases, now, {}));
        } else {
          // A null record means the button has no such action.
          take(g.touch(
              {4, "4", b.press, with_hold ? b.hold : nullptr, with_twice ? b.twice : nullptr},
              releases, now, {}));
        }
        break;
      case Event::kRelease:
        take(g.release(e.slot, now, {}));
        break;
      case Event::kPoll:
        take(g.poll(now));
        break;
    }
  }
  // Later than any event in the table. In the case that ends with a touch at 700 ms, the second
  // "press" comes from this poll, as no release or second touch follows.
  take(g.poll(t0 + 10s));  // whatever still waits falls due
  return ran;
}

using V = std::vector<std::string>;
constexpr auto T = Event::kTouch;
constexpr auto R = Event::kRelease;
constexpr auto P = Event::kPoll;

TEST(TouchGestures, PlainButtonRunsOnTheTouchAtOnce) {
  Buttons b;
  TouchGestures g;
  const auto runs = g.touch({4, "4", b.press, nullptr, nullptr}, true, {}, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].record, b.press);
  // Nothing is left pending, so a plain button does not depend on a later poll.
  EXPECT_FALSE(g.waiting());
}

TEST(TouchGestures, Table) {
  struct Case {
    const char* what;
    bool hold, twice;
    // Times must not decrease within a case, since they are fed to the gestures as the current
    // time.
    std::vector<Event> events;
    V want;
    // Placed last with a default, so only the cases for decks that report no releases have to set
    // it.
    bool releases = true;
  };
  // The times sit around two limits. With a hold action, a release at 499 ms is still a press,
  // while one at 700 ms is a hold. The double-tap wait counts from the release: after a release at
  // 200 ms, a touch at 480 ms is only 280 ms late and makes a double tap, though 480 ms have
  // passed since the first touch.
  const Case cases[] = {
      {"hold: a quick tap runs the press on the release",
       true,
       false,
       {{T, 0ms}, {P, 100ms}, {R, 200ms}},
       {"press"}},
      {"hold: a release just before the hold time is a press",
       true,
       false,
       {{T, 0ms}, {P, 499ms}, {R, 499ms}},
       {"press"}},
      {"hold: held past the hold time runs the hold, the release nothing",
       true,
       false,
       {{T, 0ms}, {P, 500ms}, {R, 900ms}},
       {"hold"}},
      {"hold: a release seen late, after the time, still counts as a hold",
       true,
       false,
       {{T, 0ms}, {R, 700ms}},
       {"hold"}},
      {"hold: a release of another cell is not this one's",
       true,
       false,
       {{T, 0ms}, {R, 100ms, 3}, {P, 600ms}},
       {"hold"}},
      {"hold: without release reports the hold is left out",
       true,
       false,
       {{T, 0ms}},
       {"press"},
       false},
      {"twice: a second touch within the wait runs the double tap only",
       false,
       true,
       {{T, 0ms}, {R, 80ms}, {T, 300ms}, {R, 380ms}},
       {"twice"}},
      {"twice: the wait runs from the end of the first tap",
       false,
       true,
       {{T, 0ms}, {R, 200ms}, {P, 450ms}, {T, 480ms}},
       {"twice"}},
      {"twice: no second touch runs the press once the wait is over",
       false,
       true,
       {{T, 0ms}, {R, 80ms}, {P, 379ms}, {P, 380ms}, {T, 700ms}},
       {"press", "press"}},
      {"twice: a touch on a plain cell ends the wait as a tap, in order",
       false,
       true,
       {{T, 0ms}, {R, 80ms}, {T, 200ms, 9}},
       {"press", "other"}},
      {"twice: without release reports the wait runs from the touch",
       false,
       true,
       {{T, 0ms}, {T, 250ms}},
       {"twice"},
       false},
      {"both: a quick tap then a second is a double tap",
       true,
       true,
       {{T, 0ms}, {R, 100ms}, {T, 250ms}},
       {"twice"}},
      {"both: a quick tap alone is a press",
       true,
       true,
       {{T, 0ms}, {R, 100ms}, {P, 400ms}},
       {"press"}},
      {"both: a hold is a hold", true, true, {{T, 0ms}, {P, 520ms}, {R, 800ms}}, {"hold"}},
  };
  for (const Case& c : cases) {
    // Compares the whole list, so an extra run, such as a press beside a double tap, fails as much
    // as a missing one.
    EXPECT_EQ(run(c.events, c.hold, c.twice, c.releases), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tavro
