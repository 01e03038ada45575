// SPDX-License-Identifier: MIT
// A counter that a forked child sees changed, so per-process state (buffered
// randomness, open SQLite connections, sockets) can tell that it was copied from a
// parent; and the locks that fork() takes so that the child inherits them unheld.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"

namespace netclock::platform {

// The current generation; it changes in the child of every fork(). The first call
// installs the fork handler, so state that records the generation after that call
// is always invalidated in a child.
std::uint64_t forkGeneration() noexcept;

// The order in which fork() takes registered locks. A thread that holds a lock of one
// rank may take locks of later ranks only, and none of its own rank:
//   kOuter      held while waiting for another thread to end (the main loop's thread);
//   kCollection held while taking the locks of its objects (a clock's pool, walked
//               with its associations' locks);
//   kObject     held while taking a leaf lock (a socket's state);
//   kLeaf       held while taking no other registered lock.
enum class ForkLockRank { kOuter, kCollection, kObject, kLeaf };

// While it lives, fork() takes `mutex` (a Mutex, or any lock with lock() and unlock()
// taken exclusively) before copying the process and releases it
// afterwards in both processes, so the child never inherits it held by a thread that
// the child does not have, nor the state it guards halfway through an update. In the
// child, `resetInChild` (if given) runs first, with the mutex and every other
// registered lock held and no other thread alive; `resumeInChild` (if given) runs
// after every registered lock is released there, still before fork() returns, to
// start work again that the child's reset found left without its thread (it may take
// registered locks, but must not make or end a ForkLock). Neither constructor nor
// destructor may run while the caller holds a registered lock. The constructor never
// waits for a fork in progress (that fork does not take the new lock); the destructor
// does.
// The passes of the library's own loop threads (EpollRunLoop::startThread()). Such a
// pass runs callbacks that make OpenSSL calls, take registered locks of any rank and
// make or destroy ForkLocks; a fork() from another thread in the middle of one could
// leave the child with OpenSSL's own locks held by a thread it does not have. So
// fork() first waits until no such pass runs, before it takes the registry's lock or
// any registered one, and no pass begins until the fork is over; the wait for work
// between passes is outside them, so a fork never waits for the loop to wake up. A
// fork() from inside a pass, on that loop's thread, does not wait for its own pass
// (nor for another thread's pass that is itself forking). A thread must therefore not
// fork while it holds a lock that a loop callback may be waiting for.
//
// enterLoopPass() waits while a fork is in progress and then counts the calling
// thread as inside a pass; it returns false without entering when `abandon` is set
// while it waits (the thread is told to end; wakeLoopPassWaiters() wakes it to see
// that). leaveLoopPass() ends the pass. Neither may be called holding a registered
// lock.
bool enterLoopPass(const std::atomic<bool>& abandon);
void leaveLoopPass();
void wakeLoopPassWaiters();

class ForkLock {
 public:
  using Reset = void (*)(void* context);

  template <typename Lock>
  ForkLock(Lock& mutex, ForkLockRank rank, Reset resetInChild = nullptr, void* context = nullptr,
           Reset resumeInChild = nullptr)
      : ForkLock(&mutex, &lockOf<Lock>, &unlockOf<Lock>, rank, resetInChild, context,
                 resumeInChild) {}
  ~ForkLock();
  ForkLock(const ForkLock&) = delete;
  ForkLock& operator=(const ForkLock&) = delete;

 private:
  friend class ForkLocks;
  using Operation = void (*)(void* lock);

  ForkLock(void* lock, Operation lockIt, Operation unlockIt, ForkLockRank rank, Reset resetInChild,
           void* context, Reset resumeInChild);
  // The analysis cannot follow a lock that one fork handler takes and another releases.
  template <typename Lock>
  static void lockOf(void* lock) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Lock*>(lock)->lock();
  }
  template <typename Lock>
  static void unlockOf(void* lock) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Lock*>(lock)->unlock();
  }

  void* const lock_;
  const Operation lockIt_;
  const Operation unlockIt_;
  const ForkLockRank rank_;
  const Reset reset_;
  void* const context_;
  const Reset resume_;
  ForkLock* previous_ = nullptr;
  ForkLock* next_ = nullptr;
  ForkLock* pendingNext_ = nullptr;
};

}  // namespace netclock::platform
