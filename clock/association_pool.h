// SPDX-License-Identifier: MIT
// The clock's pool of associations and the order it is walked in, shared between
// the building thread, readers of network time on any thread and reset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "clock/agreement.h"
#include "clock/reader_lock.h"
#include "netclock/network_clock.h"
#include "ntp/association_keys.h"
#include "platform/fork_generation.h"

namespace netclock::clock {

// A sort descriptor resolved to the property it names.
struct ResolvedDescriptor {
  netclock::ntp::PropertyGetter value;
  bool ascending;
};

// The outcome of one network-offset walk.
struct OffsetWalk {
  int trusted = 0;  // associations that entered the mean (at most 8)
  double sum = 0.0;
  // Of the candidates (see walk), when more than half of them agree.
  std::optional<Agreement> agreement;
  // Every association that entered the mean is authenticated by NTS.
  bool authenticated = false;
  // The largest error bound (serverFacts().errorBound) of those that entered the
  // mean; NaN when none has one, or when the walk was not asked for it.
  double errorBound = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::shared_ptr<QNNetAssociation>> pruned;  // removed; still to be finished
};

class AssociationPool {
 public:
  using Associations = QNNetworkClock::Associations;

  AssociationPool();

  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  Associations copy() const;

  // Builds of the pool are numbered: a build appends only while its number is the
  // current one, so that a newer build (or a reset) supersedes it at once.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Starts a new generation; builds of older ones stop appending.
  std::uint64_t supersedeBuilds() noexcept;
  // Appends unless the generation has moved on; false when it has.
  bool appendFor(std::uint64_t generation, std::shared_ptr<QNNetAssociation> association);
  // Both hand back what they removed, so that it is released outside the lock.
  Associations replace(Associations associations);
  Associations clear() { return replace({}); }

  QNNetworkClock::SortDescriptors descriptors() const;
  void setDescriptors(QNNetworkClock::SortDescriptors descriptors);

  // Walks the pool in sort order: takes up to eight active, trusted associations as
  // the candidates, and removes active but untrusted ones met on the way while the
  // pool holds more than eight members. In authenticated-only mode (netclock/settings.h)
  // associations not authenticated by NTS are passed over. When more than half of
  // the candidates agree (offset +- offsetError()), only those enter the sum; else
  // every candidate does. withErrorBound also reads the candidates' error bounds,
  // which costs a lock of each: the offset alone needs none of it.
  OffsetWalk walk(bool withErrorBound = false);

 private:
  mutable ReaderLock lock_;
  Associations members_ GUARDED_BY(lock_);
  QNNetworkClock::SortDescriptors descriptors_ GUARDED_BY(lock_);
  std::vector<ResolvedDescriptor> resolved_ GUARDED_BY(lock_);
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> generation_{0};
  // fork() takes the lock exclusively, so a child gets the members whole; last, so
  // that fork() stops using the lock before it is destroyed.
  static void forgetReadersInChild(void* pool);
  platform::ForkLock forkLock_{lock_, platform::ForkLockRank::kCollection, &forgetReadersInChild,
                               this};
};

}  // namespace netclock::clock
