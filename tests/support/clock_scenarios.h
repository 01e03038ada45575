// SPDX-License-Identifier: MIT
// Scenarios that tell whether the clock models time passing: a local clock that
// runs at its own rate, servers that fall silent, liars inside their round trip, a
// stepped local clock, lossy paths and long runs whose queries are counted. Each
// run samples network time minus true time and the clock's error bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "tests/support/agreement_scenarios.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/field_servers.h"

namespace netclock::testing {

// The clock's own statement of how far its network time may be off, in seconds;
// NaN when it makes none. Read here only, so the figures follow the state's fields.
inline double reportedBound(const ClockState& state) {
  return state.errorBound;
}

// Which instants of a run are sampled: from `from` (seconds) on, every `every`
// seconds, while before `until` (0: to the end of the run).
struct Sampling {
  double from = 60.0;
  double every = 10.0;
  double until = 0.0;
};

struct ClockScenario {
  const char* name;
  std::size_t servers = 36;
  std::chrono::minutes length{30};
  double localOffset = 3600.0;  // local clock minus true time at the start, seconds
  double localRate = 0.0;       // the local clock's gain on true time, seconds per second
  const PathRanges* paths = &kWorldPaths;
  // The last `liars` servers of the pool keep a clock liarLead seconds ahead of the
  // truth; with liarDispersion (seconds) they claim that fixed root dispersion, else
  // the one they were drawn with.
  std::size_t liars = 0;
  double liarLead = 0.0;
  std::optional<double> liarDispersion{};
  std::size_t silent = 0;  // the first servers of the pool never answer
  // Every server swallows the requests that reach it in this window, in seconds.
  double silentFrom = 0.0;
  double silentUntil = 0.0;
  std::optional<double> loss{};  // each direction of every path, in place of the drawn loss
  // The local wall clock is stepped by stepBy seconds at stepAt; the servers' time
  // does not move. The step instant is sampled before anything else runs.
  std::optional<double> stepAt{};
  double stepBy = 1.0;
  Sampling sampling{};
};

// Seconds since the start of the run at which each query window ends: the first
// ten minutes, the rest of the first hour, and the rest of the run.
inline constexpr double kQueryWindowEnds[] = {600.0, 3600.0};

struct ClockRunFigures {
  double syncSeconds = NAN;    // first second at which the clock is synchronised; NaN: never
  std::vector<double> errors;  // network time minus true time at each sample, seconds
  std::vector<double> bounds;  // the reported bound at each sample, seconds (NaN: none)
  // Requests sent to all the pool's servers within each query window, and the
  // windows' lengths in seconds (the last one ends with the run).
  std::vector<std::uint64_t> queries;
  std::vector<double> windowSeconds;
  std::size_t serversQueriedAfterAnHour = 0;
};

class ClockScenarioRun final : public ClockSimulation {
 public:
  ClockScenarioRun(const ClockScenario& scenario, std::uint64_t seed)
      : ClockSimulation(seed), scenario_(scenario) {
    auto pool = fieldServers(scenario.servers, scenario.localOffset, seed, PeriodMix::Spread,
                             *scenario.paths);
    for (std::size_t i = 0; i < pool.size(); ++i) {
      SimServerModel& model = pool[i].model;
      if (i < scenario.silent) model.reply = false;
      model.silentFromSeconds = scenario.silentFrom;
      model.silentUntilSeconds = scenario.silentUntil;
      if (i + scenario.liars >= pool.size()) {
        // Ahead of the truth means a smaller local-minus-server offset.
        model.trueOffset -= scenario.liarLead;
        if (scenario.liarDispersion) {
          model.rootDispersion =
              static_cast<std::uint32_t>(std::round(*scenario.liarDispersion * 65536.0));
          model.dispersionRate = 0.0;
        }
      }
      if (scenario.loss) pool[i].link.lossProbability = *scenario.loss;
      addServer(pool[i].name, pool[i].address, model, pool[i].link);
      addresses_.push_back(pool[i].address);
    }
    useHostsFile(hostsFileNaming(pool));
    world.clock.setRate(scenario.localRate);
  }
  void TestBody() override {}

