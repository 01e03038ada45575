// The clock's state behind its public interface.
#pragma once

#include <memory>
#include <mutex>

#include "clock/association_pool.h"
#include "netclock/network_clock.h"
#include "platform/wall_clock_monitor.h"

struct QNNetworkClock::Private {
  netclock::clock_detail::AssociationPool pool;

  mutable std::mutex propertiesMutex;  // the properties below
  std::shared_ptr<QNSortDescriptor> dispersionSortDescriptor;
  std::shared_ptr<netclock::platform::DispatchQueue> associationDelegateQueue;
  QNServerListProgress progress;
  // Follows settings of the local clock once the clock has been synchronised.
  std::unique_ptr<netclock::platform::WallClockMonitor::Watch> wallClockWatch;
};
