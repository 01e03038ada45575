// SPDX-License-Identifier: MIT
// The eight-sample filter of an association: the published offset, its error and the
// trust decision, as a plain function of the filter's state and a new sample.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace netclock::ntp {

constexpr std::size_t kFilterSlots = 8;
// No sample is taken to be better than this, in seconds, whatever its round trip.
constexpr double kMinimumSampleError = 0.001;
// A good sample whose round trip is more than this many times the median of the
// filter's round trips was held up on its way, most likely on one leg, and is left
// out of the mean (see filterSample).
constexpr double kHeldUpRoundTripFactor = 3.0;

// How far a sample of this round trip can be from the truth: the server's clock was
// read somewhere within the round trip, so the offset errs by at most half of it.
constexpr double sampleError(double roundtrip) noexcept {
  return std::max(kMinimumSampleError, roundtrip / 2.0);
}

// Owned by one association and changed only on its decoding path. A
// default-made state holds eight zero samples, as an association before enable().
struct FilterState {
  // Offset samples in seconds; a quiet NaN marks an empty slot, +infinity a
  // rejected reply.
  std::array<double, kFilterSlots> fifo{};
  // The error of each slot's sample in seconds (see sampleError).
  std::array<double, kFilterSlots> errors{};
  // The round trip of each slot's sample in seconds; NaN when it is not known.
  std::array<double, kFilterSlots> roundtrips = [] {
    std::array<double, kFilterSlots> unknown{};
    unknown.fill(std::numeric_limits<double>::quiet_NaN());
    return unknown;
  }();
  // The slot the next sample goes to. Any value is accepted: it is reduced into
  // 0..7 by Euclidean modulo, so a negative index set from outside counts back
  // from the last slot (-1 means slot 7).
  std::int16_t fifoIndex = 0;
  // The trust decision, kept when a pass cannot decide.
  bool trusty = false;
};

struct FilterResult {
  // Mean of the good samples that were not held up; NaN when four or more are bad
  // and none is good, 0.0 when the filter cannot decide yet.
  double offset;
  // The largest error of the samples in the mean; NaN while there is none.
  double error;
  bool trusty;
};

// Stores sample, with its error and round trip, in the next slot, then computes the
// offset and trust from all eight slots: a finite sample is good, an infinite one (a
// rejected reply) bad. The offset is the mean of the good samples, leaving out those
// held up: a round trip above kHeldUpRoundTripFactor times the lower median of the
// good samples' known round trips. Such a sample errs by up to half its extra delay,
// which the mean would carry for eight polls; the median sample itself always
// counts. The server is trusted while at most three of the eight are bad and its good
// samples, held up or not, agree with each other, each within its own error, on one
// offset. Updates state (fifo, errors, roundtrips, fifoIndex, trusty) and answers
// the result.
FilterResult filterSample(FilterState& state, double sample, double error,
                          double roundtrip) noexcept;

// Empties every slot (quiet NaN, bits 0x7FF8000000000000) and rewinds the index.
// The trust decision is left as it is.
void fillEmpty(FilterState& state) noexcept;

}  // namespace netclock::ntp
