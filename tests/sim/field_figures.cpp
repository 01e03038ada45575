// SPDX-License-Identifier: MIT
// Prints how the clock fares against field pools of simulated servers: the share
// of replies it rejects, its trusted associations over time, its error after 30
// minutes with a steady and with a drifting local clock, and how often a small
// pool never synchronises. A measurement run by hand; the pass marks are in
// field_servers_test.cpp.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/field_servers.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

// Seconds. An hour dwarfs the millisecond errors measured here, so a clock that has not taken up
// the servers' time stands out at once.
constexpr double kFieldOffset = 3600.0;
// 20 ppm: over the 1800 s of a run the offset moves by 0.036 s, which the clock has to follow.
constexpr double kDriftPerSecond = 20e-6;
constexpr std::chrono::minutes kRunLength{30};
// Must be ascending and within kRunLength: a run records one count as it reaches each mark, and
// printPool reads an entry for each of them.
constexpr int kCheckpointMinutes[] = {1, 2, 5, 10, 15, 20, 25, 30};

// Sees every decoded reply on its way to the clock and counts its fate.
class FateCounter final : public QNNetAssociationDelegate {
 public:
  explicit FateCounter(std::shared_ptr<QNNetworkClock> clock) : clock_(std::move(clock)) {}

  void netAssociationDidFinishGetTime(
      const std::shared_ptr<QNNetAssociation>& association) override {
    ++replies;
    // The fate is read before the report is passed on, so it is that of the reply just decoded.
    if (association->lastReplyFate() != "accepted") ++rejected;
    clock_->netAssociationDidFinishGetTime(association);
  }

  std::size_t replies = 0;
  std::size_t rejected = 0;

 private:
  std::shared_ptr<QNNetworkClock> clock_;
};

// The results of one seed, with times and errors in seconds. NaN marks a figure that was never
// measured, so test it with isnan and not by comparison.
struct RunFigures {
  double syncSeconds = NAN;  // NaN when it never synchronised
  std::size_t replies = 0;
  std::size_t rejected = 0;
  std::vector<std::size_t> trusted;  // at each checkpoint
  double medianError = NAN;          // |network - true time| every 10 s from synchronisation
  double finalError = NAN;
};

class FieldRun final : public ClockSimulation {
 public:
  // One seed drives both the simulated world and the make-up of the pool, so a run can be repeated
  // from its arguments alone.
  FieldRun(std::size_t servers, std::uint64_t seed, double drift, PeriodMix mix)
      : ClockSimulation(seed) {
    auto pool = fieldServers(servers, kFieldOffset, seed, mix);
    for (auto& server : pool) {
      // A drifting local clock is modelled from the other side: each server's offset moves at the
      // same rate, which looks the same to the clock under test.
      server.model.offsetDriftPerSecond = drift;
      addServer(server.name, server.address, server.model, server.link);
    }
    useHostsFile(hostsFileNaming(pool));
  }
  void TestBody() override {}

  RunFigures run() {
    clock->synchronize();
    // Lets the build finish without moving virtual time on. The associations must exist before
    // their delegates are replaced, and no reply may arrive before the counter is in place.
    world.scheduler.runUntil(world.clock.monotonic());
    auto counter = std::make_shared<FateCounter>(clock);
    for (const auto& association : clock->timeAssociations()) association->setDelegate(counter);

    RunFigures figures;
    std::vector<double> errors;
    std::size_t checkpoint = 0;
    // Steps of one second, so syncSeconds is rounded up to a whole second and each checkpoint, a
    // whole minute, is met exactly.
    for (auto at = 1s; at <= kRunLength; at += 1s) {
      world.scheduler.runUntil(at);
      if (std::isnan(figures.syncSeconds) && clock->isSynchronized()) {
        figures.syncSeconds = static_cast<double>(at.count());
      }
      // With synchronisation at 37 s the first error is taken at 40 s and the last at 1800 s, 177
      // in all.
      if (!std::isnan(figures.syncSeconds) && at.count() % 10 == 0) {
        errors.push_back(std::fabs(error()));
      }
      if (checkpoint < std::size(kCheckpointMinutes) &&
          at == std::chrono::minutes(kCheckpointMinutes[checkpoint])) {
        figures.trusted.push_back(trustedAssociations());
        ++checkpoint;
      }
    }
    figures.replies = counter->replies;
    figures.rejected = counter->rejected;
    // Taken whether or not the run synchronised, unlike the median, which stays NaN without
    // samples.
    figures.finalError = std::fabs(error());
    if (!errors.empty()) figures.medianError = median(errors);
    return figures;
  }

