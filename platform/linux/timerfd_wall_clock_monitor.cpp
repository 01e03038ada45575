// SPDX-License-Identifier: MIT
// Watching the wall clock for settings: a CLOCK_REALTIME timer descriptor armed
// with TFD_TIMER_CANCEL_ON_SET, which the kernel cancels whenever the clock is set.
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>

#include "platform/dispatch.h"
#include "platform/linux/io_thread.h"
#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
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

class StepDetector final : public IoHandler {
 public:
  StepDetector(UniqueFd fd, WallClockMonitor::StepHandler handler)
      : fd_(std::move(fd)), handler_(std::move(handler)) {}

  bool arm() {
    // Any absolute expiry far away serves: only the cancellation matters.
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    baseline_ = wallMinusMonotonic();
    return timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never,
                           nullptr) == 0;
  }

  void onEvents(std::uint32_t, std::span<unsigned char>) override {
    std::uint64_t expirations = 0;
    if (read(fd_.get(), &expirations, sizeof expirations) >= 0 || errno != ECANCELED) return;
    const std::int64_t before = baseline_;
    if (!arm()) return;
    const double step = static_cast<double>(baseline_ - before) / 1e9;
    auto alive = alive_;
    auto handler = handler_;
    services().dispatch->mainQueue().async([alive, handler, step] {
      if (alive->load(std::memory_order_acquire)) handler(step);
    });
  }

  int fd() const { return fd_.get(); }
  void stop() { alive_->store(false, std::memory_order_release); }

 private:
  UniqueFd fd_;
  WallClockMonitor::StepHandler handler_;
  std::int64_t baseline_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

class TimerfdWatch final : public WallClockMonitor::Watch {
 public:
  TimerfdWatch(std::shared_ptr<StepDetector> detector, std::uint64_t id)
      : detector_(std::move(detector)), id_(id) {}
  ~TimerfdWatch() override {
    detector_->stop();
    if (auto* io = IoThread::instance()) io->remove(id_, detector_->fd());
  }

 private:
  std::shared_ptr<StepDetector> detector_;
  std::uint64_t id_;
};

class TimerfdWallClockMonitor final : public WallClockMonitor {
 public:
  std::unique_ptr<Watch> watch(StepHandler handler) override {
    try {
      UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
      IoThread* io = IoThread::instance();
      if (!fd || io == nullptr) return nullptr;
      auto detector = std::make_shared<StepDetector>(std::move(fd), std::move(handler));
      if (!detector->arm()) return nullptr;
      const auto id = io->add(detector->fd(), EPOLLIN, detector);
      if (!id) return nullptr;
      return std::make_unique<TimerfdWatch>(detector, *id);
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
