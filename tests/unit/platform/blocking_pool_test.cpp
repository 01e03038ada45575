// SPDX-License-Identifier: MIT
// Tests of the pool that runs blocking jobs (key exchanges): its bound, its order,
// its shut-down, and workers that end when idle.
#include "platform/linux/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace netclock::platform {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::waitFor;

// Jobs that block until released or stopped, recording the most that ran at once.
struct Gate {
  Task job(int id, std::stop_source stop) {
    return [this, id, token = stop.get_token()] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        started.push_back(id);
      }
      while (!released.load() && !token.stop_requested()) std::this_thread::sleep_for(1ms);
      if (token.stop_requested()) ++stopped;
      --running;
      ++finished;
    };
  }
  std::vector<int> startedInOrder() {
    std::lock_guard lock(mutex);
    return started;
  }

  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::vector<int> started;
};

TEST(BlockingPool, RunsAtMostItsBoundAtOnceInTheOrderJobsCame) {
  constexpr int kJobs = 12;
  Gate gate;
  BlockingPool pool;
  for (int i = 0; i < kJobs; ++i) pool.run(std::stop_source(), gate.job(i, std::stop_source()));
  ASSERT_TRUE(waitFor([&] { return gate.startedInOrder().size() == 2; }, kPatience));
  // While the first two block, the others wait, and the first two are the oldest.
  std::vector<int> first = gate.startedInOrder();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{0, 1}));
  EXPECT_EQ(pool.waitingJobs(), static_cast<std::size_t>(kJobs - 2));
  gate.released = true;
  ASSERT_TRUE(waitFor([&] { return gate.finished.load() == kJobs; }, kPatience));
  EXPECT_EQ(gate.peak.load(), static_cast<int>(BlockingPool::kMaxThreads));
}

TEST(BlockingPool, ShutDownStopsTheRunningJobsDropsTheWaitingOnesAndJoins) {
  Gate gate;
  BlockingPool pool;
  for (int i = 0; i < 5; ++i) {
    std::stop_source stop;
    pool.run(stop, gate.job(i, stop));
  }
  ASSERT_TRUE(waitFor([&] { return gate.running.load() == 2; }, kPatience));
  pool.shutDown();
  // Joined: the two running jobs saw their stop and ended; the three waiting never ran.
  EXPECT_EQ(gate.finished.load(), 2);
  EXPECT_EQ(gate.stopped.load(), 2);
  EXPECT_EQ(pool.threadCount(), 0u);
  // Dropped, not kept for later: the pool lets go of the job, and of what it holds.
  std::atomic<bool> ranLate{false};
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> heldByTheJob = held;
  pool.run(std::stop_source(), [&ranLate, held = std::move(held)] { ranLate = true; });
  EXPECT_TRUE(waitFor([&] { return heldByTheJob.expired(); }, kPatience))
      << "a job given after shutDown() is still kept";
  EXPECT_FALSE(ranLate.load()) << "a job given after shutDown() ran";
}

TEST(BlockingPool, IdleWorkersEnd) {
  BlockingPool pool;
  std::atomic<int> ran{0};
  pool.run(std::stop_source(), [&] { ++ran; });
  ASSERT_TRUE(waitFor([&] { return ran.load() == 1; }, kPatience));
  ASSERT_TRUE(waitFor([&] { return pool.threadCount() == 0; }, BlockingPool::kIdle + kPatience));
  // A new job starts a new worker.
  pool.run(std::stop_source(), [&] { ++ran; });
  EXPECT_TRUE(waitFor([&] { return ran.load() == 2; }, kPatience));
}

}  // namespace
}  // namespace netclock::platform
