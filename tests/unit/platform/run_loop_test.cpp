// SPDX-License-Identifier: MIT
// Tests of the epoll main run loop beyond its contract (run_loop_contract_test.cpp):
// timer moves from other threads, bounded batches, the run calls, the pollable
// descriptor, the library thread and MainLoop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "netclock/main_loop.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/services.h"
#include "runtime_test_support.h"

namespace netclock::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::kPatience;
using testing::threadCount;
using testing::waitFor;

// Exercises an EpollRunLoop by giving it posted tasks, timers and descriptor watches, then driving
// it on the test thread, through its descriptor as a host loop would, or on the thread that
// startThread() creates. Fire dates are wall-clock dates, while waits and runUntil() deadlines use
// steady time. Callbacks report through captured locals; where another thread drives the loop,
// these are atomics, promises, mutex-guarded data or data read after that thread has ended. The
// fixture gives each of its tests a fresh loop, whereas the MainLoop tests at the end share the
// process-wide one and so depend on it being left idle.
Timer::Date wallNow() {
  return system_clock::now();
}

// Steady time as a duration since the clock's epoch, the form in which runUntil() takes its
// deadline.
std::chrono::nanoseconds steadyNow() {
  return steady_clock::now().time_since_epoch();
}

// With the default timeout of 0 this is a probe that does not wait. A timeout, a poll error and an
// event without POLLIN all come back as false.
bool readable(int fd, int timeoutMs = 0) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

// loop_ is a member, so it outlives the locals of a test body: a callback that captures such
// locals by reference must not run once the body has returned.
class RunLoopTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a loop that
  // failed to set itself up.
  void SetUp() override { ASSERT_TRUE(loop_.usable()); }

  // Drives the loop on this thread until `done` holds; false when patience runs out.
  template <typename Condition>
  bool driveUntil(Condition done) {
    // Taken from the steady clock, so that a step of the wall clock neither shortens nor extends
    // the wait.
    const auto deadline = steady_clock::now() + kPatience;
    while (!done()) {
      if (steady_clock::now() >= deadline) return false;
      // Short slices bring control back to the deadline check even when nothing happens. The
      // condition is tested before the deadline, so one met in the last slice still counts.
      loop_.runOnce(10ms);
    }
    return true;
  }

  // Waits until a task posted now has run on the loop's thread, so that everything
  // posted or firing before it is over.
  bool drainThreadedLoop() {
    std::promise<void> ran;
    auto done = ran.get_future();
    // This relies on tasks running in posting order: when this one runs, the ones posted earlier
    // have run.
    loop_.post([&ran] { ran.set_value(); });
    // The bounded wait turns a loop that is not being driven into a false result instead of a
    // hang.
    return done.wait_for(kPatience) == std::future_status::ready;
  }

  EpollRunLoop loop_;
};

