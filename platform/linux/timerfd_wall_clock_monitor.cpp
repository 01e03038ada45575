// SPDX-License-Identifier: MIT
// Watching the wall clock for settings: a CLOCK_REALTIME timer descriptor armed
// with TFD_TIMER_CANCEL_ON_SET, which the kernel cancels whenever the clock is set.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/services.h"
#include "platform/timer_arithmetic.h"
#include "platform/wall_clock_monitor.h"

namespace netclock::platform {
namespace {

// Wall-clock time minus monotonic time: it changes only when the wall clock is set.
std::int64_t wallMinusMonotonic() {
  timespec wall{}, monotonic{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  return timespecNs(wall) - timespecNs(monotonic);
}

// One registration of a watch with the main loop of the process that made it.
class StepDetector {
 public:
  StepDetector(UniqueFd fd, WallClockMonitor::StepHandler handler,
               std::shared_ptr<std::atomic<bool>> alive)
      : fd_(std::move(fd)), handler_(std::move(handler)), alive_(std::move(alive)) {}

  bool arm() {
    // Any absolute expiry far away serves: only the cancellation matters.
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    baseline_ = wallMinusMonotonic();
    return timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never,
                           nullptr) == 0;
  }

  // On the main loop, when the descriptor is readable: the clock was set.
  void onEvents() {
    std::uint64_t expirations = 0;
    if (read(fd_.get(), &expirations, sizeof expirations) >= 0 || errno != ECANCELED) return;
    const std::int64_t before = baseline_;
    if (!arm()) {
      logOsError(LogLevel::Warning, "wall clock",
                 "the timer could not be armed again: later steps go unnoticed", errno);
      return;
    }
    const double step = static_cast<double>(baseline_ - before) / 1e9;
    if (alive_->load(std::memory_order_acquire)) handler_(step);
  }

  int fd() const { return fd_.get(); }
  // In a forked child: the descriptor names the parent's timer, which arming would
  // move for the parent too. Only the child's copy is closed.
  void closeInChild() { fd_.reset(); }

 private:
  UniqueFd fd_;
  const WallClockMonitor::StepHandler handler_;
  const std::shared_ptr<std::atomic<bool>> alive_;
  std::int64_t baseline_ = 0;
};

// One watch. A forked child's main loop has dropped the parent's registrations and
// the child has no timer of its own: its fork handler closes the child's copy of the
// parent's descriptor, and the child's main loop registers the watch again with a
// timer of the child's own, so that the child too follows settings of the clock.
class WatchCore final : public std::enable_shared_from_this<WatchCore> {
 public:
  explicit WatchCore(WallClockMonitor::StepHandler handler) : handler_(std::move(handler)) {}

  // False when this process cannot watch the clock.
  bool start() {
    MutexLock lock(mutex_);
    return registerLocked();
  }

  // When it returns, the handler is not running (unless it is the caller) and is
  // never called again.
  void stop() {
    std::optional<Registration> registration;
    {
      MutexLock lock(mutex_);
      stopped_ = true;
      alive_->store(false, std::memory_order_release);
      registration.swap(registration_);
    }
    if (registration) systemEpollRunLoop().unwatch(registration->id, registration->detector->fd());
  }

 private:
  struct Registration {
    std::shared_ptr<StepDetector> detector;
    std::uint64_t id = 0;
  };

  bool registerLocked() REQUIRES(mutex_) {
    UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd) return false;
    auto detector = std::make_shared<StepDetector>(std::move(fd), handler_, alive_);
    if (!detector->arm()) return false;
    const auto id = systemEpollRunLoop().watch(
        detector->fd(), EPOLLIN, [weak = std::weak_ptr<StepDetector>(detector)](std::uint32_t) {
          if (const auto live = weak.lock()) live->onEvents();
        });
    if (!id) {
      logOsError(LogLevel::Warning, "wall clock", "the main loop refused to watch the clock",
                 errno);
      return false;
    }
    registration_ = Registration{std::move(detector), *id};
    return true;
  }

  static void forgetInChild(void* context) {
    WatchCore& self = *static_cast<WatchCore*>(context);
    self.mutex_.assertHeld();
    if (!self.registration_) return;
    self.registration_->detector->closeInChild();
    self.registration_.reset();
  }

  static void renewInChild(void* context) {
    WatchCore& self = *static_cast<WatchCore*>(context);
    try {
      services().mainLoop->post([weak = self.weak_from_this()] {
        if (const auto core = weak.lock()) core->renew();
      });
    } catch (const std::exception&) {
      logMessage(LogLevel::Warning, "wall clock",
                 "out of memory: the forked child will not notice steps of the wall clock");
    }
  }

  void renew() {
    MutexLock lock(mutex_);
    if (stopped_ || registration_) return;
    if (!registerLocked()) {
      logMessage(LogLevel::Warning, "wall clock",
                 "the forked child will not notice steps of the wall clock");
    }
  }

  const WallClockMonitor::StepHandler handler_;
  // Shared with every registration: none calls the handler once the watch ends.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  Mutex mutex_;
  std::optional<Registration> registration_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  // Of the object rank: the main loop's own registered lock is taken under it.
  ForkLock forkLock_{mutex_, ForkLockRank::kObject, &forgetInChild, this, &renewInChild};
};

class TimerfdWatch final : public WallClockMonitor::Watch {
 public:
  explicit TimerfdWatch(std::shared_ptr<WatchCore> core) : core_(std::move(core)) {}
  ~TimerfdWatch() override { core_->stop(); }

 private:
  const std::shared_ptr<WatchCore> core_;
};

class TimerfdWallClockMonitor final : public WallClockMonitor {
 public:
  std::unique_ptr<Watch> watch(StepHandler handler) override {
    try {
      auto core = std::make_shared<WatchCore>(std::move(handler));
      if (!core->start()) return nullptr;
      return std::make_unique<TimerfdWatch>(std::move(core));
    } catch (...) {
      logMessage(LogLevel::Warning, "wall clock",
                 "out of memory: steps of the wall clock will not be noticed");
      return nullptr;
    }
  }
};

}  // namespace

WallClockMonitor& systemWallClockMonitor() {
  static NoDestructor<TimerfdWallClockMonitor> monitor;
  return *monitor;
}

}  // namespace netclock::platform
