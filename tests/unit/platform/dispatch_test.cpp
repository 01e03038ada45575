// SPDX-License-Identifier: MIT
// Tests of the serial queues on the shared worker pool, the main queue and the
// background operations.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/linux/worker_pool.h"
#include "platform/services.h"
#include "runtime_test_support.h"
#include "tests/support/text.h"

namespace netclock::platform {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::threadCount;
using testing::waitFor;

// Checks that a queue runs one task at a time, and each producer's tasks in order.
struct QueueProbe {
  static constexpr int kProducers = 8;

  void enter(int producer, int index) {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    // Plain memory: only the queue's own tasks touch it, one after the other.
    int& last = lastIndex[static_cast<std::size_t>(producer)];
    if (index <= last) reordered = true;
    last = index;
    inFlight.fetch_sub(1);
  }

  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> reordered{false};
  std::array<int, kProducers> lastIndex = [] {
    std::array<int, kProducers> start{};
    start.fill(-1);
    return start;
  }();
};

TEST(SerialQueue, RunsOneTaskAtATimeInOrderUnderLoadFromManyThreads) {
  constexpr int kQueues = 3;
  constexpr int kTasks = 10'000;
  WorkerPool pool;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  std::array<QueueProbe, kQueues> probes;
  for (int q = 0; q < kQueues; ++q)
    queues.push_back(pool.makeSerialQueue(netclock::test::joined("q", q)));
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < QueueProbe::kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        const auto q = static_cast<std::size_t>((i + p) % kQueues);
        queues[q]->async([&, q, p, i] {
          probes[q].enter(p, i);
          ++done;
        });
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Sanitizer builds run this load many times slower than a release build.
  ASSERT_TRUE(waitFor([&] { return done.load() == QueueProbe::kProducers * kTasks; }, 120s));
  for (const QueueProbe& probe : probes) {
    EXPECT_FALSE(probe.overlapped.load());
    EXPECT_FALSE(probe.reordered.load());
  }
  EXPECT_LE(pool.threadCount(), WorkerPool::kDefaultMaxThreads);
}

TEST(SerialQueue, TaskCanQueueMoreWorkOnItsOwnQueue) {
  WorkerPool pool;
  auto queue = pool.makeSerialQueue("chain");
  std::vector<int> ran;
  std::atomic<bool> finished{false};
  std::function<void(int)> step = [&](int i) {
    ran.push_back(i);
    if (i == 999) {
      finished = true;
      return;
    }
    queue->async([&step, i] { step(i + 1); });
  };
  queue->async([&step] { step(0); });
  ASSERT_TRUE(waitFor([&] { return finished.load(); }));
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, PendingTasksRunAfterTheOwnerLetsGo) {
  WorkerPool pool;
  auto queue = pool.makeSerialQueue("orphan");
  EXPECT_EQ(queue->label(), "orphan");
  std::weak_ptr<DispatchQueue> watch = queue;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  queue->async([released] { released.wait(); });
  for (int i = 0; i < 100; ++i) queue->async([&ran] { ++ran; });
  queue.reset();
  EXPECT_FALSE(watch.expired());
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return ran.load() == 100; }));
  EXPECT_TRUE(waitFor([&] { return watch.expired(); })) << "an idle queue is kept alive";
}

TEST(WorkerPool, StartsThreadsOnlyWhenThereIsWork) {
  const std::size_t before = threadCount();
  WorkerPool pool;
  auto queue = pool.makeSerialQueue("lazy");
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_EQ(threadCount(), before);
  std::atomic<bool> ran{false};
  queue->async([&ran] { ran = true; });
  ASSERT_TRUE(waitFor([&] { return ran.load(); }));
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPool, ManyQueuesShareAtMostFourThreads) {
  constexpr int kQueues = 100;
  const std::size_t before = threadCount();
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(pool.makeSerialQueue("server " + std::to_string(q)));
    queues.back()->async([&, released] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  // Every worker is held by a blocked task, so the pool has grown as far as it can.
  ASSERT_TRUE(waitFor([&] { return started.load() == 4; }));
  EXPECT_EQ(pool.threadCount(), 4u);
  EXPECT_EQ(threadCount(), before + 4);
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return finished.load() == kQueues; }));
  EXPECT_EQ(pool.threadCount(), 4u);
  EXPECT_EQ(threadCount(), before + 4);
}

TEST(WorkerPool, BusyQueueYieldsToTheOthers) {
  WorkerPool pool(1);
  auto busy = pool.makeSerialQueue("busy");
  auto other = pool.makeSerialQueue("other");
  std::atomic<bool> otherRan{false};
  std::atomic<bool> busyStopped{false};
  // Always one more task waiting: without yielding, the single worker would never
  // leave this queue.
  std::function<void()> spin = [&] {
    if (otherRan.load()) {
      busyStopped = true;
      return;
    }
    busy->async([&spin] { spin(); });
  };
  busy->async([&spin] { spin(); });
  other->async([&otherRan] { otherRan = true; });
  EXPECT_TRUE(waitFor([&] { return otherRan.load(); }));
  EXPECT_TRUE(waitFor([&] { return busyStopped.load(); }));
}

TEST(WorkerPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  auto pool = std::make_unique<WorkerPool>(2);
  auto queue = pool->makeSerialQueue("drain");
  for (int i = 0; i < 1000; ++i) queue->async([&ran] { ++ran; });
  pool.reset();
  EXPECT_EQ(ran.load(), 1000);
}

TEST(SystemDispatcher, MainQueuePostsToItsLoop) {
  EpollRunLoop loop;
  SystemDispatcher dispatcher(loop);
  EXPECT_EQ(dispatcher.mainQueue().label(), "netclock.main");
  std::thread::id ranOn;
  dispatcher.mainQueue().async([&ranOn] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::thread::id());
  EXPECT_EQ(loop.dispatch(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SystemDispatcher, IsTheDispatcherOfTheServices) {
  ASSERT_EQ(services().dispatch, &systemDispatcher());
  EXPECT_EQ(&services().dispatch->mainQueue(), &systemDispatcher().mainQueue());
  auto queue = services().dispatch->makeSerialQueue("127.0.0.1");
  EXPECT_EQ(queue->label(), "127.0.0.1");
  std::atomic<bool> ran{false};
  queue->async([&ran] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

}  // namespace
}  // namespace netclock::platform
