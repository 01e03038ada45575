// The fork generation counter behind platform/fork_generation.h.
#include "platform/fork_generation.h"

#include <pthread.h>

#include <atomic>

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

}  // namespace netclock::platform
