// The shared epoll I/O thread of the process.
#include "platform/linux/io_thread.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace netclock::platform::net {

IoThread* IoThread::instance() {
  static NoDestructor<IoThread> storage;
  static const bool started = storage->start();
  return started ? &storage.get() : nullptr;
}

bool IoThread::start() {
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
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
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      std::shared_ptr<IoHandler> handler;
      {
        MutexLock lock(mutex_);
        const auto found = handlers_.find(event.data.u64);
        if (found == handlers_.end()) continue;
        handler = found->second;
        running_ = event.data.u64;
      }
      handler->onEvents(event.events, scratch);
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

}  // namespace netclock::platform::net
