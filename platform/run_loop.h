// The main run loop seam: timers with fire dates and tasks posted to the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/task.h"

namespace netclock::platform {

// A timer scheduled on a run loop. Every operation may be called from any thread.
// The loop keeps a valid timer alive; invalidate() (or the last owner letting go
// after invalidating) removes it. The action runs on the loop's thread.
class Timer {
 public:
  using Date = std::chrono::system_clock::time_point;

  virtual ~Timer() = default;
  // The fire date is a wall-clock date, turned into a monotonic deadline when set.
  virtual void setFireDate(Date date) = 0;
  // A fire date that never comes; the timer stays scheduled.
  virtual void setFireDateDistantFuture() = 0;
  virtual Date fireDate() const = 0;
  // Seconds by which the loop may delay a firing to coalesce wake-ups.
  virtual void setTolerance(double seconds) = 0;
  virtual double tolerance() const = 0;
  virtual double interval() const = 0;
  // Removes the timer from its loop; it never fires again.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

// A value that stands for "never" as a fire date or an interval.
inline constexpr double kDistantFutureSeconds = 3.4028234663852886e+38;

class RunLoop {
 public:
  using TimerAction = std::function<void(Timer&)>;

  virtual ~RunLoop() = default;
  // Schedules a timer whose first fire date is now + interval. A repeating timer
  // is moved on by its interval after each firing (before the action runs, so the
  // action may set another fire date); a one-shot timer is invalidated when it fires.
  virtual std::shared_ptr<Timer> scheduleTimer(double intervalSeconds, bool repeats,
                                               TimerAction action) = 0;
  // Posts a task to the main queue: it runs on the loop's thread, in posting order.
  virtual void post(Task task) = 0;
};

}  // namespace netclock::platform
