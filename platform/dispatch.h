// The queue seam: serial dispatch queues, the main queue and background operations.
#pragma once

#include <memory>
#include <string>

#include "platform/task.h"

namespace netclock::platform {

// A serial queue: tasks run in FIFO order and never two of one queue at once.
// async() may be called from any thread, including from a task of the queue.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(Task task) = 0;
  virtual const std::string& label() const = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // A new serial queue; all serial queues share one small worker pool.
  virtual std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) = 0;
  // The queue of the main run loop.
  virtual DispatchQueue& mainQueue() = 0;
  // A new background operation queue running one operation; it ends with it.
  virtual void runOperation(Task operation) = 0;
};

}  // namespace netclock::platform
