// SPDX-License-Identifier: MIT
// The Linux main run loop: timers and posted tasks behind one epoll descriptor, so a
// host can run it, watch it from its own event loop, or hand it to a library thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/fork_generation.h"
#include "platform/mutex.h"
#include "platform/run_loop.h"

namespace netclock::platform {

class RunLoopState;

// One epoll descriptor watches a timerfd (CLOCK_MONOTONIC, armed at the next wake-up)
// and an eventfd (posted tasks, timer changes, stop). Timers and tasks run on whichever
// thread drives the loop; one thread drives it at a time, and a second driver that
// comes while one is running returns at once without running anything.
//
// scheduleTimer(), post(), stop() and every Timer operation may be called from any
// thread. The loop may be destroyed only when no thread drives it; timers still held
// by their owners then report invalid and stay safe to call.
//
// In a forked child the loop has descriptors of its own under the same numbers, keeps
// its timers and posted tasks, and has no thread of its own until startThread().
class EpollRunLoop final : public RunLoop {
 public:
  // Creates the descriptors; starts no thread.
  EpollRunLoop();
  ~EpollRunLoop() override;
  EpollRunLoop(const EpollRunLoop&) = delete;
  EpollRunLoop& operator=(const EpollRunLoop&) = delete;

  // False when the descriptors could not be created: the loop then keeps what is
  // posted but never runs it.
  bool usable() const noexcept;

  std::shared_ptr<Timer> scheduleTimer(double intervalSeconds, bool repeats,
                                       TimerAction action) override;
  void post(Task task) override;
  bool driveOnce(std::chrono::nanoseconds timeout) override;

  // Called on the loop's thread with the epoll events of a watched descriptor.
  using WatchHandler = std::function<void(std::uint32_t events)>;
  // Watches fd for `events` (EPOLLIN, EPOLLOUT; level-triggered, errors and hang-ups
  // always reported): the handler runs on the loop's thread while they last. The id
  // names the registration; none, with errno set, when epoll refuses the descriptor or
  // the loop is not usable (EBADF). The handler must hold its owner weakly: a forked child's loop
  // drops every registration of the parent, and the owner registers again in the child.
  std::optional<std::uint64_t> watch(int fd, std::uint32_t events, WatchHandler handler);
  // Changes the watched events; false, with errno set, when epoll refuses (the
  // registration stays) or the id names none (ENOENT).
  bool modifyWatch(std::uint64_t id, int fd, std::uint32_t events);
  // Stops watching. When it returns, the handler is not running (unless this is
  // called from it) and never runs again, so the caller may close the descriptor.
  void unwatch(std::uint64_t id, int fd);

  // Runs until stop().
  void run();
  // Runs until the monotonic deadline (CLOCK_MONOTONIC, as steady_clock) or stop();
  // true when stopped.
  bool runUntil(std::chrono::nanoseconds monotonicDeadline);
  // Waits at most `timeout` for work, runs what is ready; true when anything ran.
  bool runOnce(std::chrono::nanoseconds timeout);
  // Makes the current run() or runUntil() return, or the next one when none runs.
  void stop();

  // Readable when a posted task, a due timer or a watched descriptor's events wait for
  // dispatch(); also, now and then, after a timer was moved, when dispatch() then
  // finds nothing to run.
  int fd() const noexcept;
  // Runs the posted tasks and due timers without waiting; returns how many ran.
  int dispatch();
  // How long until the loop has work: zero when some is ready, none when nothing is
  // scheduled. Rounded up, so waiting this long never wakes early.
  std::optional<std::chrono::nanoseconds> timeout() const;

  // Starts a thread of the loop's own that drives it; false when one already runs
  // or the thread cannot be started. A fork() from another thread waits until that
  // thread is between passes (see enterLoopPass()).
  bool startThread();
  // Stops that thread and waits for it to end (called from the thread itself, it only
  // tells it to end).
  void stopThread();

 private:
  static void forgetThreadInChild(void* context);

  std::shared_ptr<RunLoopState> state_;
  Mutex threadMutex_;
  std::thread thread_ GUARDED_BY(threadMutex_);
  std::atomic<bool> threadExit_{false};
  // Set from startThread() until the thread ends, so that driveOnce() leaves the loop
  // to it even before it has begun to drive.
  std::atomic<bool> threadOwnsLoop_{false};
  // The library thread's id while it runs, so that its own callbacks can be told apart.
  std::atomic<std::thread::id> threadId_{};
  // Outer: stopThread() holds the mutex while it waits for the thread to end.
  ForkLock forkLock_{threadMutex_, ForkLockRank::kOuter, &forgetThreadInChild, this};
};

}  // namespace netclock::platform
