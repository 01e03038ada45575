// SPDX-License-Identifier: MIT
// Built against an installed netclock only: prints network time once, which needs no
// network (with nothing synchronised it is the local time minus any saved offset).
#include <netclock/netclock.h>

#include <chrono>
#include <cstdio>
#include <ctime>

int main() {
  const auto now = NetworkClock::networkDate();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm fields{};
  if (gmtime_r(&seconds, &fields) == nullptr) return 1;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields) == 0) return 1;
  std::printf("network time %s.%03dZ\n", text, static_cast<int>(ms.count() % 1000));
  return 0;
}
