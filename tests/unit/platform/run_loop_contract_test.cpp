// SPDX-License-Identifier: MIT
// The run loop's contract, run against the epoll loop on the real clocks and against
// the simulated scheduler on virtual time: what the clock relies on of timers (fire
// dates, tolerance, rescheduling in the action, invalidation) and of posted tasks.
//
// Where the simulation differs from Linux:
// - Time. The epoll loop fires a timer at or after its fire date, up to its tolerance
//   later so that wake-ups coalesce (and later still on a busy machine); the
//   scheduler fires it exactly at its deadline on the virtual clock. Both report the
//   tolerance they were given; the scheduler does not use it.
// - Batches. The epoll loop runs at most kMaxTasksPerPass (128) posted tasks in one
//   pass and then the due timers, so a backlog cannot hold timers off; a host that
//   calls dispatch() sees a backlog in several passes. The scheduler has no passes:
//   each posted task and each firing is one event, run in the order of its virtual
//   instant and, at one instant, in the order it was scheduled. What both promise,
//   and what this contract checks, is that a due timer does not wait behind a whole
//   backlog; the batches themselves are tested in run_loop_test.cpp.
// - Dates already past. The epoll loop runs every due timer in the order of its
//   fire date, so of two dates set in the past the earlier fires first. The
//   scheduler turns a past date into the current instant, so such timers fire in
//   the order their dates were set (run_loop_test.cpp covers the Linux order). The
//   clock sets only dates to come.
// - Threads. The epoll loop runs timers and tasks on whichever thread drives it (the
//   host's, or the library's own); the scheduler on the thread that steps it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/epoll_run_loop.h"
#include "platform/run_loop.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/virtual_clock.h"
#include "runtime_test_support.h"

namespace netclock::platform::contract {

using namespace std::chrono_literals;
using Date = Timer::Date;

// The epoll loop, driven on the test's thread.
class LinuxRunLoop {
 public:
  // A span that is short for the test and long for the loop.
  static constexpr std::chrono::milliseconds kShort{20};

  RunLoop& loop() { return loop_; }
  Date now() const { return std::chrono::system_clock::now(); }

  // Drives the loop until done() holds; false when patience runs out.
  template <typename Done>
  bool driveUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_.runOnce(10ms);
    }
    return true;
  }
  void driveFor(std::chrono::nanoseconds span) {
    loop_.runUntil(std::chrono::steady_clock::now().time_since_epoch() + span);
  }

 private:
  EpollRunLoop loop_;
};

// The discrete-event scheduler on a virtual clock, stepped by the test.
class SimulatedRunLoop {
 public:
  static constexpr std::chrono::milliseconds kShort{20};

  RunLoop& loop() { return scheduler_; }
  Date now() const {
    const timespec wall = clock_.wallClock();
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(wall.tv_sec) +
                                                           std::chrono::nanoseconds(wall.tv_nsec)));
  }

  template <typename Done>
  bool driveUntil(Done done) {
    for (int events = 0; !done() && events < 1'000'000; ++events) {
      if (!scheduler_.step()) break;
    }
    return done();
  }
  void driveFor(std::chrono::nanoseconds span) { scheduler_.runFor(span); }

 private:
  sim::VirtualClock clock_;
  sim::Scheduler scheduler_{clock_};
};

template <typename Driver>
class RunLoopContract : public ::testing::Test {
 protected:
  Driver driver;
  RunLoop& loop = driver.loop();
};

using RunLoops = ::testing::Types<LinuxRunLoop, SimulatedRunLoop>;
TYPED_TEST_SUITE(RunLoopContract, RunLoops);

