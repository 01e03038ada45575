// The clock's state behind its public interface.
#pragma once

#include <cstdint>
#include <memory>

#include "clock/association_pool.h"
#include "netclock/network_clock.h"
#include "platform/mutex.h"
#include "platform/wall_clock_monitor.h"

struct QNNetworkClock::Private {
  netclock::clock_detail::AssociationPool pool;

  mutable netclock::platform::Mutex propertiesMutex;
  std::shared_ptr<QNSortDescriptor> dispersionSortDescriptor GUARDED_BY(propertiesMutex);
  std::shared_ptr<netclock::platform::DispatchQueue> associationDelegateQueue
      GUARDED_BY(propertiesMutex);
  QNServerListProgress progress GUARDED_BY(propertiesMutex);
  // Of the build that wrote progress.
  std::uint64_t progressGeneration GUARDED_BY(propertiesMutex) = 0;
  // Follows settings of the local clock once the clock has been synchronised.
  std::unique_ptr<netclock::platform::WallClockMonitor::Watch> wallClockWatch
      GUARDED_BY(propertiesMutex);

  // createAssociations() for one generation of the pool: it stops resolving,
  // appending and enabling as soon as a newer build or a reset supersedes it.
  static void buildPool(QNNetworkClock& clock, std::uint64_t generation);
};
