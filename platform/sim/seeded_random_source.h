// SPDX-License-Identifier: MIT
// The simulated randomness seam: a generator of the simulation's own, seeded by
// the world, so two worlds with one seed draw the same values.
#pragma once

#include <cstdint>

#include "platform/mutex.h"
#include "platform/random_source.h"
#include "platform/sim/random.h"

namespace netclock::platform::sim {

class SeededRandomSource final : public RandomSource {
 public:
  explicit SeededRandomSource(std::uint64_t seed) : random_(seed) {}

  // The top 31 bits of a 64-bit draw: 0 to RAND_MAX, as rand() gives.
  int nextValue() noexcept override {
    MutexLock lock(mutex_);
    return static_cast<int>(random_.next() >> 33);
  }

 private:
  Mutex mutex_;
  Random random_ GUARDED_BY(mutex_);
};

}  // namespace netclock::platform::sim
