// SPDX-License-Identifier: MIT
// Tests of the discrete-event scheduler beyond the run loop's and the queues' contracts
// (run_loop_contract_test.cpp, dispatch_contract_test.cpp): exact virtual instants,
// event order, lifetimes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/scheduler.h"
#include "platform/sim/virtual_clock.h"

namespace netclock::platform::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Drives a Scheduler over a VirtualClock and checks what ran, in which order and at which virtual
// instant. Tests queue work through at, after, post or scheduleTimer, then move time on with step,
// runUntil, runFor or runUntilIdle. Tasks made by mark append to trace, which is compared as a
// whole, so an extra, missing or misplaced event fails the test. Each test gets a fresh fixture,
// so virtual time starts at zero with nothing queued.
class SchedulerTest : public ::testing::Test {
 protected:
  // Records a label with the virtual instant at which it ran.
  Task mark(std::string label) {
    // The clock is read when the task runs, not when it is made. Calling the result at once, as in
    // mark("b")(), records the label from inside an event that does more work.
    return [this, label = std::move(label)] { trace.push_back({label, clock.monotonic()}); };
  }
  // The date counts from the wall time at the moment of the call: after runFor(1s), wallIn(4s)
  // stands for virtual instant 5 s.
  Timer::Date wallIn(nanoseconds span) const {
    const timespec now = clock.wallClock();
    return Timer::Date(std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec) + span);
  }

  struct Entry {
    std::string label;
    nanoseconds at;
    bool operator==(const Entry&) const = default;
    // gtest finds this through argument-dependent lookup and prints an entry as, say,
    // a1@10000000ns when a comparison fails.
    friend void PrintTo(const Entry& e, std::ostream* os) {
      *os << e.label << "@" << e.at.count() << "ns";
    }
  };

  // Declared before the scheduler that is built on it, so it is constructed first and destroyed
  // after it.
  VirtualClock clock;
  Scheduler scheduler{clock};
  std::vector<Entry> trace;
};

TEST_F(SchedulerTest, EventsRunInTimeOrderAndTiesInSchedulingOrder) {
  scheduler.at(30ms, mark("c"));
  scheduler.at(10ms, mark("a1"));
  scheduler.after(20ms, mark("b"));
  scheduler.at(10ms, mark("a2"));
  scheduler.post(mark("now"));
  EXPECT_EQ(scheduler.pendingEvents(), 5u);
  // The posted task is due at the current instant, still 0, so it comes ahead of the events queued
  // before it.
  EXPECT_EQ(scheduler.nextEventTime(), 0ns);
  EXPECT_EQ(scheduler.runUntilIdle(), 5u);
  EXPECT_EQ(trace, (std::vector<Entry>{
                       {"now", 0ms}, {"a1", 10ms}, {"a2", 10ms}, {"b", 20ms}, {"c", 30ms}}));
  EXPECT_FALSE(scheduler.step());
  EXPECT_EQ(scheduler.nextEventTime(), std::nullopt);
}

TEST_F(SchedulerTest, EventsScheduledByEventsKeepTheOrder) {
  scheduler.at(5ms, [&] {
    // Even a zero delay goes behind what is already queued for this instant: "second" was queued
    // before the run began, so it runs first.
    scheduler.after(0ns, mark("same instant, later"));
    scheduler.after(1ms, mark("later"));
    mark("first")();
  });
  scheduler.at(5ms, mark("second"));
  scheduler.runUntilIdle();
  EXPECT_EQ(trace,
            (std::vector<Entry>{
                {"first", 5ms}, {"second", 5ms}, {"same instant, later", 5ms}, {"later", 6ms}}));
}

TEST_F(SchedulerTest, AnInstantInThePastMeansNow) {
  // Time advances the full second with nothing queued. The event for 100 ms is then 900 ms late
  // and runs at 1 s; the clock never turns back for it.
  scheduler.runFor(1s);
  scheduler.at(100ms, mark("late"));
  ASSERT_TRUE(scheduler.step());
  EXPECT_EQ(trace, (std::vector<Entry>{{"late", 1s}}));
}

