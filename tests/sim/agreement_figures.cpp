// SPDX-License-Identifier: MIT
// Prints, for each agreement scenario over many seeds, how often the clock
// synchronised, how many associations it trusted and how far its network offset
// stayed from the truth. A measurement run by hand:
//   ./agreement_figures [SEEDS] [FIRST_SEED] [SCENARIO]
// With a scenario's name it prints that scenario's figures run by run instead.
// The pass marks are in agreement_test.cpp.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/support/agreement_scenarios.h"

namespace netclock::testing {
namespace {

void printSummary(Scenario scenario, const ScenarioSummary& summary) {
  const auto spread = [](const std::vector<std::size_t>& values) {
    std::vector<double> asDoubles(values.begin(), values.end());
    return std::pair{quantile(asDoubles, 0.0), quantile(asDoubles, 1.0)};
  };
  const auto [oneMinuteLow, oneMinuteHigh] = spread(summary.trustedAtOneMinute);
  const auto [endLow, endHigh] = spread(summary.trustedAtEnd);
  std::printf(
      "%-14s synchronised %2zu/%zu (within 1 min %2zu)  trusted 1 min %2.0f-%-2.0f 30 min "
      "%2.0f-%-2.0f  error ms median %8.4f p95 %8.4f max %8.4f  saved after sync %zu  "
      "saved at sync: error ms max %8.4f\n",
      scenarioName(scenario), summary.synchronised, summary.runs,
      summary.synchronisedWithinAMinute, oneMinuteLow, oneMinuteHigh, endLow, endHigh,
      1e3 * quantile(summary.errors, 0.5), 1e3 * quantile(summary.errors, 0.95),
      1e3 * quantile(summary.errors, 1.0), summary.savedAfterSync,
      1e3 * quantile(summary.syncErrors, 1.0));
  std::fflush(stdout);
}

void printRuns(Scenario scenario, std::uint64_t firstSeed, std::size_t seeds) {
  for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    const ScenarioFigures figures = ScenarioRun(scenario, seed).run();
    std::printf("%s seed %llu: synchronised at %.0f s, trusted %zu then %zu, error ms median "
                "%.4f max %.4f, saved at sync off by %.4f ms\n",
                scenarioName(scenario), static_cast<unsigned long long>(seed), figures.syncSeconds,
                figures.trustedAtOneMinute, figures.trustedAtEnd,
                1e3 * quantile(figures.errors, 0.5), 1e3 * quantile(figures.errors, 1.0),
                1e3 * figures.syncError);
  }
}

}  // namespace
}  // namespace netclock::testing

int main(int argc, char** argv) {
  using namespace netclock::testing;
  const std::size_t seeds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const std::uint64_t firstSeed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  for (const Scenario scenario :
       {Scenario::LanRight, Scenario::InternetRight, Scenario::InternetWrong, Scenario::LanLiar,
        Scenario::InternetLiar, Scenario::SmallPoolLiar, Scenario::OppositeLiars}) {
    if (argc > 3) {
      if (std::string_view(argv[3]) == scenarioName(scenario)) printRuns(scenario, firstSeed, seeds);
    } else {
      printSummary(scenario, runScenario(scenario, firstSeed, seeds));
    }
  }
  return 0;
}
