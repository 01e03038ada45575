// SPDX-License-Identifier: MIT
// The clock's state behind its public interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clock/agreement.h"
#include "clock/association_pool.h"
#include "clock/clock_model.h"
#include "clock/published_model.h"
#include "netclock/network_clock.h"
#include "platform/fork_generation.h"
#include "platform/mutex.h"
#include "platform/resolver.h"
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

  // The id of a new observer or completion.
  std::uint64_t nextObserverId() EXCLUDES(propertiesMutex) {
    netclock::platform::MutexLock guard(propertiesMutex);
    return ++lastObserverId;
  }
  // Report observers by the id their subscription removes them with.
  std::uint64_t lastObserverId GUARDED_BY(propertiesMutex) = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const ReportObserver>>> reportObservers
      GUARDED_BY(propertiesMutex);

  // Completions of whenSynchronized() still waiting, and the observers of every
  // synchronisation, by the id that cancels them.
  using SyncCallbacks = std::vector<std::pair<std::uint64_t, std::shared_ptr<const SyncCompletion>>>;
  SyncCallbacks completions GUARDED_BY(propertiesMutex);
  SyncCallbacks syncObservers GUARDED_BY(propertiesMutex);
  // Room for every completion and observer at once, kept by each registration, so
  // that the report which turns the clock synchronised calls them all without
  // allocating; empty while that report has it.
  SyncCallbacks dueRoom GUARDED_BY(propertiesMutex);
  // Makes room for one more callback in dueRoom; throws std::bad_alloc without memory.
  void reserveDueRoomLocked() REQUIRES(propertiesMutex) {
    dueRoom.reserve(completions.size() + syncObservers.size() + 1);
  }
  // The host's threads take the properties' lock at any time (state observers,
  // getters and setters): fork() takes it too, so that a child never inherits it
  // held. No other registered lock is taken under it.
  netclock::platform::ForkLock propertiesForkLock{propertiesMutex,
                                                  netclock::platform::ForkLockRank::kLeaf};

  // The progress of the newest build, or an empty one before it reports.
  QNServerListProgress currentProgress() const;
  // The list problem of the newest build, or none before it reports.
  std::string currentListProblem() const;
  // Runs, once each, the completions waiting when the clock turned synchronised,
  // then the sync observers.
  static void completeWaits(QNNetworkClock& clock);
  // A subscription that removes the callback of id from the list that member names.
  static netclock::Subscription removal(const QNNetworkClock& clock, SyncCallbacks Private::*member,
                                        std::uint64_t id);
  // A subscription that removes the report observer of id.
  static netclock::Subscription reportObserverRemoval(const QNNetworkClock& clock,
                                                      std::uint64_t id);
  bool savedOffsetAnswers() const;
  // The offset that answers while the line does not: the saved one, or 0.
  double fallbackOffset() const;
  std::size_t possibleCandidates() const EXCLUDES(propertiesMutex);

  // One selection over the pool at one monotonic instant.
  struct Selected {
    std::int64_t nowNs = 0;
    std::uint64_t generation = 0;
    std::vector<netclock::clock::PoolCandidate> candidates;
    netclock::clock::Selection selection;
    bool survives(const QNNetAssociation& association) const;
  };
  // Walks the pool (finishing what it prunes) and selects from its candidates.
  Selected selectNow();
  bool awaitsOthers(const netclock::clock::Selection& selection, std::size_t candidates) const
      EXCLUDES(propertiesMutex);
  // The first member of the pool that survived the selection, if any.
  std::shared_ptr<QNNetAssociation> firstSurvivor(const Selected& selected) const;
  // Publishes the model of the selection, or of a fresh one when the pool's
  // generation moved on meanwhile.
  void publish(Selected selected) EXCLUDES(modelMutex);
  void republish() EXCLUDES(modelMutex) { publish(selectNow()); }
  // Forgets the last agreed line, so that no holdover outlives a reset.
  void forgetAgreedLine() EXCLUDES(modelMutex);
  QNNetworkClock::Date networkTime();
  // The line answers for network time.
  bool lineAnswers(const netclock::clock::NetworkLine& line) const noexcept;

  // Read on every network-time call, from any thread.
  netclock::clock::PublishedModel model;
  // Serialises publishing; guards the last agreed line, which a holdover carries on.
  netclock::platform::Mutex modelMutex;
  std::optional<netclock::clock::ClockModel> lastAgreed GUARDED_BY(modelMutex);
  netclock::platform::ForkLock modelForkLock{modelMutex, netclock::platform::ForkLockRank::kOuter};

  // One building of the pool, on the main loop: the plain names of the list, their
  // look-ups in flight and the answers that wait for an earlier name's.
  struct Build {
    std::uint64_t generation = 0;
    QNServerListProgress progress;
    std::string listProblem;
    std::size_t ntsAddresses = 0;
    std::size_t plainAddresses = 0;
    std::vector<std::string> names;
    std::vector<std::optional<netclock::platform::ResolveAnswer>> answers;
    std::vector<std::unique_ptr<netclock::platform::ResolveLookup>> lookups;
    // The names before this one have added their addresses to the pool.
    std::size_t added = 0;
    std::unordered_set<std::string> seen;
  };
  // The buildings waiting for answers. Touched on the main loop only.
  std::vector<std::unique_ptr<Build>> builds;
  // Starts a building of `generation` on the main loop: it reads the server list,
  // starts its look-ups and adds the associations as the answers come. A newer
  // building or a reset supersedes it: it stops adding, and its look-ups are cancelled.
  void postBuild(std::uint64_t generation);
  static void startBuild(QNNetworkClock& clock, std::uint64_t generation);
  static void answerArrived(QNNetworkClock& clock, Build* answered, std::size_t index,
                            netclock::platform::ResolveAnswer answer);
  // Adds the answers that no earlier name's holds back; finishes the building when
  // every name has answered.
  static void addAnswered(QNNetworkClock& clock, Build& build);
  static bool addToPool(QNNetworkClock& clock, std::uint64_t generation,
                        const std::shared_ptr<QNNetAssociation>& association);
  void publishProgress(const Build& build) EXCLUDES(propertiesMutex);
  // Destroys the buildings of older generations, and so cancels their look-ups.
  void dropSupersededBuilds();
  void forgetBuild(std::uint64_t generation);

  // The newest pool generation whose building has finished. A forked child does not
  // get the parent's look-ups answered: when the current generation's building had
  // not finished at the fork, the child synchronises again on its main run loop.
  mutable netclock::platform::Mutex buildMutex;
  std::uint64_t builtGeneration GUARDED_BY(buildMutex) = 0;
  static void resumeBuildInChild(void* context);
  // Last, so that fork() stops using this object before the rest of it is destroyed.
  netclock::platform::ForkLock buildForkLock{buildMutex, netclock::platform::ForkLockRank::kLeaf,
                                             nullptr, this, &resumeBuildInChild};
};
