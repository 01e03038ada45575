// SPDX-License-Identifier: MIT
// Servers that never answer, on virtual time: they may not hold back the clock once
// their first request went unanswered, and a server that answers late still counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "tests/support/clock_simulation.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kTrueOffset = 0.250;

struct SilentCase {
  int answering;
  int silent;
  std::uint64_t seed;
};

class AmongSilentServers : public ClockSimulation,
                           public ::testing::WithParamInterface<SilentCase> {
 protected:
  AmongSilentServers() : ClockSimulation(GetParam().seed) {}

  void addPool() {
    std::string hosts;
    int n = 0;
    for (int i = 0; i < GetParam().answering + GetParam().silent; ++i, ++n) {
      const std::string name = "s" + std::to_string(n) + ".example";
      const bool answers = i < GetParam().answering;
      addServer(name, "198.51.100." + std::to_string(60 + n),
                {.trueOffset = kTrueOffset, .reply = answers},
                {.delaySeconds = 0.005 + 0.010 * n, .jitterSeconds = 0.001});
      hosts += name + "\n";
    }
    useHostsFile(hosts);
  }

  // Seconds from synchronize() until the clock is synchronised, at one-second steps.
  double secondsToSynchronise(std::chrono::seconds limit) {
    clock->synchronize();
    for (auto at = 1s; at <= limit; at += 1s) {
      world.scheduler.runFor(1s);
      if (clock->isSynchronized()) return static_cast<double>(at.count());
    }
    return -1;
  }
};

TEST_P(AmongSilentServers, TheAnsweringOnesSynchroniseWithinHalfAMinute) {
  addPool();
  const double took = secondsToSynchronise(30s);
  ASSERT_GE(took, 0.0) << "not synchronised within 30 s";
  RecordProperty("synchronised_after_seconds", std::to_string(took));
  std::printf("synchronised after %.0f s\n", took);
  EXPECT_NEAR(clock->networkOffset(), kTrueOffset, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AmongSilentServers,
                         ::testing::Values(SilentCase{1, 1, 1}, SilentCase{1, 1, 2},
                                           SilentCase{1, 1, 3}, SilentCase{1, 1, 4},
                                           SilentCase{1, 1, 5}, SilentCase{1, 2, 1},
                                           SilentCase{1, 2, 2}, SilentCase{1, 2, 3},
                                           SilentCase{1, 2, 4}, SilentCase{1, 2, 5},
                                           SilentCase{2, 3, 1}, SilentCase{2, 3, 2}),
                         [](const auto& info) {
                           return std::to_string(info.param.answering) + "Of" +
                                  std::to_string(info.param.answering + info.param.silent) +
                                  "Seed" + std::to_string(info.param.seed);
                         });

// Two servers that answer but disagree: neither may set the time alone, however
// long the silent third stays silent.
TEST_F(ClockSimulation, TwoDisagreeingServersAndASilentOneDoNotSynchronise) {
  addServer("a.example", "198.51.100.70", {.trueOffset = 0.5});
  addServer("b.example", "198.51.100.71", {.trueOffset = 3.5});
  addServer("c.example", "198.51.100.72", {.reply = false});
  useHostsFile("a.example\nb.example\nc.example\n");
  synchronizeAndRun(5min);
  EXPECT_FALSE(clock->isSynchronized());
}

// The reach register of a silent server empties as its requests time out, and one
// that answers fills it.
TEST_F(ClockSimulation, TheReachRegisterCountsTimedOutRequests) {
  addServer("good.example", "198.51.100.73", {.trueOffset = kTrueOffset});
  addServer("silent.example", "198.51.100.74", {.reply = false});
  useHostsFile("good.example\nsilent.example\n");
  synchronizeAndRun(10min);
  for (const auto& association : clock->timeAssociations()) {
    const auto reach = association->serverFacts().reach;
    if (association->server() == "198.51.100.73") {
      EXPECT_EQ(reach & 0x0F, 0x0F) << "its last four requests were answered";
    } else {
      EXPECT_EQ(reach, 0) << "its requests all timed out";
    }
  }
}

}  // namespace
}  // namespace netclock::testing
