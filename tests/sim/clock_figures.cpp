// SPDX-License-Identifier: MIT
// Prints how the clock fares in the scenarios of clock_scenarios.h over many seeds:
// its error, its bound, its first synchronisation and its queries. A measurement
// run by hand; the pass marks are in clock_goals_test.cpp.
//   ./clock_figures [SEEDS] [FIRST_SEED] [SCENARIO]
// SEEDS (30 by default) applies to the 30-minute scenarios; those of three hours
// run a third as many. With a scenario's name, only that one runs, and each of its
// runs is printed before their summary.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/clock_scenarios.h"

namespace netclock::testing {
namespace {

void printSummary(const ClockScenario& scenario, const ClockScenarioSummary& summary,
                  const char* label) {
  const auto errors = summary.absoluteErrors();
  std::vector<double> synced;
  for (const double s : summary.syncSeconds) {
    if (!std::isnan(s)) synced.push_back(s);
  }
  std::printf(
      "%-18s %2zu x %3lld min  |error| ms median %9.3f p95 %9.3f max %10.3f (runs over 1 ms "
      "%2zu)  bound covers %5.1f%% median %8.3f ms  sync %2zu/%-2zu median %5.0f s max %5.0f s",
      label, summary.runs, static_cast<long long>(scenario.length.count()),
      1e3 * quantile(errors, 0.5), 1e3 * quantile(errors, 0.95), 1e3 * quantile(errors, 1.0),
      summary.runsOver(1e-3), 100.0 * summary.covered(), 1e3 * summary.boundMedian(),
      summary.runs - summary.neverSynchronised(), summary.runs, quantile(synced, 0.5),
      quantile(synced, 1.0));
  if (scenario.liars > 0 && scenario.liars * 2 == scenario.servers) {
    std::printf("  >1 ms from both groups %zu of %zu",
                summary.awayFromBoth(scenario.liarLead, 1e-3), summary.errors.size());
  }
  if (summary.windowSeconds.size() == std::size(kQueryWindowEnds) + 1) {
    std::printf(
        "  queries/h 0-10 min %.0f 10-60 min %.0f after 1 h %.0f (servers polled %zu of %zu)",
        summary.queriesPerHour(0), summary.queriesPerHour(1), summary.queriesPerHour(2),
        summary.serversQueriedAfterAnHour, scenario.servers);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace netclock::testing

int main(int argc, char** argv) {
  using namespace netclock::testing;
  using namespace netclock::testing::scenarios;
  const std::size_t seeds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const std::uint64_t firstSeed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  for (const ClockScenario* scenario :
       {&kHonest, &kDrift50, &kDrift200, &kDrift200Long, &kOneLiarOfFour, &kFiveLiarsLowDispersion,
        &kFiveLiars, &kTwoAgreeingLiars, &kFarLiarOfThree, &kSilence, &kStep, &kOneOfTwoSilent,
        &kTwoOfThreeSilent, &kLoss, &kHonestLong}) {
    if (argc > 3 && std::string_view(argv[3]) != scenario->name) continue;
    const std::size_t runs =
        scenario->length > std::chrono::minutes(60) ? std::max<std::size_t>(1, seeds / 3) : seeds;
    if (argc > 3) {
      for (std::uint64_t seed = firstSeed; seed < firstSeed + runs; ++seed) {
        const std::string label = "  seed " + std::to_string(seed);
        printSummary(*scenario, runClockScenario(*scenario, seed, 1), label.c_str());
      }
    }
    printSummary(*scenario, runClockScenario(*scenario, firstSeed, runs), scenario->name);
  }
  return 0;
}