  ClockRunFigures run() {
    using namespace std::chrono_literals;
    ClockRunFigures figures;
    const auto length = std::chrono::duration_cast<std::chrono::seconds>(scenario_.length);
    const double until = scenario_.sampling.until > 0.0 ? scenario_.sampling.until
                                                        : static_cast<double>(length.count());
    std::size_t window = 0;
    std::uint64_t queriedBefore = 0;
    std::vector<std::uint64_t> perServerAtAnHour;
    clock->synchronize();
    for (auto at = 1s; at <= length; at += 1s) {
      world.scheduler.runUntil(at);
      const double now = static_cast<double>(at.count());
      if (scenario_.stepAt && now == *scenario_.stepAt) step();
      if (std::isnan(figures.syncSeconds) && clock->isSynchronized()) figures.syncSeconds = now;
      const double sinceFirst = now - scenario_.sampling.from;
      if (sinceFirst >= 0.0 && now < until &&
          std::fmod(sinceFirst, scenario_.sampling.every) == 0.0) {
        sample(figures);
      }
      if (window < std::size(kQueryWindowEnds) && now == kQueryWindowEnds[window]) {
        closeWindow(figures, queriedBefore, now);
        ++window;
        if (window == std::size(kQueryWindowEnds)) perServerAtAnHour = queriesPerServer();
      }
    }
    closeWindow(figures, queriedBefore, static_cast<double>(length.count()));
    if (!perServerAtAnHour.empty()) {
      const auto atEnd = queriesPerServer();
      for (std::size_t i = 0; i < atEnd.size(); ++i) {
        if (atEnd[i] > perServerAtAnHour[i]) ++figures.serversQueriedAfterAnHour;
      }
    }
    return figures;
  }

 private:
  // Network time minus true time (as an honest server keeps it) now, and the
  // bound the clock states for it.
  void sample(ClockRunFigures& figures) {
    const double truth =
        trueNetworkSeconds(world.clock, currentOffset(world.clock, *models.front()));
    figures.errors.push_back(seconds(clock->networkTime()) - truth);
    figures.bounds.push_back(reportedBound(clock->state()));
  }

  void step() {
    world.stepWallClock(
        std::chrono::nanoseconds(static_cast<std::int64_t>(scenario_.stepBy * 1e9)));
    for (auto& model : models) model->trueOffset += scenario_.stepBy;
  }

  std::vector<std::uint64_t> queriesPerServer() const {
    std::vector<std::uint64_t> counts;
    for (const auto& address : addresses_) counts.push_back(world.network.sentTo(address));
    return counts;
  }

  void closeWindow(ClockRunFigures& figures, std::uint64_t& queriedBefore, double end) {
    const double start =
        figures.windowSeconds.empty() ? 0.0 : kQueryWindowEnds[figures.windowSeconds.size() - 1];
    if (end <= start) return;
    std::uint64_t queried = 0;
    for (const auto count : queriesPerServer()) queried += count;
    figures.queries.push_back(queried - queriedBefore);
    figures.windowSeconds.push_back(end - start);
    queriedBefore = queried;
  }

  const ClockScenario scenario_;
  std::vector<std::string> addresses_;
};

// One scenario over a range of seeds, its samples pooled.
struct ClockScenarioSummary {
  std::size_t runs = 0;
  std::vector<double> syncSeconds;   // of every run; NaN for one that never synchronised
  std::vector<double> errors;        // signed, seconds
  std::vector<double> runMaxErrors;  // the largest |error| of each run
  std::vector<double> bounds;
  std::vector<std::uint64_t> queries;         // summed over the runs, per query window
  std::vector<double> windowSeconds;          // of one run
  std::size_t serversQueriedAfterAnHour = 0;  // the most of any run

  std::vector<double> absoluteErrors() const {
    std::vector<double> result;
    for (const double error : errors) result.push_back(std::fabs(error));
    return result;
  }
  // The share of samples whose bound holds the error.
  double covered() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (bounds[i] >= std::fabs(errors[i])) ++count;
    }
    return errors.empty() ? NAN : static_cast<double>(count) / static_cast<double>(errors.size());
  }
  // The bound's median, a missing bound counting as an infinite one.
  double boundMedian() const {
    std::vector<double> values;
    for (const double bound : bounds) {
      values.push_back(std::isnan(bound) ? std::numeric_limits<double>::infinity() : bound);
    }
    return quantile(values, 0.5);
  }
  // Samples more than `margin` away from the truth and from `lead` ahead of it:
  // neither with the honest servers nor with the liars.
  std::size_t awayFromBoth(double lead, double margin) const {
    return static_cast<std::size_t>(std::count_if(errors.begin(), errors.end(), [&](double e) {
      return std::fabs(e) > margin && std::fabs(e - lead) > margin;
    }));
  }
  // Runs in which some sample was more than limit off.
  std::size_t runsOver(double limit) const {
    return static_cast<std::size_t>(std::count_if(runMaxErrors.begin(), runMaxErrors.end(),
                                                  [limit](double e) { return e > limit; }));
  }
  std::size_t neverSynchronised() const {
    return static_cast<std::size_t>(std::count_if(syncSeconds.begin(), syncSeconds.end(),
                                                  [](double s) { return std::isnan(s); }));
  }
  // The latest first synchronisation, infinite when a run never synchronised.
  double slowestSync() const {
    double slowest = 0.0;
    for (const double s : syncSeconds) {
      slowest = std::max(slowest, std::isnan(s) ? std::numeric_limits<double>::infinity() : s);
    }
    return slowest;
  }
  // Requests per hour of one process over query window i.
  double queriesPerHour(std::size_t i) const {
    return static_cast<double>(queries[i]) / static_cast<double>(runs) /
           (windowSeconds[i] / 3600.0);
  }
};

