// SPDX-License-Identifier: MIT
// The eight-sample filter of an association: a line through the samples (offset and
// rate), its error and spread, and the trust decision, as a plain function of the
// filter's state and a new sample.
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
// From this many good samples on the filter fits a line; below, it takes their mean.
constexpr int kLineSamples = 3;
// Good samples that span less than this, in seconds, give no rate: their offsets' noise
// would say nothing of a drift of a few parts per million.
constexpr double kMinimumLineSpan = 1.0;
// The line's rate error is told from the samples' scatter about it only when more
// than this many (by their weights) make it; with fewer it is not known.
constexpr double kRateErrorSamples = 4.0;
// A sample weighing less than this share of the heaviest hardly moves the line, and its
// error does not count in the line's.
constexpr double kNegligibleWeight = 0.01;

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
  std::array<double, kFilterSlots> roundtrips = unknownValues();
  // When each slot's sample was taken, in seconds on a clock that never steps (the
  // monotonic clock); NaN when it is not known.
  std::array<double, kFilterSlots> times = unknownValues();
  // The slot the next sample goes to. Any value is accepted: it is reduced into
  // 0..7 by Euclidean modulo, so a negative index set from outside counts back
  // from the last slot (-1 means slot 7).
  std::int16_t fifoIndex = 0;
  // The trust decision, kept when a pass cannot decide.
  bool trusty = false;

  static constexpr std::array<double, kFilterSlots> unknownValues() noexcept {
    std::array<double, kFilterSlots> unknown{};
    unknown.fill(std::numeric_limits<double>::quiet_NaN());
    return unknown;
  }
};

struct FilterResult {
  // The line's offset at `time`; NaN when four or more are bad and none is good, 0.0
  // when the filter cannot decide yet.
  double offset;
  // The line's slope, in seconds per second; 0 when it is a mean.
  double rate;
  // The instant the offset is for: the newest good sample's time. NaN while there is
  // no good sample, or when a good sample's time is not known.
  double time;
  // The largest error of the samples that weigh in the line (see filterSample); NaN
  // while there is none.
  double error;
  // The RMS of the good samples' residuals about the line; NaN while there is none.
  double jitter;
  bool trusty;
  // The standard error of rate, plus what the filter took off the fitted slope (see
  // filterSample); NaN while the samples cannot tell it: no line, or too few samples
  // (kRateErrorSamples) to judge their scatter.
  double rateError = std::numeric_limits<double>::quiet_NaN();
};

// Stores sample, with its error, round trip and time, in the next slot, then computes
// the line and trust from all eight slots: a finite sample is good, an infinite one (a
// rejected reply) bad.
//
// With kLineSamples good samples or more, of known times that span kMinimumLineSpan,
// the offset and rate come from a weighted least-squares line against those times;
// with fewer, the rate is 0 and the offset their weighted mean. The line's slope is
// scaled by slope^2 / (slope^2 + its variance), so that a slope the samples' scatter
// could make up is mostly dropped, and its rate error is the slope's standard error
// plus what that scaling took off. A sample whose round
// trip exceeds the least one by x weighs 1 / (s^2 + x^2), s being the lower median of
// those excesses (at least 1 us): a sample held up on its way, most likely on one leg,
// errs by up to half its extra delay, so one held far beyond the usual spread counts
// for almost nothing, while samples within that spread count alike within a factor of
// two. Every known round trip counts, negative ones too; a sample whose round trip is
// not known (NaN or infinite) weighs as the quickest. The error is the largest of the
// samples weighing at least kNegligibleWeight of the heaviest.
//
// The server is trusted while at most three of the eight are bad and its good samples
// agree with the line, each residual within its own error of one common value.
// Updates state (slots, fifoIndex, trusty) and answers the result.
FilterResult filterSample(FilterState& state, double sample, double error, double roundtrip,
                          double time) noexcept;

// Empties every slot (quiet NaN, bits 0x7FF8000000000000) and rewinds the index.
// The trust decision is left as it is.
void fillEmpty(FilterState& state) noexcept;

}  // namespace netclock::ntp