TEST_F(SchedulerTest, RunUntilRunsUpToTheInstantAndLeavesTheClockThere) {
  scheduler.at(10ms, mark("a"));
  scheduler.at(20ms, [&] {
    mark("b")();
    scheduler.after(5ms, mark("spawned inside"));
    scheduler.after(50ms, mark("spawned beyond"));
  });
  scheduler.at(25ms, mark("edge"));
  scheduler.at(26ms, mark("after"));
  // The limit is inclusive and covers work added on the way: one event at 10 ms, one at 20 ms and
  // two at 25 ms make four. Those at 26 ms and 20 + 50 = 70 ms stay queued.
  EXPECT_EQ(scheduler.runUntil(25ms), 4u);
  EXPECT_EQ(clock.monotonic(), 25ms);
  // "edge" was scheduled before "spawned inside", so it wins the tie.
  EXPECT_EQ(trace, (std::vector<Entry>{
                       {"a", 10ms}, {"b", 20ms}, {"edge", 25ms}, {"spawned inside", 25ms}}));
  EXPECT_EQ(scheduler.pendingEvents(), 2u);
  // From 25 ms this reaches 35 ms and passes the event at 26 ms. The clock stops at the limit, not
  // at the last event.
  EXPECT_EQ(scheduler.runFor(10ms), 1u);
  EXPECT_EQ(clock.monotonic(), 35ms);
  EXPECT_EQ(scheduler.runFor(1h), 1u);
  EXPECT_EQ(clock.monotonic(), 1h + 35ms);
}

TEST_F(SchedulerTest, RunUntilIdleStopsAtTheCap) {
  // The closure holds itself by reference, so the variable must outlive every run of a queued
  // copy. Each run queues the next, so the queue never drains and the cap alone ends runUntilIdle.
  std::function<void()> again = [&] { scheduler.after(1s, again); };
  scheduler.post(again);
  // The first run is at 0 s, so the hundredth is at 99 s, and the event it queued for 100 s
  // remains.
  EXPECT_EQ(scheduler.runUntilIdle(100), 100u);
  EXPECT_EQ(clock.monotonic(), 99s);
  EXPECT_EQ(scheduler.pendingEvents(), 1u);
}

TEST_F(SchedulerTest, PostedTasksRunInOrderAtTheCurrentInstant) {
  scheduler.runFor(3s);
  scheduler.post(mark("p1"));
  scheduler.post([&] {
    mark("p2")();
    // Queued while p3 is already waiting, so it runs after p3, though still at 3 s.
    scheduler.post(mark("p4 from p2"));
  });
  scheduler.post(mark("p3"));
  scheduler.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<Entry>{{"p1", 3s},
                                       {"p2", 3s},
                                       {"p3", 3s},
                                       {"p4 from p2", 3s}}));
}

struct OneShot {
  const char* label;
  double interval;
};

TEST_F(SchedulerTest, OneShotTimersFireInDeadlineOrderAndEndInvalid) {
  // Two timers share the 1 s deadline to show that ties go by scheduling order, and 2.5 shows that
  // fractions of a second are kept.
  const std::vector<OneShot> cases{{"3s", 3.0}, {"1s", 1.0}, {"2.5s", 2.5}, {"1s again", 1.0}};
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<bool> validInAction;
  for (const auto& c : cases) {
    timers.push_back(scheduler.scheduleTimer(c.interval, false, [&, label = c.label](Timer& t) {
      mark(label)();
      // A one-shot timer is already invalid when its action starts, so this records false for each
      // timer.
      validInAction.push_back(t.isValid());
    }));
  }
  EXPECT_EQ(scheduler.pendingEvents(), cases.size());
  scheduler.runUntilIdle();
  EXPECT_EQ(trace,
            (std::vector<Entry>{{"1s", 1s}, {"1s again", 1s}, {"2.5s", 2500ms}, {"3s", 3s}}));
  EXPECT_EQ(validInAction, std::vector<bool>(cases.size(), false));
  for (const auto& timer : timers) EXPECT_FALSE(timer->isValid());
}

TEST_F(SchedulerTest, AMovedFireDateTakesEffect) {
  auto timer = scheduler.scheduleTimer(10.0, false, [&](Timer&) { mark("fired")(); });
  // Exact equality holds because virtual time stands still between scheduling and this call.
  EXPECT_EQ(timer->fireDate(), wallIn(10s));
  timer->setFireDate(wallIn(2s));
  EXPECT_EQ(timer->fireDate(), wallIn(2s));
  scheduler.runFor(1s);
  // Called at 1 s, so the new deadline is 1 + 4 = 5 s. The single trace entry shows that the
  // earlier deadlines of 10 s and 2 s no longer fire.
  timer->setFireDate(wallIn(4s));  // later again, from outside the loop
  scheduler.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<Entry>{{"fired", 5s}}));
}

