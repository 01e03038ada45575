// SPDX-License-Identifier: MIT
// The queues' contract, run against the Linux dispatcher (serial queues on the worker
// pool, the main queue on an epoll loop) and against the simulated scheduler: FIFO
// order, one task at a time, labels, the main queue, and background operations.
//
// Where the simulation differs from Linux:
// - Threads. On Linux the tasks of a serial queue run on the worker pool, those of
//   the main queue on the thread that drives the loop, and each operation on a
//   thread of its own, so work of different queues runs at the same time. The
//   scheduler runs every task, operations included, as an event on the thread that
//   steps it: one task at a time across all queues, and a task that blocks blocks
//   the whole simulation.
// - When. A Linux serial queue starts on its own as soon as a task is queued; a
//   simulated one runs its task at the virtual instant it was queued, when the
//   scheduler is stepped. Neither runs a task inside async().
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/virtual_clock.h"
#include "runtime_test_support.h"
#include "tests/support/text.h"

namespace netclock::platform::contract {

using namespace std::chrono_literals;

// A SystemDispatcher whose main queue posts to an epoll loop that the test drives.
class LinuxDispatch {
 public:
  Dispatcher& dispatcher() { return dispatcher_; }
  // The pool runs serial queues by itself; the loop runs the main queue when driven.
  template <typename Done>
  bool driveUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_.runOnce(1ms);
    }
    return true;
  }

 private:
  EpollRunLoop loop_;
  SystemDispatcher dispatcher_{loop_};
};

class SimulatedDispatch {
 public:
  Dispatcher& dispatcher() { return scheduler_; }
  template <typename Done>
  bool driveUntil(Done done) {
    for (int events = 0; !done() && events < 1'000'000; ++events) {
      if (!scheduler_.step()) break;
    }
    return done();
  }

 private:
  sim::VirtualClock clock_;
  sim::Scheduler scheduler_{clock_};
};

// What tasks record, from whichever thread runs them.
class Trace {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

template <typename Driver>
class DispatchContract : public ::testing::Test {
 protected:
  // Before the driver, so that it outlives every task the driver may still run.
  Trace trace;
  Driver driver;
  Dispatcher& dispatcher = driver.dispatcher();
};

using Dispatchers = ::testing::Types<LinuxDispatch, SimulatedDispatch>;
TYPED_TEST_SUITE(DispatchContract, Dispatchers);

TYPED_TEST(DispatchContract, ASerialQueueRunsItsTasksInTheOrderTheyCame) {
  auto queue = this->dispatcher.makeSerialQueue("order");
  EXPECT_EQ(queue->label(), "order");
  // All three are queued from inside one task of the queue, which none of them can
  // overtake: "third" is surely queued before "second" runs and queues its own.
  queue->async([&] {
    queue->async([&] { this->trace.add("first"); });
    queue->async([&] {
      this->trace.add("second");
      queue->async([&] { this->trace.add("queued by the second"); });
    });
    queue->async([&] { this->trace.add("third"); });
  });
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->trace.size() == 4; }));
  EXPECT_EQ(this->trace.entries(),
            (std::vector<std::string>{"first", "second", "third", "queued by the second"}));
}

TYPED_TEST(DispatchContract, ASerialQueueRunsOneTaskAtATime) {
  constexpr int kQueues = 3;
  constexpr int kTasks = 2000;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  std::array<std::atomic<int>, kQueues> inFlight{};
  std::array<int, kQueues> last{};  // touched by each queue's own tasks only
  std::atomic<bool> overlapped{false};
  std::atomic<bool> reordered{false};
  std::atomic<int> done{0};
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(this->dispatcher.makeSerialQueue(netclock::test::joined("q", q)));
    last[static_cast<std::size_t>(q)] = -1;
  }
  for (int i = 0; i < kTasks; ++i) {
    const auto q = static_cast<std::size_t>(i % kQueues);
    queues[q]->async([&, q, i] {
      if (inFlight[q].fetch_add(1) != 0) overlapped = true;
      if (i <= last[q]) reordered = true;
      last[q] = i;
      std::this_thread::yield();
      inFlight[q].fetch_sub(1);
      ++done;
    });
  }
  ASSERT_TRUE(this->driver.driveUntil([&] { return done.load() == kTasks; }));
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(reordered.load());
}

TYPED_TEST(DispatchContract, PendingTasksRunAfterTheOwnerLetsGoOfTheQueue) {
  auto queue = this->dispatcher.makeSerialQueue("orphan");
  for (int i = 0; i < 100; ++i) queue->async([&] { this->trace.add("task"); });
  queue.reset();
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->trace.size() == 100; }));
}

TYPED_TEST(DispatchContract, TheMainQueueRunsItsTasksInOrderWhenTheLoopRuns) {
  DispatchQueue& main = this->dispatcher.mainQueue();
  EXPECT_FALSE(main.label().empty());
  main.async([&] { this->trace.add("a"); });
  main.async([&] { this->trace.add("b"); });
  EXPECT_EQ(this->trace.size(), 0u) << "async() runs nothing itself";
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->trace.size() == 2; }));
  EXPECT_EQ(this->trace.entries(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace netclock::platform::contract
