// SPDX-License-Identifier: MIT
// Tests of the polling schedule: the shape of the interval table, the wobble, the
// start by stratum, the growth and shrinking of the interval with the news of each
// request, and the NTP port setting.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "netclock/settings.h"
#include "ntp/poll_schedule.h"

namespace {

using netclock::ntp::judgeSample;
using netclock::ntp::kLongestPollIndex;
using netclock::ntp::kShortestPollSeconds;
using netclock::ntp::nextPollIndex;
using netclock::ntp::pollDelay;
using netclock::ntp::pollIntervals;
using netclock::ntp::PollNews;
using netclock::ntp::PollRange;
using netclock::ntp::pollRange;
using netclock::ntp::slowerPollIndex;
using netclock::ntp::startPollIndex;
using netclock::ntp::wobbleFactor;

// Signed, so that loops can run below zero and past the end of the table without unsigned
// wraparound.
constexpr int kLastIndex = static_cast<int>(pollIntervals.size()) - 1;

// Does no clamping, unlike pollDelay, so callers must keep the index within 0..kLastIndex; a
// negative one would become a huge size_t.
double interval(int index) {
  return pollIntervals[static_cast<std::size_t>(index)];
}

// Equal neighbours pass here; growth by about a factor of two is required only from the stratum 3
// start onward, in the next test.
TEST(PollIntervals, NeverShrinkAlongTheTable) {
  for (int i = 1; i <= kLastIndex; ++i) EXPECT_GE(interval(i), interval(i - 1)) << i;
}

// Each step of a growing schedule roughly doubles the interval, as RFC 5905's poll
// exponent does.
TEST(PollIntervals, FromTheStartOfAnySchedulePairsOfStepsAboutDouble) {
  // Begins one past the start because each ratio looks back one entry, so the first ratio checked
  // is the step that leaves the start.
  for (int i = startPollIndex(3) + 1; i <= kLastIndex; ++i) {
    const double ratio = interval(i) / interval(i - 1);
    EXPECT_GE(ratio, 1.7) << i;
    EXPECT_LE(ratio, 2.25) << i;
  }
}

TEST(PollIntervals, TheLongestGrownIntervalIs1024Seconds) {
  EXPECT_EQ(interval(kLongestPollIndex), 1024.0);
}

struct WobbleCase {
  int randValue;
  double factor;
};

// Instantiated below as RandValues/Wobble, so the plain TEST(Wobble, ...) further down is a
// separate suite and does not use this fixture.
class Wobble : public testing::TestWithParam<WobbleCase> {};

TEST_P(Wobble, IsComputedInSinglePrecision) {
  EXPECT_EQ(wobbleFactor(GetParam().randValue), GetParam().factor);
}

// The expected factors follow 0.75 + 0.5 * r / 2^31 with r first rounded to float. Floats just
// below 2^31 are 128 apart, so 2147483584 lies halfway and ties to even, up to 2^31, giving 1.25.
// One less rounds down to 2^31 - 128, a fraction of 1 - 2^-24. Doing the sum in double would break
// the exact comparison for these rows.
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
  // The counter is long long because the last increment passes INT_MAX, which would overflow an
  // int. The stride gives 32776 samples, the last being 2147450775, so the very top of the range
  // is covered by the table above instead. ASSERT stops at the first failure rather than reporting
  // thousands.
  for (long long r = 0; r <= INT_MAX; r += 65521) {
    const double f = wobbleFactor(static_cast<int>(r));
    ASSERT_GE(f, 0.75);
    ASSERT_LE(f, 1.25);
    ASSERT_GE(f, previous);
    previous = f;
  }
}

// RFC 4330: whatever the index and the wobble, a server is not asked again sooner.
TEST(PollDelay, IsNeverBelowTheShortestIntervalAndOtherwiseTheWobbledInterval) {
  // Two indexes beyond each end check that pollDelay treats them as the first or last entry
  // instead of reading outside the table.
  for (int index = -2; index <= kLastIndex + 2; ++index) {
    for (const double wobble : {0.75, 1.0, 1.25}) {
      const double delay = pollDelay(index, wobble);
      EXPECT_GE(delay, kShortestPollSeconds) << index << " " << wobble;
      const int inTable = index < 0 ? 0 : index > kLastIndex ? kLastIndex : index;
      EXPECT_EQ(delay, std::max(kShortestPollSeconds, wobble * interval(inTable)))
          << index << " " << wobble;
    }
  }
}

// Where each stratum's schedule starts, as seconds between requests.
struct StartCase {
  int stratum;
  double shortestDelay;
  double longestDelay;
};

class ScheduleStart : public testing::TestWithParam<StartCase> {};

TEST_P(ScheduleStart, SpacesRequestsByTheStratum) {
  // The pair of delays pins down the starting interval: 54 / 0.75 and 90 / 1.25 both give 72 s for
  // stratum 1, and likewise 35 s for stratum 2. For stratum 3 the upper delay gives 16 s, but 0.75
  // * 16 = 12 is raised to the 15 s minimum. Strata 0, 15 and 16 start where stratum 3 does.
  const int start = startPollIndex(GetParam().stratum);
  EXPECT_EQ(pollDelay(start, 0.75), GetParam().shortestDelay);
  EXPECT_EQ(pollDelay(start, 1.25), GetParam().longestDelay);
}

