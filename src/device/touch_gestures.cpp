/*
 * Decides which action a touch means, keeping at most one undecided touch in pending_. touch opens
 * or resolves it, release may turn a hold into a wait for a second tap, and poll settles a wait
 * whose deadline has passed. There is no timer: the caller supplies the time and must call poll
 * for a deadline to take effect.
 */
#include "device/touch_gestures.h"

#include <utility>

namespace tavro {

std::vector<TouchGestures::Run> TouchGestures::touch(Touch t, bool releases, Time now,
                                                     Timing timing) {
  std::vector<Run> out;
  if (pending_) {
    Pending p = std::move(*pending_);
    pending_.reset();
    if (p.phase == Phase::kAwaitSecond && p.touch.slot == t.slot) {
      out.push_back({p.touch.double_tap, p.touch.key});
      // The second touch leaves nothing pending, so its own lift runs nothing.
      return out;
    }
    // Another cell: the waiting touch was a plain tap.
    out.push_back({p.touch.press, p.touch.key});
  }
  if (!releases) t.hold = nullptr;
  if (t.hold) {
    const Time deadline = now + timing.hold;
    pending_ = Pending{std::move(t), Phase::kHeld, deadline};
  } else if (t.double_tap) {
    const Time deadline = now + timing.double_tap;
    pending_ = Pending{std::move(t), Phase::kAwaitSecond, deadline};
  } else {
    out.push_back({std::move(t.press), std::move(t.key)});
  }
  return out;
}

std::vector<TouchGestures::Run> TouchGestures::release(int slot, Time now, Timing timing) {
  // Settles an expired hold first. With a 500 ms hold, a lift at 499 runs the press and one at 500
  // runs the hold action.
  std::vector<Run> out = poll(now);
  if (!pending_ || pending_->touch.slot != slot) return out;
  if (pending_->phase == Phase::kHeld && pending_->touch.double_tap) {
    pending_->phase = Phase::kAwaitSecond;
    pending_->deadline = now + timing.double_tap;
  } else if (pending_->phase == Phase::kHeld) {
    out.push_back({pending_->touch.press, pending_->touch.key});
    pending_.reset();
  } else {
    // The wait for a second tap runs from the end of the first.
    pending_->deadline = now + timing.double_tap;
  }
  return out;
}

std::vector<TouchGestures::Run> TouchGestures::poll(Time now) {
  std::vector<Run> out;
  if (!pending_ || now < pending_->deadline) return out;
  const Touch& t = pending_->touch;
  out.push_back({pending_->phase == Phase::kHeld ? t.hold : t.press, t.key});
  pending_.reset();
  return out;
}

}  // namespace tavro
