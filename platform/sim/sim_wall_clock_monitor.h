// SPDX-License-Identifier: MIT
// The simulated wall-clock monitor: a test that steps the virtual wall clock
// announces the step here, and the watchers hear of it on the main loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/run_loop.h"
#include "platform/wall_clock_monitor.h"

namespace netclock::platform::sim {

class WallClockWatchers;

// Watches may outlive the monitor; their handlers are then never called.
class SimWallClockMonitor final : public WallClockMonitor {
 public:
  // Handlers run as tasks posted to this loop (the scheduler).
  explicit SimWallClockMonitor(RunLoop& mainLoop);
  ~SimWallClockMonitor() override;
  SimWallClockMonitor(const SimWallClockMonitor&) = delete;
  SimWallClockMonitor& operator=(const SimWallClockMonitor&) = delete;

  std::unique_ptr<Watch> watch(StepHandler handler) override;
  // Posts the step to every watch registered now; a watch destroyed before its
  // task runs is not called.
  void announceStep(double stepSeconds);

 private:
  RunLoop& mainLoop_;
  std::shared_ptr<WallClockWatchers> watchers_;
};

}  // namespace netclock::platform::sim
