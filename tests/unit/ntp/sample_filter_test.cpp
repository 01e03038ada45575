// SPDX-License-Identifier: MIT
// Tests of the eight-sample filter: the line and its weights, its error and spread, the
// trust rule on the residuals, and the FIFO order.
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
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
constexpr double kOneMs = 0.001;
constexpr double kUs = 1e-6;
constexpr double kPoll = 16.0;

FilterState emptyState(bool trusty = false) {
  FilterState state;
  fillEmpty(state);
  state.trusty = trusty;
  return state;
}

// Feeds the samples in turn, one poll apart, each with the same error and a round trip
// of twice it.
FilterResult feed(FilterState& state, const std::vector<double>& samples, double error = kOneMs) {
  FilterResult result{};
  double time = 0.0;
  for (const double s : samples) {
    result = filterSample(state, s, error, 2 * error, time);
    time += kPoll;
  }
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
        // Symmetric in time, so the line through them is flat.
        TrustCase{"EightSamplesAroundZero",
                  {20 * kUs, -30 * kUs, 10 * kUs, 0.0, 0.0, 10 * kUs, -30 * kUs, 20 * kUs},
                  0.0,
                  true},
        TrustCase{"FourRejected", {kRejected, kRejected, kRejected, kRejected}, NAN, false},
        TrustCase{"ThreeBadStillDecide", {kRejected, kRejected, kRejected, 0.010}, 0.010, true},
        TrustCase{"FourBadForbidTrust",
                  {kRejected, kRejected, kRejected, kRejected, 0.010, 0.010},
                  0.010,
                  false},
        TrustCase{"WideSpreadIsUntrusted", {0.010, -0.010, -0.010, 0.010}, 0.0, false},
        // A sample whose error is not known shows no agreement.
        TrustCase{"UnknownErrorIsUntrusted", {0.010}, 0.010, false, NAN}),
    [](const auto& info) { return std::string(info.param.name); });

// A sample as the association gives it: its offset, round trip and time; its error
// follows from the round trip.
struct TimedSample {
  double offset;
  double roundtrip;
  double time;
};

FilterResult feedTimed(FilterState& state, const std::vector<TimedSample>& samples) {
  FilterResult result{};
  for (const TimedSample& s : samples) {
    result =
        filterSample(state, s.offset, netclock::ntp::sampleError(s.roundtrip), s.roundtrip, s.time);
  }
  return result;
}

// Samples one poll apart from time 0 on the line offset + rate * t, each moved by the
// noise of its place (none past the noise's end), with a round trip of 2 ms.
std::vector<TimedSample> onLine(double offset, double rate, int count,
                                const std::vector<double>& noise = {}) {
  std::vector<TimedSample> samples;
  for (int i = 0; i < count; ++i) {
    const double t = kPoll * i;
    const auto at = static_cast<std::size_t>(i);
    const double moved = at < noise.size() ? noise[at] : 0.0;
    samples.push_back({offset + rate * t + moved, 2 * kOneMs, t});
  }
  return samples;
}

struct LineCase {
  const char* name;
  std::vector<TimedSample> samples;
  double offset;  // at `time`
  double rate;
  double time;  // NaN when it must be NaN
  double jitter;
  bool trusty;
  // How far offset and jitter may be from the figures above; the rate's is this over
  // the 100 s or so that the samples span. A slope that noise leaves less than plain
  // is scaled down a little (see filterSample), so noisy cases are not exact.
  double tolerance = 1e-12;
};

class FilterLine : public testing::TestWithParam<LineCase> {};

TEST_P(FilterLine, FitsOffsetAndRate) {
  const auto& c = GetParam();
  FilterState state = emptyState();
  const FilterResult result = feedTimed(state, c.samples);
  EXPECT_NEAR(result.offset, c.offset, c.tolerance);
  EXPECT_NEAR(result.rate, c.rate, c.tolerance / 100.0);
  if (std::isnan(c.time)) {
    EXPECT_TRUE(std::isnan(result.time)) << result.time;
  } else {
    EXPECT_EQ(result.time, c.time);
  }
  EXPECT_NEAR(result.jitter, c.jitter, c.tolerance);
  EXPECT_EQ(result.trusty, c.trusty);
}


