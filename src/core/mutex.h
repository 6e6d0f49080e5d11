// A std::mutex with thread-safety annotations, and its scoped lock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace tavro {

// Wraps std::mutex so that the thread-safety analysis can follow which code holds it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Only a true result means the lock is held and an unlock is due.
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // Held by reference, so the Mutex must outlive this lock.
  Mutex& mu_;
};

}  // namespace tavro
