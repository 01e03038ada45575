// SPDX-License-Identifier: MIT
// The discrete-event scheduler of the simulated platform: one ordered table of
// events on virtual monotonic time, serving the run loop, timers and queues.
#include "platform/sim/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/timer_arithmetic.h"

namespace netclock::platform::sim {
namespace {

using Date = Timer::Date;

Nanoseconds wallNs(const VirtualClock& clock) {
  return timespecNs(clock.wallClock());
}

}  // namespace

class SimTimer;

// Shared by the scheduler and everything it hands out, which hold it weakly: once
// the scheduler is gone their calls find nothing and do nothing.
class SchedulerState {
 public:
  struct Key {
    Nanoseconds at;
    std::uint64_t sequence;
    auto operator<=>(const Key&) const = default;
  };
  // A task, or the firing of a valid timer (which the timer table owns).
  struct Event {
    Task task;
    SimTimer* timer = nullptr;
  };

  explicit SchedulerState(VirtualClock& clock) : clock_(clock) {}

  void schedule(Nanoseconds at, Task task);
  std::shared_ptr<Timer> scheduleTimer(const std::shared_ptr<SchedulerState>& self,
                                       double intervalSeconds, bool repeats,
                                       RunLoop::TimerAction action);
  void setFireDate(SimTimer& timer, Date date);
  void invalidate(SimTimer& timer);

  // Runs the first event if it is due by the limit; false when none is.
  bool runNext(Nanoseconds limit);
  std::size_t pending() const;
  std::optional<Nanoseconds> nextTime() const;
  void clear();

  VirtualClock& clock() { return clock_; }

 private:
  Nanoseconds nowLocked() const REQUIRES(mutex_) { return clock_.monotonic().count(); }
  void armLocked(SimTimer& timer, Nanoseconds deadline) REQUIRES(mutex_);
  void disarmLocked(SimTimer& timer) REQUIRES(mutex_);

  VirtualClock& clock_;
  mutable Mutex mutex_;
  std::map<Key, Event> events_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::shared_ptr<SimTimer>> timers_ GUARDED_BY(mutex_);
  std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
  std::uint64_t nextTimerId_ GUARDED_BY(mutex_) = 0;
};

// The fire date, tolerance and validity are atomics so that a timer that outlived
// its scheduler stays safe to read; its event key and action change only under the
// scheduler's lock.
class SimTimer final : public Timer {
 public:
  SimTimer(std::weak_ptr<SchedulerState> state, std::uint64_t id, double interval, bool repeats,
           RunLoop::TimerAction action)
      : state_(std::move(state)),
        id_(id),
        interval_(interval > 0 ? interval : kShortestIntervalSeconds),
        intervalNs_(toNanoseconds(interval_)),
        repeats_(repeats),
        action_(std::make_shared<const RunLoop::TimerAction>(std::move(action))) {}

  void setFireDate(Date date) override {
    if (auto state = state_.lock()) {
      state->setFireDate(*this, date);
    } else {
      fireDateNs_.store(dateNs(date), std::memory_order_relaxed);
    }
  }
  void setFireDateDistantFuture() override { setFireDate(Date::max()); }
  Date fireDate() const override {
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::nanoseconds(fireDateNs_.load(std::memory_order_relaxed))));
  }
  void setTolerance(double seconds) override {
    tolerance_.store(seconds > 0 ? seconds : 0.0, std::memory_order_relaxed);
  }
  double tolerance() const override { return tolerance_.load(std::memory_order_relaxed); }
  double interval() const override { return interval_; }
  void invalidate() override {
    if (auto state = state_.lock()) state->invalidate(*this);
  }
  bool isValid() const override { return valid_.load(std::memory_order_acquire); }

 private:
  friend class netclock::platform::sim::SchedulerState;

  const std::weak_ptr<SchedulerState> state_;
  const std::uint64_t id_;
  const double interval_;
  const Nanoseconds intervalNs_;
  const bool repeats_;
  std::atomic<Nanoseconds> fireDateNs_{0};
  std::atomic<double> tolerance_{0.0};
  std::atomic<bool> valid_{true};
  // Under the scheduler's lock.
  std::shared_ptr<const RunLoop::TimerAction> action_;
  std::optional<SchedulerState::Key> armed_;
  Nanoseconds deadline_ = kNever;
};

