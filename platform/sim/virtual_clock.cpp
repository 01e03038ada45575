// SPDX-License-Identifier: MIT
// The virtual clock of the simulated platform.
#include "platform/sim/virtual_clock.h"

namespace netclock::platform::sim {

// Keeps time as a monotonic count plus a wall offset, so advancing moves both readings and a wall
// step changes the offset alone. The rate does not alter how the clock advances; it only enters
// the computed gain on true time.
VirtualClock::VirtualClock(std::int64_t wallStartNanoseconds)
    : wallMinusMonotonicNs_(wallStartNanoseconds) {}

timespec VirtualClock::wallClock() const noexcept {
  const std::int64_t ns = monotonicNs_.load(std::memory_order_acquire) +
                          wallMinusMonotonicNs_.load(std::memory_order_acquire);
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division rounds toward zero, so an instant before 1970 leaves a negative rest: -1 ns gives 0 s
  // and -1, which becomes -1 s and 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

std::chrono::nanoseconds VirtualClock::monotonic() const noexcept {
  return std::chrono::nanoseconds(monotonicNs_.load(std::memory_order_acquire));
}

void VirtualClock::advance(std::chrono::nanoseconds by) noexcept {
  if (by.count() > 0) monotonicNs_.fetch_add(by.count(), std::memory_order_acq_rel);
}

void VirtualClock::advanceTo(std::chrono::nanoseconds monotonicInstant) noexcept {
  std::int64_t current = monotonicNs_.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the loop also ends when another thread has already
  // passed the instant, and time does not go back.
  while (monotonicInstant.count() > current &&
         !monotonicNs_.compare_exchange_weak(current, monotonicInstant.count(),
                                             std::memory_order_acq_rel)) {
  }
}

void VirtualClock::stepWall(std::chrono::nanoseconds by) noexcept {
  wallMinusMonotonicNs_.fetch_add(by.count(), std::memory_order_acq_rel);
}

void VirtualClock::setRate(double rate) noexcept {
  // Taken first, because it depends on the old anchor and rate.
  const double gained = gainedSeconds();
  anchorNs_.store(monotonicNs_.load(std::memory_order_acquire), std::memory_order_release);
  gainedAtAnchor_.store(gained, std::memory_order_release);
  rate_.store(rate, std::memory_order_release);
}

double VirtualClock::rate() const noexcept {
  return rate_.load(std::memory_order_acquire);
}

double VirtualClock::gainedSeconds() const noexcept {
  const double rate = rate_.load(std::memory_order_acquire);
  const double sinceAnchor = static_cast<double>(monotonicNs_.load(std::memory_order_acquire) -
                                                 anchorNs_.load(std::memory_order_acquire)) /
                             1e9;
  // Elapsed time is in local seconds, so dividing by 1 + rate gives true ones: at rate 0.25, 10
  // local seconds are 8 true ones, a gain of 2.
  return gainedAtAnchor_.load(std::memory_order_acquire) + sinceAnchor * rate / (1.0 + rate);
}

}  // namespace netclock::platform::sim