TEST_F(SchedulerTest, AFireDateInThePastFiresAtOnce) {
  auto timer = scheduler.scheduleTimer(10.0, false, [&](Timer&) { mark("fired")(); });
  scheduler.runFor(1s);
  timer->setFireDate(wallIn(-1h));
  scheduler.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<Entry>{{"fired", 1s}}));
}

TEST_F(SchedulerTest, SteppingTheWallClockLeavesAnArmedDeadline) {
  auto timer = scheduler.scheduleTimer(10.0, false, [&](Timer&) { mark("fired")(); });
  timer->setFireDate(wallIn(3s));
  // The deadline is kept in monotonic time once set, so the timer still fires at 3 s although the
  // wall clock now reads an hour more.
  clock.stepWall(1h);
  scheduler.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<Entry>{{"fired", 3s}}));
}

TEST_F(SchedulerTest, RepeatingTimerMovesOnByItsIntervalBeforeItsAction) {
  std::vector<nanoseconds> fireDateInAction;
  auto timer = scheduler.scheduleTimer(5.0, true, [&](Timer& t) {
    mark("tick")();
    // The date has already moved on when the action runs: in the tick at 5 s it reads 10 s, which
    // is 5 s ahead. An action that sets its own fire date therefore isn't overwritten by this
    // step.
    fireDateInAction.push_back(t.fireDate() - wallIn(0ns));
  });
  scheduler.runFor(16s);
  EXPECT_EQ(trace, (std::vector<Entry>{{"tick", 5s}, {"tick", 10s}, {"tick", 15s}}));
  EXPECT_EQ(fireDateInAction, std::vector<nanoseconds>(3, 5s));
  EXPECT_TRUE(timer->isValid());
  EXPECT_EQ(timer->interval(), 5.0);
}

TEST_F(SchedulerTest, DistantFutureKeepsTheTimerValidButSilent) {
  auto timer = scheduler.scheduleTimer(1.0, true, [&](Timer&) { mark("tick")(); });
  timer->setTolerance(0.5);
  scheduler.runFor(2s);
  timer->setFireDateDistantFuture();
  // A silenced timer leaves no event behind. Otherwise runUntilIdle would have something to run
  // for a timer that is still valid.
  EXPECT_EQ(scheduler.pendingEvents(), 0u);
  EXPECT_EQ(scheduler.runUntilIdle(), 0u);
  EXPECT_TRUE(timer->isValid());
  EXPECT_EQ(timer->fireDate(), Timer::Date::max());
  EXPECT_EQ(timer->tolerance(), 0.5);
  EXPECT_EQ(trace, (std::vector<Entry>{{"tick", 1s}, {"tick", 2s}})) << "tolerance not used";
}

TEST_F(SchedulerTest, ANonPositiveIntervalStillMovesTime) {
  int ticks = 0;
  auto timer = scheduler.scheduleTimer(0.0, true, [&](Timer&) { ++ticks; });
  scheduler.runFor(1ms);
  // Ten ticks within 1 ms fit a substituted interval of 0.1 ms, with the first tick one interval
  // in and the last on the limit. With a true zero interval, time would never reach the limit.
  EXPECT_EQ(ticks, 10);
  EXPECT_GT(timer->interval(), 0.0);
}

TEST_F(SchedulerTest, InvalidateStopsTheTimerAndReleasesItsAction) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // Moving held into the action leaves no other owner, so watch expires exactly when the action is
  // destroyed.
  auto timer = scheduler.scheduleTimer(1.0, true, [held = std::move(held)](Timer&) { ++*held; });
  scheduler.runFor(3s);
  EXPECT_EQ(*watch.lock(), 3);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(scheduler.pendingEvents(), 0u);
  // Neither a new fire date nor a second invalidate revives an invalid timer: the following 5 s
  // run no event.
  timer->setFireDate(wallIn(1s));
  timer->invalidate();
  EXPECT_EQ(scheduler.runFor(5s), 0u);
}