INSTANTIATE_TEST_SUITE_P(Strata, ScheduleStart,
                         testing::Values(StartCase{1, 54, 90}, StartCase{2, 26.25, 43.75},
                                         StartCase{3, 15, 20}, StartCase{15, 15, 20},
                                         StartCase{0, 15, 20}, StartCase{16, 15, 20}),
                         [](const auto& info) {
                           return "Stratum" + std::to_string(info.param.stratum);
                         });

struct GrowthCase {
  const char* name;
  int current;
  PollNews news;
  PollRange range;
  int next;
};

class PollGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(PollGrowth, MovesTheIndexAsTheNewsSays) {
  const auto& c = GetParam();
  EXPECT_EQ(nextPollIndex(c.current, c.news, c.range), c.next);
}

// The move comes first and the limits are applied to its result: a surprise at 5 would give 4, but
// the range {5, 10} holds it at 5. Unknown makes no move of its own, yet is still raised from 4 to
// 6 by the range {6, 10}.
INSTANTIATE_TEST_SUITE_P(
    News, PollGrowth,
    testing::Values(GrowthCase{"ExpectedLengthens", 5, PollNews::Expected, {4, 10}, 6},
                    GrowthCase{"ExpectedStopsAtTheLongest", 10, PollNews::Expected, {4, 10}, 10},
                    GrowthCase{"MissedBacksOff", 4, PollNews::Missed, {4, 10}, 5},
                    GrowthCase{"MissedStopsAtTheLongest", 10, PollNews::Missed, {4, 10}, 10},
                    GrowthCase{"SurpriseShortens", 9, PollNews::Surprise, {4, 10}, 8},
                    GrowthCase{"SurpriseStopsAtTheStart", 5, PollNews::Surprise, {5, 10}, 5},
                    GrowthCase{"UnknownKeeps", 7, PollNews::Unknown, {4, 10}, 7},
                    // Enabled at 4, a stratum 1 server's first reply moves it to its start.
                    GrowthCase{"UnknownRaisesToTheStart", 4, PollNews::Unknown, {6, 10}, 6},
                    GrowthCase{
                        "ARateFloorAboveTheLongestHolds", 12, PollNews::Surprise, {12, 12}, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// A floor of 0 leaves the stratum's start in force. A floor above the usual longest index raises
// both ends, so shortest never exceeds longest, which std::clamp requires of its bounds.
TEST(PollRange, RunsFromTheStratumsStartToTheLongestOrARateFloor) {
  EXPECT_EQ(pollRange(1, 0).shortest, startPollIndex(1));
  EXPECT_EQ(pollRange(3, 0).longest, kLongestPollIndex);
  EXPECT_EQ(pollRange(3, 8).shortest, 8) << "a RATE floor above the start";
  EXPECT_EQ(pollRange(3, 13).shortest, 13);
  EXPECT_EQ(pollRange(3, 13).longest, 13) << "a RATE floor above the longest";
}

// Whatever the news, the index stays within its range; expected samples never
// shorten it and surprises never lengthen it.
TEST(PollGrowth, StaysWithinRangeAndMovesTheWayTheNewsPoints) {
  for (int stratum : {0, 1, 2, 3}) {
    for (int floor : {0, 6, 11}) {
      const PollRange range = pollRange(stratum, floor);
      for (int current = -1; current <= kLastIndex + 1; ++current) {
        for (const PollNews news :
             {PollNews::Expected, PollNews::Surprise, PollNews::Unknown, PollNews::Missed}) {
          const int next = nextPollIndex(current, news, range);
          EXPECT_GE(next, range.shortest);
          EXPECT_LE(next, range.longest);
          // Direction is judged from the clamped index, since an index outside the range moves by
          // clamping alone: a surprise at -1 ends at range.shortest, which is higher without being
          // a lengthening.
          const int inRange = std::clamp(current, range.shortest, range.longest);
          if (news == PollNews::Expected) {
            EXPECT_GE(next, inRange);
          }
          if (news == PollNews::Surprise) {
            EXPECT_LE(next, inRange);
          }
        }
      }
    }
  }
}

// A server whose samples keep coming as predicted reaches 1024 s within 25 minutes
// of its first request, whatever its stratum and the wobble.
TEST(PollGrowth, ExpectedSamplesReachTheLongestIntervalWithin25Minutes) {
  for (int stratum : {1, 2, 3}) {
    const PollRange range = pollRange(stratum, 0);
    int index = range.shortest;
    double elapsed = 0.0;
    // Adds up the waits before the longest index is reached, at the slowest wobble; the 1024 s
    // wait itself is not counted. Pure doubling from 16 s would give (16 + 32 + ... + 512) * 1.25
    // = 1260 s, under the limit of 1500 s. The loop ends only because each Expected advances the
    // index.
    while (index < kLongestPollIndex) {
      elapsed += pollDelay(index, 1.25);
      index = nextPollIndex(index, PollNews::Expected, range);
    }
    EXPECT_LE(elapsed, 25 * 60.0) << "stratum " << stratum;
  }
}

TEST(SlowerPollIndex, AtLeastDoublesTheIntervalOrTakesTheLast) {
  for (int index = 0; index <= kLastIndex; ++index) {
    const int slower = slowerPollIndex(index);
    EXPECT_TRUE(interval(slower) >= 2 * interval(index) || slower == kLastIndex) << index;
    // Checks that the result is the nearest sufficient step: the entry just before it must fall
    // short of double, unless that entry is the starting index itself.
    EXPECT_TRUE(slower == index + 1 || interval(slower - 1) < 2 * interval(index)) << index;
  }
}

// The register and count already include the request being judged, so a first request has settled
// == 1. The default of 8 puts rows that omit it past the start-up phase.
struct NewsCase {
  const char* name;
  PollNews told;
  std::uint8_t reachBits;
  PollNews news;
  std::uint8_t settled = 8;  // requests settled since the association began
};

class SettledNews : public testing::TestWithParam<NewsCase> {};

TEST_P(SettledNews, WeighsWhatARequestToldByTheReachRegister) {
  const auto& c = GetParam();
  EXPECT_EQ(netclock::ntp::settledNews(c.told, {c.reachBits, c.settled}), c.news);
}

// Expected stands only if the four newest bits are all set: 0xFB ends in 1011, a miss two requests
// before the newest, so it weakens to Unknown. Missed stands only with an empty register and more
// than four settled requests, hence the change between 4 and 5. Surprise needs no such history.
INSTANTIATE_TEST_SUITE_P(
    Registers, SettledNews,
    testing::Values(
        NewsCase{"ExpectedAfterFourAnswers", PollNews::Expected, 0x0F, PollNews::Expected},
        NewsCase{"ExpectedAfterThreeAnswers", PollNews::Expected, 0x07, PollNews::Unknown},
        NewsCase{"ExpectedAfterAMissAmongFour", PollNews::Expected, 0xFB, PollNews::Unknown},
        NewsCase{"SurpriseAtOnce", PollNews::Surprise, 0x01, PollNews::Surprise},
        NewsCase{"MissOfAReachableServer", PollNews::Missed, 0xFE, PollNews::Unknown},
        NewsCase{"MissOfAnUnreachableServer", PollNews::Missed, 0x00, PollNews::Missed},
        // A server's first requests keep the start's pace though none was answered.
        NewsCase{"MissOfAFirstRequest", PollNews::Missed, 0x00, PollNews::Unknown, 1},
        NewsCase{"MissOfTheFourthRequest", PollNews::Missed, 0x00, PollNews::Unknown, 4},
        NewsCase{"MissOfTheFifthRequest", PollNews::Missed, 0x00, PollNews::Missed, 5},
        NewsCase{"UnknownStays", PollNews::Unknown, 0xFF, PollNews::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

struct JudgeCase {
  const char* name;
  double sample, sampleError, predicted, predictionError;
  PollNews news;
};

class JudgeSample : public testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeSample, ComparesTheSampleWithThePrediction) {
  const auto& c = GetParam();
  EXPECT_EQ(judgeSample(c.sample, c.sampleError, c.predicted, c.predictionError), c.news);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The errors add linearly, allowing 0.001 + 0.002 = 0.003 either way: 0.2529 is 0.0029 off and
// expected, while 0.2531 and 0.2469 are 0.0031 off and surprises. Combining them as a root sum of
// squares, about 0.0022, would fail the second row. A NaN or infinite input has to give Unknown,
// although an infinite sample is also infinitely far from the prediction.
INSTANTIATE_TEST_SUITE_P(
    Samples, JudgeSample,
    testing::Values(JudgeCase{"OnThePrediction", 0.25, 0.001, 0.25, 0.002, PollNews::Expected},
                    JudgeCase{"WithinBothErrors", 0.2529, 0.001, 0.25, 0.002, PollNews::Expected},
                    JudgeCase{"BeyondBothErrors", 0.2531, 0.001, 0.25, 0.002, PollNews::Surprise},
                    JudgeCase{"BelowBeyondBothErrors", 0.2469, 0.001, 0.25, 0.002,
                              PollNews::Surprise},
                    JudgeCase{"NoPrediction", 0.25, 0.001, kNan, kNan, PollNews::Unknown},
                    JudgeCase{"NoPredictionError", 0.25, 0.001, 0.25, kNan, PollNews::Unknown},
                    JudgeCase{"NoSample", INFINITY, 0.001, 0.25, 0.002, PollNews::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// The port is state shared by the whole process, so 123 is put back for later tests. EXPECT rather
// than ASSERT lets that happen even when the middle check fails.
TEST(NtpPort, DefaultsTo123AndCanBeChanged) {
  EXPECT_EQ(netclock::ntpPort(), 123);
  netclock::setNtpPort(12345);
  EXPECT_EQ(netclock::ntpPort(), 12345);
  netclock::setNtpPort(123);
  EXPECT_EQ(netclock::ntpPort(), 123);
}

}  // namespace
