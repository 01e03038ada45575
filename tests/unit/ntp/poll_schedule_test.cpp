// SPDX-License-Identifier: MIT
// Tests of the polling interval table, the wobble factor, the stratum rule and
// the NTP port setting.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "netclock/settings.h"
#include "ntp/poll_schedule.h"

namespace {

using netclock::ntp::pollIntervals;
using netclock::ntp::stratumPollIndex;
using netclock::ntp::wobbleFactor;

TEST(PollIntervals, AreTheEighteenSteps) {
  const std::array<double, 18> expected{2,   16,   16,   16,   16,   35,    72,    127,   258,
                                        511, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
  EXPECT_EQ(pollIntervals, expected);
}

struct WobbleCase {
  int randValue;
  double factor;
};

class Wobble : public testing::TestWithParam<WobbleCase> {};

TEST_P(Wobble, IsComputedInSinglePrecision) {
  EXPECT_EQ(wobbleFactor(GetParam().randValue), GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(
    RandValues, Wobble,
    testing::Values(WobbleCase{0, 0.75}, WobbleCase{1073741824, 1.0}, WobbleCase{2147483647, 1.25},
                    WobbleCase{2147483584, 1.25},
                    // The largest value that single precision does not round up to 2^31.
                    WobbleCase{2147483583, 0.75 + 0.5 * static_cast<double>(0x0.ffffffp0f)}),
    [](const auto& info) { return "Rand" + std::to_string(info.param.randValue); });

TEST(Wobble, StaysWithinBoundsAndNeverDecreases) {
  static_assert(RAND_MAX == INT_MAX);
  double previous = wobbleFactor(0);
  for (long long r = 0; r <= INT_MAX; r += 65521) {
    const double f = wobbleFactor(static_cast<int>(r));
    ASSERT_GE(f, 0.75);
    ASSERT_LE(f, 1.25);
    ASSERT_GE(f, previous);
    previous = f;
  }
}

struct StratumCase {
  int stratum;
  int current;
  int next;
};

class StratumRule : public testing::TestWithParam<StratumCase> {};

TEST_P(StratumRule, PicksTheIndex) {
  EXPECT_EQ(stratumPollIndex(GetParam().stratum, GetParam().current), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Strata, StratumRule,
                         testing::Values(StratumCase{1, 4, 6}, StratumCase{1, 5, 6},
                                         StratumCase{1, 6, 6}, StratumCase{2, 4, 5},
                                         StratumCase{2, 6, 5}, StratumCase{2, 5, 5},
                                         StratumCase{0, 4, 4}, StratumCase{3, 4, 4},
                                         StratumCase{3, 6, 6}, StratumCase{16, 5, 5},
                                         StratumCase{255, 0, 0}),
                         [](const auto& info) {
                           return "Stratum" + std::to_string(info.param.stratum) + "From" +
                                  std::to_string(info.param.current);
                         });

TEST(NtpPort, DefaultsTo123AndCanBeChanged) {
  EXPECT_EQ(netclock::ntpPort(), 123);
  netclock::setNtpPort(12345);
  EXPECT_EQ(netclock::ntpPort(), 12345);
  netclock::setNtpPort(123);
  EXPECT_EQ(netclock::ntpPort(), 123);
}

}  // namespace
