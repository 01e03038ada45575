// SPDX-License-Identifier: MIT
// The main run loop seam: timers with fire dates and tasks posted to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "netclock/scheduling.h"
#include "platform/task.h"

namespace netclock::platform {

// The timer seam is the public netclock::Timer.
using Timer = netclock::Timer;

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
  // Posts a task to the loop: it runs on the loop's thread, in posting order.
  virtual void post(Task task) = 0;
  // Drives the loop on the calling thread: waits at most `timeout` for work and runs
  // what is ready. False at once, having run nothing, while another thread drives it.
  virtual bool driveOnce(std::chrono::nanoseconds timeout) = 0;
};

}  // namespace netclock::platform
