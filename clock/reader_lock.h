// SPDX-License-Identifier: MIT
// A reader-writer lock whose readers do not share a cache line: each reader thread
// counts itself in a slot of its own, so readers on many threads never convoy. For
// data read on every network-time call and changed rarely.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

namespace netclock::clock {

class CAPABILITY("reader lock") ReaderLock {
 public:
  void lock_shared() noexcept ACQUIRE_SHARED() {
    std::atomic<std::uint32_t>& readers = slots_[slotIndex()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void unlock_shared() noexcept RELEASE_SHARED() {
    slots_[slotIndex()].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock() ACQUIRE() {
    writers_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() noexcept RELEASE() {
    writing_.store(false, std::memory_order_release);
    writers_.unlock();
  }

  // For a forked child, which has none of the parent's other threads: a reader that
  // counted itself in just before the fork (and would have stepped back at once, the
  // lock being taken for the fork) holds nothing there.
  void forgetReadersInChild() noexcept {
    for (Slot& slot : slots_) slot.readers.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kSlots = 32;
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  static std::size_t slotIndex() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return index;
  }

  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;
};

}  // namespace netclock::clock
