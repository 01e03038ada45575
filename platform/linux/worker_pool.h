// SPDX-License-Identifier: MIT
// Serial dispatch queues that share one small pool of worker threads, so that many
// queues (one per time-server association) do not mean many threads.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/fork_generation.h"
#include "platform/mutex.h"

namespace netclock::platform {

class SerialQueue;

// Threads start on demand, up to the limit, and park when there is no work. A queue
// with work waits its turn in the pool's ready list, runs a bounded batch of tasks on
// one worker and then goes to the back of the list, so a busy queue cannot starve the
// others. A queue with pending tasks stays alive until they have run, even when its
// owner lets go of it.
//
// Destroying the pool runs what is queued, then joins the threads; its queues must
// not be used afterwards. The process-wide pool is never destroyed.
//
// In a forked child the pool has no workers: it starts new ones as work comes, and
// the queues copied from the parent go on with the tasks they held.
class WorkerPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 4;
  // Tasks a queue runs before it yields the worker to the next ready queue.
  static constexpr std::size_t kBatch = 64;

  explicit WorkerPool(std::size_t maxThreads = kDefaultMaxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label);

  // Worker threads started so far.
  std::size_t threadCount() const;

 private:
  friend class SerialQueue;

  // A parked worker, woken on its own so that the pool can pick which one.
  struct Parked {
    ConditionVariable wake;
    bool woken = false;
  };

  void schedule(std::shared_ptr<SerialQueue> queue);
  void work();
  static void restartInChild(void* context);

  const std::size_t maxThreads_;
  mutable Mutex mutex_;
  std::deque<std::shared_ptr<SerialQueue>> ready_ GUARDED_BY(mutex_);
  // The most recently parked worker is woken first: its cache is still warm, and the
  // others may stay asleep.
  std::vector<Parked*> parked_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  // Queues that a worker runs now, each also marked scheduled.
  std::vector<SerialQueue*> busy_ GUARDED_BY(mutex_);
  std::size_t threadCount_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  ForkLock forkLock_{mutex_, ForkLockRank::kLeaf, &restartInChild, this};
};

}  // namespace netclock::platform