 private:
  // Takes a copy, as nth_element reorders it. The values must not be empty, and for an even count
  // the upper of the two middle ones is returned.
  static double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  }

  // Positive when network time is ahead. The true offset is worked out anew at each call because
  // drift moves it during the run.
  double error() {
    return seconds(clock->networkTime()) -
           trueNetworkSeconds(world.clock, currentOffset(world.clock, *models.front()));
  }

  std::size_t trustedAssociations() const {
    const auto pool = clock->timeAssociations();
    return static_cast<std::size_t>(std::count_if(
        pool.begin(), pool.end(), [](const auto& a) { return a->active() && a->trusty(); }));
  }
};

// Seeds run from 1 up, so calls that differ only in drift use the same pools and their figures can
// be compared seed by seed.
std::vector<RunFigures> runSeeds(std::size_t servers, double drift, std::uint64_t seeds,
                                 PeriodMix mix = PeriodMix::Spread) {
  std::vector<RunFigures> runs;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    runs.push_back(FieldRun(servers, seed, drift, mix).run());
  }
  return runs;
}

// Minimum, median and maximum of one figure over the runs.
template <typename Figure>
void printSpread(const char* label, const std::vector<RunFigures>& runs, Figure figure,
                 double scale, const char* unit) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(static_cast<double>(figure(run)) * scale);
  std::sort(values.begin(), values.end());
  // With 20 runs the median printed is values[10], the eleventh smallest. There must be at least
  // one run.
  std::printf("  %-34s min %9.3f  median %9.3f  max %9.3f %s\n", label, values.front(),
              values[values.size() / 2], values.back(), unit);
}

void printPool(const char* title, const std::vector<RunFigures>& runs) {
  std::size_t replies = 0, rejected = 0;
  for (const auto& run : runs) {
    replies += run.replies;
    rejected += run.rejected;
  }
  std::printf("%s (%zu seeds)\n", title, runs.size());
  // The share over all replies together, so runs with more replies weigh more; the spread below
  // gives each run equal weight.
  std::printf("  replies rejected                   %.1f%% of %zu\n",
              100.0 * static_cast<double>(rejected) / static_cast<double>(replies), replies);
  printSpread(
      "rejected per run", runs,
      [](const RunFigures& r) { return static_cast<double>(r.rejected) / r.replies; }, 100.0, "%");
  printSpread(
      "first trusted report", runs, [](const RunFigures& r) { return r.syncSeconds; }, 1.0, "s");
  for (std::size_t i = 0; i < std::size(kCheckpointMinutes); ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "trusted at %d min", kCheckpointMinutes[i]);
    printSpread(
        label, runs, [i](const RunFigures& r) { return r.trusted[i]; }, 1.0, "");
  }
  printSpread(
      "median |error| from sync", runs, [](const RunFigures& r) { return r.medianError; }, 1e3,
      "ms");
  printSpread(
      "|error| at 30 min", runs, [](const RunFigures& r) { return r.finalError; }, 1e3, "ms");
}

void printNeverSynchronised(std::uint64_t seeds, PeriodMix mix) {
  std::printf("30-minute runs that never synchronise, periods %s (%llu seeds per size)\n",
              mix == PeriodMix::Spread ? "spread over the mix" : "drawn from the mix",
              static_cast<unsigned long long>(seeds));
  std::size_t never = 0, total = 0;
  // Five sizes: 8, 12, 16, 20 and 24 servers.
  for (std::size_t servers = 8; servers <= 24; servers += 4) {
    std::size_t count = 0;
    double worst = 0.0;
    for (const auto& run : runSeeds(servers, kDriftPerSecond, seeds, mix)) {
      if (std::isnan(run.syncSeconds)) ++count;
      // Covers the runs that never synchronised as well as those that did.
      worst = std::max(worst, run.finalError);
    }
    std::printf("  %2zu servers: %3zu of %llu never synchronised; worst |error| at 30 min %.3f s\n",
                servers, count, static_cast<unsigned long long>(seeds), worst);
    never += count;
    total += seeds;
  }
  std::printf("  8-24 servers: %.1f%% never synchronised\n",
              100.0 * static_cast<double>(never) / static_cast<double>(total));
}

}  // namespace
}  // namespace netclock::testing

// Makes 3 * 20 + 2 * 5 * 100 = 1060 runs of 30 virtual minutes each. It returns 0 whatever the
// figures are, so it cannot serve as a pass or fail check.
int main() {
  using namespace netclock::testing;
  printPool("36 servers, steady local clock", runSeeds(36, 0.0, 20));
  printPool("36 servers, local clock drifting 20 ppm", runSeeds(36, kDriftPerSecond, 20));
  printPool("36 servers, periods drawn from the mix, local clock drifting 20 ppm",
            runSeeds(36, kDriftPerSecond, 20, PeriodMix::Drawn));
  printNeverSynchronised(100, PeriodMix::Spread);
  printNeverSynchronised(100, PeriodMix::Drawn);
  return 0;
}
