// SPDX-License-Identifier: MIT
// The pool that runs blocking jobs (key exchanges): a few threads at most, started on
// demand, ending after a while without work, and always joined, never detached.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/fork_generation.h"
#include "platform/mutex.h"
#include "platform/task.h"

namespace netclock::platform {

// Jobs run in the order they came, at most maxThreads at once. A worker that finds
// no job for kIdle ends, and is joined by the next run() or by shutDown().
//
// shutDown() requests the stop of every running job, drops those not started, and
// joins the workers; jobs given afterwards are dropped. The destructor does the same.
// A pool made `joinAtExit` (one per process: the system dispatcher's) shuts down in
// an exit handler that it registers with its first job, so that no job runs while
// the libraries the jobs use are torn down.
//
// In a forked child the pool has no workers and no running jobs: the jobs that ran
// in the parent are lost (their owners find out through the fork generation), the
// waiting ones run on new workers from the next run() on.
class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 2;
  static constexpr std::chrono::seconds kIdle{2};

  explicit BlockingPool(std::size_t maxThreads = kMaxThreads, bool joinAtExit = false);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void run(std::stop_source stop, Task job);
  void shutDown();

  // Workers alive now, and jobs waiting for one.
  std::size_t threadCount() const;
  std::size_t waitingJobs() const;

 private:
  struct Job {
    std::stop_source stop;
    Task task;
  };
  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  void work(Worker& self);
  void registerExitHandlerLocked() REQUIRES(mutex_);
  // Joins the workers that have ended; their slots are freed.
  void reapLocked(std::vector<std::thread>& ended) REQUIRES(mutex_);
  static void shutDownAtExit();
  static void forgetInChild(void* context);

  const std::size_t maxThreads_;
  const bool joinAtExit_;
  mutable Mutex mutex_;
  // Replaced in a forked child, whose copy may hold the parent's waiters.
  std::unique_ptr<ConditionVariable> wake_ = std::make_unique<ConditionVariable>();
  std::deque<Job> waiting_ GUARDED_BY(mutex_);
  // One slot per worker started; an ended worker's slot is freed when it is joined.
  std::list<Worker> workers_ GUARDED_BY(mutex_);
  // The stop of each running job, so that shutDown() can request it.
  std::vector<std::stop_source*> running_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool exitHandlerRegistered_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  ForkLock forkLock_{mutex_, ForkLockRank::kLeaf, &forgetInChild, this};
};

}  // namespace netclock::platform
