// SPDX-License-Identifier: MIT
// What an association knows of its server's clock, as the clock's selection and its
// published model use it: a line through the filter's samples and a bound of its error
// that grows while no new sample comes. Plain values and pure functions; times are on
// the monotonic clock, in seconds.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace netclock::ntp {

// RFC 5905's PHI: a free-running local clock is assumed to drift against the truth by
// at most this rate, so an error measured at one instant grows by it every second.
constexpr double kFrequencyTolerance = 15e-6;
// The least rate error a line is taken to have, however well its samples fit: the
// server's own clock wanders, and the local one changes its rate with temperature.
constexpr double kLeastRateError = 1e-6;

struct SourceModel {
  // The monotonic instant the line is anchored at: the newest sample the line went
  // through. NaN while the filter has no line.
  double sampleTime = std::numeric_limits<double>::quiet_NaN();
  // The monotonic clock's reading minus the server's clock at sampleTime, in seconds:
  // the wall-clock offset less (wall clock - monotonic clock) at that instant, so that
  // a step of the local wall clock moves neither the line nor the bound.
  double offset = std::numeric_limits<double>::quiet_NaN();
  // How fast that offset changes, in seconds per second (the monotonic clock's drift
  // against the server's); 0 while too few samples give a slope.
  double rate = 0.0;
  // The rate's standard error (see FilterResult::rateError); NaN while the samples
  // cannot tell it.
  double rateError = std::numeric_limits<double>::quiet_NaN();
  // Root distance at sampleTime: half the sample's round trip, plus half the server's
  // root delay, plus its root dispersion.
  double rootDistance = std::numeric_limits<double>::quiet_NaN();
  // The spread of the samples about the line (RMS of the residuals): the peer jitter.
  double jitter = 0.0;
  // Trusted by its filter and still heard (its reach register is not empty).
  bool usable = false;
  bool authenticated = false;
};

// The line's offset at a monotonic instant.
inline double offsetAt(const SourceModel& source, double now) noexcept {
  return source.offset + source.rate * (now - source.sampleTime);
}

// How fast the error of the line's offset may grow: its rate's error, at least
// kLeastRateError; the frequency tolerance while the samples cannot tell that error.
inline double rateTolerance(const SourceModel& source) noexcept {
  return std::isnan(source.rateError) ? kFrequencyTolerance
                                      : std::max(kLeastRateError, source.rateError);
}

// A bound of |offsetAt(source, now) - truth|: the root distance at the sample and the
// line's spread, grown by the rate tolerance for every second since the sample.
inline double boundAt(const SourceModel& source, double now) noexcept {
  return source.rootDistance + source.jitter +
         rateTolerance(source) * std::max(0.0, now - source.sampleTime);
}

}  // namespace netclock::ntp
