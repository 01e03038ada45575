// SPDX-License-Identifier: MIT
// The simulated main run loop: a discrete-event scheduler on the
// virtual clock, so that hours of timers, queues and traffic run in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/run_loop.h"
#include "platform/sim/virtual_clock.h"

namespace netclock::platform::sim {

class SchedulerState;

// Every event runs on the thread that drives the scheduler (step(), runUntil() and
// friends), one at a time, in the order of its virtual instant and, at one instant,
// in the order it was scheduled; so a run repeats exactly. An exception that an event
// lets out is logged, as the system's main loop logs it, and the run goes on.
//
// RunLoop: timers are events on the virtual monotonic clock. A wall-clock fire date
// becomes a monotonic deadline when it is set, so stepping the wall clock afterwards
// does not move an armed timer. Tolerance is recorded, but a timer fires exactly at
// its deadline. post() makes a task an event at the current instant, so posted tasks
// keep their FIFO order.
//
// The clock must outlive the scheduler. Timers handed out may outlive it: afterwards
// a timer reports invalid. The
// scheduling calls and every Timer operation may come from any thread, but the
// simulation is only deterministic when one thread does everything.
class Scheduler final : public RunLoop {
 public:
  explicit Scheduler(VirtualClock& clock);
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::shared_ptr<Timer> scheduleTimer(double intervalSeconds, bool repeats,
                                       TimerAction action) override;
  void post(Task task) override;
  // Runs the next event if it falls within the timeout, else moves the clock on by
  // the timeout; never busy.
  bool driveOnce(std::chrono::nanoseconds timeout) override;

  // An event at a virtual monotonic instant; one in the past runs at the current one.
  void at(std::chrono::nanoseconds monotonicInstant, Task task);
  void after(std::chrono::nanoseconds delay, Task task);

  // Runs the next event, first moving the clock to its instant; false when none.
  bool step();
  // Runs every event up to and including the instant (those that events schedule
  // meanwhile too), then leaves the clock there. Returns how many ran.
  std::size_t runUntil(std::chrono::nanoseconds monotonicInstant);
  std::size_t runFor(std::chrono::nanoseconds duration);
  // Runs events, moving the clock on, until none remain or maxEvents ran. A timer
  // that keeps rearming itself (a polling association) keeps it busy to the cap:
  // runFor() or runUntil(clock().monotonic()) bound such a run instead.
  std::size_t runUntilIdle(std::size_t maxEvents = 1'000'000);

  // Scheduled events: tasks, and timers whose fire date is not the distant future.
  std::size_t pendingEvents() const;
  std::optional<std::chrono::nanoseconds> nextEventTime() const;
  // Drops every scheduled task and invalidates every timer, destroying what they
  // hold while the scheduler still answers; the events their destruction schedules
  // are dropped too.
  void clear();

  VirtualClock& clock();

 private:
  VirtualClock& clock_;
  std::shared_ptr<SchedulerState> state_;
};

}  // namespace netclock::platform::sim
