// SPDX-License-Identifier: MIT
// The time seam: wall clock and monotonic clock, read through the current services.
#pragma once

#include <chrono>
#include <ctime>
#include <sys/time.h>

namespace netclock::platform {

// A source of "now". The system one reads clock_gettime; the simulated one is a
// virtual clock that only moves when a test advances it.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // CLOCK_REALTIME: the local wall clock, which the user may step.
  virtual timespec wallClock() const noexcept = 0;
  // CLOCK_MONOTONIC: never steps; timers are kept on it.
  virtual std::chrono::nanoseconds monotonic() const noexcept = 0;
};

// The clock_gettime source (platform/linux/system_time_source.cpp).
TimeSource& systemTimeSource();

// Convenience readers of the current services' time source.
timespec wallClockNow() noexcept;
timeval wallTimevalNow() noexcept;
std::chrono::system_clock::time_point wallDateNow() noexcept;
std::chrono::nanoseconds monotonicNow() noexcept;

std::chrono::system_clock::time_point toDate(const timespec& ts) noexcept;

}  // namespace netclock::platform
