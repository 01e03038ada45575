// SPDX-License-Identifier: MIT
// Tests of the eight-sample filter: the mean, its error, the trust rule and the FIFO order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ntp/sample_filter.h"
#include "tests/support/case_names.h"

namespace {

using netclock::ntp::fillEmpty;
using netclock::ntp::FilterResult;
using netclock::ntp::filterSample;
using netclock::ntp::FilterState;

constexpr double kRejected = std::numeric_limits<double>::infinity();
constexpr double kOneMs = 0.001;

FilterState emptyState(bool trusty = false) {
  FilterState state;
  fillEmpty(state);
  state.trusty = trusty;
  return state;
}

// Feeds the samples in turn, each with the same error and a round trip of twice it.
FilterResult feed(FilterState& state, const std::vector<double>& samples, double error = kOneMs) {
  FilterResult result{};
  for (const double s : samples) result = filterSample(state, s, error, 2 * error);
  return result;
}

struct TrustCase {
  const char* name;
  std::vector<double> samples;
  double offset;  // NaN when the offset must be NaN
  bool trusty;
  double error = kOneMs;  // of every sample
};

class FilterTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(FilterTrust, GivesOffsetAndTrust) {
  const auto& c = GetParam();
  FilterState state = emptyState();
  const FilterResult result = feed(state, c.samples, c.error);
  if (std::isnan(c.offset)) {
    EXPECT_TRUE(std::isnan(result.offset)) << result.offset;
  } else {
    EXPECT_NEAR(result.offset, c.offset, 1e-15);
  }
  EXPECT_EQ(result.trusty, c.trusty);
  EXPECT_EQ(state.trusty, c.trusty);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FilterTrust,
    testing::Values(
        TrustCase{"OneSampleOf10ms", {0.010}, 0.010, true},
        TrustCase{"TenAndTwelveMsWithinTheirErrors", {0.010, 0.012}, 0.011, true, 0.0015},
        TrustCase{"TenAndThirteenMsBeyondTheirErrors", {0.010, 0.013}, 0.0115, false},
        TrustCase{"WiderErrorsAllowWiderSpread", {0.010, 0.030}, 0.020, true, 0.011},
        TrustCase{"NarrowerErrorsDoNot", {0.010, 0.030}, 0.020, false, 0.009},
        TrustCase{"NegativeOffsetIsTrusted", {-0.020, -0.021}, -0.0205, true},
        // Samples that agree with the local clock are evidence like any other.
        TrustCase{"PlusAndMinusOneMsMeetAtZero", {0.001, -0.001}, 0.0, true},
        TrustCase{"SampleOf50Microseconds", {0.00005}, 0.00005, true},
        TrustCase{"ZeroSample", {0.0}, 0.0, true},
        TrustCase{"EightSamplesAroundZero",
                  {0.00002, -0.00003, 0.00001, 0.0, -0.00001, 0.00004, -0.00002, 0.00001},
                  0.0000025,
                  true},
        TrustCase{"FourRejected", {kRejected, kRejected, kRejected, kRejected}, NAN, false},
        TrustCase{"ThreeBadStillDecide", {kRejected, kRejected, kRejected, 0.010}, 0.010, true},
        TrustCase{"FourBadForbidTrust",
                  {kRejected, kRejected, kRejected, kRejected, 0.010, 0.010},
                  0.010,
                  false},
        TrustCase{"WideSpreadIsUntrusted", {0.010, -0.008, 0.012, -0.009}, 0.00125, false},
        // A sample whose error is not known shows no agreement.
        TrustCase{"UnknownErrorIsUntrusted", {0.010}, 0.010, false, NAN}),
    [](const auto& info) { return std::string(info.param.name); });

// A sample as the association gives it: its offset, and its round trip, of which
// its error follows.
struct TimedSample {
  double offset;
  double roundtrip;
};

struct HeldUpCase {
  const char* name;
  std::vector<TimedSample> samples;
  double offset;
  bool trusty;
  double error = kOneMs;  // the largest of the samples in the mean
};

class FilterHeldUp : public testing::TestWithParam<HeldUpCase> {};

TEST_P(FilterHeldUp, LeavesHeldUpSamplesOutOfTheMean) {
  const auto& c = GetParam();
  FilterState state = emptyState();
  FilterResult result{};
  for (const TimedSample& s : c.samples) {
    result = filterSample(state, s.offset, netclock::ntp::sampleError(s.roundtrip), s.roundtrip);
  }
  EXPECT_NEAR(result.offset, c.offset, 1e-15);
  EXPECT_EQ(result.trusty, c.trusty);
  EXPECT_EQ(result.error, c.error);
}

constexpr double kUs = 1e-6;
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Samples, FilterHeldUp,
    testing::Values(
        // Loopback: one request sat 0.9 ms at the server's end of the wire.
        HeldUpCase{"OneOfEightHeldUpOnOneLeg",
                   {{-56 * kUs, 71 * kUs},
                    {-57 * kUs, 64 * kUs},
                    {-44 * kUs, 99 * kUs},
                    {-480 * kUs, 935 * kUs},
                    {-59 * kUs, 63 * kUs},
                    {-64 * kUs, 61 * kUs},
                    {-64 * kUs, 50 * kUs},
                    {-49 * kUs, 62 * kUs}},
                   -56.142857142857142 * kUs,
                   true},
        HeldUpCase{"OfTwoTheShorterRoundTripStands",
                   {{-56 * kUs, 60 * kUs}, {-480 * kUs, 935 * kUs}},
                   -56 * kUs,
                   true},
        // A jittery link: every round trip within three times the median counts.
        HeldUpCase{"JitterWithinThreeTimesTheMedian",
                   {{0.004, 0.030}, {-0.003, 0.011}, {0.001, 0.020}, {-0.002, 0.016}},
                   0.0,
                   true,
                   0.015},
        HeldUpCase{"ExactlyThreeTimesTheMedianCounts",
                   {{0.001, 0.010}, {0.002, 0.010}, {0.006, 0.030}},
                   0.003,
                   true,
                   0.015},
        HeldUpCase{"UnknownRoundTripsCount",
                   {{0.010, kUnknown}, {0.011, 0.002}, {0.012, kUnknown}},
                   0.011,
                   true},
        // Left out of the mean, a held-up sample still shows disagreement.
        HeldUpCase{"HeldUpSampleStillDecidesTrust",
                   {{0.001, 0.001}, {0.001, 0.001}, {0.001, 0.001}, {0.020, 0.010}},
                   0.001,
                   false},
        // Rejected replies neither count in the median nor enter the mean.
        HeldUpCase{"RejectedRepliesAreNotRoundTrips",
                   {{kRejected, 0.001}, {kRejected, 0.001}, {0.002, 0.004}, {0.004, 0.010}},
                   0.003,
                   true,
                   0.005}),
    [](const auto& info) { return std::string(info.param.name); });

