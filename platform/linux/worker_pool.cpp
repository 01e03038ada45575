// SPDX-License-Identifier: MIT
// Serial queues on the shared worker pool.
#include "platform/linux/worker_pool.h"

#include "platform/fork_generation.h"
#include "platform/linux/thread_name.h"
#include "platform/log.h"
#include "platform/mutex.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace netclock::platform {

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  SerialQueue(WorkerPool& pool, std::string label) : pool_(pool), label_(std::move(label)) {}

  void async(Task task) override {
    if (!task) return;
    bool schedule = false;
    {
      MutexLock lock(mutex_);
      tasks_.push_back(std::move(task));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) pool_.schedule(shared_from_this());
  }

  const std::string& label() const override { return label_; }

  // Runs one batch on the calling worker; true when tasks remain, in which case the
  // queue is still scheduled and the caller must give it back to the pool.
  bool runBatch(std::deque<Task>& batch) {
    {
      MutexLock lock(mutex_);
      if (tasks_.size() <= WorkerPool::kBatch) {
        // The worker's empty deque takes the place of ours, so no allocation.
        batch.swap(tasks_);
      } else {
        const auto end = tasks_.begin() + static_cast<std::ptrdiff_t>(WorkerPool::kBatch);
        std::move(tasks_.begin(), end, std::back_inserter(batch));
        tasks_.erase(tasks_.begin(), end);
      }
    }
    while (!batch.empty()) {
      const Task task = std::move(batch.front());
      batch.pop_front();
      runLoggingExceptions("dispatch", task);
    }
    MutexLock lock(mutex_);
    if (!tasks_.empty()) return true;
    scheduled_ = false;
    return false;
  }

 private:
  WorkerPool& pool_;
  const std::string label_;
  Mutex mutex_;
  ForkLock forkLock_{mutex_, ForkLockRank::kLeaf};
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  // From the first pending task until the queue is found empty, the queue is in the
  // pool's ready list or on a worker, and nowhere else: this is what keeps it serial.
  bool scheduled_ GUARDED_BY(mutex_) = false;
};

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {
  // Adding a started thread or parking a worker must not fail for want of memory.
  threads_.reserve(maxThreads_);
  parked_.reserve(maxThreads_);
  busy_.reserve(maxThreads_);
}

void WorkerPool::restartInChild(void* context) {
  WorkerPool& self = *static_cast<WorkerPool*>(context);
  self.mutex_.assertHeld();
  // The workers do not exist in a forked child. Their std::thread objects must never
  // be joined or destroyed while joinable, so they are leaked on purpose; the parked
  // records lived on the workers' stacks. New workers start on the next schedule.
  new std::vector<std::thread>(std::move(self.threads_));
  self.threads_.reserve(self.maxThreads_);
  self.parked_.clear();
  self.threadCount_ = 0;
  // A queue that was on a worker is still marked scheduled; it goes back to the ready
  // list so that its remaining tasks run. The batch the worker had taken is lost.
  for (SerialQueue* queue : self.busy_) self.ready_.push_back(queue->shared_from_this());
  self.busy_.clear();
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    for (Parked* worker : parked_) {
      worker->woken = true;
      worker->wake.notify_one();
    }
    parked_.clear();
  }
  for (std::thread& thread : threads) thread.join();
}

std::shared_ptr<DispatchQueue> WorkerPool::makeSerialQueue(std::string label) {
  return std::make_shared<SerialQueue>(*this, std::move(label));
}

std::size_t WorkerPool::threadCount() const {
  MutexLock lock(mutex_);
  return threadCount_;
}

void WorkerPool::schedule(std::shared_ptr<SerialQueue> queue) {
  Parked* wake = nullptr;
  bool spawn = false;
  {
    MutexLock lock(mutex_);
    ready_.push_back(std::move(queue));
    if (!parked_.empty()) {
      wake = parked_.back();
      parked_.pop_back();
      wake->woken = true;
    } else if (threadCount_ < maxThreads_) {
      spawn = true;
      ++threadCount_;
    }
  }
  // Outside the lock, or the worker would wake only to wait for it. Its record lives
  // as long as the pool; should it have woken by itself and parked again meanwhile,
  // it finds `woken` unset and sleeps on.
  if (wake != nullptr) wake->wake.notify_one();
  if (!spawn) return;
  try {
    std::thread thread([this] {
      nameThisThread("netclock-worker");
      work();
    });
    MutexLock lock(mutex_);
    threads_.push_back(std::move(thread));
  } catch (const std::system_error&) {
    // The queue stays ready; a running worker, or the next schedule, picks it up.
    {
      MutexLock lock(mutex_);
      --threadCount_;
    }
    logMessage(LogLevel::Warning, "dispatch", "a worker thread could not start");
  }
}

void WorkerPool::work() {
  std::deque<Task> batch;
  Parked self;
  MutexLock lock(mutex_);
  for (;;) {
    if (ready_.empty()) {
      if (stopping_) return;
      self.woken = false;
      parked_.push_back(&self);
      while (!self.woken) self.wake.wait(lock);
      continue;
    }
    std::shared_ptr<SerialQueue> queue = std::move(ready_.front());
    ready_.pop_front();
    busy_.push_back(queue.get());
    lock.unlock();
    const bool more = queue->runBatch(batch);
    SerialQueue* const ran = queue.get();
    if (!more) queue.reset();
    lock.lock();
    std::erase(busy_, ran);
    if (more) ready_.push_back(std::move(queue));
  }
}

}  // namespace netclock::platform
