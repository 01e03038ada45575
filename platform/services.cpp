// SPDX-License-Identifier: MIT
// The current table of platform seams and its scoped replacement.
#include "platform/services.h"

#include <atomic>

namespace netclock::platform {
namespace {

// Null until the first call of services(), which then puts the system table here.
std::atomic<const Services*> current{nullptr};

}  // namespace

const Services& services() noexcept {
  const Services* table = current.load(std::memory_order_acquire);
  if (table == nullptr) [[unlikely]] {
    const Services* expected = nullptr;
    // Installs the default only if the pointer is still null; when another thread got in first,
    // its table stays and the reload below picks it up.
    current.compare_exchange_strong(expected, &systemServices(), std::memory_order_acq_rel);
    table = current.load(std::memory_order_acquire);
  }
  return *table;
}

// Gaps are filled from the table in force, so a nested scope that sets only time keeps the outer
// scope's network.
ScopedServices::ScopedServices(const Services& replacement)
    : previous_(&services()), installed_(replacement) {
  if (installed_.time == nullptr) installed_.time = previous_->time;
  if (installed_.mainLoop == nullptr) installed_.mainLoop = previous_->mainLoop;
  if (installed_.network == nullptr) installed_.network = previous_->network;
  if (installed_.resolver == nullptr) installed_.resolver = previous_->resolver;
  if (installed_.wallClock == nullptr) installed_.wallClock = previous_->wallClock;
  if (installed_.random == nullptr) installed_.random = previous_->random;
  if (installed_.tls == nullptr) installed_.tls = previous_->tls;
  current.store(&installed_, std::memory_order_release);
}

// Scopes must end in reverse order, since previous_ may point into an outer scope's installed_.
ScopedServices::~ScopedServices() { current.store(previous_, std::memory_order_release); }

}  // namespace netclock::platform
