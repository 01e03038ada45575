// SPDX-License-Identifier: MIT
// The fork generation counter and the registry of locks that fork() takes, behind
// platform/fork_generation.h.
#include "platform/fork_generation.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace netclock::platform {
namespace {

std::atomic<std::uint64_t> generation{0};

void onForkChild() noexcept {
  generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t forkGeneration() noexcept {
  // The handler runs in the child before fork() returns there, so no thread of the
  // child can observe the old generation after the fork.
  static const bool installed = pthread_atfork(nullptr, nullptr, &onForkChild) == 0;
  static_cast<void>(installed);
  return generation.load(std::memory_order_relaxed);
}

namespace {

// Whether the calling thread is inside a pass of a library loop, and whether its
// fork in progress began inside one.
thread_local bool inLoopPass = false;
thread_local bool forkedInLoopPass = false;

}  // namespace

// One intrusive list per rank, guarded by a plain std::mutex: the registry's own lock
// is taken first and released last, around all the registered ones; the wait for the
// library loops' passes comes before it and ends after it.
class ForkLocks {
 public:
  static ForkLocks& instance() {
    // Never destroyed: locks of static objects unregister during exit.
    static ForkLocks* const locks = new ForkLocks;
    return *locks;
  }

  // Never waits, for a fork in progress least of all: a lock made meanwhile, often in
  // the first use of a function's static object, would keep that object's
  // initialisation in progress across the fork, and the child would wait for it for
  // good. Such a lock waits on a list of its own until the registry's lock is next
  // taken; the fork in progress does not take it.
  void add(ForkLock& lock) {
    if (mutex_.try_lock()) {
      const std::lock_guard guard(mutex_, std::adopt_lock);
      adoptPendingLocked();
      link(lock);
      return;
    }
    lock.pendingNext_ = pending_.load(std::memory_order_relaxed);
    while (!pending_.compare_exchange_weak(lock.pendingNext_, &lock, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
  }

  bool enterPass(const std::atomic<bool>& abandon) {
    std::unique_lock lock(passes_.mutex);
    passes_.changed.wait(lock, [&] {
      return passes_.forks == 0 || abandon.load(std::memory_order_acquire);
    });
    if (passes_.forks != 0) return false;
    ++passes_.running;
    inLoopPass = true;
    return true;
  }

  void leavePass() {
    const std::lock_guard lock(passes_.mutex);
    --passes_.running;
    inLoopPass = false;
    passes_.changed.notify_all();
  }

  void wakePassWaiters() {
    const std::lock_guard lock(passes_.mutex);
    passes_.changed.notify_all();
  }

  // Waits for a fork in progress, which may hold the lock.
  void remove(ForkLock& lock) {
    const std::lock_guard guard(mutex_);
    adoptPendingLocked();
    ForkLock*& head = heads_[static_cast<std::size_t>(lock.rank_)];
    if (lock.previous_ != nullptr) lock.previous_->next_ = lock.next_;
    if (lock.next_ != nullptr) lock.next_->previous_ = lock.previous_;
    if (head == &lock) head = lock.next_;
  }

 private:
  ForkLocks() {
    forkGeneration();
    // Installed after the generation's handler, so the generation has already moved
    // on when the child's resets run.
    pthread_atfork(&prepare, &parent, &child);
  }

  // The analysis cannot follow a lock taken in one fork handler and released in
  // another; the ranks above are what keeps this free of deadlock.
  static void prepare() NO_THREAD_SAFETY_ANALYSIS {
    ForkLocks& self = instance();
    self.holdPasses();
    self.mutex_.lock();
    self.adoptPendingLocked();
    for (ForkLock* head : self.heads_) {
      for (ForkLock* lock = head; lock != nullptr; lock = lock->next_) lock->lockIt_(lock->lock_);
    }
  }

  static void parent() {
    ForkLocks& self = instance();
    self.releaseAll();
    self.releasePasses();
  }

  static void child() {
    ForkLocks& self = instance();
    self.renewPassesInChild();
    for (ForkLock* head : self.heads_) {
      for (ForkLock* lock = head; lock != nullptr; lock = lock->next_) {
        if (lock->reset_ != nullptr) lock->reset_(lock->context_);
      }
    }
    self.releaseAll();
    // The registry's own lock keeps the lists whole meanwhile; a resume takes
    // registered locks only, never this one.
    std::lock_guard guard(self.mutex_);
    for (ForkLock* head : self.heads_) {
      for (ForkLock* lock = head; lock != nullptr; lock = lock->next_) {
        if (lock->resume_ != nullptr) lock->resume_(lock->context_);
      }
    }
  }

  void releaseAll() NO_THREAD_SAFETY_ANALYSIS {
    for (ForkLock* head : heads_) {
      for (ForkLock* lock = head; lock != nullptr; lock = lock->next_) lock->unlockIt_(lock->lock_);
    }
    mutex_.unlock();
  }

  // Counts the fork in, so that no pass begins, and waits until every pass that runs
  // is one that forks itself.
  void holdPasses() {
    std::unique_lock lock(passes_.mutex);
    ++passes_.forks;
    forkedInLoopPass = inLoopPass;
    if (forkedInLoopPass) ++passes_.forking;
    passes_.changed.wait(lock, [&] { return passes_.running == passes_.forking; });
  }

  void releasePasses() {
    const std::lock_guard lock(passes_.mutex);
    --passes_.forks;
    if (forkedInLoopPass) --passes_.forking;
    passes_.changed.notify_all();
  }

  // The child's only thread is the one that forked: no other fork is in progress and
  // no other pass runs. The state was copied perhaps with its mutex held by a thread
  // that was counting itself in or out, so it is made anew over the old one, whose
  // destructor must not run on that mutex.
  void renewPassesInChild() {
    new (&passes_) Passes;
    passes_.running = forkedInLoopPass ? 1 : 0;
  }

  // Both with the registry's lock held.
  void link(ForkLock& lock) {
    ForkLock*& head = heads_[static_cast<std::size_t>(lock.rank_)];
    lock.next_ = head;
    if (head != nullptr) head->previous_ = &lock;
    head = &lock;
  }
  void adoptPendingLocked() {
    ForkLock* lock = pending_.exchange(nullptr, std::memory_order_acquire);
    while (lock != nullptr) {
      ForkLock* const next = lock->pendingNext_;
      link(*lock);
      lock = next;
    }
  }

  struct Passes {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;  // threads inside a pass
    int forks = 0;    // forks in progress
    int forking = 0;  // of those, forks from inside a pass
  };
  Passes passes_;

  std::mutex mutex_;
  std::array<ForkLock*, 4> heads_{};
  // Locks made while the registry's lock was taken, not yet in the lists.
  std::atomic<ForkLock*> pending_{nullptr};
};

ForkLock::ForkLock(void* lock, Operation lockIt, Operation unlockIt, ForkLockRank rank,
                   Reset resetInChild, void* context, Reset resumeInChild)
    : lock_(lock),
      lockIt_(lockIt),
      unlockIt_(unlockIt),
      rank_(rank),
      reset_(resetInChild),
      context_(context),
      resume_(resumeInChild) {
  ForkLocks::instance().add(*this);
}

ForkLock::~ForkLock() {
  ForkLocks::instance().remove(*this);
}

bool enterLoopPass(const std::atomic<bool>& abandon) {
  return ForkLocks::instance().enterPass(abandon);
}

void leaveLoopPass() {
  ForkLocks::instance().leavePass();
}

void wakeLoopPassWaiters() {
  ForkLocks::instance().wakePassWaiters();
}

}  // namespace netclock::platform
