// SPDX-License-Identifier: MIT
// The Linux randomness seam: a generator of the library's own (splitmix64), seeded
// from the system's entropy in every process and again in every forked child, so
// that processes started together do not poll together, and the host's rand()
// sequence is neither followed nor moved.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/linux/system.h"
#include "platform/no_destructor.h"
#include "platform/random_bytes.h"
#include "platform/random_source.h"
#include "platform/services.h"

namespace netclock::platform {
namespace {

class EntropyRandomSource final : public RandomSource {
 public:
  EntropyRandomSource() {
    reseed();
    forkedSource = this;
    pthread_atfork(nullptr, nullptr, &reseedInChild);
  }

  // The top 31 bits of a 64-bit draw: 0 to RAND_MAX, as rand() gives.
  int nextValue() noexcept override {
    const std::uint64_t position = state_.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
    return static_cast<int>(mix(position) >> 33);
  }

 private:
  static constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

  static std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  void reseed() noexcept {
    std::uint64_t seed = 0;
    fillRandomBytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    state_.store(seed, std::memory_order_relaxed);
  }

  // Runs in the child before fork() returns there, with no other thread alive.
  static void reseedInChild() noexcept { forkedSource->reseed(); }

  static inline EntropyRandomSource* forkedSource = nullptr;
  std::atomic<std::uint64_t> state_{0};
};

EntropyRandomSource& entropySource() {
  static NoDestructor<EntropyRandomSource> source;
  return source.get();
}

}  // namespace

RandomSource& systemRandomSource() {
  return entropySource();
}

int randomValue() noexcept {
  return services().random->nextValue();
}

}  // namespace netclock::platform
