// SPDX-License-Identifier: MIT
// The wobble, the start of the schedule by stratum, and its growth with the news.
#include "ntp/poll_schedule.h"

#include <algorithm>
#include <cmath>

namespace netclock::ntp {
namespace {

constexpr float kTwoToMinus31 = 4.656612873077393e-10f;
constexpr int kStratum1Index = 6;
constexpr int kStratum2Index = 5;
constexpr int kOtherStrataIndex = 4;
constexpr int kLastIndex = static_cast<int>(pollIntervals.size()) - 1;

int clampedIndex(int index) {
  return std::clamp(index, 0, kLastIndex);
}

}  // namespace

double wobbleFactor(int randValue) noexcept {
  // Near 2^31 floats lie 128 apart, so 2147483584, halfway between 2147483520 and 2^31, rounds to
  // 2^31 and makes unit exactly 1.
  const float unit = static_cast<float>(randValue) * kTwoToMinus31;
  return static_cast<double>(unit) * 0.5 + 0.75;
}

double pollDelay(int index, double wobble) noexcept {
  const double interval = pollIntervals[static_cast<std::size_t>(clampedIndex(index))];
  // The floor matters for the low indices: 16 s with a wobble of 0.75 would be 12 s and becomes 15
  // s.
  return std::max(kShortestPollSeconds, wobble * interval);
}

double nextRequestDelay(int index, double wobble, Reach reach, bool heard) noexcept {
  // Settling the request just sent as unanswered counts it towards the burst: with 2 settled
  // before, 3 is still below 4 and the short gap applies; with 3 before, the burst ends.
  return inStartBurst(settle(reach, false), heard) ? wobble * kStartBurstSeconds
                                                   : pollDelay(index, wobble);
}

int startPollIndex(int stratum) noexcept {
  if (stratum == 1) return kStratum1Index;
  if (stratum == 2) return kStratum2Index;
  return kOtherStrataIndex;
}

int slowerPollIndex(int currentIndex) noexcept {
  const int current = clampedIndex(currentIndex);
  // One step up is not always enough: from index 6 (72 s) 144 s is wanted, so 127 s is passed over
  // for index 8 (258 s).
  const double wanted = 2 * pollIntervals[static_cast<std::size_t>(current)];
  for (int index = current + 1; index <= kLastIndex; ++index) {
    if (pollIntervals[static_cast<std::size_t>(index)] >= wanted) return index;
  }
  return kLastIndex;
}

PollRange pollRange(int stratum, int rateFloorIndex) noexcept {
  const int floor = clampedIndex(rateFloorIndex);
  // Raising both ends to the floor keeps shortest <= longest, which std::clamp in nextPollIndex
  // requires; stratum 2 with floor 12 gives 12 to 12.
  return PollRange{std::max(startPollIndex(stratum), floor), std::max(kLongestPollIndex, floor)};
}

int nextPollIndex(int currentIndex, PollNews news, PollRange range) noexcept {
  int next = currentIndex;
  switch (news) {
    case PollNews::Expected:
    case PollNews::Missed:
      next = currentIndex + 1;
      break;
    case PollNews::Surprise:
      next = currentIndex - 1;
      break;
    case PollNews::Unknown:
      break;
  }
  // The clamp acts on Unknown too, so index 4 moves to 6 when the range starts there.
  return std::clamp(next, range.shortest, range.longest);
}

PollNews settledNews(PollNews told, Reach reach) noexcept {
  // The low four bits, 0b1111: after only three answers the register holds 0b0111 and an expected
  // sample stays Unknown.
  constexpr unsigned kInARow = (1u << kAnswersBeforeLengthening) - 1;
  switch (told) {
    case PollNews::Expected:
      return (reach.bits & kInARow) == kInARow ? PollNews::Expected : PollNews::Unknown;
    case PollNews::Missed:
      // For a server that never answered, the fifth miss is the first to count; one that did must
      // first have its last 1 shifted out by eight misses.
      return reachable(reach) || reach.settled <= kAnswersBeforeLengthening ? PollNews::Unknown
                                                                            : PollNews::Missed;
    case PollNews::Surprise:
    case PollNews::Unknown:
      break;
  }
  return told;
}

PollNews judgeSample(double sample, double sampleError, double predicted,
                     double predictionError) noexcept {
  if (!std::isfinite(sample) || !std::isfinite(predicted) || !std::isfinite(predictionError)) {
    return PollNews::Unknown;
  }
  return std::fabs(sample - predicted) > predictionError + sampleError ? PollNews::Surprise
                                                                       : PollNews::Expected;
}

}  // namespace netclock::ntp