inline ClockScenarioSummary runClockScenario(const ClockScenario& scenario, std::uint64_t firstSeed,
                                             std::size_t seeds) {
  ClockScenarioSummary summary;
  for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const ClockRunFigures figures = ClockScenarioRun(scenario, seed).run();
    ++summary.runs;
    summary.syncSeconds.push_back(figures.syncSeconds);
    summary.errors.insert(summary.errors.end(), figures.errors.begin(), figures.errors.end());
    double runMax = 0.0;
    for (const double error : figures.errors) runMax = std::max(runMax, std::fabs(error));
    summary.runMaxErrors.push_back(runMax);
    summary.bounds.insert(summary.bounds.end(), figures.bounds.begin(), figures.bounds.end());
    summary.queries.resize(figures.queries.size());
    for (std::size_t i = 0; i < figures.queries.size(); ++i)
      summary.queries[i] += figures.queries[i];
    summary.windowSeconds = figures.windowSeconds;
    summary.serversQueriedAfterAnHour =
        std::max(summary.serversQueriedAfterAnHour, figures.serversQueriedAfterAnHour);
  }
  return summary;
}

// The scenarios, by what they try. Liars' leads and dispersions are in seconds.
namespace scenarios {

using namespace std::chrono_literals;

inline const ClockScenario kHonest{.name = "honest"};
inline const ClockScenario kDrift50{.name = "drift50ppm", .localRate = 50e-6};
inline const ClockScenario kDrift200{.name = "drift200ppm", .localRate = 200e-6};
inline const ClockScenario kDrift200Long{
    .name = "drift200ppm3h", .length = 180min, .localRate = 200e-6};
inline const ClockScenario kOneLiarOfFour{
    .name = "liar1of4", .servers = 4, .liars = 1, .liarLead = 0.030};
inline const ClockScenario kFiveLiarsLowDispersion{
    .name = "liars5of36lowdisp", .liars = 5, .liarLead = 0.020, .liarDispersion = 0.0001};
inline const ClockScenario kFiveLiars{.name = "liars5of36", .liars = 5, .liarLead = 0.020};
// Paths of one continent where the goal is to stay within 1 ms of the honest
// servers: two of them on world paths can be 1 ms off on asymmetry alone (2 ms of
// asymmetry is 1 ms of error).
inline const ClockScenario kTwoAgreeingLiars{
    .name = "liars2of4", .servers = 4, .paths = &kNearPaths, .liars = 2, .liarLead = 0.030};
// A right local clock, so that answering local time before agreement is no error.
inline const ClockScenario kFarLiarOfThree{.name = "liar100s",
                                           .servers = 3,
                                           .length = 5min,
                                           .localOffset = 0.0,
                                           .paths = &kNearPaths,
                                           .liars = 1,
                                           .liarLead = 100.0,
                                           .sampling = {.from = 1.0, .every = 1.0, .until = 301.0}};
inline const ClockScenario kSilence{.name = "silence5to25min",
                                    .localRate = 50e-6,
                                    .silentFrom = 300.0,
                                    .silentUntil = 1500.0,
                                    .sampling = {.from = 300.0, .every = 10.0, .until = 1500.0}};
inline const ClockScenario kStep{.name = "step1s",
                                 .length = 20min,
                                 .stepAt = 600.0,
                                 .sampling = {.from = 600.0, .every = 1.0, .until = 901.0}};
inline const ClockScenario kOneOfTwoSilent{
    .name = "silent1of2", .servers = 2, .length = 5min, .silent = 1};
inline const ClockScenario kTwoOfThreeSilent{
    .name = "silent2of3", .servers = 3, .length = 5min, .silent = 2};
inline const ClockScenario kLoss{.name = "loss30", .loss = 0.30};
inline const ClockScenario kHonestLong{.name = "honest3h", .length = 180min};

}  // namespace scenarios

}  // namespace netclock::testing
