// Small synchronisation helpers shared by the subsystems: a settable event and a blocking
// FIFO queue.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tavro {

// Like a Python threading.Event: set, clear, wait until set.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flag_;
  }
  // True when the flag is (or becomes) set within `timeout`. Any length: the wait turns its
  // timeout into the clock's nanoseconds, which overflow past about 292 years, so a longer
  // one is waited in pieces of a day.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    constexpr std::chrono::hours kPiece(24);
    std::unique_lock<std::mutex> lock(mu_);
    while (timeout > kPiece) {
      if (cv_.wait_for(lock, kPiece, [this] { return flag_; })) return true;
      timeout -= kPiece;
    }
    return cv_.wait_for(lock, timeout, [this] { return flag_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;
};

// An unbounded FIFO for many producers and consumers, with a lane for urgent items: they
// wait behind earlier urgent items only, ahead of every ordinary one.
template <class T>
class BlockingQueue {
 public:
  void push(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
  }
  void push_urgent(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(urgent_), std::move(value));
      ++urgent_;
    }
    cv_.notify_one();
  }
  // Ahead of every ordinary item, behind the urgent ones (an item put back).
  void push_front(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(urgent_), std::move(value));
    }
    cv_.notify_one();
  }
  // Waits up to `timeout` for an item; `*urgent` tells whether it came from the urgent lane.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout, bool* urgent = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    if (urgent) *urgent = urgent_ > 0;
    if (urgent_ > 0) --urgent_;
    return v;
  }
  bool has_urgent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return urgent_ > 0;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  // Drops every waiting item.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
    urgent_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t urgent_ = 0;  // how many items at the front are urgent
};

}  // namespace tavro
