// SPDX-License-Identifier: MIT
// The choice of the time a key exchange checks certificate validity at.
#include "nts/certificate_time.h"

namespace netclock::nts {

CertificateTimeCheck CertificateTimePolicy::choose(const ClockTime& clock,
                                                   std::uint32_t allowedSkips) noexcept {
  if (clock.network) return {clock.network, true};
  if (clock.plainServersListed) return {};
  std::uint32_t taken = taken_.load(std::memory_order_relaxed);
  while (taken < allowedSkips && !ended_.load(std::memory_order_relaxed)) {
    if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) {
      return {std::nullopt, false};
    }
  }
  return {};
}

void CertificateTimePolicy::authenticatedSynchronisation() noexcept {
  ended_.store(true, std::memory_order_relaxed);
}

CertificateTimePolicy& certificateTimePolicy() noexcept {
  // Atomics alone: nothing to destroy, so threads still running at exit may use it.
  static CertificateTimePolicy policy;
  return policy;
}

}  // namespace netclock::nts
