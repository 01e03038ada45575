// Shared by the examples: prints the shared clock's network time and offset.
#pragma once

#include <netclock/netclock.h>

#include <chrono>
#include <cstdio>
#include <ctime>

inline void printNetworkTime(const char* what) {
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  const auto now = clock->networkTime();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  std::printf("%s: %s.%03dZ (offset %+.6f s)\n", what, text, static_cast<int>(ms.count() % 1000),
              clock->networkOffset());
}