void SchedulerState::schedule(Nanoseconds at, Task task) {
  if (!task) return;
  MutexLock lock(mutex_);
  const Key key{std::max(at, nowLocked()), nextSequence_++};
  events_.emplace(key, Event{std::move(task), nullptr});
}

std::shared_ptr<Timer> SchedulerState::scheduleTimer(const std::shared_ptr<SchedulerState>& self,
                                                     double intervalSeconds, bool repeats,
                                                     RunLoop::TimerAction action) {
  MutexLock lock(mutex_);
  auto timer =
      std::make_shared<SimTimer>(self, nextTimerId_++, intervalSeconds, repeats, std::move(action));
  timers_.emplace(timer->id_, timer);
  const Nanoseconds interval = timer->intervalNs_;
  timer->fireDateNs_.store(interval == kNever ? kNever : saturatingAdd(wallNs(clock_), interval),
                           std::memory_order_relaxed);
  armLocked(*timer, interval == kNever ? kNever : saturatingAdd(nowLocked(), interval));
  return timer;
}

void SchedulerState::setFireDate(SimTimer& timer, Date date) {
  MutexLock lock(mutex_);
  timer.fireDateNs_.store(dateNs(date), std::memory_order_relaxed);
  if (!timer.valid_.load(std::memory_order_relaxed)) return;
  // Fixed now against the wall clock: a later step of it leaves the deadline alone.
  const Nanoseconds deadline =
      date == Date::max() ? kNever
                          : saturatingAdd(nowLocked(), saturatingSub(dateNs(date), wallNs(clock_)));
  armLocked(timer, deadline);
}

void SchedulerState::invalidate(SimTimer& timer) {
  // The action and the last reference may hold anything, whose destructors may call
  // back here: declared before the lock, they are released after it.
  std::shared_ptr<SimTimer> owner;
  std::shared_ptr<const RunLoop::TimerAction> action;
  MutexLock lock(mutex_);
  if (!timer.valid_.load(std::memory_order_relaxed)) return;
  timer.valid_.store(false, std::memory_order_release);
  disarmLocked(timer);
  action = std::move(timer.action_);
  const auto found = timers_.find(timer.id_);
  owner = std::move(found->second);
  timers_.erase(found);
}

void SchedulerState::armLocked(SimTimer& timer, Nanoseconds deadline) {
  disarmLocked(timer);
  timer.deadline_ = deadline;
  if (deadline == kNever) return;
  const Key key{std::max(deadline, nowLocked()), nextSequence_++};
  events_.emplace(key, Event{Task{}, &timer});
  timer.armed_ = key;
}

void SchedulerState::disarmLocked(SimTimer& timer) {
  if (timer.armed_) events_.erase(*timer.armed_);
  timer.armed_.reset();
  timer.deadline_ = kNever;
}

bool SchedulerState::runNext(Nanoseconds limit) {
  decltype(events_)::node_type node;
  Task task;
  std::shared_ptr<SimTimer> timer;
  std::shared_ptr<const RunLoop::TimerAction> action;
  {
    MutexLock lock(mutex_);
    if (events_.empty() || events_.begin()->first.at > limit) return false;
    node = events_.extract(events_.begin());
    clock_.advanceTo(std::chrono::nanoseconds(node.key().at));
    if (node.mapped().timer == nullptr) {
      task = std::move(node.mapped().task);
    } else {
      SimTimer& due = *node.mapped().timer;
      due.armed_.reset();
      timer = timers_.at(due.id_);
      const Nanoseconds deadline = due.deadline_;
      if (due.repeats_) {
        // Moved on before the action runs, so that a fire date the action sets wins.
        const Nanoseconds next = nextDeadline(deadline, due.intervalNs_, nowLocked());
        const Nanoseconds fireDate = due.fireDateNs_.load(std::memory_order_relaxed);
        due.fireDateNs_.store(
            next == kNever ? kNever : saturatingAdd(fireDate, saturatingSub(next, deadline)),
            std::memory_order_relaxed);
        armLocked(due, next);
        action = due.action_;
      } else {
        due.deadline_ = kNever;
        due.valid_.store(false, std::memory_order_release);
        action = std::move(due.action_);
        timers_.erase(due.id_);
      }
    }
  }
  // As on the system's main loop, an exception that an event lets out is logged and
  // goes no further.
  if (timer) {
    if (action && *action) runLoggingExceptions("main loop", [&] { (*action)(*timer); });
  } else {
    runLoggingExceptions("main loop", task);
  }
  return true;
}

