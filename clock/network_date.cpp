// SPDX-License-Identifier: MIT
// The date functions: network time as dates, intervals and hour counts.
#include <cmath>
#include <cstdint>
#include <mutex>

#include "netclock/network_clock.h"
#include "platform/time_source.h"

namespace NetworkClock {

Date networkDate() {
  return QNNetworkClock::sharedNetworkTime();
}

// Holds the clock's own synchronization lock from before the reading until the return, unlike
// networkDate, which takes no lock here.
Date threadsafeNetworkDate() {
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  std::lock_guard guard(clock->synchronizationLock());
  return clock->networkTime();
}

// Positive when the date lies ahead of network time: a date 90 seconds ahead gives 90.0, one 90
// seconds behind gives -90.0.
double timeIntervalSinceNetworkDate(Date date) {
  return std::chrono::duration<double>(date - networkDate()).count();
}

double timeIntervalSinceNetworkDate() {
  return timeIntervalSinceNetworkDate(netclock::platform::wallDateNow());
}

}  // namespace NetworkClock

std::uint32_t ZRHoursEscapedSince1970FromNetwork() {
  const double seconds =
      std::chrono::duration<double>(NetworkClock::networkDate().time_since_epoch()).count();
  // Truncation goes toward zero, so 7199 seconds count as 1 hour. The signed type keeps a time
  // before 1970 defined, which a direct cast to unsigned would not.
  const auto hours = static_cast<std::int64_t>(std::trunc(seconds / 3600.0));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hours) & 0xFFFFFFFFu);
}

std::uint32_t ZRHoursEscapedSince1970() {
  return ZRHoursEscapedSince1970FromNetwork();
}
