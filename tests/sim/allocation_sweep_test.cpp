// SPDX-License-Identifier: MIT
// One synchronisation of a clock on the simulated platform with one allocation
// failing, for every allocation that the synchronisation makes: no exception leaves
// the library, the clock either synchronises or does not, and once memory is back the
// same clock synchronises again. Under AddressSanitizer the leak check at exit sees
// anything that a failure left unowned. This program replaces the global operator new.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "netclock/log.h"
#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/failing_allocator.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kRun = 10s;

class AllocationSweep : public ClockSimulation {
 protected:
  AllocationSweep() {
    addServer("s.example", "198.51.100.7", {.trueOffset = 0.35});
    useHostsFile("s.example\n");
    firstRequestDelay_ = firstRequestDelay();
    setFirstRequestDelay(0.0);
  }
  ~AllocationSweep() override {
    setLogSink(nullptr);
    setFirstRequestDelay(firstRequestDelay_);
  }

  // Counts the callbacks of the library that let an exception out to the main loop,
  // which logs each; keeps the first such line. Allocates nothing.
  void watchCallbackFailures() {
    setLogSink([this](LogLevel, std::string_view, std::string_view text) {
      constexpr std::string_view kLeft = "a callback failed and was left";
      if (text.substr(0, kLeft.size()) != kLeft) return;
      if (callbackFailures_++ == 0) {
        firstFailureLength_ = text.copy(firstFailure_, sizeof firstFailure_);
      }
    });
  }
  int callbackFailures() const { return callbackFailures_; }
  std::string_view firstCallbackFailure() const { return {firstFailure_, firstFailureLength_}; }

  // What a host does: starts a synchronisation, lets the main loop run, and reads the
  // clock. The notification's observer and the sync observer are the host's own.
  // The step in which an exception left the library, if one did.
  std::string synchronizeOnce(QNNetworkClock& subject) {
    const char* step = "synchronize()";
    try {
      subject.synchronize();
      step = "waitForSync()";
      static_cast<void>(subject.waitForSync(kRun));
      step = "state()";
      static_cast<void>(subject.state());
      step = "networkTime()";
      static_cast<void>(subject.networkTime());
    } catch (const std::exception& e) {
      return std::string(step) + ": " + e.what();
    }
    return {};
  }

 private:
  double firstRequestDelay_ = 2.0;
  int callbackFailures_ = 0;
  char firstFailure_[256] = {};
  std::size_t firstFailureLength_ = 0;
};

TEST_F(AllocationSweep, EveryFailingAllocationLeavesAClockThatSynchronisesLater) {
  // How many allocations one synchronisation makes, on a clock of its own.
  std::size_t allocations = 0;
  {
    const auto counted = QNNetworkClock::init();
    {
      const FailingAllocation none(0);
      ASSERT_EQ(synchronizeOnce(*counted), "");
      allocations = none.counted();
    }
    ASSERT_TRUE(counted->isSynchronized()) << "the synchronisation with memory enough failed";
    counted->reset();
  }
  ASSERT_GT(allocations, 0u);

  std::string unrecovered;
  std::string failedCallbacks;
  std::string inconsistent;
  std::size_t synchronisedDespite = 0;
  watchCallbackFailures();
  for (std::size_t failing = 1; failing <= allocations; ++failing) {
    const int callbackFailuresBefore = callbackFailures();
    const auto subject = QNNetworkClock::init();
    int heard = 0;
    const Subscription observer =
        subject->addSyncObserver([&heard](const ClockState&) { ++heard; });
    bool synchronised = false;
    {
      const FailingAllocation one(failing);
      const std::string escaped = synchronizeOnce(*subject);
      EXPECT_EQ(escaped, "") << "at allocation " << failing;
      synchronised = subject->isSynchronized();
    }
    if (synchronised) {
      ++synchronisedDespite;
      // A clock that says so published its model and told its observer.
      const ClockState state = subject->state();
      if (state.source != OffsetSource::Network || heard == 0) {
        inconsistent += " " + std::to_string(failing) + " (the observer told " +
                        std::to_string(heard) + " times, the source " +
                        std::to_string(static_cast<int>(state.source)) + ")";
      }
    }
    if (callbackFailures() != callbackFailuresBefore) {
      failedCallbacks += " " + std::to_string(failing);
    }
    // Memory is back: the same clock synchronises, and tells its observer.
    const int heardBefore = heard;
    subject->synchronize();
    world.scheduler.runFor(kRun);
    if (!subject->isSynchronized() || heard == heardBefore) {
      unrecovered += " " + std::to_string(failing);
    }
    subject->reset();
  }
  EXPECT_TRUE(inconsistent.empty())
      << "synchronised without publishing or telling the observer at allocation" << inconsistent;
  EXPECT_TRUE(unrecovered.empty())
      << "the clock did not synchronise again after allocation" << unrecovered << " failed";
  // Most failures cost only what they touched; the count says the sweep ran.
  RecordProperty("allocations", static_cast<int>(allocations));
  RecordProperty("synchronisedDespite", static_cast<int>(synchronisedDespite));
  // A callback that lets an exception out is logged by the main loop, which goes on;
  // those of the simulated network and of the associations' timers are among them.
  std::printf(
      "one synchronisation makes %zu allocations; %zu failures still synchronised; the main "
      "loop caught an exception of a callback at allocation%s (the first: %.*s)\n",
      allocations, synchronisedDespite, failedCallbacks.c_str(),
      static_cast<int>(firstCallbackFailure().size()), firstCallbackFailure().data());
}

