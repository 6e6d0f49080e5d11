// The send queue to the deck: entries (priority, sequence, line), lower priority first,
// equal priorities in the order they were queued. Every line to the deck passes here; the
// serial writer is its one consumer.
//
// Thread contract: push from any thread, never blocks; pop from the writer thread (tests may
// pop to see what was sent).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tavro {

class SerialQueue {
 public:
  struct Entry {
    int priority = 1;
    uint64_t sequence = 0;
    std::string line;  // without its line end
  };

  void push(std::string line, int priority = 1) {
    {
      MutexLock lock(mu_);
      heap_.push(Entry{priority, seq_counter_++, std::move(line)});
    }
    cv_.notify_one();
  }

  // Waits up to `timeout` for the next entry.
  template <class Rep, class Period>
  std::optional<Entry> pop_for(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    if (!cv_.wait_for(mu_, timeout, [this]() REQUIRES(mu_) { return !heap_.empty(); }))
      return std::nullopt;
    Entry e = heap_.top();
    heap_.pop();
    return e;
  }

  // The sequence the next pushed entry gets: every entry already queued has a lower one.
  uint64_t next_sequence() const {
    MutexLock lock(mu_);
    return seq_counter_;
  }

  size_t size() const {
    MutexLock lock(mu_);
    return heap_.size();
  }

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.priority != b.priority ? a.priority > b.priority : a.sequence > b.sequence;
    }
  };
  mutable Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_ GUARDED_BY(mu_);
  uint64_t seq_counter_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavro
