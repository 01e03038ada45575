// SPDX-License-Identifier: MIT
// The clock's state behind its public interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock/association_pool.h"
#include "netclock/network_clock.h"
#include "platform/fork_generation.h"
#include "platform/mutex.h"
#include "platform/wall_clock_monitor.h"

struct NETCLOCK_LOCAL QNNetworkClock::Private {
  explicit Private(QNNetworkClock& clock) : owner(clock) {}
  Private(const Private&) = delete;
  Private& operator=(const Private&) = delete;

  QNNetworkClock& owner;
  netclock::clock::AssociationPool pool;
  std::atomic<bool> isSynchronized{false};
  std::atomic<bool> shouldUseSavedSynchronizedTime{true};
  std::atomic<bool> isAutoSynchronizedWhenUserChangeLocalTime{true};
  // synchronize() was called since the clock was made or last reset.
  std::atomic<bool> started{false};
  // The pool generation of the newest synchronize() whose first task the main run
  // loop has run.
  std::atomic<std::uint64_t> loopSeenGeneration{0};
  std::recursive_mutex synchronizationLock;

  mutable netclock::platform::Mutex propertiesMutex;
  std::shared_ptr<QNSortDescriptor> dispersionSortDescriptor GUARDED_BY(propertiesMutex);
  std::shared_ptr<netclock::DispatchQueue> associationDelegateQueue
      GUARDED_BY(propertiesMutex);
  QNServerListProgress progress GUARDED_BY(propertiesMutex);
  // Which server list file that build could not use, and why; empty when none.
  std::string listProblem GUARDED_BY(propertiesMutex);
  // Of the build that wrote progress.
  std::uint64_t progressGeneration GUARDED_BY(propertiesMutex) = 0;
  // Follows settings of the local clock once the clock has been synchronised.
  std::unique_ptr<netclock::platform::WallClockMonitor::Watch> wallClockWatch
      GUARDED_BY(propertiesMutex);

  // Report observers by the id their subscription removes them with.
  std::uint64_t lastObserverId GUARDED_BY(propertiesMutex) = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const ReportObserver>>> reportObservers
      GUARDED_BY(propertiesMutex);

  // Completions of whenSynchronized() still waiting, and the observers of every
  // synchronisation, by the id that cancels them.
  using SyncCallbacks = std::vector<std::pair<std::uint64_t, std::shared_ptr<const SyncCompletion>>>;
  SyncCallbacks completions GUARDED_BY(propertiesMutex);
  SyncCallbacks syncObservers GUARDED_BY(propertiesMutex);

  // The progress of the newest build, or an empty one before it reports.
  QNServerListProgress currentProgress() const;
  // The list problem of the newest build, or none before it reports.
  std::string currentListProblem() const;
  // Runs, once each, the completions waiting when the clock turned synchronised,
  // then the sync observers.
  static void completeWaits(QNNetworkClock& clock);
  // A subscription that removes the callback of id from the list that member names.
  static netclock::Subscription removal(const QNNetworkClock& clock,
                                        SyncCallbacks Private::*member, std::uint64_t id);
  netclock::clock::OffsetWalk walkPool(bool withErrorBound = false);
  bool savedOffsetAnswers() const;
  std::size_t possibleCandidates() const EXCLUDES(propertiesMutex);
  // The first member of the pool that agrees with the network, if any.
  std::shared_ptr<QNNetAssociation> firstAgreeing(QNNetworkClock& clock);

  // createAssociations() for one generation of the pool: it stops resolving,
  // appending and enabling as soon as a newer build or a reset supersedes it.
  static void buildPool(QNNetworkClock& clock, std::uint64_t generation);
  // synchronize()'s build of the pool on a background thread.
  void buildInBackground(std::uint64_t generation);

  // The newest pool generation whose background build has returned. A forked child
  // does not have the building thread: when the current generation's build had not
  // returned at the fork, the child synchronises again on its main run loop.
  mutable netclock::platform::Mutex buildMutex;
  std::uint64_t builtGeneration GUARDED_BY(buildMutex) = 0;
  static void resumeBuildInChild(void* context);
  // Last, so that fork() stops using this object before the rest of it is destroyed.
  netclock::platform::ForkLock buildForkLock{buildMutex, netclock::platform::ForkLockRank::kLeaf,
                                             nullptr, this, &resumeBuildInChild};
};
