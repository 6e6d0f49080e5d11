/*
 * Runs submitted tasks on worker threads that start on demand and end when idle. submit, work and
 * stop share the queue, the idle count and two thread lists under mu_. A worker that times out
 * moves its own handle from workers_ to finished_, and a later submit or stop joins it.
 */
#include "core/bounded_executor.h"

#include <exception>

#include "core/log.h"
#include "platform/thread_name.h"

namespace tavro {

BoundedExecutor::BoundedExecutor(std::string thread_name, Limits limits)
    : name_(std::move(thread_name)), limits_(limits) {}

bool BoundedExecutor::submit(std::function<void()> task) {
  std::list<std::thread> ended;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    // Tasks already queued have claimed idle workers that have not woken yet: a new worker
    // starts unless an idle one is left over for this task.
    const bool start_worker = queue_.size() >= idle_ && workers_.size() < limits_.max_threads;
    // Idle workers will each take a queued task, so they raise the limit: with max_queued 256 and
    // 2 idle, 258 may stand in the queue.
    if (!start_worker && queue_.size() >= limits_.max_queued + idle_) return false;
    queue_.push_back(std::move(task));
    if (start_worker) {
      workers_.emplace_back();
      // The new thread blocks on mu_ until submit releases it, so its handle is in place before it
      // searches workers_.
      auto self = std::prev(workers_.end());
      *self = std::thread([this] { work(); });
    }
    ended.swap(finished_);
  }
  cv_.notify_one();
  for (std::thread& t : ended) {
    if (t.joinable()) t.join();
  }
  return true;
}

void BoundedExecutor::work() {
  platform::set_thread_name(name_);
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = cv_.wait_for(mu_, limits_.idle_exit,
                                  [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!got) {
      // No work for a while: this worker ends; the next submit joins it.
      const auto me = std::this_thread::get_id();
      for (auto it = workers_.begin(); it != workers_.end(); ++it) {
        if (it->get_id() == me) {
          finished_.splice(finished_.end(), workers_, it);
          break;
        }
      }
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log_line("[ERROR] " + name_ + " task failed: " + e.what());
    } catch (...) {
      log_line("[ERROR] " + name_ + " task failed");
    }
    // Destroys the task's captures while mu_ is free, so a destructor there may call submit.
    task = nullptr;
    lock.lock();
  }
}

void BoundedExecutor::stop() {
  std::list<std::thread> all;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
    all.splice(all.end(), workers_);
    all.splice(all.end(), finished_);
  }
  cv_.notify_all();
  // Joined without mu_, which the workers need to wake and see stopping_.
  for (std::thread& t : all) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

std::size_t BoundedExecutor::threads() const {
  MutexLock lock(mu_);
  return workers_.size();
}

std::size_t BoundedExecutor::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace tavro