TEST_F(RunLoopTest, TimersFireInDeadlineOrder) {
  // Offsets are relative to one base date, and expectedOrder lists indexes into offsetsMs. In the
  // first case the offset 0 has index 3 and fires first, then 10 (index 1), 20 (index 2) and 30
  // (index 0).
  struct Case {
    const char* name;
    std::vector<int> offsetsMs;
    std::vector<int> expectedOrder;
  };
  const Case cases[] = {
      {"future dates", {30, 10, 20, 0}, {3, 1, 2, 0}},
      {"past dates", {-20, -10, -30}, {2, 0, 1}},
      {"mixed", {15, -5, 0, 40, 5}, {1, 2, 4, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A loop per case keeps a timer left over from a failed case out of the next one.
    EpollRunLoop loop;
    std::vector<int> fired;
    std::vector<std::shared_ptr<Timer>> timers;
    // One base for the whole case: reading the clock again for each timer would add the time spent
    // in this loop to the offsets.
    const Timer::Date base = wallNow();
    // The loop is not driven while the dates are set, so none fires before all are.
    for (std::size_t i = 0; i < c.offsetsMs.size(); ++i) {
      // Created without a reachable date, the timer cannot become due before setFireDate() gives
      // it one. The index is captured by value because i changes with the next pass.
      auto timer = loop.scheduleTimer(kDistantFutureSeconds, false, [&fired, i](Timer&) {
        fired.push_back(static_cast<int>(i));
      });
      timer->setFireDate(base + std::chrono::milliseconds(c.offsetsMs[i]));
      timers.push_back(std::move(timer));
    }
    const auto deadline = steady_clock::now() + kPatience;
    // On a timeout the loop ends with a short list, and the comparison below then shows which
    // timers did fire.
    while (fired.size() < c.offsetsMs.size() && steady_clock::now() < deadline) {
      loop.runOnce(10ms);
    }
    EXPECT_EQ(fired, c.expectedOrder);
  }
}

TEST_F(RunLoopTest, FireDateMovedEarlierTakesEffect) {
  int fired = 0;
  auto timer = loop_.scheduleTimer(3600, false, [&fired](Timer&) { ++fired; });
  // Some time has passed since scheduling, so the remaining wait is a little under the full hour;
  // 59 minutes leaves room for that.
  ASSERT_GT(loop_.timeout().value(), 59min);
  const Timer::Date soon = wallNow();
  timer->setFireDate(soon);
  // The date must come back exactly as set, with no rounding from a conversion to steady time.
  EXPECT_EQ(timer->fireDate(), soon);
  ASSERT_TRUE(driveUntil([&] { return fired == 1; }));
  // A one-shot timer becomes invalid by firing.
  EXPECT_FALSE(timer->isValid());
}

TEST_F(RunLoopTest, FireDateMovedLaterTakesEffect) {
  int fired = 0;
  // An interval of 0 is due at once, so the move below has to replace a deadline that the next
  // pass would otherwise act on.
  auto timer = loop_.scheduleTimer(0, false, [&fired](Timer&) { ++fired; });
  const Timer::Date later = wallNow() + 1h;
  timer->setFireDate(later);
  // False means that nothing ran within the 20 ms.
  EXPECT_FALSE(loop_.runOnce(20ms));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(timer->fireDate(), later);
  EXPECT_GT(loop_.timeout().value(), 59min);
  EXPECT_TRUE(timer->isValid());
}

TEST_F(RunLoopTest, FireDateMovedEarlierFromAnotherThreadWakesTheWaitingLoop) {
  std::atomic<bool> fired{false};
  auto timer = loop_.scheduleTimer(3600, false, [&fired](Timer&) { fired = true; });
  ASSERT_TRUE(loop_.startThread());
  // Once this returns, the loop's thread is running and has handled a task; what is left for it is
  // a wait of about an hour. If the new date did not wake it, waitFor() would run out of patience
  // long before.
  ASSERT_TRUE(drainThreadedLoop());
  timer->setFireDate(wallNow());
  EXPECT_TRUE(waitFor([&] { return fired.load(); }));
  // Ends the loop's thread while the timer and the flag its action writes still exist.
  loop_.stopThread();
}

TEST_F(RunLoopTest, FireDateMovedLaterFromAnotherThreadTakesEffect) {
  ASSERT_TRUE(loop_.startThread());
  ASSERT_TRUE(drainThreadedLoop());
  // The move has to land before the first date to prove anything; a machine too busy
  // for that gets a wider margin rather than a false failure.
  for (const auto margin : {300ms, 3000ms}) {
    // The actions record on the loop's thread while the test thread reads, hence the lock around
    // both.
    std::mutex mutex;
    std::vector<char> order;
    const auto record = [&](char name) {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
    // Read before scheduling, so the first fire date cannot lie before start + margin. A move seen
    // to be finished before that instant therefore came in time.
    const std::chrono::nanoseconds start = steadyNow();
    const double seconds = std::chrono::duration<double>(margin).count();
    auto moved = loop_.scheduleTimer(seconds, false, [&](Timer&) { record('m'); });
    // The marker is due at twice the margin, for example at 600 ms when the moved timer was first
    // due at 300 ms. Its firing proves that the loop has passed the old date.
    auto marker = loop_.scheduleTimer(seconds * 2, false, [&](Timer&) { record('k'); });
    moved->setFireDate(wallNow() + 1h);
    const std::chrono::nanoseconds movedAt = steadyNow();
    if (movedAt >= start + margin) {
      // Both actions refer to locals of this pass. Invalidating the timers and draining the loop
      // makes sure no firing still uses them when the pass ends.
      moved->invalidate();
      marker->invalidate();
      ASSERT_TRUE(drainThreadedLoop());
      continue;
    }
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mutex);
      return !order.empty();
    }));
    std::lock_guard lock(mutex);
    // A lone 'k' means the moved timer did not fire at its old date, since 'm' would have been
    // recorded ahead of it.
    EXPECT_EQ(order, std::vector<char>{'k'});
    EXPECT_TRUE(moved->isValid());
    moved->invalidate();
    // The mutex is still held here, which cannot block the loop's thread: the one-shot marker has
    // fired and the other timer is invalid, so no action is left that would lock it.
    loop_.stopThread();
    return;
  }
  loop_.stopThread();
  GTEST_SKIP() << "the machine was too busy to move the date in time";
}

