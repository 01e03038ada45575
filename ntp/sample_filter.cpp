// SPDX-License-Identifier: MIT
// The sample filter: a FIFO of the last eight offsets, their mean and the trust rule.
#include "ntp/sample_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace netclock::ntp {
namespace {

constexpr std::uint64_t kQuietNanBits = 0x7FF8000000000000;
constexpr int kBadLimit = 4;
constexpr int kTrustQuorum = 5;  // empty + good, i.e. at most three bad

std::int16_t normalisedIndex(std::int16_t index) {
  const int slots = static_cast<int>(kFilterSlots);
  return static_cast<std::int16_t>(((index % slots) + slots) % slots);
}

bool isGood(double sample) {
  return std::isfinite(sample);
}

// The longest round trip a good sample may have and still enter the mean: infinite
// while no good sample's round trip is known.
double heldUpLimit(const FilterState& state) {
  std::array<double, kFilterSlots> known{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < kFilterSlots; ++i) {
    if (isGood(state.fifo[i]) && state.roundtrips[i] >= 0.0) known[count++] = state.roundtrips[i];
  }
  if (count == 0) return std::numeric_limits<double>::infinity();
  const auto lowerMedian = known.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
  std::nth_element(known.begin(), lowerMedian, known.begin() + static_cast<std::ptrdiff_t>(count));
  return kHeldUpRoundTripFactor * *lowerMedian;
}

}  // namespace

FilterResult filterSample(FilterState& state, double sample, double error,
                          double roundtrip) noexcept {
  const std::int16_t slot = normalisedIndex(state.fifoIndex);
  state.fifo[static_cast<std::size_t>(slot)] = sample;
  state.errors[static_cast<std::size_t>(slot)] = error;
  state.roundtrips[static_cast<std::size_t>(slot)] = roundtrip;
  state.fifoIndex = normalisedIndex(static_cast<std::int16_t>(slot + 1));
  const double roundtripLimit = heldUpLimit(state);

  int empty = 0;
  int bad = 0;
  int good = 0;
  int averaged = 0;
  double sum = 0.0;
  double largestError = std::numeric_limits<double>::quiet_NaN();
  // The offsets that every good sample allows, [lowest, highest]: empty when two
  // samples are further apart than their errors together.
  double lowest = -std::numeric_limits<double>::infinity();
  double highest = std::numeric_limits<double>::infinity();
  bool errorsKnown = true;
  for (std::size_t i = 0; i < kFilterSlots; ++i) {
    const double x = state.fifo[i];
    if (std::isnan(x)) {
      ++empty;
    } else if (std::isinf(x)) {
      ++bad;
    } else {
      ++good;
      // Written as "not above" so that a sample of unknown round trip counts.
      const double e = state.errors[i];
      if (!(state.roundtrips[i] > roundtripLimit)) {
        ++averaged;
        sum += x;
        largestError = std::fmax(largestError, e);
      }
      // A sample whose error is not known (NaN or negative) cannot show agreement.
      if (!(e >= 0.0)) errorsKnown = false;
      lowest = std::fmax(lowest, x - e);
      highest = std::fmin(highest, x + e);
    }
  }

  double offset = 0.0;
  bool trusty = state.trusty;
  if (good >= 1 || bad >= kBadLimit) {
    offset = sum / static_cast<double>(averaged);
    // With at most three bad slots of eight, at least one is good here.
    trusty = empty + good >= kTrustQuorum && errorsKnown && lowest <= highest;
  }
  state.trusty = trusty;
  return FilterResult{offset, good >= 1 ? largestError : std::numeric_limits<double>::quiet_NaN(),
                      trusty};
}

void fillEmpty(FilterState& state) noexcept {
  state.fifo.fill(std::bit_cast<double>(kQuietNanBits));
  state.fifoIndex = 0;
}

}  // namespace netclock::ntp
