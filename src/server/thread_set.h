// A set of owned short-lived threads (one per request or incoming event). Finished threads
// are joined when the next one starts; join_all waits for the rest.
//
// Thread contract: spawn and join_all may be called from any thread, but not from a thread
// of the set itself for join_all.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_name.h"

namespace tavro {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { join_all(); }

  // Starts `fn` on a new thread named `name`.
  void spawn(std::string name, std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mu_);
    reap_locked();
    entries_.push_back(Entry{std::jthread([name = std::move(name), fn = std::move(fn), done] {
                               platform::set_thread_name(name);
                               fn();
                               done->store(true);
                             }),
                             done});
  }

  void join_all() {
    std::list<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(entries_);
    }
    all.clear();  // jthread joins
  }

  size_t running() {
    std::lock_guard<std::mutex> lock(mu_);
    reap_locked();
    return entries_.size();
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done->load()) {
        it = entries_.erase(it);  // the thread has left its function: joins at once
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace tavro
