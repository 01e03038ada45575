// SPDX-License-Identifier: MIT
// Dispatching tasks to a serial queue of the worker pool, beside the same tasks posted
// to a plain worker thread fed through a std::mutex, a std::condition_variable and a
// std::deque. Both run in the same program run; compare the "per task" times.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/worker_pool.h"

namespace {

using netclock::platform::Task;
using netclock::platform::WorkerPool;

// The peer: one thread that pops one task at a time under the mutex.
class CondvarWorker {
 public:
  CondvarWorker() : thread_([this] { run(); }) {}
  ~CondvarWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  CondvarWorker(const CondvarWorker&) = delete;
  CondvarWorker& operator=(const CondvarWorker&) = delete;

  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// The work of every task, and the signal of the last one of a batch.
struct Sink {
  std::uint64_t counter = 0;
  std::atomic<bool> done{false};

  void finish() {
    done.store(true, std::memory_order_release);
    done.notify_one();
  }
  void await() {
    done.wait(false, std::memory_order_acquire);
    done.store(false, std::memory_order_relaxed);
  }
};

template <typename Post>
void postBatches(benchmark::State& state, Post post) {
  const auto tasks = state.range(0);
  Sink sink;
  for (auto _ : state) {
    for (std::int64_t i = 1; i < tasks; ++i) post([&sink] { ++sink.counter; });
    post([&sink] {
      ++sink.counter;
      sink.finish();
    });
    sink.await();
  }
  benchmark::DoNotOptimize(sink.counter);
  state.SetItemsProcessed(state.iterations() * tasks);
  state.counters["per task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * tasks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SerialQueue(benchmark::State& state) {
  static WorkerPool pool;
  auto queue = pool.makeSerialQueue("bench");
  postBatches(state, [&queue](Task task) { queue->async(std::move(task)); });
}

void BM_CondvarWorker(benchmark::State& state) {
  static CondvarWorker worker;
  postBatches(state, [](Task task) { worker.post(std::move(task)); });
}

// A batch of 1 measures the round trip to a parked worker and back; larger batches
// measure the cost per task while the consumer is awake.
BENCHMARK(BM_SerialQueue)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_CondvarWorker)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
