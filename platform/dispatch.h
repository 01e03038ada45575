// SPDX-License-Identifier: MIT
// The queue seam: the main queue and background operations.
#pragma once

#include <memory>
#include <stop_token>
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
  // A new background operation queue running one operation; it ends with it.
  virtual void runOperation(Task operation) = 0;
  // A blocking job (a key exchange) on the small pool kept for them: a few run at
  // once and the rest wait in order. The job watches `stop`'s token and ends soon
  // after a stop is requested; the pool requests it when it cannot wait for the job
  // any longer (at exit), and then drops the jobs that have not started.
  virtual void runBlocking(std::stop_source stop, Task job) = 0;
};

}  // namespace netclock::platform
