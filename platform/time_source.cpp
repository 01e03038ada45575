// SPDX-License-Identifier: MIT
// The readers of "now" that go through the current services, so that a simulated
// clock can stand in for the system one.
#include "platform/time_source.h"

#include "platform/services.h"

namespace netclock::platform {

timespec wallClockNow() noexcept {
  return services().time->wallClock();
}

timeval wallTimevalNow() noexcept {
  const timespec ts = wallClockNow();
  return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

std::chrono::system_clock::time_point wallDateNow() noexcept {
  return toDate(wallClockNow());
}

std::chrono::nanoseconds monotonicNow() noexcept {
  return services().time->monotonic();
}

std::chrono::system_clock::time_point toDate(const timespec& ts) noexcept {
  const auto sinceEpoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace netclock::platform
