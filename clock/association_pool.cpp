// SPDX-License-Identifier: MIT
// The association pool: guarded list operations and the walk that finds the candidates.
#include "clock/association_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "netclock/settings.h"
#include "ntp/association_keys.h"
#include "platform/mutex.h"

namespace netclock::clock {
namespace {

constexpr std::size_t kPruneAbove = 8;

// One member as the walk orders it: its sort keys are read once, so the order stays
// consistent while the association updates itself on the main loop. Keys are kept
// as ranks, smaller first: negated for a descending key, and NaN after everything.
struct Ranked {
  std::vector<double> ranks;
  std::shared_ptr<QNNetAssociation> association;
};

double rank(double value, bool ascending) {
  if (std::isnan(value)) return std::numeric_limits<double>::infinity();
  return ascending ? value : -value;
}

std::vector<Ranked> inSortOrder(const QNNetworkClock::Associations& members,
                                const std::vector<ResolvedDescriptor>& descriptors) {
  std::vector<Ranked> ordered;
  ordered.reserve(members.size());
  for (const auto& member : members) {
    if (!member) continue;
    Ranked ranked{{}, member};
    for (const ResolvedDescriptor& descriptor : descriptors) {
      ranked.ranks.push_back(rank(descriptor.value(*member), descriptor.ascending));
    }
    ordered.push_back(std::move(ranked));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Ranked& a, const Ranked& b) { return a.ranks < b.ranks; });
  return ordered;
}

// A candidate's line and bound must be numbers at now, or the selection could not
// place it.
bool placeable(const netclock::ntp::SourceModel& model, double now) {
  return model.usable && std::isfinite(netclock::ntp::offsetAt(model, now)) &&
         std::isfinite(netclock::ntp::boundAt(model, now));
}

// The eight of the least bound at now, fewest first.
void keepTheClosest(std::vector<PoolCandidate>& candidates, double now) {
  std::stable_sort(candidates.begin(), candidates.end(), [now](const auto& a, const auto& b) {
    return netclock::ntp::boundAt(a.model, now) < netclock::ntp::boundAt(b.model, now);
  });
  if (candidates.size() > kMaximumCandidates) candidates.resize(kMaximumCandidates);
}

}  // namespace

AssociationPool::AssociationPool() {
  members_.reserve(100);
  setDescriptors({QNSortDescriptor("dispersion", true)});
}

AssociationPool::Associations AssociationPool::copy() const {
  platform::MutexLock guard(lock_);
  return members_;
}

std::shared_ptr<QNNetAssociation> AssociationPool::at(std::size_t index) const {
  platform::MutexLock guard(lock_);
  return index < members_.size() ? members_[index] : nullptr;
}

std::uint64_t AssociationPool::supersedeBuilds() noexcept {
  platform::MutexLock guard(lock_);
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool AssociationPool::appendFor(std::uint64_t generation,
                                std::shared_ptr<QNNetAssociation> association) {
  platform::MutexLock guard(lock_);
  if (generation_.load(std::memory_order_relaxed) != generation) return false;
  members_.push_back(std::move(association));
  size_.store(members_.size(), std::memory_order_release);
  return true;
}

AssociationPool::Associations AssociationPool::replace(Associations associations) {
  platform::MutexLock guard(lock_);
  members_.swap(associations);
  size_.store(members_.size(), std::memory_order_release);
  return associations;
}

QNNetworkClock::SortDescriptors AssociationPool::descriptors() const {
  platform::MutexLock guard(lock_);
  return descriptors_;
}

void AssociationPool::setDescriptors(QNNetworkClock::SortDescriptors descriptors) {
  // A key that names no numeric property orders nothing: it is left out.
  std::vector<ResolvedDescriptor> resolved;
  for (const QNSortDescriptor& descriptor : descriptors) {
    if (auto value = netclock::ntp::associationProperty(descriptor.key())) {
      resolved.push_back({value, descriptor.ascending()});
    }
  }
  platform::MutexLock guard(lock_);
  descriptors_ = std::move(descriptors);
  resolved_ = std::move(resolved);
}

PoolWalk AssociationPool::walk(double now) {
  const bool authenticatedOnly = netclock::authenticatedOnly();
  Associations members;
  std::vector<ResolvedDescriptor> descriptors;
  {
    platform::MutexLock guard(lock_);
    members = members_;
    descriptors = resolved_;
  }
  PoolWalk result;
  std::vector<QNNetAssociation*> toPrune;
  std::size_t live = members.size();
  std::size_t trusted = 0;
  for (const Ranked& ranked : inSortOrder(members, descriptors)) {
    QNNetAssociation& association = *ranked.association;
    // One reading, so that trust and activity come from the same filter pass.
    const QNNetAssociation::Reading reading = association.reading();
    if (!reading.active) continue;
    if (authenticatedOnly && !association.authenticated()) continue;
    if (reading.trusty) {
      ++trusted;
      netclock::ntp::SourceModel model = association.sourceModel();
      if (placeable(model, now)) result.candidates.push_back({ranked.association, model});
    } else if (trusted < kMaximumCandidates && live > kPruneAbove) {
      toPrune.push_back(&association);
      --live;
    }
  }
  keepTheClosest(result.candidates, now);
  if (toPrune.empty()) return result;
  platform::MutexLock guard(lock_);
  for (QNNetAssociation* association : toPrune) {
    auto found = std::find_if(members_.begin(), members_.end(),
                              [&](const auto& member) { return member.get() == association; });
    if (found == members_.end()) continue;
    result.pruned.push_back(std::move(*found));
    members_.erase(found);
  }
  size_.store(members_.size(), std::memory_order_release);
  return result;
}

}  // namespace netclock::clock
