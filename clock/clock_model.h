// SPDX-License-Identifier: MIT
// The clock's combined model of network time, as published after each report, and
// its evaluation at a reading of the monotonic clock: plain values, pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "netclock/network_clock.h"
#include "ntp/source_model.h"

namespace netclock::clock {

// The line of network time against the monotonic clock, as a read needs it.
struct NetworkLine {
  // The monotonic instant the model was computed at, in nanoseconds.
  std::int64_t referenceNs = 0;
  // Network time at referenceNs, in nanoseconds since 1970.
  std::int64_t networkAtReferenceNs = 0;
  // How fast the monotonic clock gains on network time (the rate of the sources'
  // lines: network time advances by 1 - rate seconds a second), in units of 2^-48
  // seconds per second, so that a read needs integer arithmetic only; see rateOf.
  std::int64_t scaledRate = 0;
  // The line answers for network time: a majority agreed, now or (holdover) at an
  // earlier report.
  bool network = false;
  // Every association combined into the line is authenticated by NTS.
  bool authenticated = false;
};

struct ClockModel : NetworkLine {
  // A bound of the error of network time at referenceNs, in seconds.
  double bound = std::numeric_limits<double>::quiet_NaN();
  // The standard error of the line's rate (see Combination::rateError); NaN when it
  // is not known.
  double rateError = std::numeric_limits<double>::quiet_NaN();
  std::int32_t survivors = 0;   // associations combined into the line
  std::int32_t candidates = 0;  // associations the selection weighed
  netclock::SelectionState selection = netclock::SelectionState::NoCandidates;
  bool holdover = false;
};

// 2^48: a rate of 1e-3 scales to about 2.8e11, and a step of the scale is 3.6e-15.
constexpr double kRateScale = 281474976710656.0;
constexpr int kRateShift = 48;

// A rate in seconds per second as the model keeps it; rates beyond +-1 (no clock
// runs that wrong) are held at +-1.
inline std::int64_t scaledRateOf(double rate) noexcept {
  const double held = std::clamp(rate, -1.0, 1.0);
  return static_cast<std::int64_t>(held * kRateScale + (held < 0 ? -0.5 : 0.5));
}

inline double rateOf(const NetworkLine& model) noexcept {
  return static_cast<double>(model.scaledRate) / kRateScale;
}

// Network time at a monotonic instant, in nanoseconds since 1970. In 128-bit integers,
// rounded to the nanosecond: a read after a clock read is latency the caller waits for.
__extension__ using Int128 = __int128;

inline std::int64_t networkNanosecondsAt(const NetworkLine& line,
                                         std::int64_t monotonicNs) noexcept {
  const std::int64_t elapsed = monotonicNs - line.referenceNs;
  const Int128 product = static_cast<Int128>(elapsed) * line.scaledRate;
  const auto gained = static_cast<std::int64_t>(
      (product + (static_cast<Int128>(1) << (kRateShift - 1))) >> kRateShift);
  return line.networkAtReferenceNs + elapsed - gained;
}

// The model's bound at a monotonic instant: it grows by its rate's error, at least
// ntp::kLeastRateError, or by the frequency tolerance while that error is not known.
inline double boundAt(const ClockModel& model, std::int64_t monotonicNs) noexcept {
  const double elapsed = static_cast<double>(monotonicNs - model.referenceNs) * 1e-9;
  const double growth = std::isnan(model.rateError)
                            ? netclock::ntp::kFrequencyTolerance
                            : std::max(netclock::ntp::kLeastRateError, model.rateError);
  return model.bound + growth * std::max(0.0, elapsed);
}

// The same line carried to a later reference instant, as a holdover: no majority
// agrees any more, so nothing new is learnt, and the bound has grown meanwhile.
inline ClockModel heldOver(const ClockModel& agreed, std::int64_t monotonicNs,
                           netclock::SelectionState selection, std::int32_t candidates) noexcept {
  ClockModel held = agreed;
  held.referenceNs = monotonicNs;
  held.networkAtReferenceNs = networkNanosecondsAt(agreed, monotonicNs);
  held.bound = boundAt(agreed, monotonicNs);
  held.survivors = 0;
  held.candidates = candidates;
  held.selection = selection;
  held.holdover = true;
  return held;
}

}  // namespace netclock::clock