std::size_t SchedulerState::pending() const {
  MutexLock lock(mutex_);
  return events_.size();
}

std::optional<Nanoseconds> SchedulerState::nextTime() const {
  MutexLock lock(mutex_);
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first.at;
}

void SchedulerState::clear() {
  // Destroying a task or an action may schedule more (a destructor that posts);
  // a few rounds catch those, and the rest go with the scheduler.
  for (int round = 0; round < 16; ++round) {
    std::map<Key, Event> events;
    std::map<std::uint64_t, std::shared_ptr<SimTimer>> timers;
    std::vector<std::shared_ptr<const RunLoop::TimerAction>> actions;
    {
      MutexLock lock(mutex_);
      if (events_.empty() && timers_.empty()) return;
      events.swap(events_);
      timers.swap(timers_);
      for (auto& [id, timer] : timers) {
        timer->valid_.store(false, std::memory_order_release);
        timer->armed_.reset();
        timer->deadline_ = kNever;
        actions.push_back(std::move(timer->action_));
      }
    }
  }
}

Scheduler::Scheduler(VirtualClock& clock)
    : clock_(clock),
      state_(std::make_shared<SchedulerState>(clock)) {}

Scheduler::~Scheduler() {
  state_->clear();
}

std::shared_ptr<Timer> Scheduler::scheduleTimer(double intervalSeconds, bool repeats,
                                                TimerAction action) {
  return state_->scheduleTimer(state_, intervalSeconds, repeats, std::move(action));
}

void Scheduler::post(Task task) {
  state_->schedule(clock_.monotonic().count(), std::move(task));
}

void Scheduler::at(std::chrono::nanoseconds monotonicInstant, Task task) {
  state_->schedule(monotonicInstant.count(), std::move(task));
}

void Scheduler::after(std::chrono::nanoseconds delay, Task task) {
  const std::int64_t now = clock_.monotonic().count();
  state_->schedule(delay.count() > 0 ? saturatingAdd(now, delay.count()) : now, std::move(task));
}

bool Scheduler::driveOnce(std::chrono::nanoseconds timeout) {
  const std::int64_t limit =
      saturatingAdd(clock_.monotonic().count(), std::max<std::int64_t>(0, timeout.count()));
  if (!state_->runNext(limit)) clock_.advanceTo(std::chrono::nanoseconds(limit));
  return true;
}

bool Scheduler::step() {
  return state_->runNext(kNever);
}

std::size_t Scheduler::runUntil(std::chrono::nanoseconds monotonicInstant) {
  std::size_t ran = 0;
  while (state_->runNext(monotonicInstant.count())) ++ran;
  clock_.advanceTo(monotonicInstant);
  return ran;
}

std::size_t Scheduler::runFor(std::chrono::nanoseconds duration) {
  const std::int64_t now = clock_.monotonic().count();
  return runUntil(
      std::chrono::nanoseconds(duration.count() > 0 ? saturatingAdd(now, duration.count()) : now));
}

std::size_t Scheduler::runUntilIdle(std::size_t maxEvents) {
  std::size_t ran = 0;
  while (ran < maxEvents && state_->runNext(kNever)) ++ran;
  return ran;
}

std::size_t Scheduler::pendingEvents() const {
  return state_->pending();
}

std::optional<std::chrono::nanoseconds> Scheduler::nextEventTime() const {
  const auto next = state_->nextTime();
  if (!next) return std::nullopt;
  return std::chrono::nanoseconds(*next);
}

void Scheduler::clear() {
  state_->clear();
}

VirtualClock& Scheduler::clock() {
  return clock_;
}

}  // namespace netclock::platform::sim
