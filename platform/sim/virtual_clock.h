// SPDX-License-Identifier: MIT
// A virtual clock for tests: it does not tick on its own; tests and the
// discrete-event scheduler move it. It may run at a rate of its own against true
// time, as a free-running local oscillator does.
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

  // From now on both readings (wall and monotonic) gain rate seconds on true time
  // per second of true time: 50e-6 is a local clock 50 ppm fast, a negative rate a
  // slow one (above -1). The scheduler's instants stay monotonic readings, so
  // timers run on the local clock as on a real host. Call it from the thread that
  // drives the scheduler.
  void setRate(double rate) noexcept;
  double rate() const noexcept;
  // How far the readings have run ahead of true time since the start, in seconds,
  // by rate alone (wall steps not included): a server that keeps true time reads
  // the wall clock minus this.
  double gainedSeconds() const noexcept;

 private:
  std::atomic<std::int64_t> monotonicNs_{0};
  std::atomic<std::int64_t> wallMinusMonotonicNs_;
  // The gain is gainedAtAnchor_ at the monotonic instant anchorNs_, and grows from
  // there by rate_ / (1 + rate_) per monotonic second.
  std::atomic<double> rate_{0.0};
  std::atomic<std::int64_t> anchorNs_{0};
  std::atomic<double> gainedAtAnchor_{0.0};
};

}  // namespace netclock::platform::sim
