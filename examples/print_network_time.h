// SPDX-License-Identifier: MIT
// Shared by the examples: prints the shared clock's network time and offset, labelled
// by where the offset comes from.
#pragma once

#include <netclock/netclock.h>

#include <chrono>
#include <cstdio>
#include <ctime>

// What the clock's offset comes from, as the examples label the time they print.
inline const char* labelOf(const netclock::ClockState& state, bool synchronized) {
  if (synchronized) return "synchronised, network time";
  switch (state.source) {
    case netclock::OffsetSource::Network:
      return "not synchronised yet, network time";
    case netclock::OffsetSource::Saved:
      return "not synchronised, network time from the saved offset";
    case netclock::OffsetSource::None:
      break;
  }
  return "not synchronised, local time";
}

// Call before the clock's reset(): its finished associations no longer count.
inline void printNetworkTime(bool synchronized) {
  const netclock::ClockState state = QNNetworkClock::sharedNetworkClock()->state();
  const auto now = std::chrono::system_clock::now() -
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::duration<double>(state.offset));
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  std::printf("%s: %s.%03dZ (offset %+.6f s)\n", labelOf(state, synchronized), text,
              static_cast<int>(ms.count() % 1000), state.offset);
}
