// SPDX-License-Identifier: MIT
// Whether another thread of this process is blocked: asleep in the futex system call,
// where a thread waits for a mutex or a condition variable. A test waits for that
// event instead of sleeping for a time it hopes is long enough.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace netclock::testing {

// The kernel's id of the calling thread, by which another thread asks about it.
inline pid_t currentThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while thread `tid` of this process sleeps in futex(2).
inline bool blockedOnFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Waits until thread `tid` blocks on a futex or `done()` holds, whichever comes
// first; false when neither came within `patience`.
template <typename Done>
bool waitUntilBlockedOrDone(
    pid_t tid, Done done, std::chrono::steady_clock::duration patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!blockedOnFutex(tid) && !done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace netclock::testing
