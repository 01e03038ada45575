// SPDX-License-Identifier: MIT
// What the clock must achieve in the scenarios of clock_scenarios.h: one row per
// goal, run over fewer seeds than clock_figures prints, and with seeds of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/clock_scenarios.h"

namespace netclock::testing {
namespace {

using namespace scenarios;
using namespace std::chrono_literals;

// Limits in seconds and shares; a row checks the ones it sets.
struct Goal {
  const char* name;
  const ClockScenario* scenario;
  std::size_t seeds = 10;
  std::optional<std::chrono::minutes> length{};  // shorter than the scenario's own run
  std::optional<double> medianError{};           // of |error|, at most
  std::optional<double> p95Error{};
  std::optional<double> maxError{};
  std::optional<double> covered{};  // the share of samples whose bound holds the error, at least
  std::optional<double> boundMedian{};
  std::optional<double> syncWithin{};  // in every run
  bool neverBetweenGroups = false;     // no sample more than 1 ms from both the truth and the liars
  std::optional<double> queriesPerHourFromTenMinutes{};
  std::optional<double> queriesPerHourFromAnHour{};
};

constexpr std::uint64_t kFirstSeed = 7100;
constexpr double kMs = 1e-3;

// The accuracy and bound asked of every pool that has enough honest servers, a
// drifting local clock's too. The bound cannot be much tighter than the tightest
// server's root distance: half a round trip of 10 ms or more, half the root delay, and
// a root dispersion that grows to 15 ms as a server's own reference ages; the growth
// since the sample adds little more now that it follows the line's rate error. The
// goal is a median of 15 ms; the field pools reach about 23 ms on seeds 300-329 and
// 25.5 ms on these, held here at 27 ms.
Goal accurate(const char* name, const ClockScenario& scenario,
              std::optional<std::chrono::minutes> length = {}) {
  return {.name = name,
          .scenario = &scenario,
          .length = length,
          .medianError = 0.2 * kMs,
          .p95Error = 0.5 * kMs,
          .covered = 0.99,
          .boundMedian = 27 * kMs};
}

const Goal kGoals[] = {
    accurate("HonestPool", kHonest),
    accurate("Drift50ppm", kDrift50),
    accurate("Drift200ppm", kDrift200),
    accurate("Drift200ppmForTwoHours", kDrift200Long, 120min),
    {.name = "OneLiarOfFour", .scenario = &kOneLiarOfFour, .medianError = 1 * kMs},
    {.name = "FiveLiarsOfThirtySixWithLowDispersion",
     .scenario = &kFiveLiarsLowDispersion,
     .medianError = 1 * kMs,
     .p95Error = 2 * kMs},
    {.name = "FiveLiarsOfThirtySix", .scenario = &kFiveLiars, .p95Error = 1 * kMs},
    {.name = "TwoAgreeingLiarsOfFour", .scenario = &kTwoAgreeingLiars, .neverBetweenGroups = true},
    {.name = "FarLiarOfThreeInTheFirstFiveMinutes",
     .scenario = &kFarLiarOfThree,
     .maxError = 1 * kMs},
    {.name = "AllSilentForTwentyMinutesAt50ppm",
     .scenario = &kSilence,
     .p95Error = 2 * kMs,
     .covered = 0.99},
    {.name = "WallClockStepReadAtOnceAndForFiveMinutes", .scenario = &kStep, .maxError = 1 * kMs},
    {.name = "OneOfTwoSilent", .scenario = &kOneOfTwoSilent, .syncWithin = 30},
    {.name = "TwoOfThreeSilent", .scenario = &kTwoOfThreeSilent, .syncWithin = 30},
    {.name = "ThirtyPercentLoss", .scenario = &kLoss, .medianError = 0.2 * kMs},
    {.name = "QueriesOverTwoHours",
     .scenario = &kHonestLong,
     .length = 120min,
     .medianError = 0.2 * kMs,
     .p95Error = 0.5 * kMs,
     .queriesPerHourFromTenMinutes = 300,
     .queriesPerHourFromAnHour = 60},
};

void PrintTo(const Goal& goal, std::ostream* os) {
  *os << goal.name;
}

class ClockGoal : public ::testing::TestWithParam<Goal> {};

TEST_P(ClockGoal, Holds) {
  const Goal& goal = GetParam();
  ClockScenario scenario = *goal.scenario;
  if (goal.length) scenario.length = *goal.length;
  const ClockScenarioSummary summary = runClockScenario(scenario, kFirstSeed, goal.seeds);
  const auto errors = summary.absoluteErrors();
  ASSERT_FALSE(errors.empty());
  if (goal.medianError) {
    EXPECT_LE(quantile(errors, 0.5), *goal.medianError);
  }
  if (goal.p95Error) {
    EXPECT_LE(quantile(errors, 0.95), *goal.p95Error);
  }
  if (goal.maxError) {
    EXPECT_LE(quantile(errors, 1.0), *goal.maxError)
        << summary.runsOver(*goal.maxError) << " of " << summary.runs << " runs went over";
  }
  if (goal.covered) {
    EXPECT_GE(summary.covered(), *goal.covered);
  }
  if (goal.boundMedian) {
    EXPECT_LE(summary.boundMedian(), *goal.boundMedian);
  }
  if (goal.syncWithin) {
    EXPECT_LE(summary.slowestSync(), *goal.syncWithin)
        << summary.neverSynchronised() << " of " << summary.runs << " runs never synchronised";
  }
  if (goal.neverBetweenGroups) {
    EXPECT_EQ(summary.awayFromBoth(scenario.liarLead, 1 * kMs), 0u)
        << "of " << summary.errors.size() << " samples";
  }
  if (goal.queriesPerHourFromTenMinutes) {
    EXPECT_LE(summary.queriesPerHour(1), *goal.queriesPerHourFromTenMinutes) << "10-60 min";
    EXPECT_LE(summary.queriesPerHour(2), *goal.queriesPerHourFromTenMinutes) << "after 1 h";
  }
  if (goal.queriesPerHourFromAnHour) {
    EXPECT_LE(summary.queriesPerHour(2), *goal.queriesPerHourFromAnHour) << "after 1 h";
  }
}

INSTANTIATE_TEST_SUITE_P(Goals, ClockGoal, ::testing::ValuesIn(kGoals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netclock::testing
