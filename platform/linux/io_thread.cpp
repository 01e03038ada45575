// SPDX-License-Identifier: MIT
// The shared epoll I/O thread of the process.
#include "platform/linux/io_thread.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "platform/fork_generation.h"
#include "platform/linux/thread_name.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace netclock::platform {

namespace {

// The I/O thread of this process. A forked child does not have the parent's thread,
// so its fork handler lets go of the parent's object and the child's first use starts
// a fresh one.
struct Current {
  Mutex mutex;
  IoThread* io GUARDED_BY(mutex) = nullptr;
  ForkLock forkLock{mutex, ForkLockRank::kLeaf, &forgetInChild, this};

  static void forgetInChild(void* context) {
    Current& self = *static_cast<Current*>(context);
    self.mutex.assertHeld();
    if (self.io != nullptr) self.io->abandonInChild();
    self.io = nullptr;
  }
};

Current& current() {
  static NoDestructor<Current> storage;
  return storage.get();
}

}  // namespace

void IoThread::registerForFork() {
  current();
}

IoThread* IoThread::instance() {
  Current& current = platform::current();
  MutexLock lock(current.mutex);
  if (current.io != nullptr) return current.io;
  // Kept for the life of the process: the thread runs until the process ends.
  auto* fresh = new (std::nothrow) IoThread;
  if (fresh == nullptr) return nullptr;
  if (!fresh->start()) {
    // No thread was started, so nothing refers to the object yet.
    delete fresh;
    return nullptr;
  }
  current.io = fresh;
  return fresh;
}

void IoThread::abandonInChild() {
  // The epoll instance is shared with the parent, whose thread still waits on it: the
  // child only closes its own copy and never changes what it watches. The object is
  // leaked on purpose: its std::thread names a thread that the child does not have and
  // must never be joined or destroyed, and its mutex may be held by such a thread.
  epoll_.reset();
}

bool IoThread::start() {
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  try {
    thread_ = std::thread([this] {
      nameThisThread("netclock-io");
      run();
    });
  } catch (const std::system_error& error) {
    // No socket can be watched: each reports that it cannot open.
    logOsError(LogLevel::Error, "udp", "no I/O thread", error.code().value());
    return false;
  }
  return true;
}

std::optional<uint64_t> IoThread::add(int fd, uint32_t events, std::shared_ptr<IoHandler> handler) {
  MutexLock lock(mutex_);
  const uint64_t id = nextId_++;
  try {
    handlers_.emplace(id, std::move(handler));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    handlers_.erase(id);
    return std::nullopt;
  }
  return id;
}

bool IoThread::modify(uint64_t id, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void IoThread::remove(uint64_t id, int fd) {
  MutexLock lock(mutex_);
  handlers_.erase(id);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  // Ids are never reused, so an event for this id that the loop already holds finds
  // no handler; only a call that is under way has to be waited for.
  if (threadId_ != std::this_thread::get_id()) {
    while (running_ == id) idle_.wait(lock);
  }
}

void IoThread::run() {
  {
    MutexLock lock(mutex_);
    threadId_ = std::this_thread::get_id();
  }
  std::vector<unsigned char> scratch(kScratchSize);
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int count =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (count < 0) {
      // EINTR from a signal the host installed without SA_RESTART; anything else
      // would mean the epoll descriptor is broken, which cannot happen while we own it.
      continue;
    }
    for (int i = 0; i < count; ++i) {
      // epoll_event is packed: its members are read by value, never bound to a
      // reference, as data.u64 sits misaligned.
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      const std::uint32_t ready = events[static_cast<std::size_t>(i)].events;
      std::shared_ptr<IoHandler> handler;
      {
        MutexLock lock(mutex_);
        const auto found = handlers_.find(id);
        if (found == handlers_.end()) continue;
        handler = found->second;
        running_ = id;
      }
      runLoggingExceptions("io", [&] { handler->onEvents(ready, scratch); });
      // The handler may hold the last reference to its socket's state; drop it before
      // telling a closing thread that the call is over.
      handler.reset();
      {
        MutexLock lock(mutex_);
        running_ = 0;
      }
      idle_.notify_all();
    }
  }
}

}  // namespace netclock::platform
