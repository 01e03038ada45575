// SPDX-License-Identifier: MIT
// Helpers shared by the runtime tests: waiting on a condition with a deadline, and
// counting the threads of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace netclock::platform::testing {

// Long enough that only a fault, never a slow or busy machine, runs out of it.
inline constexpr std::chrono::seconds kPatience{10};

template <typename Condition>
bool waitFor(Condition condition, std::chrono::steady_clock::duration patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads of the process. A sanitizer's runtime starts a helper thread of its
// own when the program first creates one; one thread is made and joined before the
// first count, so that helper is never counted as the library's.
inline std::size_t threadCount() {
  static const bool helperStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helperStarted;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

}  // namespace netclock::platform::testing
