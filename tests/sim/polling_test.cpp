// SPDX-License-Identifier: MIT
// How often the clock asks an honest field pool over hours, and that asking less
// costs no accuracy: the polled associations lengthen their intervals and the rest
// pause, while network time stays within a fraction of a millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/field_servers.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kFieldOffset = 3600.0;
constexpr std::size_t kFieldServerCount = 36;

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

std::size_t countBetween(const std::vector<double>& times, double from, double to) {
  return static_cast<std::size_t>(
      std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t < to; }));
}

struct HourFigures {
  std::vector<double> errors;  // |network time - true time| every 10 s from the first minute
  double perHourFromTenMinutes = 0;
  double perHourFromTheHour = 0;
  bool synchronised = false;
};

class HonestPoolRun final : public ClockSimulation {
 public:
  explicit HonestPoolRun(std::uint64_t seed)
      : ClockSimulation(seed), servers_(fieldServers(kFieldServerCount, kFieldOffset, seed)) {
    for (const auto& server : servers_) {
      addServer(server.name, server.address, server.model, server.link, &requestTimes_);
    }
    useHostsFile(hostsFileNaming(servers_));
  }
  void TestBody() override {}
  using ClockSimulation::clock;
  using ClockSimulation::world;

  // The servers at these addresses stop answering.
  void silence(const std::set<std::string>& addresses) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (addresses.count(servers_[i].address)) models[i]->reply = false;
    }
  }

  HourFigures run() {
    clock->synchronize();
    HourFigures figures;
    for (std::chrono::seconds at = 1min; at <= 180min; at += 10s) {
      world.scheduler.runUntil(at);
      figures.errors.push_back(
          std::fabs(seconds(clock->networkTime()) - trueNetworkSeconds(world.clock, kFieldOffset)));
    }
    figures.perHourFromTenMinutes = static_cast<double>(countBetween(requestTimes_, 600, 4200));
    figures.perHourFromTheHour = static_cast<double>(countBetween(requestTimes_, 3600, 10800)) / 2;
    figures.synchronised = clock->isSynchronized();
    return figures;
  }

 private:
  std::vector<FieldServer> servers_;
  std::vector<double> requestTimes_;
};

// Ten seeds of three hours: every seed asks at most 300 times in the hour from minute
// 10 and 60 times an hour from the first hour on (36 servers polled every 16 to 72 s
// asked some 4,450 times an hour), and the error over all of them stays as small as
// with every server polled.
TEST(HonestPoolOverHours, AsksAFewServersRarelyAndStaysAccurate) {
  std::vector<double> errors;
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    const HourFigures figures = HonestPoolRun(seed).run();
    std::printf("seed %llu: %.0f queries/h from 10 min, %.0f/h from 1 h; error median %.3f ms\n",
                static_cast<unsigned long long>(seed), figures.perHourFromTenMinutes,
                figures.perHourFromTheHour, quantile(figures.errors, 0.5) * 1e3);
    EXPECT_TRUE(figures.synchronised);
    EXPECT_LE(figures.perHourFromTenMinutes, 300.0);
    EXPECT_LE(figures.perHourFromTheHour, 60.0);
    errors.insert(errors.end(), figures.errors.begin(), figures.errors.end());
  }
  std::printf("all seeds: error median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              quantile(errors, 0.5) * 1e3, quantile(errors, 0.95) * 1e3,
              quantile(errors, 1.0) * 1e3);
  EXPECT_LE(quantile(errors, 0.5), 0.0002);
  EXPECT_LE(quantile(errors, 0.95), 0.0005);
}

// The servers the clock polls fall silent after an hour: as each misses its requests
// the clock brings paused ones back, and within two hours it polls only servers that
// answer and still reads true time.
TEST(HonestPoolOverHours, ServersThatFallSilentAreReplacedByPausedOnes) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    HonestPoolRun run(seed);
    run.clock->synchronize();
    run.world.scheduler.runUntil(60min);
    std::set<std::string> silenced;
    for (const auto& association : run.clock->timeAssociations()) {
      if (association->active()) silenced.insert(association->server());
    }
    ASSERT_LE(silenced.size(), 10u) << "the rest are paused";
    run.silence(silenced);
    run.world.scheduler.runUntil(180min);
    std::size_t answering = 0;
    for (const auto& association : run.clock->timeAssociations()) {
      if (!association->active()) continue;
      EXPECT_EQ(silenced.count(association->server()), 0u) << association->server();
      answering += association->trusty() ? 1 : 0;
    }
    EXPECT_GE(answering, 8u);
    EXPECT_LT(std::fabs(seconds(run.clock->networkTime()) -
                        trueNetworkSeconds(run.world.clock, kFieldOffset)),
              0.001);
  }
}

}  // namespace
}  // namespace netclock::testing
