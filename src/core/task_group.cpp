/*
 * Runs each task on its own thread and keeps the thread handles in a list until they are joined. A
 * task raises its done flag as its last step; the next spawn collects the flagged ones, and
 * join_all takes the rest.
 */
#include "core/task_group.h"

#include <cstdio>
#include <exception>

#include "platform/thread_name.h"

namespace tavro {

void TaskGroup::spawn(std::string name, std::function<void()> fn) {
  std::list<Task> finished;
  {
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // The successor is taken before the splice, which moves this node into the other list.
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task;
    task.done = done;
    task.thread = std::thread([name = std::move(name), fn = std::move(fn), done] {
      platform::set_thread_name(name);
      // An exception leaving a thread function would terminate the whole program.
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "Exception in thread %s\n", name.c_str());
      }
      done->store(true);
    });
    tasks_.push_back(std::move(task));
  }
  // Joined after the lock is released; these tasks have raised their flag, so the wait is short.
  for (Task& t : finished) t.thread.join();
}

void TaskGroup::join_all() {
  // Repeats until the list is found empty, which picks up tasks spawned while the previous batch
  // was being joined without the lock.
  for (;;) {
    std::list<Task> all;
    {
      MutexLock lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (Task& t : all) t.thread.join();
  }
}

size_t TaskGroup::size() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

}  // namespace tavro