// The polling timer of an association: an interval that never comes, a tolerance,
// and an action that sets the next fire date itself.
TEST_F(RunLoopTest, HugeIntervalTimerOnlyFiresAtTheDatesItsActionSets) {
  int fired = 0;
  Timer::Date seenInAction{};
  // By the time the action runs, the timer already holds its next date. With this interval that is
  // Date::max(), which is what seenInAction records. The first two firings replace it with a near
  // date; the third leaves it, and the timer goes quiet.
  auto timer = loop_.scheduleTimer(kDistantFutureSeconds, true, [&](Timer& t) {
    seenInAction = t.fireDate();
    if (++fired < 3) t.setFireDate(wallNow() + 5ms);
  });
  timer->setTolerance(1.0);
  EXPECT_EQ(timer->tolerance(), 1.0);
  EXPECT_EQ(timer->interval(), kDistantFutureSeconds);
  // No value means there is neither a task waiting nor a date to wait for, so a timer without a
  // reachable date adds no wake-up.
  EXPECT_EQ(loop_.timeout(), std::nullopt);
  timer->setFireDate(wallNow() + 2ms);
  ASSERT_TRUE(driveUntil([&] { return fired == 3; }));
  EXPECT_EQ(seenInAction, Timer::Date::max());
  EXPECT_EQ(loop_.timeout(), std::nullopt);
  EXPECT_FALSE(loop_.runOnce(20ms));
  EXPECT_EQ(fired, 3);
  // A repeating timer stays valid while it has no reachable date, so a later setFireDate() can
  // still start it again.
  EXPECT_TRUE(timer->isValid());
}

TEST_F(RunLoopTest, RepeatingTimerSkipsFiringsMissedWhileTheLoopWasNotDriven) {
  int fired = 0;
  auto timer = loop_.scheduleTimer(0.01, true, [&fired](Timer&) { ++fired; });
  // One second behind at an interval of 10 ms is about 100 missed firings. They must collapse into
  // the single one that dispatch() reports.
  timer->setFireDate(wallNow() - 1s);
  EXPECT_EQ(loop_.dispatch(), 1);
  EXPECT_EQ(fired, 1);
  // The next date is computed from the present, not from the old date plus one interval, which
  // would still lie almost a second back. The 10 ms are slack for the time between firing and this
  // check.
  EXPECT_GT(timer->fireDate(), wallNow() - 10ms);
  timer->invalidate();
}

TEST_F(RunLoopTest, DistantFutureNeverFires) {
  int fired = 0;
  // Due at once as scheduled, so this timer stays silent only if the call below really takes it
  // out of the pending ones. The second timer reaches the same state through its interval.
  auto set = loop_.scheduleTimer(0, true, [&fired](Timer&) { ++fired; });
  set->setFireDateDistantFuture();
  auto scheduled = loop_.scheduleTimer(kDistantFutureSeconds, false, [&fired](Timer&) { ++fired; });
  EXPECT_EQ(loop_.timeout(), std::nullopt);
  EXPECT_FALSE(loop_.runOnce(20ms));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(set->isValid());
  EXPECT_TRUE(scheduled->isValid());
  EXPECT_EQ(set->fireDate(), Timer::Date::max());
  EXPECT_EQ(scheduled->fireDate(), Timer::Date::max());
}

