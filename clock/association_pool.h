// SPDX-License-Identifier: MIT
// The clock's pool of associations and the order it is walked in, shared between
// the builds on the main loop, readers of network time on any thread and reset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "netclock/network_clock.h"
#include "ntp/association_keys.h"
#include "ntp/source_model.h"
#include "platform/fork_generation.h"
#include "platform/mutex.h"

namespace netclock::clock {

// A sort descriptor resolved to the property it names.
struct ResolvedDescriptor {
  netclock::ntp::PropertyGetter value;
  bool ascending;
};

// The most candidates a walk gives the selection.
constexpr std::size_t kMaximumCandidates = 8;

// One association that may enter the selection, with its source model as the walk
// read it.
struct PoolCandidate {
  std::shared_ptr<QNNetAssociation> association;
  netclock::ntp::SourceModel model;
};

// The outcome of one walk of the pool.
struct PoolWalk {
  // The usable associations of the least root distance, fewest first, at most eight.
  std::vector<PoolCandidate> candidates;
  std::vector<std::shared_ptr<QNNetAssociation>> pruned;  // removed; still to be finished
};

class AssociationPool {
 public:
  using Associations = QNNetworkClock::Associations;

  AssociationPool();

  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  Associations copy() const;
  // The member at index, or null past the end; allocates nothing.
  std::shared_ptr<QNNetAssociation> at(std::size_t index) const;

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

  // Walks the pool at the monotonic instant now (seconds). The candidates are the
  // usable associations whose line and bound are numbers (in authenticated-only mode,
  // netclock/settings.h, only those authenticated by NTS), the eight of the least
  // bound at now. In the order of the sort descriptors, each active but untrusted
  // association met before the eighth trusted one is removed while the pool holds
  // more than eight members.
  PoolWalk walk(double now);

 private:
  mutable platform::Mutex lock_;
  Associations members_ GUARDED_BY(lock_);
  QNNetworkClock::SortDescriptors descriptors_ GUARDED_BY(lock_);
  std::vector<ResolvedDescriptor> resolved_ GUARDED_BY(lock_);
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> generation_{0};
  // fork() takes the lock, so a child gets the members whole; last, so that fork()
  // stops using the lock before it is destroyed.
  platform::ForkLock forkLock_{lock_, platform::ForkLockRank::kCollection};
};

}  // namespace netclock::clock
