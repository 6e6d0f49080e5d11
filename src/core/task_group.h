// Owner of short-lived threads that nobody waits for (background sequences and the like):
// each runs to its end on its own, and the group joins whatever still runs when it is
// destroyed or join_all is called.
//
// Thread contract: spawn and join_all may be called from any thread, but not from a thread
// of the same group (join_all would wait for itself). An exception that escapes a task
// ends only that task; it is written to the error output.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace tavro {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join_all(); }

  // Starts `fn` on a new thread named `name`. Finished threads are reaped here.
  void spawn(std::string name, std::function<void()> fn);

  // Waits for every task started so far.
  void join_all();

  // Tasks started and not yet reaped (running, or finished since the last spawn).
  size_t size() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace tavro
