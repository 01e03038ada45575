// SPDX-License-Identifier: MIT
// A virtual clock for tests: it does not tick on its own; tests and the
// discrete-event scheduler move it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/time_source.h"

namespace netclock::platform::sim {

class VirtualClock final : public TimeSource {
 public:
  // Starts at the given wall-clock date (nanoseconds since 1970) and monotonic 0.
  explicit VirtualClock(std::int64_t wallStartNanoseconds = 1'700'000'000'000'000'000);

  timespec wallClock() const noexcept override;
  std::chrono::nanoseconds monotonic() const noexcept override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by) noexcept;
  // Moves the monotonic clock to an instant not before the current one.
  void advanceTo(std::chrono::nanoseconds monotonicInstant) noexcept;
  // Steps the wall clock alone, as a user setting the local clock does.
  void stepWall(std::chrono::nanoseconds by) noexcept;

 private:
  std::atomic<std::int64_t> monotonicNs_{0};
  std::atomic<std::int64_t> wallMinusMonotonicNs_;
};

}  // namespace netclock::platform::sim
