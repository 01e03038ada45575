// SPDX-License-Identifier: MIT
// The time an NTS key exchange checks the server certificate's validity period at, and
// the allowance of key exchanges that skip that check on a host whose clock cannot be
// trusted yet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace netclock::nts {

// What the clock knows of the time as a key exchange starts.
struct ClockTime {
  // Network time, once the clock is synchronised.
  std::optional<std::chrono::system_clock::time_point> network;
  // Not synchronised yet, but plain servers that count may still synchronise it.
  bool plainServersListed = false;
};

// How one key exchange checks the validity periods.
struct CertificateTimeCheck {
  // The time checked at: network time, or the local clock when unset.
  std::optional<std::chrono::system_clock::time_point> at;
  // False: the periods are not checked at all (every other check stays).
  bool checked = true;
};

// Counts the key exchanges that skipped the time check. Thread-safe.
class CertificateTimePolicy {
 public:
  // For one key exchange: at network time when the clock has it; else, when nothing
  // else can tell the time (no plain servers that count) and fewer than allowedSkips
  // have been taken and no authenticated synchronisation has happened, without a time
  // check, taking one skip; else at the local clock.
  CertificateTimeCheck choose(const ClockTime& clock, std::uint32_t allowedSkips) noexcept;
  // An association authenticated by NTS synchronised the clock: from now on every key
  // exchange checks the times, whatever skips are left.
  void authenticatedSynchronisation() noexcept;
  std::uint32_t skipsTaken() const noexcept { return taken_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> taken_{0};
  std::atomic<bool> ended_{false};
};

// The process's policy, used by every association's key exchanges: the skips are
// counted for the process, as the setting that allows them is.
CertificateTimePolicy& certificateTimePolicy() noexcept;

}  // namespace netclock::nts