// The clock's public calls with no memory at all: none lets bad_alloc out.
TEST_F(AllocationSweep, NoPublicCallOfTheClockLetsBadAllocOut) {
  const auto subject = QNNetworkClock::init();
  subject->synchronize();
  ASSERT_EQ(subject->waitForSync(kRun).status, SyncStatus::Synchronized);
  // timeAssociations() and sortDescriptors() answer a copy, and throw without memory
  // for it, as their comment says.
  const QNNetworkClock::Associations members = subject->timeAssociations();
  ASSERT_FALSE(members.empty());
  struct Call {
    const char* name;
    std::function<void(QNNetworkClock&)> call;
  };
  const Call calls[] = {
      {"state", [](QNNetworkClock& c) { static_cast<void>(c.state()); }},
      {"networkTime", [](QNNetworkClock& c) { static_cast<void>(c.networkTime()); }},
      {"networkOffset", [](QNNetworkClock& c) { static_cast<void>(c.networkOffset()); }},
      {"addSyncObserver", [](QNNetworkClock& c) { static_cast<void>(c.addSyncObserver([](const ClockState&) {})); }},
      {"whenSynchronized", [](QNNetworkClock& c) { static_cast<void>(c.whenSynchronized([](const ClockState&) {})); }},
      {"addReportObserver", [](QNNetworkClock& c) { static_cast<void>(c.addReportObserver([](const auto&) {})); }},
      {"setSortDescriptors", [](QNNetworkClock& c) { c.setSortDescriptors({}); }},
      {"savedOffset", [](QNNetworkClock& c) { static_cast<void>(c.savedOffset()); }},
      {"savedOffsetRecord", [](QNNetworkClock& c) { static_cast<void>(c.savedOffsetRecord()); }},
      {"serverListProgress", [](QNNetworkClock& c) { static_cast<void>(c.serverListProgress()); }},
      {"agreesWithNetwork",
       [&members](QNNetworkClock& c) {
         for (const auto& member : members) static_cast<void>(c.agreesWithNetwork(*member));
       }},
      {"waitForSync", [](QNNetworkClock& c) { static_cast<void>(c.waitForSync(0s)); }},
      {"synchronize", [](QNNetworkClock& c) { c.synchronize(); }},
      {"finishAssociations", [](QNNetworkClock& c) { c.finishAssociations(); }},
      {"reset", [](QNNetworkClock& c) { c.reset(); }},
  };
  std::string threw;
  for (const Call& c : calls) {
    bool escaped = false;
    {
      const NoMemory none;
      try {
        c.call(*subject);
      } catch (const std::bad_alloc&) {
        escaped = true;
      }
    }
    if (escaped) threw += std::string(" ") + c.name;
  }
  EXPECT_EQ(threw, "") << "these let bad_alloc out";
}

}  // namespace
}  // namespace netclock::testing
