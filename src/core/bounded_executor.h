// A bounded pool of named worker threads with a bounded queue: tasks run on up to
// `max_threads` threads (started when work waits and every thread is busy, ended after
// `idle_exit` without work), and up to `max_queued` more wait. Beyond that submit() refuses
// the task, so a flood of work costs neither unbounded threads nor unbounded memory.
//
// Thread contract: submit may be called from any thread, also from a task. stop() (and the
// destructor) refuses new work, drops what waits, and joins the workers after their current
// task; it must not be called from a task of the same executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace tavro {

class BoundedExecutor {
 public:
  struct Limits {
    std::size_t max_threads = 16;
    std::size_t max_queued = 256;
    std::chrono::milliseconds idle_exit{10000};
  };

  BoundedExecutor(std::string thread_name, Limits limits);
  ~BoundedExecutor() { stop(); }
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Runs `task` on a worker. False (and nothing runs) when the queue is full or stopped.
  // An exception that escapes a task is logged and ends only that task.
  bool submit(std::function<void()> task);

  void stop();

  std::size_t threads() const;  // workers alive
  std::size_t queued() const;   // tasks waiting

 private:
  void work();

  const std::string name_;
  const Limits limits_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<std::thread> workers_ GUARDED_BY(mu_);
  // Workers that ended on their own, joined later.
  std::list<std::thread> finished_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tavro
