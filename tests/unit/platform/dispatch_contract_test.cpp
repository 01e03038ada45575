// SPDX-License-Identifier: MIT
// The queues' contract, run against the Linux dispatcher (the main queue on an epoll
// loop) and against the simulated scheduler: FIFO order, labels, the main queue, and
// background operations.
//
// Where the simulation differs from Linux:
// - Threads. On Linux the tasks of the main queue run on the thread that drives the
//   loop, and each operation on a thread of its own, so an operation runs at the same
//   time as the loop. The scheduler runs every task, operations included, as an event
//   on the thread that steps it: a task that blocks blocks the whole simulation.
// - When. A simulated task runs at the virtual instant it was queued, when the
//   scheduler is stepped. Neither runs a task inside async().
#include <gtest/gtest.h>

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
  // The loop runs the main queue when driven; operations run on threads of their own.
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
