// SPDX-License-Identifier: MIT
// Nanosecond arithmetic shared by the run loops' timers: saturating, so that a
// distant-future date or a huge interval means "never" instead of overflowing.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "platform/run_loop.h"

namespace netclock::platform {

using Nanoseconds = std::int64_t;

inline constexpr Nanoseconds kNever = std::numeric_limits<Nanoseconds>::max();
inline constexpr Nanoseconds kNsPerSecond = 1'000'000'000;
// Beyond this a span no longer fits in 64-bit nanoseconds (about 292 years).
inline constexpr double kLongestSeconds = 9.2e9;
// A non-positive interval becomes this, so that a repeating timer always moves its
// next fire date on and cannot keep its loop firing at one instant.
inline constexpr double kShortestIntervalSeconds = 0.0001;

inline Nanoseconds saturatingAdd(Nanoseconds a, Nanoseconds b) {
  Nanoseconds sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? kNever : std::numeric_limits<Nanoseconds>::min();
  }
  return sum;
}

inline Nanoseconds saturatingSub(Nanoseconds a, Nanoseconds b) {
  Nanoseconds difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? kNever : std::numeric_limits<Nanoseconds>::min();
  }
  return difference;
}

// Rounded up, so that a timer never fires early; a span too long to count (or NaN)
// is "never".
inline Nanoseconds toNanoseconds(double seconds) {
  if (!(seconds < kLongestSeconds)) return kNever;
  if (seconds <= 0) return 0;
  return static_cast<Nanoseconds>(std::ceil(seconds * static_cast<double>(kNsPerSecond)));
}

// A wait of whole milliseconds: negative is none, too long to count is the longest.
inline std::chrono::nanoseconds saturatingNanoseconds(std::chrono::milliseconds span) {
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  if (span >= kLongest) return std::chrono::nanoseconds::max();
  if (span.count() < 0) return std::chrono::nanoseconds::zero();
  return span;
}

// The next deadline of a repeating timer that fired at `deadline`: the first one after
// `now` on its grid of deadline plus whole intervals. Firings missed while the loop
// was not driven, or because the date was already past, are skipped rather than run
// in a burst. Both the epoll loop and the simulated scheduler move their timers on
// with it, so the real and the simulated timers keep one rule.
inline Nanoseconds nextDeadline(Nanoseconds deadline, Nanoseconds interval, Nanoseconds now) {
  if (interval == kNever) return kNever;
  const Nanoseconds next = saturatingAdd(deadline, interval);
  if (next == kNever || next > now) return next;
  const Nanoseconds missed = saturatingSub(now, next) / interval + 1;
  Nanoseconds skip = 0;
  if (__builtin_mul_overflow(missed, interval, &skip)) return kNever;
  return saturatingAdd(next, skip);
}

inline Nanoseconds timespecNs(const timespec& ts) {
  return static_cast<Nanoseconds>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

inline Nanoseconds dateNs(Timer::Date date) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

}  // namespace netclock::platform