TEST_F(RunLoopTest, ActionCanInvalidateAnotherDueTimer) {
  std::vector<char> fired;
  // Declared ahead of the first timer because that timer's action captures it by reference; it is
  // assigned before the loop is driven.
  std::shared_ptr<Timer> second;
  auto first = loop_.scheduleTimer(kDistantFutureSeconds, false, [&](Timer&) {
    fired.push_back('a');
    second->invalidate();
  });
  second = loop_.scheduleTimer(kDistantFutureSeconds, false, [&](Timer&) { fired.push_back('b'); });
  // Both dates have passed, so one dispatch finds both timers due, and the 1 ms between them
  // settles which runs first.
  first->setFireDate(wallNow() - 2ms);
  second->setFireDate(wallNow() - 1ms);
  // The count covers actions that ran, so the timer invalidated in the middle of the pass is not
  // part of it.
  EXPECT_EQ(loop_.dispatch(), 1);
  EXPECT_EQ(fired, std::vector<char>{'a'});
  EXPECT_EQ(loop_.timeout(), std::nullopt);
}

TEST_F(RunLoopTest, InvalidateFromAnotherThreadStopsARunningTimer) {
  std::atomic<int> fired{0};
  // The action holds a copy of this pointer, which lets the weak pointer show whether the loop has
  // let go of the action.
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto timer = loop_.scheduleTimer(0.001, true, [&fired, captured](Timer&) { ++fired; });
  // Drops the test's own reference, leaving the action's as the last one.
  captured.reset();
  ASSERT_TRUE(loop_.startThread());
  ASSERT_TRUE(waitFor([&] { return fired.load() >= 3; }));
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  // A firing under way when invalidate() came may finish; none may start after it.
  ASSERT_TRUE(drainThreadedLoop());
  const int settled = fired.load();
  // A new date must not bring an invalidated timer back to life.
  timer->setFireDate(wallNow());
  ASSERT_TRUE(drainThreadedLoop());
  EXPECT_EQ(fired.load(), settled);
  loop_.stopThread();
  // Checked after the thread has ended, when no firing can still be holding the action.
  EXPECT_TRUE(watch.expired());
}

// The caller's handle may outlive the loop. Destroying the loop invalidates the timer and releases
// its action; the setters afterwards still store values that can be read back, but there is
// nothing left to fire.
TEST_F(RunLoopTest, TimerStaysSafeToUseAfterItsLoopIsGone) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto loop = std::make_unique<EpollRunLoop>();
  auto timer = loop->scheduleTimer(3600, true, [captured](Timer&) {});
  captured.reset();
  loop.reset();
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(watch.expired());
  const Timer::Date date = wallNow();
  timer->setFireDate(date);
  timer->setTolerance(0.5);
  timer->invalidate();
  EXPECT_EQ(timer->fireDate(), date);
  EXPECT_EQ(timer->tolerance(), 0.5);
}

// A backlog is run in bounded batches, in posting order, and the descriptor stays
// readable until it is gone, so a host loop keeps coming back to it.
TEST_F(RunLoopTest, PostedTasksRunInPostingOrderInBoundedBatches) {
  std::vector<int> ran;
  for (int i = 0; i < 1000; ++i) loop_.post([&ran, i] { ran.push_back(i); });
  int passes = 0;
  // The bound on passes ends the test even if the dispatches make too little progress.
  while (ran.size() < 1000u && passes < 1000) {
    pollfd ready{loop_.fd(), POLLIN, 0};
    // A timeout of 0 requires the descriptor to be readable already, before each pass over the
    // remaining backlog.
    ASSERT_EQ(::poll(&ready, 1, 0), 1) << "after " << ran.size() << " tasks";
    const int count = loop_.dispatch();
    ASSERT_GT(count, 0);
    ASSERT_LT(count, 1000);
    ++passes;
  }
  // More than one pass confirms that the backlog was split; the order check below then covers the
  // joins between batches.
  EXPECT_GT(passes, 1);
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
}

