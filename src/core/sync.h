// Small synchronisation helpers shared by the subsystems: a settable event and a blocking
// FIFO queue.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace tavro {

// Like a Python threading.Event: set, clear, wait until set.
class Event {
 public:
  void set() {
    {
      MutexLock lock(mu_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    MutexLock lock(mu_);
    flag_ = false;
  }
  bool is_set() const {
    MutexLock lock(mu_);
    return flag_;
  }
  // True when the flag is (or becomes) set within `timeout`. Any length: the wait turns its
  // timeout into the clock's nanoseconds, which overflow past about 292 years, so a longer
  // one is waited in pieces of a day.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    constexpr std::chrono::hours kPiece(24);
    MutexLock lock(mu_);
    const auto flag_up = [this]() REQUIRES(mu_) { return flag_; };
    while (timeout > kPiece) {
      if (cv_.wait_for(mu_, kPiece, flag_up)) return true;
      timeout -= kPiece;
    }
    return cv_.wait_for(mu_, timeout, flag_up);
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool flag_ GUARDED_BY(mu_) = false;
};

// An unbounded FIFO for many producers and consumers, with a lane for urgent items: they
// wait behind earlier urgent items only, ahead of every ordinary one.
template <class T>
class BlockingQueue {
 public:
  void push(T value) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
  }
  void push_urgent(T value) {
    {
      MutexLock lock(mu_);
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(urgent_), std::move(value));
      ++urgent_;
    }
    cv_.notify_one();
  }
  // Ahead of every ordinary item, behind the urgent ones (an item put back).
  void push_front(T value) {
    {
      MutexLock lock(mu_);
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(urgent_), std::move(value));
    }
    cv_.notify_one();
  }
  // Waits up to `timeout` for an item; `*urgent` tells whether it came from the urgent lane.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout, bool* urgent = nullptr) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(mu_, timeout, [this]() REQUIRES(mu_) { return !items_.empty(); }))
      return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    if (urgent) *urgent = urgent_ > 0;
    if (urgent_ > 0) --urgent_;
    return v;
  }
  bool has_urgent() const {
    MutexLock lock(mu_);
    return urgent_ > 0;
  }
  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  // Drops every waiting item.
  void clear() {
    MutexLock lock(mu_);
    items_.clear();
    urgent_ = 0;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  size_t urgent_ GUARDED_BY(mu_) = 0;  // how many items at the front are urgent
};

}  // namespace tavro
