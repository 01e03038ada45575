// SPDX-License-Identifier: MIT
// The epoll main run loop: a timer queue on the monotonic clock, a FIFO of posted
// tasks, and the timerfd and eventfd through which a driver waits for both.
#include "platform/linux/epoll_run_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fork_generation.h"
#include "platform/linux/thread_name.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/time_source.h"
#include "platform/timer_arithmetic.h"

namespace netclock::platform {
namespace {

using Date = Timer::Date;

constexpr Nanoseconds kNsPerMillisecond = 1'000'000;
// Posted tasks one pass runs at most.
constexpr std::size_t kMaxTasksPerPass = 128;

Nanoseconds monotonicClockNs() {
  return systemTimeSource().monotonic().count();
}

Nanoseconds wallClockNs() {
  return timespecNs(systemTimeSource().wallClock());
}

Date dateFromNs(Nanoseconds ns) {
  if (ns == kNever) return Date::max();
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

// The monotonic deadline of a wall-clock date, fixed now: a later step of the wall
// clock does not move it.
Nanoseconds deadlineFor(Date date) {
  if (date == Date::max()) return kNever;
  return saturatingAdd(monotonicClockNs(), saturatingSub(dateNs(date), wallClockNs()));
}

void drain(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

class EpollTimer;

struct Slot {
  Nanoseconds deadline = kNever;
  // Breaks ties between equal deadlines in the order they were set.
  std::uint64_t order = 0;
  EpollTimer* timer = nullptr;

  bool operator<(const Slot& other) const {
    return deadline != other.deadline ? deadline < other.deadline : order < other.order;
  }
};

using TimerQueue = std::set<Slot>;

}  // namespace

class RunLoopState {
 public:
  struct Drive {
    Nanoseconds deadline = kNever;
    bool returnAfterWork = false;
    bool honourStop = true;
    const std::atomic<bool>* exit = nullptr;
    // The library's own thread drives: fork() waits for each pass (never for the wait
    // between passes) and none begins during a fork; see enterLoopPass(). Needs exit.
    bool passesHoldOffForks = false;
  };
  enum class Outcome { kStopped, kDeadline, kRan, kBusy };

  RunLoopState();
  RunLoopState(const RunLoopState&) = delete;
  RunLoopState& operator=(const RunLoopState&) = delete;

  bool usable() const noexcept { return usable_; }
  int fd() const noexcept { return usable_ ? epoll_.get() : -1; }

  std::shared_ptr<Timer> schedule(const std::shared_ptr<RunLoopState>& self, double interval,
                                  bool repeats, RunLoop::TimerAction action);
  void post(Task task);
  void stop();
  void wake();
  void close();

  Outcome drive(const Drive& how);
  int dispatchReady();
  std::optional<Nanoseconds> timeout() const;

  void setFireDate(EpollTimer& timer, Date date);
  void setFireDateDistantFuture(EpollTimer& timer);
  void setTolerance(EpollTimer& timer, double seconds);
  Date fireDate(const EpollTimer& timer) const;
  double tolerance(const EpollTimer& timer) const;
  bool isValid(const EpollTimer& timer) const;
  std::shared_ptr<EpollTimer> invalidate(EpollTimer& timer);

  std::optional<std::uint64_t> watch(int fd, std::uint32_t events,
                                     EpollRunLoop::WatchHandler handler);
  bool modifyWatch(std::uint64_t id, int fd, std::uint32_t events);
  void unwatch(std::uint64_t id, int fd);

 private:
  using Watch = std::shared_ptr<const EpollRunLoop::WatchHandler>;

  int runWatches();
  void collectReady(int timeoutMs);
  static void renewInChild(void* context);
  bool renewDescriptorsLocked() REQUIRES(mutex_);
  int runPass();
  void waitUntil(Nanoseconds deadline);
  void leavePassLocked() REQUIRES(mutex_);
  void signalLocked() REQUIRES(mutex_);
  void armLocked() REQUIRES(mutex_);
  void nudgeLocked() REQUIRES(mutex_);
  Nanoseconds wakeTimeLocked() const REQUIRES(mutex_);
  void rescheduleLocked(EpollTimer& timer, Nanoseconds deadline) REQUIRES(mutex_);

  UniqueFd epoll_;
  UniqueFd timerFd_;
  UniqueFd eventFd_;
  bool usable_ = false;

  // Set while a thread drives the loop; a second driver backs off.
  std::atomic<bool> driving_{false};
  // Tasks of the current pass; only the driving thread touches it.
  std::deque<Task> running_;

  mutable Mutex mutex_;
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  TimerQueue queue_ GUARDED_BY(mutex_);
  // The loop owns every valid timer, whether or not it has a deadline.
  std::unordered_map<const EpollTimer*, std::shared_ptr<EpollTimer>> live_ GUARDED_BY(mutex_);
  std::uint64_t nextOrder_ GUARDED_BY(mutex_) = 0;
  // The deadline the timerfd is armed for.
  Nanoseconds armedAt_ GUARDED_BY(mutex_) = kNever;
  // The eventfd holds a count exactly when this is set, so a driver reads it only
  // then and a poster writes only the first time.
  bool signalled_ GUARDED_BY(mutex_) = false;
  // A driver is between passes and looks at the queues again before it waits, so
  // changes need not wake it.
  bool inPass_ GUARDED_BY(mutex_) = false;
  bool stopRequested_ GUARDED_BY(mutex_) = false;
  bool closed_ = false;

  // Watched descriptors by registration id; the timerfd and eventfd are id 0.
  std::unordered_map<std::uint64_t, Watch> watches_ GUARDED_BY(mutex_);
  std::uint64_t nextWatchId_ GUARDED_BY(mutex_) = 1;
  // The registration whose handler runs now, and the thread that runs it, so that
  // unwatch() from another thread can wait for it to return.
  std::uint64_t runningWatch_ GUARDED_BY(mutex_) = 0;
  std::thread::id driver_ GUARDED_BY(mutex_);
  ConditionVariable watchDone_;
  // Events that the last wait returned, for the next pass; only the driver touches them.
  std::array<epoll_event, 64> ready_{};
  int readyCount_ = 0;
  ForkLock forkLock_{mutex_, ForkLockRank::kLeaf, &renewInChild, this};
};

namespace {

// Every field but the constants is guarded by the loop's mutex.
class EpollTimer final : public Timer {
 public:
  EpollTimer(std::shared_ptr<RunLoopState> state, double interval, bool repeats,
             std::shared_ptr<const RunLoop::TimerAction> action, TimerQueue::node_type node)
      : state_(std::move(state)),
        interval_(interval > 0 ? interval : kShortestIntervalSeconds),
        intervalNs_(toNanoseconds(interval_)),
        repeats_(repeats),
        action_(std::move(action)),
        node_(std::move(node)) {}

  void setFireDate(Date date) override { state_->setFireDate(*this, date); }
  void setFireDateDistantFuture() override { state_->setFireDateDistantFuture(*this); }
  Date fireDate() const override { return state_->fireDate(*this); }
  void setTolerance(double seconds) override { state_->setTolerance(*this, seconds); }
  double tolerance() const override { return state_->tolerance(*this); }
  double interval() const override { return interval_; }
  bool isValid() const override { return state_->isValid(*this); }
  void invalidate() override {
    // Dropping the loop's reference may end this object and its hold on the loop
    // state, so both are kept until the call is over.
    const std::shared_ptr<RunLoopState> state = state_;
    const std::shared_ptr<EpollTimer> self = state->invalidate(*this);
  }

 private:
  friend class netclock::platform::RunLoopState;

  const std::shared_ptr<RunLoopState> state_;
  const double interval_;
  const Nanoseconds intervalNs_;
  const bool repeats_;

  std::shared_ptr<const RunLoop::TimerAction> action_;
  bool valid_ = true;
  Date fireDate_{};
  Nanoseconds deadline_ = kNever;
  double tolerance_ = 0;
  Nanoseconds toleranceNs_ = 0;
  // A timer with a deadline sits in the queue at `slot_`; otherwise it keeps its
  // queue node in `node_`, so rescheduling never allocates.
  std::optional<TimerQueue::iterator> slot_;
  TimerQueue::node_type node_;
};

}  // namespace

RunLoopState::RunLoopState()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      timerFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !timerFd_ || !eventFd_) return;
  for (const int fd : {timerFd_.get(), eventFd_.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return;
  }
  usable_ = true;
}

void RunLoopState::renewInChild(void* context) {
  RunLoopState& self = *static_cast<RunLoopState*>(context);
  self.mutex_.assertHeld();
  // A forked child has no thread that drives the loop (a fork from inside the loop's
  // own callbacks is not supported), and its descriptors are the parent's too: a task
  // posted in one process would wake the other, and arming the timer would move the
  // other's. The child gets descriptors of its own, under the same numbers.
  self.driving_.store(false, std::memory_order_relaxed);
  self.inPass_ = false;
  // The parent's registrations name the parent's descriptors; their owners register
  // again in the child. Handlers hold their owners weakly, so dropping them here
  // calls out of nothing.
  self.watches_.clear();
  self.runningWatch_ = 0;
  self.readyCount_ = 0;
  if (self.usable_ && !self.renewDescriptorsLocked()) self.usable_ = false;
}

bool RunLoopState::renewDescriptorsLocked() {
  if (!timerFd_.replaceWith(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) ||
      !eventFd_.replaceWith(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    return false;
  }
  // A new epoll instance: changing what the inherited one watches would change it for
  // the parent as well.
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  for (const int fd : {timerFd_.get(), eventFd_.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(epoll);
      return false;
    }
  }
  if (!epoll_.replaceWith(epoll)) return false;
  // The new timer is disarmed and the new counter empty; the copied timers and tasks
  // are shown on them again.
  armedAt_ = kNever;
  signalled_ = false;
  armLocked();
  if (!tasks_.empty()) signalLocked();
  return true;
}

std::shared_ptr<Timer> RunLoopState::schedule(const std::shared_ptr<RunLoopState>& self,
                                              double interval, bool repeats,
                                              RunLoop::TimerAction action) {
  TimerQueue nodeSource;
  nodeSource.insert(Slot{});
  auto timer = std::make_shared<EpollTimer>(
      self, interval, repeats, std::make_shared<const RunLoop::TimerAction>(std::move(action)),
      nodeSource.extract(nodeSource.begin()));
  const Nanoseconds monotonic = monotonicClockNs();
  const Nanoseconds wall = wallClockNs();
  MutexLock lock(mutex_);
  if (closed_) {
    timer->valid_ = false;
    return timer;
  }
  live_.emplace(timer.get(), timer);
  timer->fireDate_ =
      dateFromNs(timer->intervalNs_ == kNever ? kNever : saturatingAdd(wall, timer->intervalNs_));
  rescheduleLocked(*timer, saturatingAdd(monotonic, timer->intervalNs_));
  nudgeLocked();
  return timer;
}

void RunLoopState::post(Task task) {
  if (!task) return;
  MutexLock lock(mutex_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  if (!inPass_) signalLocked();
}

void RunLoopState::stop() {
  MutexLock lock(mutex_);
  stopRequested_ = true;
  signalLocked();
}

void RunLoopState::wake() {
  MutexLock lock(mutex_);
  signalLocked();
}

void RunLoopState::close() {
  std::unordered_map<const EpollTimer*, std::shared_ptr<EpollTimer>> timers;
  std::deque<Task> tasks;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    timers.swap(live_);
    tasks.swap(tasks_);
    for (auto& entry : timers) {
      EpollTimer& timer = *entry.second;
      timer.valid_ = false;
      if (timer.slot_) {
        timer.node_ = queue_.extract(*timer.slot_);
        timer.slot_.reset();
      }
    }
  }
  // Owners that still hold a timer keep it, but not what its action captured.
  for (auto& entry : timers) {
    std::shared_ptr<const RunLoop::TimerAction> action;
    MutexLock lock(mutex_);
    action = std::move(entry.second->action_);
  }
}

void RunLoopState::signalLocked() {
  if (signalled_) return;
  const std::uint64_t one = 1;
  while (::write(eventFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  signalled_ = true;
}

Nanoseconds RunLoopState::wakeTimeLocked() const {
  // The latest deadline that delays no timer beyond its tolerance, so that timers
  // close together share one wake-up while a lone timer fires on time.
  Nanoseconds wake = kNever;
  Nanoseconds limit = kNever;
  for (const Slot& slot : queue_) {
    if (slot.deadline > limit) break;
    wake = slot.deadline;
    limit = std::min(limit, saturatingAdd(slot.deadline, slot.timer->toleranceNs_));
  }
  return wake;
}

void RunLoopState::armLocked() {
  const Nanoseconds wake = wakeTimeLocked();
  if (wake == armedAt_) return;
  itimerspec spec{};
  if (wake != kNever) {
    // A zero it_value would disarm the timer; a past one fires at once, as it should.
    const Nanoseconds at = std::max<Nanoseconds>(wake, 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / kNsPerSecond);
    spec.it_value.tv_nsec = static_cast<long>(at % kNsPerSecond);
  }
  ::timerfd_settime(timerFd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  armedAt_ = wake;
}

void RunLoopState::nudgeLocked() {
  if (!inPass_ && wakeTimeLocked() < armedAt_) signalLocked();
}

void RunLoopState::leavePassLocked() {
  inPass_ = false;
  armLocked();
  // Tasks posted during the pass did not signal; the descriptor must show them.
  if (!tasks_.empty()) signalLocked();
}

void RunLoopState::rescheduleLocked(EpollTimer& timer, Nanoseconds deadline) {
  if (timer.slot_) {
    timer.node_ = queue_.extract(*timer.slot_);
    timer.slot_.reset();
  }
  timer.deadline_ = deadline;
  if (deadline == kNever) return;
  timer.node_.value() = Slot{deadline, nextOrder_++, &timer};
  timer.slot_ = queue_.insert(std::move(timer.node_)).position;
}

int RunLoopState::runPass() {
  const Nanoseconds now = monotonicClockNs();
  {
    MutexLock lock(mutex_);
    inPass_ = true;
    if (signalled_) {
      drain(eventFd_.get());
      signalled_ = false;
    }
    if (armedAt_ != kNever && now >= armedAt_) {
      drain(timerFd_.get());
      armedAt_ = kNever;
    }
    // A bounded batch, so that timers, a stop request and the host's own sources get
    // their turn however many tasks are waiting; the rest run in the next pass.
    const std::size_t batch = std::min(tasks_.size(), kMaxTasksPerPass);
    std::move(tasks_.begin(), tasks_.begin() + static_cast<std::ptrdiff_t>(batch),
              std::back_inserter(running_));
    tasks_.erase(tasks_.begin(), tasks_.begin() + static_cast<std::ptrdiff_t>(batch));
  }
  int ran = 0;
  while (!running_.empty()) {
    const Task task = std::move(running_.front());
    running_.pop_front();
    runLoggingExceptions("main loop", task);
    ++ran;
  }
  ran += runWatches();
  for (;;) {
    std::shared_ptr<EpollTimer> timer;
    std::shared_ptr<const RunLoop::TimerAction> action;
    {
      MutexLock lock(mutex_);
      if (queue_.empty() || queue_.begin()->deadline > now) break;
      EpollTimer& due = *queue_.begin()->timer;
      const auto owner = live_.find(&due);
      timer = owner->second;
      if (due.repeats_) {
        // Moved on before the action runs, so a fire date the action sets wins.
        const Nanoseconds next = nextDeadline(due.deadline_, due.intervalNs_, now);
        due.fireDate_ = next == kNever
                            ? Date::max()
                            : dateFromNs(saturatingAdd(dateNs(due.fireDate_),
                                                       saturatingSub(next, due.deadline_)));
        rescheduleLocked(due, next);
        action = due.action_;
      } else {
        rescheduleLocked(due, kNever);
        due.valid_ = false;
        action = std::move(due.action_);
        live_.erase(owner);
      }
    }
    if (action && *action) runLoggingExceptions("main loop", [&] { (*action)(*timer); });
    ++ran;
  }
  return ran;
}

void RunLoopState::waitUntil(Nanoseconds deadline) {
  int timeoutMs = -1;
  if (deadline != kNever) {
    const Nanoseconds left = std::clamp<Nanoseconds>(saturatingSub(deadline, monotonicClockNs()), 0,
                                                     Nanoseconds{INT_MAX} * kNsPerMillisecond);
    // Rounded up: waking before the deadline would only cost another wait.
    timeoutMs = static_cast<int>((left + kNsPerMillisecond - 1) / kNsPerMillisecond);
  }
  collectReady(timeoutMs);
}

void RunLoopState::collectReady(int timeoutMs) {
  const int count =
      ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), timeoutMs);
  readyCount_ = std::max(count, 0);
}

int RunLoopState::runWatches() {
  {
    MutexLock lock(mutex_);
    if (watches_.empty()) {
      readyCount_ = 0;
      return 0;
    }
    driver_ = std::this_thread::get_id();
  }
  // A pass that did not follow a wait (dispatch() from a host loop, or the first pass
  // of a drive) asks epoll what is ready now.
  if (readyCount_ == 0) collectReady(0);
  const int count = readyCount_;
  readyCount_ = 0;
  int ran = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = ready_[static_cast<std::size_t>(i)].data.u64;
    const std::uint32_t events = ready_[static_cast<std::size_t>(i)].events;
    if (id == 0) continue;
    Watch handler;
    {
      MutexLock lock(mutex_);
      const auto found = watches_.find(id);
      // Unwatched since the wait returned.
      if (found == watches_.end()) continue;
      handler = found->second;
      runningWatch_ = id;
    }
    runLoggingExceptions("main loop", [&] { (*handler)(events); });
    ++ran;
    MutexLock lock(mutex_);
    runningWatch_ = 0;
    watchDone_.notify_all();
  }
  return ran;
}

std::optional<std::uint64_t> RunLoopState::watch(int fd, std::uint32_t events,
                                                 EpollRunLoop::WatchHandler handler) {
  auto shared = std::make_shared<const EpollRunLoop::WatchHandler>(std::move(handler));
  MutexLock lock(mutex_);
  if (!usable_ || closed_) {
    errno = EBADF;
    return std::nullopt;
  }
  const std::uint64_t id = nextWatchId_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return std::nullopt;
  watches_.emplace(id, std::move(shared));
  return id;
}

bool RunLoopState::modifyWatch(std::uint64_t id, int fd, std::uint32_t events) {
  MutexLock lock(mutex_);
  if (watches_.find(id) == watches_.end()) {
    errno = ENOENT;
    return false;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void RunLoopState::unwatch(std::uint64_t id, int fd) {
  Watch handler;
  {
    MutexLock lock(mutex_);
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    handler = std::move(found->second);
    watches_.erase(found);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) {
      // The handler never runs again all the same; epoll drops the descriptor when it
      // is closed.
      logOsError(LogLevel::Warning, "main loop", "a descriptor could not be unwatched", errno);
    }
    while (runningWatch_ == id && driver_ != std::this_thread::get_id()) watchDone_.wait(lock);
  }
  // What the handler captured is released here, outside the lock.
}

RunLoopState::Outcome RunLoopState::drive(const Drive& how) {
  if (!usable_ || driving_.exchange(true, std::memory_order_acquire)) return Outcome::kBusy;
  Outcome outcome = Outcome::kDeadline;
  for (;;) {
    int ran = 0;
    bool abandoned = false;
    if (!how.passesHoldOffForks) {
      ran = runPass();
    } else if (enterLoopPass(*how.exit)) {
      struct Leave {
        ~Leave() { leaveLoopPass(); }
      } leave;
      ran = runPass();
    } else {
      abandoned = true;
    }
    {
      MutexLock lock(mutex_);
      bool leave = true;
      if (abandoned) {
        outcome = Outcome::kStopped;
      } else if (how.honourStop && stopRequested_) {
        stopRequested_ = false;
        outcome = Outcome::kStopped;
      } else if (how.exit != nullptr && how.exit->load(std::memory_order_acquire)) {
        outcome = Outcome::kStopped;
      } else if (how.returnAfterWork && ran > 0) {
        outcome = Outcome::kRan;
      } else if (monotonicClockNs() >= how.deadline) {
        outcome = Outcome::kDeadline;
      } else {
        leave = false;
      }
      if (leave) {
        leavePassLocked();
        break;
      }
      if (!tasks_.empty()) continue;
      inPass_ = false;
      armLocked();
    }
    waitUntil(how.deadline);
  }
  driving_.store(false, std::memory_order_release);
  return outcome;
}

int RunLoopState::dispatchReady() {
  if (!usable_ || driving_.exchange(true, std::memory_order_acquire)) return 0;
  const int ran = runPass();
  {
    MutexLock lock(mutex_);
    leavePassLocked();
  }
  driving_.store(false, std::memory_order_release);
  return ran;
}

std::optional<Nanoseconds> RunLoopState::timeout() const {
  MutexLock lock(mutex_);
  if (!tasks_.empty()) return 0;
  const Nanoseconds wake = wakeTimeLocked();
  if (wake == kNever) return std::nullopt;
  return std::max<Nanoseconds>(0, saturatingSub(wake, monotonicClockNs()));
}

void RunLoopState::setFireDate(EpollTimer& timer, Date date) {
  const Nanoseconds deadline = deadlineFor(date);
  MutexLock lock(mutex_);
  timer.fireDate_ = date;
  if (!timer.valid_) return;
  rescheduleLocked(timer, deadline);
  nudgeLocked();
}

void RunLoopState::setFireDateDistantFuture(EpollTimer& timer) {
  MutexLock lock(mutex_);
  timer.fireDate_ = Date::max();
  if (timer.valid_) rescheduleLocked(timer, kNever);
}

void RunLoopState::setTolerance(EpollTimer& timer, double seconds) {
  const double tolerance = seconds > 0 ? seconds : 0.0;
  MutexLock lock(mutex_);
  timer.tolerance_ = tolerance;
  timer.toleranceNs_ = toNanoseconds(tolerance);
  if (timer.valid_) nudgeLocked();
}

Date RunLoopState::fireDate(const EpollTimer& timer) const {
  MutexLock lock(mutex_);
  return timer.fireDate_;
}

double RunLoopState::tolerance(const EpollTimer& timer) const {
  MutexLock lock(mutex_);
  return timer.tolerance_;
}

bool RunLoopState::isValid(const EpollTimer& timer) const {
  MutexLock lock(mutex_);
  return timer.valid_;
}

std::shared_ptr<EpollTimer> RunLoopState::invalidate(EpollTimer& timer) {
  std::shared_ptr<EpollTimer> owned;
  std::shared_ptr<const RunLoop::TimerAction> action;
  {
    MutexLock lock(mutex_);
    if (!timer.valid_) return nullptr;
    timer.valid_ = false;
    rescheduleLocked(timer, kNever);
    action = std::move(timer.action_);
    const auto owner = live_.find(&timer);
    if (owner != live_.end()) {
      owned = std::move(owner->second);
      live_.erase(owner);
    }
  }
  // What the action captured is released here, outside the lock.
  return owned;
}

namespace {

std::int64_t deadlineAfter(std::chrono::nanoseconds timeout) {
  return saturatingAdd(monotonicClockNs(), std::max<std::int64_t>(0, timeout.count()));
}

}  // namespace

EpollRunLoop::EpollRunLoop() : state_(std::make_shared<RunLoopState>()) {}

void EpollRunLoop::forgetThreadInChild(void* context) {
  EpollRunLoop& self = *static_cast<EpollRunLoop*>(context);
  self.threadMutex_.assertHeld();
  // The loop's thread does not exist in a forked child. Its std::thread must never be
  // joined or destroyed while joinable, so it is leaked on purpose; startThread() in
  // the child starts a new one.
  if (self.thread_.joinable()) new std::thread(std::move(self.thread_));
  self.threadExit_.store(false, std::memory_order_relaxed);
  self.threadId_.store(std::thread::id(), std::memory_order_relaxed);
  self.threadOwnsLoop_.store(false, std::memory_order_relaxed);
}

EpollRunLoop::~EpollRunLoop() {
  stopThread();
  state_->close();
}

bool EpollRunLoop::usable() const noexcept {
  return state_->usable();
}

std::shared_ptr<Timer> EpollRunLoop::scheduleTimer(double intervalSeconds, bool repeats,
                                                   TimerAction action) {
  return state_->schedule(state_, intervalSeconds, repeats, std::move(action));
}

void EpollRunLoop::post(Task task) {
  state_->post(std::move(task));
}

void EpollRunLoop::run() {
  state_->drive(RunLoopState::Drive{});
}

bool EpollRunLoop::runUntil(std::chrono::nanoseconds monotonicDeadline) {
  RunLoopState::Drive how;
  how.deadline = monotonicDeadline.count();
  return state_->drive(how) == RunLoopState::Outcome::kStopped;
}

bool EpollRunLoop::runOnce(std::chrono::nanoseconds timeout) {
  RunLoopState::Drive how;
  how.deadline = deadlineAfter(timeout);
  how.returnAfterWork = true;
  how.honourStop = false;
  return state_->drive(how) == RunLoopState::Outcome::kRan;
}

void EpollRunLoop::stop() {
  state_->stop();
}

int EpollRunLoop::fd() const noexcept {
  return state_->fd();
}

bool EpollRunLoop::driveOnce(std::chrono::nanoseconds timeout) {
  if (threadOwnsLoop_.load(std::memory_order_acquire)) return false;
  RunLoopState::Drive how;
  how.deadline = deadlineAfter(timeout);
  how.returnAfterWork = true;
  how.honourStop = false;
  return state_->drive(how) != RunLoopState::Outcome::kBusy;
}

std::optional<std::uint64_t> EpollRunLoop::watch(int fd, std::uint32_t events,
                                                 WatchHandler handler) {
  return state_->watch(fd, events, std::move(handler));
}

bool EpollRunLoop::modifyWatch(std::uint64_t id, int fd, std::uint32_t events) {
  return state_->modifyWatch(id, fd, events);
}

void EpollRunLoop::unwatch(std::uint64_t id, int fd) {
  state_->unwatch(id, fd);
}

int EpollRunLoop::dispatch() {
  return state_->dispatchReady();
}

std::optional<std::chrono::nanoseconds> EpollRunLoop::timeout() const {
  const auto left = state_->timeout();
  if (!left) return std::nullopt;
  return std::chrono::nanoseconds(*left);
}

bool EpollRunLoop::startThread() {
  if (threadId_.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
  MutexLock lock(threadMutex_);
  if (thread_.joinable()) {
    if (!threadExit_.load(std::memory_order_acquire)) return false;
    // Told to end from one of its own callbacks; it has ended or is about to.
    thread_.join();
  }
  if (!state_->usable()) return false;
  threadExit_.store(false, std::memory_order_release);
  threadOwnsLoop_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this] {
      nameThisThread("netclock-loop");
      threadId_.store(std::this_thread::get_id(), std::memory_order_release);
      RunLoopState::Drive how;
      how.honourStop = false;
      how.exit = &threadExit_;
      how.passesHoldOffForks = true;
      state_->drive(how);
      threadId_.store(std::thread::id(), std::memory_order_release);
      threadOwnsLoop_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    threadOwnsLoop_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void EpollRunLoop::stopThread() {
  if (threadId_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    // A callback cannot wait for its own thread; a later start or stop joins it.
    threadExit_.store(true, std::memory_order_release);
    state_->wake();
    return;
  }
  MutexLock lock(threadMutex_);
  if (!thread_.joinable()) return;
  threadExit_.store(true, std::memory_order_release);
  state_->wake();
  // The thread may be waiting to begin a pass until a fork ends, a fork that waits
  // for this mutex: told to end, it ends without that pass.
  wakeLoopPassWaiters();
  thread_.join();
}

}  // namespace netclock::platform
