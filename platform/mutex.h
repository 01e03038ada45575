// SPDX-License-Identifier: MIT
// A mutex, its scoped lock and a condition variable that carry thread-safety
// annotations: libstdc++'s std::mutex has none, so the analysis could not see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace netclock::platform {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it taken
  // (a fork handler runs with every registered lock held).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take it again
// in between, and the destructor releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  friend class ConditionVariable;
  Mutex& mutex_;
  bool held_ = true;
};

// std::condition_variable over a MutexLock: the lock is held again when a wait
// returns, as the analysis assumes of a call that neither acquires nor releases.
class ConditionVariable {
 public:
  void notify_one() noexcept { condition_.notify_one(); }
  void notify_all() noexcept { condition_.notify_all(); }

  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    condition_.wait(native);
    native.release();
  }

  template <typename Clock, typename Duration>
  std::cv_status wait_until(MutexLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(lock.mutex_.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(native, deadline);
    native.release();
    return status;
  }

  template <typename Rep, typename Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& span) {
    return wait_until(lock, std::chrono::steady_clock::now() + span);
  }

 private:
  std::condition_variable condition_;
};

// Scoped exclusive and shared holds of a reader-writer capability (ReaderLock,
// WriterFirstLock), for which std::unique_lock and std::shared_lock are invisible
// to the analysis.
template <typename Lock>
class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ExclusiveHold() RELEASE() { lock_.unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Lock& lock_;
};

template <typename Lock>
class SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(Lock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedHold() RELEASE() { lock_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  Lock& lock_;
};

}  // namespace netclock::platform
