// SPDX-License-Identifier: MIT
// The simulated wall-clock monitor.
#include "platform/sim/sim_wall_clock_monitor.h"
#include "platform/mutex.h"

#include <utility>
#include <vector>

namespace netclock::platform::sim {

// Keeps step handlers under rising ids and brings each announced wall-clock step to them through
// tasks on the main loop. Watching stores a handler and returns an object whose destruction
// removes it; announcing takes a snapshot of the ids and posts one task per id. The monitor owns
// this shared, mutex-guarded state, while watches and queued tasks hold it weakly, so they may
// outlast the monitor and then do nothing.
class WallClockWatchers {
 public:
  std::uint64_t add(WallClockMonitor::StepHandler handler) {
    auto shared = std::make_shared<const WallClockMonitor::StepHandler>(std::move(handler));
    MutexLock lock(mutex_);
    handlers_.emplace(next_, std::move(shared));
    return next_++;
  }
  void remove(std::uint64_t id) {
    // Declared before the lock, so it is destroyed after the mutex is released: a handler's
    // captures may have destructors that come back here.
    std::shared_ptr<const WallClockMonitor::StepHandler> removed;
    MutexLock lock(mutex_);
    const auto found = handlers_.find(id);
    if (found == handlers_.end()) return;
    removed = std::move(found->second);
    handlers_.erase(found);
  }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> result;
    MutexLock lock(mutex_);
    for (const auto& entry : handlers_) result.push_back(entry.first);
    return result;
  }
  // Sharing ownership lets the caller run the handler without the lock, and keeps it alive if it
  // removes its own watch meanwhile.
  std::shared_ptr<const WallClockMonitor::StepHandler> find(std::uint64_t id) const {
    MutexLock lock(mutex_);
    const auto found = handlers_.find(id);
    return found == handlers_.end() ? nullptr : found->second;
  }

 private:
  mutable Mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const WallClockMonitor::StepHandler>> handlers_
      GUARDED_BY(mutex_);
  // Ids are not reused, so a task queued for a removed watch cannot reach a later one.
  std::uint64_t next_ GUARDED_BY(mutex_) = 0;
};

namespace {

class SimWatch final : public WallClockMonitor::Watch {
 public:
  SimWatch(std::weak_ptr<WallClockWatchers> watchers, std::uint64_t id)
      : watchers_(std::move(watchers)), id_(id) {}
  ~SimWatch() override {
    if (auto watchers = watchers_.lock()) watchers->remove(id_);
  }
  SimWatch(const SimWatch&) = delete;
  SimWatch& operator=(const SimWatch&) = delete;

 private:
  const std::weak_ptr<WallClockWatchers> watchers_;
  const std::uint64_t id_;
};

}  // namespace

SimWallClockMonitor::SimWallClockMonitor(RunLoop& mainLoop)
    : mainLoop_(mainLoop), watchers_(std::make_shared<WallClockWatchers>()) {}

SimWallClockMonitor::~SimWallClockMonitor() = default;

std::unique_ptr<WallClockMonitor::Watch> SimWallClockMonitor::watch(StepHandler handler) {
  if (!handler) return nullptr;
  return std::make_unique<SimWatch>(watchers_, watchers_->add(std::move(handler)));
}

void SimWallClockMonitor::announceStep(double stepSeconds) {
  for (const std::uint64_t id : watchers_->ids()) {
    // The task carries the id, not the handler: if handler 0 destroys watch 1, the task for 1
    // finds nothing.
    mainLoop_.post([weak = std::weak_ptr(watchers_), id, stepSeconds] {
      const auto watchers = weak.lock();
      if (!watchers) return;
      if (const auto handler = watchers->find(id)) (*handler)(stepSeconds);
    });
  }
}

}  // namespace netclock::platform::sim
