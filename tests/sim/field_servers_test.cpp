// SPDX-License-Identifier: MIT
// The clock against servers as they are in the field: each sets its own clock once
// per its poll period, so the reference it reports ages up to that period, and its
// root dispersion grows with that age; the paths lose, delay and skew datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "netclock/ntp_time.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/field_servers.h"
#include "tests/support/sim_ntp_server.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

// The ages a refreshing server reports when asked once a second for ten of its
// periods, and the instants at which it set its clock.
struct RefreshTrace {
  std::vector<double> ages;
  std::vector<double> updates;
  std::vector<std::uint32_t> dispersions;
};

RefreshTrace traceRefreshes(const SimServerModel& model) {
  ReferenceUpdates updates(model);
  RefreshTrace trace;
  for (double now = 0.0; now < 10.0 * model.refreshPeriodSeconds; now += 1.0) {
    const auto [age, dispersion] = referenceState(model, updates, now);
    if (!trace.ages.empty() && age < trace.ages.back()) trace.updates.push_back(now - age);
    trace.ages.push_back(age);
    trace.dispersions.push_back(dispersion);
  }
  return trace;
}

TEST(ReferenceUpdates, AgeRunsUpToThePeriodAndDispersionGrowsWithIt) {
  const SimServerModel model{.rootDispersion = 131,  // 2 ms
                             .refreshPeriodSeconds = 256.0,
                             .refreshPhaseSeconds = 100.0,
                             .refreshSeed = 5,
                             .dispersionRate = kServerDispersionRate};
  const RefreshTrace trace = traceRefreshes(model);
  EXPECT_EQ(trace.ages.front(), 100.0) << "the phase is the age at time 0";
  ASSERT_EQ(trace.updates.size(), 10u);
  double previous = -model.refreshPhaseSeconds;
  for (const double update : trace.updates) {
    EXPECT_GE(update - previous, 256.0);
    EXPECT_LT(update - previous, 257.0);
    previous = update;
  }
  EXPECT_LT(*std::min_element(trace.ages.begin(), trace.ages.end()), 1.0);
  EXPECT_GE(*std::max_element(trace.ages.begin(), trace.ages.end()), 255.0);
  for (std::size_t i = 0; i < trace.ages.size(); ++i) {
    const double expected = 131.0 + kServerDispersionRate * trace.ages[i] * 65536.0;
    EXPECT_NEAR(trace.dispersions[i], expected, 0.5) << "at " << i << " s";
  }
  SimServerModel otherSeed = model;
  otherSeed.refreshSeed = 6;
  EXPECT_EQ(traceRefreshes(model).updates, trace.updates);
  EXPECT_NE(traceRefreshes(otherSeed).updates, trace.updates);
}

TEST(ReferenceUpdates, WithoutAPeriodTheAgeAndDispersionAreFixed) {
  const SimServerModel model{};
  ReferenceUpdates updates(model);
  for (const double now : {0.0, 500.0, 5000.0}) {
    EXPECT_EQ(referenceState(model, updates, now), (std::pair<double, std::uint32_t>{16.0, 655}));
  }
}

// A server keeps true time however fast the local clock runs: after t seconds of
// local readings at a rate r, true time has moved t / (1 + r), so the server's
// clock reads the local wall clock minus its offset minus t r / (1 + r).
TEST(SimServerClock, KeepsTrueTimeWhateverTheLocalRate) {
  struct Case {
    double rate;
    double ownDrift;  // the server's own, per local second
    std::chrono::seconds elapsed;
  };
  const Case cases[] = {
      {0.0, 0.0, std::chrono::seconds(1800)},      {50e-6, 0.0, std::chrono::seconds(1800)},
      {200e-6, 0.0, std::chrono::seconds(10800)},  {-100e-6, 0.0, std::chrono::seconds(3600)},
      {200e-6, 20e-6, std::chrono::seconds(3600)},
  };
  constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    platform::sim::VirtualClock clock(kStart);
    clock.setRate(c.rate);
    const SimServerModel model{.trueOffset = 2.5, .offsetDriftPerSecond = c.ownDrift};
    clock.advance(c.elapsed);
    const double local = static_cast<double>(c.elapsed.count());
    const double trueElapsed = local / (1.0 + c.rate);
    const double expected = 1'700'000'000.0 + trueElapsed - 2.5 - c.ownDrift * local;
    const ntpTimestamp served = serverClock(clock, currentOffset(clock, model));
    timeval tv{};
    ntp2unix(&served, &tv);
    EXPECT_NEAR(static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6, expected,
                2e-6);
  }
}

TEST(SimServerSilence, SwallowsRequestsInItsWindowOnly) {
  const SimServerModel windowed{.silentFromSeconds = 300.0, .silentUntilSeconds = 1500.0};
  const SimServerModel mute{.reply = false};
  struct Case {
    const SimServerModel* model;
    std::chrono::seconds at;
    bool silent;
  };
  const Case cases[] = {
      {&windowed, std::chrono::seconds(299), false}, {&windowed, std::chrono::seconds(300), true},
      {&windowed, std::chrono::seconds(1499), true}, {&windowed, std::chrono::seconds(1500), false},
      {&mute, std::chrono::seconds(0), true},        {&mute, std::chrono::seconds(5000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    platform::sim::VirtualClock clock;
    clock.advance(c.at);
    EXPECT_EQ(silentNow(clock, *c.model), c.silent);
  }
}

constexpr double kFieldOffset = 3600.0;  // the local clock an hour ahead of the servers
constexpr std::size_t kFieldServerCount = 36;

class FieldPool : public ClockSimulation, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  FieldPool() : ClockSimulation(GetParam()) {}

  void addFieldServers() {
    const auto servers = fieldServers(kFieldServerCount, kFieldOffset, GetParam());
    for (const auto& server : servers)
      addServer(server.name, server.address, server.model, server.link);
    useHostsFile(hostsFileNaming(servers));
  }

  std::size_t trustedAssociations() const {
    const auto pool = clock->timeAssociations();
    return static_cast<std::size_t>(std::count_if(
        pool.begin(), pool.end(), [](const auto& a) { return a->active() && a->trusty(); }));
  }

  // Network time minus true time, in seconds.
  double error() {
    return seconds(clock->networkTime()) - trueNetworkSeconds(world.clock, kFieldOffset);
  }
};

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

TEST_P(FieldPool, SynchronisesWithinAMinuteAndKeepsTheSelectionTrusted) {
  addFieldServers();
  clock->synchronize();
  while (!clock->isSynchronized() && world.clock.monotonic() < 1min) {
    world.scheduler.runFor(100ms);
  }
  ASSERT_TRUE(clock->isSynchronized()) << "no trusted report within a minute";

  std::vector<double> errors;
  for (auto at = world.clock.monotonic(); at <= 30min; at += 10s) {
    world.scheduler.runUntil(at);
    errors.push_back(std::fabs(error()));
  }
  world.scheduler.runUntil(30min);
  // The clock polls the eight that its selection takes and two spares; the rest wait.
  EXPECT_GE(trustedAssociations(), 8u) << "of " << kFieldServerCount;
  EXPECT_LT(median(errors), 0.0005);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FieldPool, ::testing::Range<std::uint64_t>(1, 13),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace netclock::testing
