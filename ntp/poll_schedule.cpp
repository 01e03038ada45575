// SPDX-License-Identifier: MIT
// Wobble factor and stratum rule of the polling schedule.
#include "ntp/poll_schedule.h"

namespace netclock::ntp {
namespace {

constexpr float kTwoToMinus31 = 4.656612873077393e-10f;
constexpr int kStratum1Index = 6;
constexpr int kStratum2Index = 5;

}  // namespace

double wobbleFactor(int randValue) noexcept {
  const float unit = static_cast<float>(randValue) * kTwoToMinus31;
  return static_cast<double>(unit) * 0.5 + 0.75;
}

int stratumPollIndex(int stratum, int currentIndex) noexcept {
  if (stratum == 1) return kStratum1Index;
  if (stratum == 2) return kStratum2Index;
  return currentIndex;
}

int slowerPollIndex(int currentIndex) noexcept {
  const int last = static_cast<int>(pollIntervals.size()) - 1;
  const int current = currentIndex < 0 ? 0 : currentIndex > last ? last : currentIndex;
  const double wanted = 2 * pollIntervals[static_cast<std::size_t>(current)];
  for (int index = current + 1; index <= last; ++index) {
    if (pollIntervals[static_cast<std::size_t>(index)] >= wanted) return index;
  }
  return last;
}

}  // namespace netclock::ntp
