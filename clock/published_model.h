// SPDX-License-Identifier: MIT
// The clock's model as readers on any thread take it: a sequence lock over its fields,
// so that a read takes no lock, allocates nothing and never sees half of a publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "clock/clock_model.h"

namespace netclock::clock {

class PublishedModel {
 public:
  PublishedModel() noexcept { publish(ClockModel{}); }

  // One writer at a time: the clock publishes under its model mutex.
  void publish(const ClockModel& model) noexcept {
    const std::uint32_t version = version_.load(std::memory_order_relaxed);
    version_.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    referenceNs_.store(model.referenceNs, std::memory_order_relaxed);
    networkAtReferenceNs_.store(model.networkAtReferenceNs, std::memory_order_relaxed);
    scaledRate_.store(model.scaledRate, std::memory_order_relaxed);
    bound_.store(model.bound, std::memory_order_relaxed);
    rateError_.store(model.rateError, std::memory_order_relaxed);
    survivors_.store(model.survivors, std::memory_order_relaxed);
    candidates_.store(model.candidates, std::memory_order_relaxed);
    selection_.store(model.selection, std::memory_order_relaxed);
    network_.store(model.network, std::memory_order_relaxed);
    holdover_.store(model.holdover, std::memory_order_relaxed);
    authenticated_.store(model.authenticated, std::memory_order_relaxed);
    version_.store(version + 2, std::memory_order_release);
  }

  // Whether the published line answers for network time: one load, so that a read
  // can know which clock to read before it takes the line.
  bool network() const noexcept { return network_.load(std::memory_order_relaxed); }

  // The fields a read of network time needs, and no more: each is a load on the
  // path that every read takes, and the retries are out of that path.
  NetworkLine line() const noexcept {
    NetworkLine line;
    if (tryLine(line)) [[likely]]
      return line;
    return lineAfterAWrite();
  }

  // Field by field into registers: a copy through memory of another width would cost
  // a stalled load.
  ClockModel load() const noexcept {
    for (;;) {
      const std::uint32_t before = version_.load(std::memory_order_acquire);
      ClockModel model;
      model.referenceNs = referenceNs_.load(std::memory_order_relaxed);
      model.networkAtReferenceNs = networkAtReferenceNs_.load(std::memory_order_relaxed);
      model.scaledRate = scaledRate_.load(std::memory_order_relaxed);
      model.bound = bound_.load(std::memory_order_relaxed);
      model.rateError = rateError_.load(std::memory_order_relaxed);
      model.survivors = survivors_.load(std::memory_order_relaxed);
      model.candidates = candidates_.load(std::memory_order_relaxed);
      model.selection = selection_.load(std::memory_order_relaxed);
      model.network = network_.load(std::memory_order_relaxed);
      model.holdover = holdover_.load(std::memory_order_relaxed);
      model.authenticated = authenticated_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1u) == 0 && version_.load(std::memory_order_relaxed) == before) return model;
      std::this_thread::yield();
    }
  }

 private:
  // One attempt: false when a publish ran meanwhile.
  bool tryLine(NetworkLine& line) const noexcept {
    const std::uint32_t before = version_.load(std::memory_order_acquire);
    line.referenceNs = referenceNs_.load(std::memory_order_relaxed);
    line.networkAtReferenceNs = networkAtReferenceNs_.load(std::memory_order_relaxed);
    line.scaledRate = scaledRate_.load(std::memory_order_relaxed);
    line.network = network_.load(std::memory_order_relaxed);
    line.authenticated = authenticated_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return (before & 1u) == 0 && version_.load(std::memory_order_relaxed) == before;
  }

  [[gnu::noinline]] NetworkLine lineAfterAWrite() const noexcept {
    NetworkLine line;
    do {
      std::this_thread::yield();
    } while (!tryLine(line));
    return line;
  }

  // Together on one cache line, which only a publish writes.
  alignas(64) std::atomic<std::uint32_t> version_{0};
  std::atomic<std::int64_t> referenceNs_{0};
  std::atomic<std::int64_t> networkAtReferenceNs_{0};
  std::atomic<std::int64_t> scaledRate_{0};
  std::atomic<double> bound_{0.0};
  std::atomic<double> rateError_{0.0};
  std::atomic<std::int32_t> survivors_{0};
  std::atomic<std::int32_t> candidates_{0};
  std::atomic<netclock::SelectionState> selection_{};
  std::atomic<bool> network_{false};
  std::atomic<bool> holdover_{false};
  std::atomic<bool> authenticated_{false};
};

}  // namespace netclock::clock
