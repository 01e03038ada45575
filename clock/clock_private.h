// The clock's state behind its public interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "clock/association_pool.h"
#include "netclock/network_clock.h"
#include "platform/mutex.h"
#include "platform/wall_clock_monitor.h"

struct NETCLOCK_LOCAL QNNetworkClock::Private {
  netclock::clock::AssociationPool pool;
  std::atomic<bool> isSynchronized{false};
  std::atomic<bool> shouldUseSavedSynchronizedTime{true};
  std::atomic<bool> isAutoSynchronizedWhenUserChangeLocalTime{true};
  std::recursive_mutex synchronizationLock;

  mutable netclock::platform::Mutex propertiesMutex;
  std::shared_ptr<QNSortDescriptor> dispersionSortDescriptor GUARDED_BY(propertiesMutex);
  std::shared_ptr<netclock::DispatchQueue> associationDelegateQueue
      GUARDED_BY(propertiesMutex);
  QNServerListProgress progress GUARDED_BY(propertiesMutex);
  // Of the build that wrote progress.
  std::uint64_t progressGeneration GUARDED_BY(propertiesMutex) = 0;
  // Follows settings of the local clock once the clock has been synchronised.
  std::unique_ptr<netclock::platform::WallClockMonitor::Watch> wallClockWatch
      GUARDED_BY(propertiesMutex);

  // Report observers by the id their subscription removes them with.
  std::uint64_t lastObserverId GUARDED_BY(propertiesMutex) = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const ReportObserver>>> reportObservers
      GUARDED_BY(propertiesMutex);

  netclock::clock::OffsetWalk walkPool();
  bool savedOffsetAnswers() const;
  std::size_t possibleCandidates() const;

  // createAssociations() for one generation of the pool: it stops resolving,
  // appending and enabling as soon as a newer build or a reset supersedes it.
  static void buildPool(QNNetworkClock& clock, std::uint64_t generation);
};