// A stop posted behind a flood of tasks takes effect after one batch, not after
// the whole backlog.
TEST_F(RunLoopTest, StopTakesEffectBetweenBatchesOfABacklog) {
  int ran = 0;
  // This task is the first in the queue, so the stop is requested in the first batch. Tasks of
  // that batch may still run, but run() has to return with part of the backlog left.
  loop_.post([this] { loop_.stop(); });
  for (int i = 0; i < 100'000; ++i) loop_.post([&ran] { ++ran; });
  loop_.run();
  EXPECT_LT(ran, 100'000);
  // Dispatching until nothing runs shows that the stop merely postponed the remaining tasks and
  // dropped none.
  while (loop_.dispatch() > 0) {
  }
  EXPECT_EQ(ran, 100'000);
}

TEST_F(RunLoopTest, TasksFromManyThreadsKeepEachThreadsOrderOnTheLoopThread) {
  constexpr int kProducers = 4;
  constexpr int kTasks = 10'000;
  std::vector<std::pair<int, int>> ran;  // touched on the loop thread only
  std::atomic<int> count{0};
  std::atomic<bool> offThread{false};
  const auto testThread = std::this_thread::get_id();
  ASSERT_TRUE(loop_.startThread());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        loop_.post([&, p, i] {
          if (std::this_thread::get_id() == testThread) offThread = true;
          ran.emplace_back(p, i);
          // Incremented after the entry is stored, so once the count reaches 4 * 10,000 = 40,000
          // the list is complete.
          ++count;
        });
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(waitFor([&] { return count.load() == kProducers * kTasks; }));
  loop_.stopThread();
  EXPECT_FALSE(offThread.load());
  // Holds the index expected next from each producer. Producers may interleave freely, but within
  // one of them the indexes must run 0, 1, 2 without a gap or a repeat.
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, index] : ran) {
    ASSERT_EQ(index, next[static_cast<std::size_t>(producer)]) << "producer " << producer;
    ++next[static_cast<std::size_t>(producer)];
  }
}

TEST_F(RunLoopTest, RunUntilReturnsAtTheDeadline) {
  const std::chrono::nanoseconds deadline = steadyNow() + 50ms;
  // False reports that the deadline ended the run; true is the answer when a stop did.
  EXPECT_FALSE(loop_.runUntil(deadline));
  EXPECT_GE(steadyNow(), deadline);
}

TEST_F(RunLoopTest, RunUntilRunsTimersBeforeItsDeadline) {
  int fired = 0;
  auto timer = loop_.scheduleTimer(0.01, false, [&fired](Timer&) { ++fired; });
  EXPECT_FALSE(loop_.runUntil(steadyNow() + 100ms));
  EXPECT_EQ(fired, 1);
}

TEST_F(RunLoopTest, StopFromAnotherThreadEndsRunUntil) {
  std::thread stopper;
  // The thread is started from a task, so its stop() comes while runUntil() is under way and not
  // before it. The task runs on the test thread, which may therefore join the thread afterwards
  // without further locking.
  loop_.post([&] { stopper = std::thread([this] { loop_.stop(); }); });
  EXPECT_TRUE(loop_.runUntil(steadyNow() + 1h));
  stopper.join();
}

// run() runs on a thread of its own here, so that a stop() that does not end it fails
// the test at once instead of hanging it.
TEST_F(RunLoopTest, StopFromAnotherThreadEndsRun) {
  std::promise<void> running;
  std::promise<void> returned;
  std::thread runner([&] {
    // Run by the loop itself, this task signals that run() has begun, so the stop below meets a
    // run in progress.
    loop_.post([&running] { running.set_value(); });
    loop_.run();
    returned.set_value();
  });
  ASSERT_EQ(running.get_future().wait_for(kPatience), std::future_status::ready);
  loop_.stop();
  if (returned.get_future().wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "run() went on after stop() from another thread";
    // Nothing else ends the loop's thread, which uses the loop this test owns.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
  bool ranAfter = false;
  loop_.post([&ranAfter] { ranAfter = true; });
  // A stop that outlived its run would end this call before the task could run.
  EXPECT_TRUE(loop_.runOnce(kPatience)) << "the stop was kept past the run it ended";
  EXPECT_TRUE(ranAfter);
}

TEST_F(RunLoopTest, StopBeforeRunIsKeptForIt) {
  loop_.stop();
  // With a deadline an hour away, true can come only from the stop requested beforehand. The
  // second call reaches its own deadline, which shows that one stop ends one run.
  EXPECT_TRUE(loop_.runUntil(steadyNow() + 1h));
  EXPECT_FALSE(loop_.runUntil(steadyNow() + 10ms));
}

TEST_F(RunLoopTest, RunOnceRunsWhatIsReady) {
  bool ran = false;
  loop_.post([&ran] { ran = true; });
  EXPECT_TRUE(loop_.runOnce(kPatience));
  EXPECT_TRUE(ran);
}

TEST_F(RunLoopTest, RunOnceWaitsForADueTimer) {
  bool fired = false;
  auto timer = loop_.scheduleTimer(0.02, false, [&fired](Timer&) { fired = true; });
  // The wait is shortened to the timer's 20 ms and is not held for the full patience.
  EXPECT_TRUE(loop_.runOnce(kPatience));
  EXPECT_TRUE(fired);
}

TEST_F(RunLoopTest, RunOnceWithNothingToDoReturnsAfterTheTimeout) {
  const std::chrono::nanoseconds start = steadyNow();
  EXPECT_FALSE(loop_.runOnce(20ms));
  EXPECT_GE(steadyNow() - start, 20ms);
}

TEST_F(RunLoopTest, DescriptorIsReadableWhileATaskWaits) {
  ASSERT_GE(loop_.fd(), 0);
  EXPECT_FALSE(readable(loop_.fd()));
  EXPECT_EQ(loop_.timeout(), std::nullopt);
  bool ran = false;
  loop_.post([&ran] { ran = true; });
  EXPECT_TRUE(readable(loop_.fd()));
  // A waiting task makes the timeout zero, so a host that looks at the timeout alone would not
  // sleep on it either.
  EXPECT_EQ(loop_.timeout(), std::chrono::nanoseconds(0));
  EXPECT_EQ(loop_.dispatch(), 1);
  EXPECT_TRUE(ran);
  // Dispatching the last task has to clear the descriptor; otherwise a host's poll would return at
  // once again and again.
  EXPECT_FALSE(readable(loop_.fd()));
}

TEST_F(RunLoopTest, DescriptorStaysReadableForATaskPostedDuringDispatch) {
  int ran = 0;
  loop_.post([&] {
    ++ran;
    loop_.post([&ran] { ++ran; });
  });
  // The inner task waits for the next dispatch. Running it in the same pass would let a task that
  // reposts itself hold the host loop forever.
  EXPECT_EQ(loop_.dispatch(), 1);
  EXPECT_TRUE(readable(loop_.fd()));
  EXPECT_EQ(loop_.dispatch(), 1);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(readable(loop_.fd()));
}

TEST_F(RunLoopTest, DescriptorBecomesReadableWhenATimerIsDue) {
  bool fired = false;
  auto timer = loop_.scheduleTimer(0.2, false, [&fired](Timer&) { fired = true; });
  // Gives the loop a later date to fall back to, so that the checks at the end see the descriptor
  // re-armed for it rather than switched off.
  auto far = loop_.scheduleTimer(3600, false, [](Timer&) {});
  // The first dispatch arms the descriptor for the timer, unless the machine was so
  // slow that the timer is already due.
  if (loop_.dispatch() == 0) {
    EXPECT_FALSE(fired);
    EXPECT_GT(loop_.timeout().value(), std::chrono::nanoseconds(0));
    // kPatience / 1ms is the plain number 10,000, the unit poll() expects.
    EXPECT_TRUE(readable(loop_.fd(), static_cast<int>(kPatience / 1ms)));
    EXPECT_EQ(loop_.dispatch(), 1);
  }
  EXPECT_TRUE(fired);
  EXPECT_FALSE(readable(loop_.fd()));
  EXPECT_GT(loop_.timeout().value(), 59min);
}

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  // EXPECT is used because a fatal ASSERT returns from its function, which does not compile in a
  // constructor. With O_NONBLOCK, reading an empty pipe fails at once instead of hanging the test.
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  void put() const { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
  void take() const {
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  }
  int ends[2] = {-1, -1};
};

TEST_F(RunLoopTest, WatchedDescriptorRunsItsHandlerThroughTheLoopsDescriptor) {
  Pipe pipe;
  std::vector<std::uint32_t> seen;
  // The handler reads the byte it was called for. Left in the pipe, it would keep the watched end,
  // and with it the loop's descriptor, readable.
  const auto id = loop_.watch(pipe.ends[0], EPOLLIN, [&](std::uint32_t events) {
    seen.push_back(events);
    pipe.take();
  });
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(readable(loop_.fd()));
  pipe.put();
  // A host loop sees the loop's own descriptor turn readable and dispatches.
  EXPECT_TRUE(readable(loop_.fd(), static_cast<int>(kPatience / 1ms)));
  EXPECT_EQ(loop_.dispatch(), 1);
  ASSERT_EQ(seen.size(), 1u);
  // Tests the one bit, since epoll may report further events along with it.
  EXPECT_NE(seen[0] & EPOLLIN, 0u);
  EXPECT_FALSE(readable(loop_.fd()));
  // Driven by runOnce, too.
  pipe.put();
  EXPECT_TRUE(driveUntil([&] { return seen.size() == 2; }));
  loop_.unwatch(*id, pipe.ends[0]);
  // Data arriving after unwatch() must reach neither the handler nor the loop's descriptor.
  pipe.put();
  EXPECT_FALSE(readable(loop_.fd()));
  EXPECT_EQ(loop_.dispatch(), 0);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(RunLoopTest, HandlerMayUnwatchItselfAndAThrowingHandlerDoesNotEndTheLoop) {
  Pipe pipe;
  // Declared first so that the handler can refer to it. It is assigned when watch() returns, and
  // the handler does not run until the loop is driven further down.
  std::optional<std::uint64_t> id;
  int calls = 0;
  id = loop_.watch(pipe.ends[0], EPOLLIN, [&](std::uint32_t) {
    ++calls;
    // From inside the handler, unwatch() cannot wait for the running call to end, as it does for
    // another thread, because it would be waiting for itself.
    loop_.unwatch(*id, pipe.ends[0]);
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(id.has_value());
  pipe.put();
  EXPECT_TRUE(driveUntil([&] { return calls == 1; }));
  // The byte is still there, but the registration is gone.
  EXPECT_EQ(loop_.dispatch(), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(RunLoopTest, UnwatchFromAnotherThreadWaitsForTheRunningHandler) {
  Pipe pipe;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> left{false};
  const auto id = loop_.watch(pipe.ends[0], EPOLLIN, [&](std::uint32_t) {
    entered.set_value();
    released.wait();
    // Set as the handler's last act: an unwatch() that returned too early would read false here.
    left = true;
  });
  ASSERT_TRUE(id.has_value());
  pipe.put();
  std::thread driver([this] { loop_.runOnce(kPatience); });
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  std::atomic<bool> leftWhenUnwatched{false};
  std::thread unwatcher([&] {
    loop_.unwatch(*id, pipe.ends[0]);
    leftWhenUnwatched = left.load();
  });
  // Whether unwatch() begins before or after this point, it may return only once the handler is
  // through, so the expected result does not depend on how the threads are scheduled.
  release.set_value();
  unwatcher.join();
  driver.join();
  EXPECT_TRUE(leftWhenUnwatched);
}

TEST_F(RunLoopTest, HostLoopOnDescriptorAndTimeoutRunsTimers) {
  int fired = 0;
  auto timer = loop_.scheduleTimer(0.005, true, [&fired](Timer& t) {
    if (++fired == 3) t.invalidate();
  });
  // What a host's event loop does: wait on the descriptor at most timeout(), dispatch.
  const auto deadline = steady_clock::now() + kPatience;
  while (fired < 3 && steady_clock::now() < deadline) {
    // Rounded up, because 0.4 ms cut down to 0 would make the host spin until the timer is due.
    // The value exists as long as fewer than three firings have run, since the timer is still
    // valid then.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(loop_.timeout().value());
    readable(loop_.fd(),
             static_cast<int>(std::min<std::chrono::milliseconds>(wait, 100ms).count()));
    // Called whether or not the descriptor was readable, as the wait may also have ended by its
    // timeout.
    loop_.dispatch();
  }
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(loop_.timeout(), std::nullopt);
}

TEST_F(RunLoopTest, LibraryThreadRunsTheLoopAndEnds) {
  const std::size_t before = threadCount();
  ASSERT_TRUE(loop_.startThread());
  // A second start is refused while the thread runs, which the count of one extra thread below
  // confirms.
  EXPECT_FALSE(loop_.startThread());
  std::promise<std::thread::id> ranOn;
  auto id = ranOn.get_future();
  loop_.post([&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(id.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_EQ(threadCount(), before + 1);
  // The thread drives the loop, so a host's dispatch backs off.
  loop_.post([] {});
  EXPECT_EQ(loop_.dispatch(), 0);
  loop_.stopThread();
  // A joined thread may linger in /proc for a moment after the join returns.
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }));
  // Stopping is not final: the same loop can be given a new thread.
  ASSERT_TRUE(loop_.startThread());
  EXPECT_TRUE(drainThreadedLoop());
  loop_.stopThread();
}

TEST_F(RunLoopTest, LibraryThreadCanBeStoppedFromItsOwnTask) {
  const std::size_t before = threadCount();
  ASSERT_TRUE(loop_.startThread());
  // A thread cannot join itself, so here the call cannot wait for the thread to end. The test
  // watches the thread count instead, then checks that a new thread can be started.
  loop_.post([this] { loop_.stopThread(); });
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }));
  ASSERT_TRUE(loop_.startThread());
  EXPECT_TRUE(drainThreadedLoop());
  loop_.stopThread();
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }));
}

TEST(MainLoop, RunsTheMainQueueOfTheServices) {
  ASSERT_EQ(services().mainLoop, &systemMainLoop());
  ASSERT_GE(MainLoop::fd(), 0);
  bool ran = false;
  services().mainLoop->post([&ran] { ran = true; });
  EXPECT_TRUE(readable(MainLoop::fd()));
  EXPECT_EQ(MainLoop::timeout(), 0ms);
  // The longest possible wait must not overflow when the loop turns it into a deadline. A task is
  // ready, so the call returns without waiting.
  EXPECT_TRUE(MainLoop::runOnce(std::chrono::milliseconds::max()));
  EXPECT_TRUE(ran);
}

TEST(MainLoop, DispatchAndRunUntil) {
  int ran = 0;
  services().mainLoop->post([&ran] { ++ran; });
  EXPECT_EQ(MainLoop::dispatch(), 1);
  auto timer = services().mainLoop->scheduleTimer(0.01, false, [&ran](Timer&) { ++ran; });
  // The one-shot timer fires well within the 100 ms and brings the count from 1 to 2; the run
  // itself still ends at its deadline.
  EXPECT_FALSE(MainLoop::runUntil(steady_clock::now() + 100ms));
  EXPECT_EQ(ran, 2);
  services().mainLoop->post([] { MainLoop::stop(); });
  EXPECT_TRUE(MainLoop::runUntil(steady_clock::now() + 1h));
}

TEST(MainLoop, HandsTheLoopToALibraryThread) {
  ASSERT_TRUE(MainLoop::startThread());
  EXPECT_FALSE(MainLoop::startThread());
  std::promise<std::thread::id> ranOn;
  auto id = ranOn.get_future();
  services().mainLoop->post([&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(id.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  MainLoop::stopThread();
  // With nothing pending, MainLoop gives -1 ms where the loop's own timeout() has no value. A
  // negative timeout makes poll() wait without limit.
  EXPECT_EQ(MainLoop::timeout(), -1ms);
}

}  // namespace
}  // namespace netclock::platform