TEST_F(SchedulerTest, TheLoopKeepsAValidTimerAlive) {
  int ticks = 0;
  // The returned pointer is dropped at once, so from here on only the scheduler keeps the timer
  // alive.
  std::weak_ptr<Timer> weak = scheduler.scheduleTimer(1.0, true, [&](Timer&) { ++ticks; });
  scheduler.runFor(2s);
  EXPECT_EQ(ticks, 2);
  ASSERT_FALSE(weak.expired());
  weak.lock()->invalidate();
  EXPECT_TRUE(weak.expired());
}

TEST_F(SchedulerTest, ClearDropsWorkEvenWhenItsDestructionSchedulesMore) {
  // Destroying this task's capture posts another, as an object's destructor might.
  struct PostsWhenDestroyed {
    explicit PostsWhenDestroyed(Scheduler& s) : scheduler(s) {}
    ~PostsWhenDestroyed() {
      // Runs while the scheduler is destroying its queued tasks, so post must be callable from
      // within clear.
      scheduler.post([] {});
    }
    Scheduler& scheduler;
  };
  auto guard = std::make_shared<PostsWhenDestroyed>(scheduler);
  std::weak_ptr<PostsWhenDestroyed> watch = guard;
  scheduler.after(1s, [guard = std::move(guard)] {});
  auto timer = scheduler.scheduleTimer(1.0, true, [](Timer&) {});
  // The pending count of zero below includes the task that the guard's destructor posts during
  // this call.
  scheduler.clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(scheduler.pendingEvents(), 0u);
}

TEST(SchedulerLifetime, TimersOutliveTheScheduler) {
  VirtualClock clock;
  std::shared_ptr<Timer> timer;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    // The inner scope destroys the scheduler while the timer pointer outside it lives on.
    Scheduler scheduler(clock);
    timer = scheduler.scheduleTimer(1.0, true, [held = std::move(held)](Timer&) {});
  }
  EXPECT_TRUE(watch.expired()) << "the scheduler let go of the action";
  EXPECT_FALSE(timer->isValid());
  // With no scheduler left, the date is merely stored and read back; the calls must not reach for
  // the destroyed object.
  timer->setFireDate(Timer::Date{} + 1s);
  EXPECT_EQ(timer->fireDate(), Timer::Date{} + 1s);
  timer->setFireDateDistantFuture();
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
}

TEST_F(SchedulerTest, OtherThreadsMayQueueWorkAndTouchTimers) {
  auto timer = scheduler.scheduleTimer(1.0, true, [](Timer&) {});
  std::atomic<int> ran{0};
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) {
      scheduler.post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
      timer->setFireDate(Timer::Date{} + std::chrono::seconds(i));
      timer->setTolerance(0.1);
    }
    timer->invalidate();
  });
  // Real time, so that lost work ends in a failed expectation instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ran.load(std::memory_order_relaxed) < 1000 &&
         std::chrono::steady_clock::now() < deadline) {
    scheduler.runFor(1s);
    std::this_thread::yield();
  }
  // The loop may end before the thread reaches its invalidate; joining makes that call visible to
  // the checks below.
  other.join();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_FALSE(timer->isValid());
}

TEST_F(SchedulerTest, SimulatedHoursOfTimersStayCheap) {
  std::vector<std::shared_ptr<Timer>> timers;
  int ticks = 0;
  for (int i = 1; i <= 4; ++i) {
    timers.push_back(scheduler.scheduleTimer(static_cast<double>(i), true, [&](Timer&) {
      ++ticks;
      scheduler.post([] {});
    }));
  }
  // The end is inclusive: 36000 s is a multiple of 1, 2, 3 and 4, so all four timers fire on the
  // last instant, and the tasks they post there still count. That gives 75000 ticks and 150000
  // events.
  const std::size_t ran = scheduler.runFor(10h);
  // Per second of 10 h: 1 + 1/2 + 1/3 + 1/4 firings, each with one posted task.
  const int expectedTicks = 36000 + 18000 + 12000 + 9000;
  EXPECT_EQ(ticks, expectedTicks);
  EXPECT_EQ(ran, 2u * static_cast<std::size_t>(expectedTicks));
}

}  // namespace
}  // namespace netclock::platform::sim
