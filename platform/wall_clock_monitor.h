// SPDX-License-Identifier: MIT
// The wall-clock seam: tells when the local wall clock is set (stepped).
#pragma once

#include <functional>
#include <memory>

namespace netclock::platform {

class WallClockMonitor {
 public:
  // The step of one setting of the wall clock: the change of wall-clock time
  // minus monotonic time, in seconds (positive when the clock was set ahead).
  using StepHandler = std::function<void(double stepSeconds)>;

  // Ends the calls of one watch when destroyed; its handler is not running then.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~WallClockMonitor() = default;
  // Calls handler on the main loop after each setting of the wall clock. None
  // when the system cannot tell.
  virtual std::unique_ptr<Watch> watch(StepHandler handler) = 0;
};

}  // namespace netclock::platform
