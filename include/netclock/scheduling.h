// SPDX-License-Identifier: MIT
// The timer, queue and socket objects that an association and the clock expose as
// properties: interfaces only. The library implements the timer and the socket, on
// the main run loop; it runs no queue of its own, and a DispatchQueue is one the host
// gives (QNNetworkClock::setAssociationDelegateQueue).
//
// Ownership: held by std::shared_ptr; the library keeps what it needs alive. Threads:
// every operation may be called from any thread.
#ifndef NETCLOCK_SCHEDULING_H
#define NETCLOCK_SCHEDULING_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "netclock/export.h"

namespace netclock {

// A timer on the main run loop. The loop keeps a valid timer alive; invalidate()
// removes it. Its action runs on the loop's thread.
class NETCLOCK_API Timer {
 public:
  using Date = std::chrono::system_clock::time_point;

  virtual ~Timer();
  // The fire date is a wall-clock date, turned into a monotonic deadline when set.
  virtual void setFireDate(Date date) = 0;
  // A fire date that never comes; the timer stays scheduled.
  virtual void setFireDateDistantFuture() = 0;
  // Date::max() for the distant future.
  virtual Date fireDate() const = 0;
  // Seconds by which the loop may delay a firing to coalesce wake-ups.
  virtual void setTolerance(double seconds) = 0;
  virtual double tolerance() const = 0;
  virtual double interval() const = 0;
  // Removes the timer from its loop; it never fires again.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

// A serial queue: tasks run in FIFO order and never two of one queue at once.
// async() may be called from any thread, including from a task of the queue.
class NETCLOCK_API DispatchQueue {
 public:
  virtual ~DispatchQueue();
  virtual void async(std::function<void()> task) = 0;
  virtual const std::string& label() const = 0;
};

// The datagram socket an association owns. Destroying it closes it.
class NETCLOCK_API UdpSocket {
 public:
  virtual ~UdpSocket();
  // Stops sending and receiving for good.
  virtual void close() = 0;
  // Datagrams dropped because too many were already waiting to be handled.
  virtual std::uint64_t droppedDatagrams() const = 0;
};

}  // namespace netclock

#endif