constexpr double k200Ppm = 200e-6;
// Symmetric in time and of zero mean: it moves neither the line's offset nor its rate.
const std::vector<double> kEvenNoise = {1, -1, -1, 1, 1, -1, -1, 1};

std::vector<double> scaled(const std::vector<double>& noise, double by) {
  std::vector<double> out;
  for (const double n : noise) out.push_back(n * by);
  return out;
}

std::vector<TimedSample> withRejected(std::vector<TimedSample> samples, std::size_t at) {
  samples[at].offset = kRejected;
  return samples;
}

// With no drift, noise alone makes some slope; extrapolated to the newest sample it
// would carry that noise into the offset. The filter keeps little of such a slope.
TEST(FilterLineSlope, NoiseWithoutDriftLeavesLittleSlope) {
  const std::vector<double> noise = {-1, 1, -1, 1, -1, 1, -1, 1};
  const std::vector<TimedSample> samples = onLine(0.005, 0.0, 8, scaled(noise, 0.5 * kOneMs));
  double meanTime = 0.0, meanOffset = 0.0;
  for (const TimedSample& s : samples) {
    meanTime += s.time / 8.0;
    meanOffset += s.offset / 8.0;
  }
  double covariance = 0.0, variance = 0.0;
  for (const TimedSample& s : samples) {
    covariance += (s.time - meanTime) * (s.offset - meanOffset);
    variance += (s.time - meanTime) * (s.time - meanTime);
  }
  const double plainSlope = covariance / variance;
  ASSERT_GT(plainSlope, 0.0);
  FilterState state = emptyState();
  const FilterResult result = feedTimed(state, samples);
  EXPECT_GE(result.rate, 0.0);
  EXPECT_LT(result.rate, 0.5 * plainSlope);
  EXPECT_LT(std::abs(result.offset - 0.005),
            std::abs(meanOffset + plainSlope * (samples.back().time - meanTime) - 0.005));
}