struct UndecidedCase {
  const char* name;
  std::vector<double> samples;
};

class FilterUndecided : public testing::TestWithParam<UndecidedCase> {};

// With no good sample and at most three bad ones the filter keeps its trust and
// publishes 0.0.
TEST_P(FilterUndecided, KeepsTrustAndReadsZero) {
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before);
    FilterState state = emptyState(before);
    const FilterResult result = feed(state, GetParam().samples);
    EXPECT_EQ(result.offset, 0.0);
    EXPECT_EQ(result.trusty, before);
    EXPECT_TRUE(std::isnan(result.error));
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, FilterUndecided,
                         testing::Values(UndecidedCase{"OneRejected", {kRejected}},
                                         UndecidedCase{"ThreeRejected",
                                                       {kRejected, kRejected, kRejected}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, FourthRejectedReplyMakesOffsetNaN) {
  FilterState state = emptyState(true);
  EXPECT_EQ(feed(state, {kRejected, kRejected, kRejected}).offset, 0.0);
  EXPECT_TRUE(state.trusty);
  const FilterResult fourth = filterSample(state, kRejected, kOneMs, 2 * kOneMs);
  EXPECT_TRUE(std::isnan(fourth.offset));
  EXPECT_FALSE(fourth.trusty);
}

TEST(Filter, ErrorIsTheLargestOfTheSamplesInTheMean) {
  FilterState state = emptyState();
  filterSample(state, 0.010, 0.002, 0.004);
  filterSample(state, 0.011, 0.005, 0.010);
  const FilterResult result = filterSample(state, kRejected, 0.050, 0.100);
  EXPECT_EQ(result.error, 0.005) << "a rejected reply's error does not count";
  EXPECT_TRUE(result.trusty);
}

TEST(Filter, SampleErrorIsHalfTheRoundTripAndAtLeastOneMillisecond) {
  EXPECT_EQ(netclock::ntp::sampleError(0.030), 0.015);
  EXPECT_EQ(netclock::ntp::sampleError(0.0004), kOneMs);
  EXPECT_EQ(netclock::ntp::sampleError(-0.004), kOneMs);
}

TEST(Filter, SlotsAreWrittenInTurnAndTheNinthOverwritesTheFirst) {
  FilterState state = emptyState();
  std::vector<std::int16_t> indexes;
  for (int i = 1; i <= 9; ++i) {
    filterSample(state, 0.001 * i, kOneMs, 2 * kOneMs);
    indexes.push_back(state.fifoIndex);
  }
  EXPECT_EQ(indexes, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
  EXPECT_EQ(state.fifo[0], 0.001 * 9);
  for (std::size_t slot = 1; slot < 8; ++slot) {
    EXPECT_EQ(state.fifo[slot], 0.001 * static_cast<double>(slot + 1));
  }
}

TEST(Filter, StateBeforeFillEmptyHoldsZeroSamples) {
  // Seven zero slots of no error remain, which a sample of 10 ms does not meet.
  FilterState state;
  const FilterResult result = filterSample(state, 0.010, kOneMs, 2 * kOneMs);
  EXPECT_DOUBLE_EQ(result.offset, 0.010 / 8);
  EXPECT_FALSE(result.trusty);
}

struct IndexCase {
  std::int16_t index;
  std::size_t slot;
  std::int16_t next;
};

class FilterIndex : public testing::TestWithParam<IndexCase> {};

TEST_P(FilterIndex, IsReducedIntoTheSlots) {
  FilterState state = emptyState();
  state.fifoIndex = GetParam().index;
  filterSample(state, 0.010, 0.002, 0.004);
  EXPECT_EQ(state.fifo[GetParam().slot], 0.010);
  EXPECT_EQ(state.errors[GetParam().slot], 0.002);
  EXPECT_EQ(state.roundtrips[GetParam().slot], 0.004);
  EXPECT_EQ(state.fifoIndex, GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Outside, FilterIndex,
                         testing::Values(IndexCase{7, 7, 0}, IndexCase{9, 1, 2},
                                         IndexCase{-1, 7, 0}, IndexCase{-8, 0, 1},
                                         IndexCase{-9, 7, 0}, IndexCase{32767, 7, 0},
                                         IndexCase{-32768, 0, 1}),
                         [](const auto& info) {
                           return "Index" + netclock::testing::numberName(info.param.index);
                         });

TEST(Filter, FillEmptyWritesTheQuietNaNAndKeepsTrust) {
  FilterState state;
  state.fifo.fill(0.5);
  state.fifoIndex = 5;
  state.trusty = true;
  fillEmpty(state);
  for (const double slot : state.fifo) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(slot), 0x7FF8000000000000u);
  }
  EXPECT_EQ(state.fifoIndex, 0);
  EXPECT_TRUE(state.trusty);
}

}  // namespace
