// SPDX-License-Identifier: MIT
// The system time source: CLOCK_REALTIME and CLOCK_MONOTONIC through clock_gettime.
#include <ctime>

#include "platform/linux/system.h"
#include "platform/no_destructor.h"
#include "platform/time_source.h"

namespace netclock::platform {
namespace {

class SystemTimeSource final : public TimeSource {
 public:
  // The result can jump forwards or backwards when the clock is set, so measure intervals with
  // monotonic().
  timespec wallClock() const noexcept override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  }

  std::chrono::nanoseconds monotonic() const noexcept override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds widen to nanoseconds before the sum: 5 s and 250 ns give 5000000250 ns.
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

}  // namespace

TimeSource& systemTimeSource() {
  // Initialising a local static is thread-safe, so concurrent first callers share one object.
  static NoDestructor<SystemTimeSource> source;
  return source.get();
}

}  // namespace netclock::platform
