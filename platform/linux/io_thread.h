// SPDX-License-Identifier: MIT
// The one I/O thread of the process: an epoll loop that watches every UDP socket's
// descriptor and calls the socket's handler when it becomes readable or writable.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "platform/linux/unique_fd.h"
#include "platform/mutex.h"

namespace netclock::platform {

// Called on the I/O thread only, never twice at once. `scratch` is a receive buffer
// of the I/O thread that is valid for the duration of the call.
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void onEvents(uint32_t events, std::span<unsigned char> scratch) = 0;
};

class IoThread {
 public:
  // Large enough for any UDP payload over IPv4 or IPv6 without jumbograms.
  static constexpr std::size_t kScratchSize = 64 * 1024;

  // The process's I/O thread, started on first use and kept for the life of the
  // process; in a forked child, a new one started on the child's first use. None when
  // the thread or its epoll instance cannot be created (a later call tries again).
  static IoThread* instance();
  // Registers the lock behind instance() with the fork handler; called where no lock
  // is held, since instance() itself is called under a socket's lock.
  static void registerForFork();

  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Starts watching fd for `events` (EPOLLIN / EPOLLOUT; errors are always reported).
  // The returned id names the registration; none when epoll refuses the descriptor.
  std::optional<uint64_t> add(int fd, uint32_t events, std::shared_ptr<IoHandler> handler);
  // Changes the watched events of a registration.
  bool modify(uint64_t id, int fd, uint32_t events);
  // Stops watching. When it returns, the handler is not running and is never called
  // again, so the caller may close the descriptor. Must not be called while holding
  // a lock that the handler takes.
  void remove(uint64_t id, int fd);

  // In a forked child, where the thread does not exist: closes the child's copy of
  // the epoll descriptor. The object must not be used afterwards.
  void abandonInChild();

 private:
  IoThread() = default;
  bool start();

  void run();

  UniqueFd epoll_;
  Mutex mutex_;
  ConditionVariable idle_;
  std::unordered_map<uint64_t, std::shared_ptr<IoHandler>> handlers_ GUARDED_BY(mutex_);
  uint64_t nextId_ GUARDED_BY(mutex_) = 1;
  uint64_t running_ GUARDED_BY(mutex_) = 0;
  std::thread::id threadId_ GUARDED_BY(mutex_);
  // Never joined: the I/O thread lives as long as the process, and so does this object
  // (in a forked child, the leaked object of the parent's thread).
  std::thread thread_;
};

}  // namespace netclock::platform
