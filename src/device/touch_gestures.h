// Which action a touch runs, for buttons that do more than one thing: a record may carry an
// "on_hold" and an "on_double_tap" action beside its own. A button with neither runs on the
// touch at once, as always. One with a hold action waits for the finger: lifted before the
// hold time, the press action runs; still down when it passes, the hold action runs and the
// lift does nothing. One with a double-tap action waits up to the double-tap time after the
// first tap ends for a second touch on the same cell: it runs the double-tap action, and
// nothing else does; no second touch, and the press action runs.
//
// A deck whose firmware does not report lifts gives no way to tell a hold: its hold actions
// are left out, and the double-tap wait starts at the touch.
//
// Thread contract: none of its own; the device link loop is its one user. It calls nothing
// and only returns what is to run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/state.h"

namespace tavro {

class TouchGestures {
 public:
  using Time = std::chrono::steady_clock::time_point;  // the services clock's

  struct Timing {
    std::chrono::milliseconds hold{500};
    std::chrono::milliseconds double_tap{300};
  };

  struct Touch {
    int slot = 0;
    std::string key;  // the slot key the actions get
    RecordPtr press;  // the record itself
    RecordPtr hold;   // its on_hold action, or nullptr
    RecordPtr double_tap;
  };

  struct Run {
    RecordPtr record;
    std::string key;
    friend bool operator==(const Run&, const Run&) = default;
  };

  // A finger lands on a cell. `releases`: the deck reports lifts.
  std::vector<Run> touch(Touch t, bool releases, Time now, Timing timing);
  // The finger lifts off `slot`.
  std::vector<Run> release(int slot, Time now, Timing timing);
  // What falls due by `now`.
  std::vector<Run> poll(Time now);
  // Forgets a waiting touch (the deck went away).
  void reset() { pending_.reset(); }
  bool waiting() const { return pending_.has_value(); }

 private:
  enum class Phase { kHeld, kAwaitSecond };
  struct Pending {
    Touch touch;
    Phase phase;
    Time deadline;
  };
  std::optional<Pending> pending_;
};

}  // namespace tavro
