// SPDX-License-Identifier: MIT
// Pools of simulated servers that tell whether the clock trusts servers that agree
// with each other rather than servers that disagree with the local clock: LAN and
// internet pools on a right and on a wrong local clock, with servers that lie.
// Each run lasts 30 virtual minutes; its error is sampled every 10 s after the first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "platform/sim/random.h"
#include "platform/user_defaults.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/field_servers.h"

namespace netclock::testing {

enum class Scenario {
  LanRight,           // 8 LAN servers, local clock right, a stale saved offset of 2.5 s
  InternetRight,      // 36 internet servers, local clock right
  InternetWrong,      // 36 internet servers, local clock 2.5 s ahead
  LanLiar,            // the LAN pool and one server 100 ms ahead
  InternetLiar,       // the internet pool and one server 100 ms ahead
  SmallPoolLiar,      // 3 internet servers and one 100 ms ahead
  OppositeLiars,      // 5 internet servers, one 100 ms ahead and one 100 ms behind
};

inline const char* scenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::LanRight: return "LanRight";
    case Scenario::InternetRight: return "InternetRight";
    case Scenario::InternetWrong: return "InternetWrong";
    case Scenario::LanLiar: return "LanLiar";
    case Scenario::InternetLiar: return "InternetLiar";
    case Scenario::SmallPoolLiar: return "SmallPoolLiar";
    case Scenario::OppositeLiars: return "OppositeLiars";
  }
  return "?";
}

inline constexpr double kStaleSavedOffset = 2.5;
inline constexpr double kLiarLead = 0.100;  // a liar's clock is this far ahead (or behind)

struct ScenarioFigures {
  double syncSeconds = NAN;      // first synchronisation; NaN when it never came
  double syncError = NAN;        // |saved offset - true offset| at that moment
  std::size_t trustedAtOneMinute = 0;
  std::size_t trustedAtEnd = 0;
  std::vector<double> errors;    // |network offset - true offset| every 10 s from 1 min
  std::size_t savedAfterSync = 0;  // samples answered from the saved offset once synchronised
};

// A LAN path: 0.1 to 0.5 ms each way, 20 us of jitter, up to 50 us of asymmetry.
inline platform::sim::LinkConfig lanLink(platform::sim::Random& random) {
  return {.delaySeconds = between(random, 0.0001, 0.0005),
          .asymmetrySeconds = between(random, -0.00005, 0.00005),
          .jitterSeconds = 0.00002};
}

class ScenarioRun final : public ClockSimulation {
 public:
  ScenarioRun(Scenario scenario, std::uint64_t seed) : ClockSimulation(seed) {
    trueOffset_ = scenario == Scenario::InternetWrong ? kStaleSavedOffset : 0.0;
    platform::sim::Random random(seed ^ 0x5eed5eedULL);
    std::vector<FieldServer> pool;
    switch (scenario) {
      case Scenario::LanRight:
      case Scenario::LanLiar:
        pool = fieldServers(8, trueOffset_, seed);
        for (auto& server : pool) server.link = lanLink(random);
        break;
      case Scenario::InternetRight:
      case Scenario::InternetWrong:
      case Scenario::InternetLiar:
        pool = fieldServers(36, trueOffset_, seed);
        break;
      case Scenario::SmallPoolLiar:
        pool = fieldServers(4, trueOffset_, seed);
        break;
      case Scenario::OppositeLiars:
        pool = fieldServers(7, trueOffset_, seed);
        break;
    }
    // The liars take the last places of the pool, each with the path it was drawn with.
    const std::size_t liars = scenario == Scenario::OppositeLiars ? 2
                              : scenario == Scenario::LanLiar || scenario == Scenario::InternetLiar ||
                                      scenario == Scenario::SmallPoolLiar
                                  ? 1
                                  : 0;
    if (scenario == Scenario::LanLiar || scenario == Scenario::InternetLiar) {
      pool.push_back(pool.back());
      pool.back().name = "liar.example";
      pool.back().address = "198.51.100.77";
      if (scenario == Scenario::LanLiar) pool.back().link = lanLink(random);
    }
    for (std::size_t i = 0; i < liars; ++i) {
      // Ahead means a smaller local-minus-server offset.
      pool[pool.size() - 1 - i].model.trueOffset = trueOffset_ + (i == 0 ? -kLiarLead : kLiarLead);
    }
    for (const auto& server : pool) addServer(server.name, server.address, server.model, server.link);
    useHostsFile(hostsFileNaming(pool));
    if (scenario == Scenario::LanRight) {
      platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", kStaleSavedOffset);
    }
  }
  void TestBody() override {}

  ScenarioFigures run() {
    using namespace std::chrono_literals;
    ScenarioFigures figures;
    clock->synchronize();
    for (auto at = 1s; at <= 30min; at += 1s) {
      world.scheduler.runUntil(at);
      if (std::isnan(figures.syncSeconds) && clock->isSynchronized()) {
        figures.syncSeconds = static_cast<double>(at.count());
        figures.syncError = std::fabs(clock->savedOffset().value_or(NAN) - trueOffset_);
      }
      if (at == 1min) figures.trustedAtOneMinute = trustedAssociations();
      if (at >= 1min && at.count() % 10 == 0) {
        const ClockState state = clock->state();
        figures.errors.push_back(std::fabs(state.offset - trueOffset_));
        if (clock->isSynchronized() && state.source == OffsetSource::Saved) {
          ++figures.savedAfterSync;
        }
      }
    }
    figures.trustedAtEnd = trustedAssociations();
    return figures;
  }

 private:
  std::size_t trustedAssociations() const {
    const auto pool = clock->timeAssociations();
    return static_cast<std::size_t>(std::count_if(
        pool.begin(), pool.end(), [](const auto& a) { return a->active() && a->trusty(); }));
  }

  double trueOffset_ = 0.0;
};

// The value below which the share q of the values lie (nearest rank).
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Every run of one scenario over a range of seeds, with its errors pooled.
struct ScenarioSummary {
  std::size_t runs = 0;
  std::size_t synchronisedWithinAMinute = 0;
  std::size_t synchronised = 0;
  std::size_t savedAfterSync = 0;
  std::vector<double> syncErrors;  // of the runs that synchronised
  std::vector<std::size_t> trustedAtOneMinute;
  std::vector<std::size_t> trustedAtEnd;
  std::vector<double> errors;
};

inline ScenarioSummary runScenario(Scenario scenario, std::uint64_t firstSeed, std::size_t seeds) {
  ScenarioSummary summary;
  for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const ScenarioFigures figures = ScenarioRun(scenario, seed).run();
    ++summary.runs;
    if (!std::isnan(figures.syncSeconds)) {
      ++summary.synchronised;
      summary.syncErrors.push_back(figures.syncError);
    }
    if (figures.syncSeconds <= 60.0) ++summary.synchronisedWithinAMinute;
    summary.savedAfterSync += figures.savedAfterSync;
    summary.trustedAtOneMinute.push_back(figures.trustedAtOneMinute);
    summary.trustedAtEnd.push_back(figures.trustedAtEnd);
    summary.errors.insert(summary.errors.end(), figures.errors.begin(), figures.errors.end());
  }
  return summary;
}

}  // namespace netclock::testing
