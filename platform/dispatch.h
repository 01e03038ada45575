// SPDX-License-Identifier: MIT
// The queue seam: serial dispatch queues, the main queue and blocking jobs.
#pragma once

#include <memory>
#include <string>

#include "netclock/scheduling.h"
#include "platform/task.h"

namespace netclock::platform {

// The queue seam is the public netclock::DispatchQueue.
using DispatchQueue = netclock::DispatchQueue;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // A new serial queue; all serial queues share one small worker pool.
  virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) = 0;
  // The queue of the main run loop.
  virtual DispatchQueue& mainQueue() = 0;
};

}  // namespace netclock::platform
