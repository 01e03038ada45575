// SPDX-License-Identifier: MIT
// The queue seam: the main queue.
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
  // The queue of the main run loop.
  virtual DispatchQueue& mainQueue() = 0;
};

}  // namespace netclock::platform
