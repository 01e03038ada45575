// SPDX-License-Identifier: MIT
// The OpenSSL section behind platform/openssl_section.h.
#include "platform/openssl_section.h"

#include <utility>

#include "platform/fork_generation.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace netclock::platform {
namespace {

struct Lock {
  Mutex mutex;
  ForkLock forkLock{mutex, ForkLockRank::kLeaf};
};

Mutex& sectionMutex() {
  static NoDestructor<Lock> lock;
  return lock.get().mutex;
}

// How many sections this thread holds.
thread_local int depth = 0;

}  // namespace

// The analysis cannot follow a lock that only the outermost section takes.
OpenSslSection::OpenSslSection() noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (depth++ == 0) sectionMutex().lock();
}

OpenSslSection::~OpenSslSection() NO_THREAD_SAFETY_ANALYSIS {
  if (--depth == 0) sectionMutex().unlock();
}

OpenSslSection::Left::Left() noexcept NO_THREAD_SAFETY_ANALYSIS
    : depth_(std::exchange(depth, 0)) {
  if (depth_ > 0) sectionMutex().unlock();
}

OpenSslSection::Left::~Left() NO_THREAD_SAFETY_ANALYSIS {
  if (depth_ > 0) sectionMutex().lock();
  depth = depth_;
}

}  // namespace netclock::platform