// Dates in the past all fire at once; their order among themselves is where the two
// differ (see above), so every table here has at most one.
TYPED_TEST(RunLoopContract, TimersFireInTheOrderOfTheirFireDates) {
  struct Case {
    const char* name;
    std::vector<int> offsetsMs;
    std::vector<int> expectedOrder;
  };
  const Case cases[] = {
      {"future dates", {30, 10, 20, 1}, {3, 1, 2, 0}},
      {"one past date", {-20}, {0}},
      {"mixed", {15, -5, 1, 40, 5}, {1, 2, 4, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fired;
    std::vector<std::shared_ptr<Timer>> timers;
    const Date base = this->driver.now();
    // The loop is not driven while the dates are set, so none fires before all are.
    for (std::size_t i = 0; i < c.offsetsMs.size(); ++i) {
      auto timer = this->loop.scheduleTimer(kDistantFutureSeconds, false, [&fired, i](Timer&) {
        fired.push_back(static_cast<int>(i));
      });
      timer->setFireDate(base + std::chrono::milliseconds(c.offsetsMs[i]));
      timers.push_back(std::move(timer));
    }
    ASSERT_TRUE(this->driver.driveUntil([&] { return fired.size() == c.offsetsMs.size(); }));
    EXPECT_EQ(fired, c.expectedOrder);
  }
}

TYPED_TEST(RunLoopContract, ATimerNeverFiresBeforeItsFireDateWhateverItsTolerance) {
  Date firedAt{};
  auto timer = this->loop.scheduleTimer(3600, false, [&](Timer&) { firedAt = this->driver.now(); });
  timer->setTolerance(0.5);
  EXPECT_EQ(timer->tolerance(), 0.5);
  const Date due = this->driver.now() + TypeParam::kShort;
  timer->setFireDate(due);
  EXPECT_EQ(timer->fireDate(), due);
  ASSERT_TRUE(this->driver.driveUntil([&] { return firedAt != Date{}; }));
  EXPECT_GE(firedAt, due);
  timer->setTolerance(-1.0);
  EXPECT_EQ(timer->tolerance(), 0.0) << "a negative tolerance means none";
}

TYPED_TEST(RunLoopContract, ATimerMovedEarlierFiresAtItsNewDate) {
  int fired = 0;
  auto timer = this->loop.scheduleTimer(3600, false, [&fired](Timer&) { ++fired; });
  timer->setFireDate(this->driver.now());
  ASSERT_TRUE(this->driver.driveUntil([&] { return fired == 1; }));
  EXPECT_FALSE(timer->isValid()) << "a one-shot timer ends when it fires";
}

TYPED_TEST(RunLoopContract, ARepeatingTimerIsMovedOnByItsIntervalBeforeItsActionRuns) {
  const Date first = this->driver.now();
  Date seenInAction{};
  auto timer = this->loop.scheduleTimer(3600, true,
                                        [&seenInAction](Timer& t) { seenInAction = t.fireDate(); });
  timer->setFireDate(first);
  ASSERT_TRUE(this->driver.driveUntil([&] { return seenInAction != Date{}; }));
  EXPECT_EQ(seenInAction, first + 3600s);
  EXPECT_TRUE(timer->isValid());
}

// A fire date some intervals back stands for a loop that was not driven that long:
// the timer fires once and moves on to the first date of its grid still to come.
TYPED_TEST(RunLoopContract, ARepeatingTimerSkipsTheFiringsItMissed) {
  constexpr auto kInterval = 60s;
  struct Case {
    const char* name;
    std::chrono::milliseconds back;
    int intervalsOn;
  };
  const Case cases[] = {
      {"half an interval back", 30s, 1},
      {"one and a half back", 90s, 2},
      {"exactly two back: the date now is not to come", 120s, 3},
      {"a thousand and a quarter back", 1000 * kInterval + 15s, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fired = 0;
    Date seenInAction{};
    auto timer = this->loop.scheduleTimer(std::chrono::duration<double>(kInterval).count(), true,
                                          [&](Timer& t) {
                                            ++fired;
                                            seenInAction = t.fireDate();
                                          });
    const Date first = this->driver.now() - c.back;
    timer->setFireDate(first);
    ASSERT_TRUE(this->driver.driveUntil([&] { return fired > 0; }));
    this->driver.driveFor(TypeParam::kShort);
    EXPECT_EQ(fired, 1) << "missed firings are not run in a burst";
    EXPECT_EQ(seenInAction, first + c.intervalsOn * kInterval);
    EXPECT_EQ(timer->fireDate(), seenInAction);
    timer->invalidate();
  }
}

TYPED_TEST(RunLoopContract, AFireDateSetByTheActionWins) {
  int fired = 0;
  auto timer = this->loop.scheduleTimer(3600, true, [&](Timer& t) {
    if (++fired == 1) t.setFireDate(this->driver.now() + TypeParam::kShort);
  });
  timer->setFireDate(this->driver.now());
  ASSERT_TRUE(this->driver.driveUntil([&] { return fired == 2; }));
  EXPECT_GT(timer->fireDate(), this->driver.now() + 59min) << "the interval applies again";
  this->driver.driveFor(TypeParam::kShort * 2);
  EXPECT_EQ(fired, 2);
}

// The polling timer of an association: an interval that never comes, a tolerance,
// and an action that sets each next fire date itself.
TYPED_TEST(RunLoopContract, AHugeIntervalTimerFiresOnlyAtTheDatesItsActionSets) {
  int fired = 0;
  Date seenInAction{};
  auto timer = this->loop.scheduleTimer(kDistantFutureSeconds, true, [&](Timer& t) {
    seenInAction = t.fireDate();
    if (++fired < 3) t.setFireDate(this->driver.now() + 5ms);
  });
  timer->setTolerance(1.0);
  EXPECT_EQ(timer->interval(), kDistantFutureSeconds);
  EXPECT_EQ(timer->fireDate(), Date::max());
  timer->setFireDate(this->driver.now() + 2ms);
  ASSERT_TRUE(this->driver.driveUntil([&] { return fired == 3; }));
  EXPECT_EQ(seenInAction, Date::max());
  this->driver.driveFor(TypeParam::kShort * 2);
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(timer->isValid());
}

TYPED_TEST(RunLoopContract, TheDistantFutureKeepsATimerValidAndSilent) {
  int fired = 0;
  auto moved = this->loop.scheduleTimer(0.001, true, [&fired](Timer&) { ++fired; });
  moved->setFireDateDistantFuture();
  auto scheduled =
      this->loop.scheduleTimer(kDistantFutureSeconds, false, [&fired](Timer&) { ++fired; });
  this->driver.driveFor(TypeParam::kShort * 2);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(moved->isValid());
  EXPECT_TRUE(scheduled->isValid());
  EXPECT_EQ(moved->fireDate(), Date::max());
  EXPECT_EQ(scheduled->fireDate(), Date::max());
}

TYPED_TEST(RunLoopContract, AnActionMayInvalidateItsOwnTimer) {
  int fired = 0;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto timer = this->loop.scheduleTimer(0.001, true, [&fired, captured](Timer& t) {
    ++fired;
    t.invalidate();
  });
  captured.reset();
  ASSERT_TRUE(this->driver.driveUntil([&] { return fired == 1; }));
  this->driver.driveFor(TypeParam::kShort * 2);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(watch.expired()) << "an invalidated timer still holds what its action captured";
}

TYPED_TEST(RunLoopContract, InvalidateStopsATimerForGoodAndReleasesItsAction) {
  int fired = 0;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto timer = this->loop.scheduleTimer(0.001, true, [&fired, captured](Timer&) { ++fired; });
  captured.reset();
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(watch.expired());
  timer->setFireDate(this->driver.now());
  this->driver.driveFor(TypeParam::kShort * 2);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(timer->isValid());
}

TYPED_TEST(RunLoopContract, AOneShotTimerIsInvalidInItsActionAndIsThenLetGo) {
  bool validInAction = true;
  auto timer =
      this->loop.scheduleTimer(0.001, false, [&](Timer& t) { validInAction = t.isValid(); });
  std::weak_ptr<Timer> watch = timer;
  timer.reset();
  ASSERT_FALSE(watch.expired()) << "the loop keeps a valid timer alive";
  ASSERT_TRUE(this->driver.driveUntil([&] { return watch.expired(); }));
  EXPECT_FALSE(validInAction);
}

TYPED_TEST(RunLoopContract, PostedTasksRunInPostingOrder) {
  std::vector<int> ran;
  this->loop.post([&] {
    ran.push_back(0);
    this->loop.post([&ran] { ran.push_back(3); });
  });
  this->loop.post([&ran] { ran.push_back(1); });
  this->loop.post([&ran] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty()) << "post() runs nothing itself";
  ASSERT_TRUE(this->driver.driveUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TYPED_TEST(RunLoopContract, ADueTimerDoesNotWaitBehindAWholeBacklogOfTasks) {
  constexpr std::size_t kBacklog = 1000;
  std::size_t tasksRun = 0;
  std::size_t tasksBeforeTheTimer = kBacklog + 1;
  auto timer = this->loop.scheduleTimer(kDistantFutureSeconds, false,
                                        [&](Timer&) { tasksBeforeTheTimer = tasksRun; });
  timer->setFireDate(this->driver.now() - 1s);
  for (std::size_t i = 0; i < kBacklog; ++i) this->loop.post([&tasksRun] { ++tasksRun; });
  ASSERT_TRUE(this->driver.driveUntil([&] { return tasksRun == kBacklog; }));
  EXPECT_LT(tasksBeforeTheTimer, kBacklog);
}

}  // namespace netclock::platform::contract
