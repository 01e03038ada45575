// SPDX-License-Identifier: MIT
// The association pool: guarded list operations and the network-offset walk.
#include "clock/association_pool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "netclock/settings.h"
#include "ntp/association_keys.h"
#include "platform/mutex.h"

namespace netclock::clock {
namespace {

constexpr std::size_t kMaximumCandidates = 8;
constexpr std::size_t kPruneAbove = 8;

// One member as the walk sees it: its sort keys are read once, so the order stays
// consistent while the association updates itself on its own queue. Keys are kept
// as ranks, smaller first: negated for a descending key, and NaN after everything.
struct Entry {
  double firstRank;
  std::size_t moreRanks;  // index of its second rank in the rank buffer
  QNNetAssociation* association;
};

double rank(double value, bool ascending) {
  if (std::isnan(value)) return std::numeric_limits<double>::infinity();
  return ascending ? value : -value;
}

}  // namespace

AssociationPool::AssociationPool() {
  members_.reserve(100);
  setDescriptors({QNSortDescriptor("dispersion", true)});
}

void AssociationPool::forgetReadersInChild(void* pool) {
  static_cast<AssociationPool*>(pool)->lock_.forgetReadersInChild();
}

AssociationPool::Associations AssociationPool::copy() const {
  platform::SharedHold guard(lock_);
  return members_;
}

std::uint64_t AssociationPool::supersedeBuilds() noexcept {
  platform::ExclusiveHold guard(lock_);
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool AssociationPool::appendFor(std::uint64_t generation,
                                std::shared_ptr<QNNetAssociation> association) {
  platform::ExclusiveHold guard(lock_);
  if (generation_.load(std::memory_order_relaxed) != generation) return false;
  members_.push_back(std::move(association));
  size_.store(members_.size(), std::memory_order_release);
  return true;
}

AssociationPool::Associations AssociationPool::replace(Associations associations) {
  platform::ExclusiveHold guard(lock_);
  members_.swap(associations);
  size_.store(members_.size(), std::memory_order_release);
  return associations;
}

QNNetworkClock::SortDescriptors AssociationPool::descriptors() const {
  platform::SharedHold guard(lock_);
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
  platform::ExclusiveHold guard(lock_);
  descriptors_ = std::move(descriptors);
  resolved_ = std::move(resolved);
}

OffsetWalk AssociationPool::walk(bool withErrorBound) {
  OffsetWalk result;
  const bool authenticatedOnly = netclock::authenticatedOnly();
  std::vector<QNNetAssociation*> toPrune;
  std::array<Interval, kMaximumCandidates> candidates;
  std::array<bool, kMaximumCandidates> authenticated;
  std::array<double, kMaximumCandidates> errorBounds;
  std::size_t candidateCount = 0;
  {
    platform::SharedHold guard(lock_);
    const std::size_t keyCount = resolved_.size();
    const std::size_t moreKeys = keyCount > 1 ? keyCount - 1 : 0;
    std::array<Entry, 128> inlineEntries;
    std::array<double, 256> inlineRanks;
    std::vector<Entry> heapEntries;
    std::vector<double> heapRanks;
    Entry* entries = inlineEntries.data();
    double* ranks = inlineRanks.data();
    if (members_.size() > inlineEntries.size() || members_.size() * moreKeys > inlineRanks.size()) {
      heapEntries.resize(members_.size());
      heapRanks.resize(members_.size() * moreKeys);
      entries = heapEntries.data();
      ranks = heapRanks.data();
    }
    std::size_t count = 0;
    for (const auto& member : members_) {
      if (!member) continue;
      Entry& entry = entries[count];
      entry.association = member.get();
      entry.firstRank = keyCount ? rank(resolved_[0].value(*member), resolved_[0].ascending) : 0.0;
      entry.moreRanks = count * moreKeys;
      for (std::size_t k = 1; k < keyCount; ++k) {
        ranks[entry.moreRanks + k - 1] = rank(resolved_[k].value(*member), resolved_[k].ascending);
      }
      ++count;
    }
    // A heap whose top is the first member in sort order: the walk usually stops
    // after a few members, so a full sort would be wasted work.
    auto after = [&](const Entry& a, const Entry& b) {
      if (a.firstRank != b.firstRank) return a.firstRank > b.firstRank;
      for (std::size_t k = 0; k < moreKeys; ++k) {
        const double ra = ranks[a.moreRanks + k], rb = ranks[b.moreRanks + k];
        if (ra != rb) return ra > rb;
      }
      return false;
    };
    std::make_heap(entries, entries + count, after);
    std::size_t live = members_.size();
    for (std::size_t remaining = count; remaining > 0; --remaining) {
      std::pop_heap(entries, entries + remaining, after);
      QNNetAssociation* association = entries[remaining - 1].association;
      // One reading, so that trust and offset come from the same filter pass.
      const QNNetAssociation::Reading reading = association->reading();
      if (!reading.active) continue;
      if (authenticatedOnly && !association->authenticated()) continue;
      if (reading.trusty) {
        candidates[candidateCount] = {reading.offset, association->offsetError()};
        authenticated[candidateCount] = association->authenticated();
        if (withErrorBound) errorBounds[candidateCount] = association->serverFacts().errorBound;
        ++candidateCount;
      } else if (live > kPruneAbove) {
        toPrune.push_back(association);
        --live;
      }
      if (candidateCount == candidates.size()) break;
    }
  }
  const std::span<const Interval> taken(candidates.data(), candidateCount);
  result.agreement = majorityAgreement(taken);
  result.authenticated = candidateCount > 0;
  for (std::size_t i = 0; i < candidateCount; ++i) {
    if (result.agreement && !agrees(taken[i], *result.agreement)) continue;
    ++result.trusted;
    result.sum += taken[i].offset;
    result.authenticated = result.authenticated && authenticated[i];
    if (withErrorBound && std::isfinite(errorBounds[i]) && !(errorBounds[i] <= result.errorBound)) {
      result.errorBound = errorBounds[i];
    }
  }
  if (!toPrune.empty()) {
    platform::ExclusiveHold guard(lock_);
    for (QNNetAssociation* association : toPrune) {
      auto found = std::find_if(members_.begin(), members_.end(),
                                [&](const auto& member) { return member.get() == association; });
      if (found == members_.end()) continue;
      result.pruned.push_back(std::move(*found));
      members_.erase(found);
    }
    size_.store(members_.size(), std::memory_order_release);
  }
  return result;
}

}  // namespace netclock::clock