// The rate's error comes from the samples' scatter about the line, once more than
// four make it; it holds the true rate, and is none on a line the samples fit exactly.
TEST(FilterLineSlope, GivesTheRatesErrorOnceEnoughSamplesShowIt) {
  const std::vector<double> noise = {-1, 1, -1, 1, -1, 1, -1, 1};
  struct {
    const char* name;
    std::vector<TimedSample> samples;
    double truth;
  } cases[] = {{"NoiseWithoutDrift", onLine(0.005, 0.0, 8, scaled(noise, 0.5 * kOneMs)), 0.0},
               {"NoiseAboutADrift", onLine(0.005, k200Ppm, 8, scaled(kEvenNoise, 0.3 * kOneMs)),
                k200Ppm},
               {"ExactDrift", onLine(0.005, k200Ppm, 8), k200Ppm}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterState state = emptyState();
    const FilterResult result = feedTimed(state, c.samples);
    ASSERT_TRUE(std::isfinite(result.rateError));
    EXPECT_GE(result.rateError, 0.0);
    EXPECT_LE(std::abs(result.rate - c.truth), result.rateError + 1e-12);
  }
  FilterState few = emptyState();
  EXPECT_TRUE(std::isnan(feedTimed(few, onLine(0.005, k200Ppm, 4)).rateError))
      << "four samples say too little of their scatter";
  FilterState exact = emptyState();
  EXPECT_NEAR(feedTimed(exact, onLine(0.005, k200Ppm, 8)).rateError, 0.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FilterLine,
    testing::Values(
        // Seven polls of a 200 ppm drift span 22.4 ms: a mean would lag it by 11 ms and
        // the samples would disagree about it; about the line they agree exactly.
        LineCase{"DriftOf200ppm", onLine(0.005, k200Ppm, 8), 0.0274, k200Ppm, 112.0, 0.0, true},
        LineCase{"NoiseAboutADrift", onLine(0.005, k200Ppm, 8, scaled(kEvenNoise, 0.3 * kOneMs)),
                 0.0274, k200Ppm, 112.0, 0.3 * kOneMs, true, 10e-6},
        // Residuals of +-1.2 ms cannot meet within errors of 1 ms.
        LineCase{"SpreadBeyondTheErrorsAboutTheLine",
                 onLine(0.005, k200Ppm, 8, scaled(kEvenNoise, 1.2 * kOneMs)), 0.0274, k200Ppm,
                 112.0, 1.2 * kOneMs, false, 100e-6},
        LineCase{"FallingOffset",
                 {{-0.010, 0.002, 0.0}, {-0.0132, 0.002, 64.0}, {-0.0164, 0.002, 128.0}},
                 -0.0164,
                 -50e-6,
                 128.0,
                 0.0,
                 true},
        LineCase{"ThreeGoodOfFourMakeALine", withRejected(onLine(0.005, k200Ppm, 4), 1), 0.0146,
                 k200Ppm, 48.0, 0.0, true},
        // The newest sample by its time, whatever slot it went to.
        LineCase{"TimesOutOfOrder",
                 {{0.0114, 0.002, 32.0}, {0.005, 0.002, 0.0}, {0.0082, 0.002, 16.0}},
                 0.0114,
                 k200Ppm,
                 32.0,
                 0.0,
                 true},
        LineCase{"TwoSamplesAreTheirMean", onLine(0.005, 75e-6, 2), 0.0056, 0.0, kPoll, 0.0006,
                 true},
        LineCase{"EqualTimesAreAMean",
                 {{0.001, 0.002, 5.0}, {0.002, 0.002, 5.0}, {0.003, 0.002, 5.0}},
                 0.002,
                 0.0,
                 5.0,
                 0.00081649658092772603,
                 true},
        LineCase{"WithinASecondIsAMean",
                 {{0.001, 0.002, 0.0}, {0.002, 0.002, 0.4}, {0.003, 0.002, 0.8}},
                 0.002,
                 0.0,
                 0.8,
                 0.00081649658092772603,
                 true},
        LineCase{"UnknownTimeIsAMean",
                 {{0.001, 0.002, 0.0}, {0.002, 0.002, kUnknown}, {0.003, 0.002, 32.0}},
                 0.002,
                 0.0,
                 kUnknown,
                 0.00081649658092772603,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

struct WeightCase {
  const char* name;
  std::vector<TimedSample> samples;
  double offset;
  double tolerance;
  bool trusty;
  double error;  // the largest of the samples that weigh
};

class FilterWeights : public testing::TestWithParam<WeightCase> {};

TEST_P(FilterWeights, WeighSamplesByTheirExtraRoundTrip) {
  const auto& c = GetParam();
  FilterState state = emptyState();
  const FilterResult result = feedTimed(state, c.samples);
  EXPECT_NEAR(result.offset, c.offset, c.tolerance);
  EXPECT_EQ(result.trusty, c.trusty);
  EXPECT_EQ(result.error, c.error);
}

// Seven samples over a 10 ms round trip and, fourth, one whose request was held 4.8 ms
// more: it reads 2.4 ms high.
std::vector<TimedSample> oneOfEightHeld() {
  std::vector<TimedSample> samples;
  for (int i = 0; i < 8; ++i) {
    const bool held = i == 3;
    samples.push_back({held ? 0.0026 : 0.0002, held ? 0.0148 : 0.010, kPoll * i});
  }
  return samples;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FilterWeights,
    testing::Values(
        WeightCase{"HeldSampleCountsForAlmostNothing", oneOfEightHeld(), 0.0002, 1e-9, true, 0.005},
        // Loopback: one request sat 0.9 ms at the server's end of the wire.
        WeightCase{"OfTwoTheQuickerStands",
                   {{-56 * kUs, 60 * kUs, 0.0}, {-480 * kUs, 935 * kUs, kPoll}},
                   -56 * kUs,
                   1e-9,
                   true,
                   kOneMs},
        // The decoder takes round trips down to -1 us; the quickest are these.
        WeightCase{"NegativeRoundTripsCount",
                   {{100 * kUs, -1 * kUs, 0.0},
                    {-367.5 * kUs, 935 * kUs, kPoll},
                    {100 * kUs, -1 * kUs, 2 * kPoll}},
                   100 * kUs,
                   1e-9,
                   true,
                   kOneMs},
        // Excesses of 0, 2 and 4 ms about their lower median of 2 ms weigh 1/4, 1/8 and 1/20.
        WeightCase{"ExcessesWithinTheSpreadWeighAlike",
                   {{0.0, 0.010, 0.0}, {0.002, 0.012, 0.0}, {0.004, 0.014, 0.0}},
                   0.45 / 0.425 * kOneMs,
                   1e-12,
                   true,
                   0.007},
        WeightCase{"UnknownRoundTripsWeighAsTheQuickest",
                   {{0.010, kUnknown, 0.0}, {0.011, 0.002, 0.0}, {0.012, kUnknown, 0.0}},
                   0.011,
                   1e-15,
                   true,
                   kOneMs},
        WeightCase{"InfiniteRoundTripIsNotKnown",
                   {{0.010, kRejected, 0.0}, {0.012, 0.002, 0.0}},
                   0.011,
                   1e-15,
                   true,
                   kRejected},
        // Weighing almost nothing, a held-up sample still shows disagreement.
        WeightCase{"HeldUpSampleStillDecidesTrust",
                   {{0.001, 0.001, 0.0},
                    {0.001, 0.001, kPoll},
                    {0.001, 0.001, 2 * kPoll},
                    {0.020, 0.010, 3 * kPoll}},
                   0.001,
                   1e-9,
                   false,
                   kOneMs},
        // Rejected replies neither weigh nor give the least round trip.
        WeightCase{"RejectedRepliesAreNotRoundTrips",
                   {{kRejected, 0.001, 0.0},
                    {kRejected, 0.001, kPoll},
                    {0.002, 0.004, 2 * kPoll},
                    {0.004, 0.010, 3 * kPoll}},
                   0.002,
                   1e-9,
                   true,
                   0.002}),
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
  const FilterResult fourth = filterSample(state, kRejected, kOneMs, 2 * kOneMs, 0.0);
  EXPECT_TRUE(std::isnan(fourth.offset));
  EXPECT_FALSE(fourth.trusty);
}

TEST(Filter, ErrorIsTheLargestOfTheSamplesThatWeigh) {
  FilterState state = emptyState();
  filterSample(state, 0.010, 0.002, 0.004, 0.0);
  filterSample(state, 0.011, 0.005, 0.004, kPoll);
  const FilterResult result = filterSample(state, kRejected, 0.050, 0.100, 2 * kPoll);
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
    filterSample(state, 0.001 * i, kOneMs, 2 * kOneMs, kPoll * i);
    indexes.push_back(state.fifoIndex);
  }
  EXPECT_EQ(indexes, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
  EXPECT_EQ(state.fifo[0], 0.001 * 9);
  for (std::size_t slot = 1; slot < 8; ++slot) {
    EXPECT_EQ(state.fifo[slot], 0.001 * static_cast<double>(slot + 1));
  }
}

TEST(Filter, StateBeforeFillEmptyHoldsZeroSamples) {
  // Seven zero slots of no error, round trip or time remain, which a sample of 10 ms
  // does not meet; they weigh as much as it.
  FilterState state;
  const FilterResult result = filterSample(state, 0.010, kOneMs, 2 * kOneMs, 0.0);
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
  filterSample(state, 0.010, 0.002, 0.004, 7.0);
  EXPECT_EQ(state.fifo[GetParam().slot], 0.010);
  EXPECT_EQ(state.errors[GetParam().slot], 0.002);
  EXPECT_EQ(state.roundtrips[GetParam().slot], 0.004);
  EXPECT_EQ(state.times[GetParam().slot], 7.0);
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
