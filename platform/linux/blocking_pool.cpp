// SPDX-License-Identifier: MIT
// The blocking pool behind platform/linux/blocking_pool.h.
#include "platform/linux/blocking_pool.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/linux/thread_name.h"
#include "platform/log.h"

namespace netclock::platform {
namespace {

// The pool that the exit handler shuts down; set once, by its first job.
BlockingPool* exitPool = nullptr;

}  // namespace

BlockingPool::BlockingPool(std::size_t maxThreads, bool joinAtExit)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)), joinAtExit_(joinAtExit) {}

BlockingPool::~BlockingPool() {
  shutDown();
}

void BlockingPool::shutDownAtExit() {
  if (exitPool != nullptr) exitPool->shutDown();
}

void BlockingPool::registerExitHandlerLocked() {
  if (!joinAtExit_ || exitHandlerRegistered_) return;
  exitHandlerRegistered_ = true;
  exitPool = this;
  std::atexit(&shutDownAtExit);
}

void BlockingPool::forgetInChild(void* context) {
  BlockingPool& self = *static_cast<BlockingPool*>(context);
  self.mutex_.assertHeld();
  // The workers do not exist in the child, and their std::thread objects must never
  // be joined or destroyed while joinable: they are leaked on purpose, as is the
  // condition variable that may count them as waiters. The running jobs' stops lived
  // on the workers' stacks.
  for (Worker& worker : self.workers_) new std::thread(std::move(worker.thread));
  self.workers_.clear();
  self.running_.clear();
  self.idle_ = 0;
  static_cast<void>(self.wake_.release());
  self.wake_ = std::make_unique<ConditionVariable>();
}

void BlockingPool::reapLocked(std::vector<std::thread>& ended) {
  for (auto worker = workers_.begin(); worker != workers_.end();) {
    if (worker->ended) {
      ended.push_back(std::move(worker->thread));
      worker = workers_.erase(worker);
    } else {
      ++worker;
    }
  }
}

void BlockingPool::run(std::stop_source stop, Task job) {
  if (!job) return;
  std::vector<std::thread> ended;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    registerExitHandlerLocked();
    reapLocked(ended);
    waiting_.push_back(Job{std::move(stop), std::move(job)});
    if (idle_ > 0) {
      wake_->notify_one();
    } else if (workers_.size() < maxThreads_) {
      Worker& worker = workers_.emplace_back();
      try {
        worker.thread = std::thread([this, &worker] {
          nameThisThread("netclock-ke");
          work(worker);
        });
      } catch (const std::system_error&) {
        // The job waits; a running worker, or the next run(), picks it up.
        workers_.pop_back();
      }
    }
  }
  // An ended worker has left work(); joining it waits for its last instructions only.
  for (std::thread& thread : ended) thread.join();
}

void BlockingPool::work(Worker& self) {
  MutexLock lock(mutex_);
  for (;;) {
    if (waiting_.empty() && !stopping_) {
      ++idle_;
      const bool woken = wake_->wait_until(lock, std::chrono::steady_clock::now() + kIdle) ==
                         std::cv_status::no_timeout;
      --idle_;
      if (woken || !waiting_.empty()) continue;
    }
    if (waiting_.empty() || stopping_) {
      self.ended = true;
      return;
    }
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    running_.push_back(&job.stop);
    lock.unlock();
    runLoggingExceptions("dispatch", job.task);
    job.task = nullptr;  // what the job held goes before the lock is taken again
    lock.lock();
    std::erase(running_, &job.stop);
  }
}

void BlockingPool::shutDown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
    for (std::stop_source* stop : running_) stop->request_stop();
    for (Worker& worker : workers_) {
      // A job that shuts the pool down cannot join its own worker, which keeps its
      // slot until it ends.
      if (worker.thread.get_id() != std::this_thread::get_id()) {
        threads.push_back(std::move(worker.thread));
      }
    }
    wake_->notify_all();
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  MutexLock lock(mutex_);
  workers_.remove_if([](const Worker& worker) { return !worker.thread.joinable(); });
}

std::size_t BlockingPool::threadCount() const {
  MutexLock lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.ended; }));
}

std::size_t BlockingPool::waitingJobs() const {
  MutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace netclock::platform
