// SPDX-License-Identifier: MIT
// The wall-clock monitor's contract, run against the timerfd monitor and against the
// simulated one: watches are made and dropped in any order, and a setting of the wall
// clock reaches every live watch, with its step, on the main loop.
//
// Where the simulation differs from Linux:
// - Stepping. A test cannot set this machine's wall clock (it belongs to every other
//   program, and CLOCK_REALTIME has no namespace of its own), so on Linux the contract
//   runs what needs no step: watches are made, each holds a descriptor while it lives,
//   and dropping them gives those back. The cases that need a step are skipped there
//   and run on the simulated monitor, which a test steps through announceStep().
// - Main loop. The timerfd monitor's descriptor is watched by the process's main loop,
//   which calls the handler; the simulated one posts to the loop it was given, here a
//   scheduler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network_test_support.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/sim_wall_clock_monitor.h"
#include "platform/sim/virtual_clock.h"
#include "platform/wall_clock_monitor.h"

namespace netclock::platform::contract {

class LinuxWallClockMonitor {
 public:
  static constexpr bool kCanStep = false;
  // One timerfd per watch.
  static constexpr std::size_t kDescriptorsPerWatch = 1;

  WallClockMonitor& monitor() { return systemWallClockMonitor(); }
  void step(double) {}
  void runMainQueue() {}
};

class SimulatedWallClockMonitor {
 public:
  static constexpr bool kCanStep = true;
  static constexpr std::size_t kDescriptorsPerWatch = 0;

  WallClockMonitor& monitor() { return monitor_; }
  void step(double seconds) { monitor_.announceStep(seconds); }
  void runMainQueue() { scheduler_.runUntilIdle(); }

 private:
  sim::VirtualClock clock_;
  sim::Scheduler scheduler_{clock_};
  sim::SimWallClockMonitor monitor_{scheduler_};
};

template <typename Driver>
class WallClockMonitorContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main loop keeps a timer descriptor of its own from its first use on.
    ASSERT_TRUE(systemEpollRunLoop().usable());
  }
  Driver driver;
};

using Monitors = ::testing::Types<LinuxWallClockMonitor, SimulatedWallClockMonitor>;
TYPED_TEST_SUITE(WallClockMonitorContract, Monitors);

TYPED_TEST(WallClockMonitorContract, WatchesAreMadeAndDroppedInAnyOrder) {
  constexpr std::string_view kTimer = "anon_inode:[timerfd]";
  const std::size_t before = testing::openDescriptorCount(kTimer);
  auto first = this->driver.monitor().watch([](double) {});
  auto second = this->driver.monitor().watch([](double) {});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(testing::openDescriptorCount(kTimer), before + 2 * TypeParam::kDescriptorsPerWatch);
  first.reset();
  auto third = this->driver.monitor().watch([](double) {});
  ASSERT_NE(third, nullptr);
  second.reset();
  third.reset();
  EXPECT_EQ(testing::openDescriptorCount(kTimer), before);
}

TYPED_TEST(WallClockMonitorContract, AStepReachesEveryLiveWatchOnTheMainQueue) {
  if (!TypeParam::kCanStep) GTEST_SKIP() << "a test cannot set this machine's wall clock";
  std::vector<std::string> heard;
  auto kept = this->driver.monitor().watch(
      [&heard](double step) { heard.push_back("kept " + std::to_string(step)); });
  auto dropped = this->driver.monitor().watch([&heard](double) { heard.push_back("dropped"); });
  this->driver.step(-90.0);
  dropped.reset();  // after the step, before its task runs
  EXPECT_TRUE(heard.empty()) << "only on the main loop";
  this->driver.runMainQueue();
  EXPECT_EQ(heard, std::vector<std::string>{"kept " + std::to_string(-90.0)});
}

}  // namespace netclock::platform::contract
