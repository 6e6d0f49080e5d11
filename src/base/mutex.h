// Mutexes that the thread-safety analysis can follow: a std::mutex and a std::shared_mutex
// with annotations, their scoped locks, and a condition variable that waits on a Mutex.
// A field a mutex guards says so with GUARDED_BY(mu); the ci build checks every access.
//
//   Mutex mu_;
//   CondVar cv_;
//   std::deque<Item> items_ GUARDED_BY(mu_);
//   ...
//   MutexLock lock(mu_);
//   cv_.wait(mu_, [this]() REQUIRES(mu_) { return !items_.empty(); });
//
// A predicate is a lambda of its own to the analysis: REQUIRES(mu_) on it says that the wait
// calls it with the mutex held.
//
// Thread contract: as the standard types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace tavro {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds `mu` for its scope. unlock() and lock() leave and take it again inside the scope
// (a call out, a task run without the lock); the destructor releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex. Every wait is called with the mutex held and returns
// with it held (also when a predicate throws); the analysis sees that, which it cannot
// through a std::unique_lock.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    Lent lent(mu);
    cv_.wait(lent.lock);
  }
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    Lent lent(mu);
    cv_.wait(lent.lock, std::move(pred));
  }
  // False when `timeout` passed and `pred` still does not hold.
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_for(lent.lock, timeout, std::move(pred));
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred pred)
      REQUIRES(mu) {
    Lent lent(mu);
    return cv_.wait_until(lent.lock, deadline, std::move(pred));
  }

 private:
  // The caller's hold on the mutex, lent to the standard wait and never released by it.
  struct Lent {
    explicit Lent(Mutex& mu) : lock(mu.native(), std::adopt_lock) {}
    ~Lent() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace tavro
