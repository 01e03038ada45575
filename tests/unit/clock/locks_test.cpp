// SPDX-License-Identifier: MIT
// The hand-made reader-writer lock of the defaults, WriterFirstLock, under many
// threads. Each case fails, or hangs until ctest's time-out,
// when the lock lets a writer in beside anyone else, serialises readers, lets new
// readers overtake a waiting writer, or loses a wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/sqlite_database.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

template <typename Lock>
class LockTest : public ::testing::Test {
 protected:
  Lock lock;
};

using Locks = ::testing::Types<platform::WriterFirstLock>;

class LockNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return "WriterFirstLock";
  }
};

TYPED_TEST_SUITE(LockTest, Locks, LockNames);

// Writers and readers on many threads at once. Writers change two words apart, with
// a yield between, and count in a plain integer; a reader that sees the words differ,
// or anyone who finds a writer inside, has met a writer beside it.
TYPED_TEST(LockTest, AWriterIsAloneAndNoWakeUpIsLost) {
  constexpr int kWriters = 4, kReaders = 4, kRounds = 2000;
  std::uint64_t first = 0, second = 0, writes = 0;
  std::atomic<int> writersInside{0}, readersInside{0}, overlaps{0}, torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        this->lock.lock();
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) ++overlaps;
        ++first;
        std::this_thread::yield();
        ++second;
        ++writes;
        writersInside.fetch_sub(1);
        this->lock.unlock();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        this->lock.lock_shared();
        readersInside.fetch_add(1);
        if (writersInside.load() != 0) ++overlaps;
        if (first != second) ++torn;
        readersInside.fetch_sub(1);
        this->lock.unlock_shared();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(writes, std::uint64_t{kWriters} * kRounds);
}

// Readers hold the lock together: each waits inside for all the others to come in.
TYPED_TEST(LockTest, ReadersAreInsideTogether) {
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> allMet{true};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      this->lock.lock_shared();
      inside.fetch_add(1);
      // Generous: the case fails here only if the readers are serialised.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (inside.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (inside.load() < kReaders) allMet = false;
      this->lock.unlock_shared();
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(allMet.load());
}

// A reader holds the lock and a writer waits for it; a reader that comes after the
// writer started waiting gets in only after the writer. The writer is given ever
// longer to reach its wait, and one round in the right order is enough: a lock that
// prefers readers lets the late reader in at once in every round.
TYPED_TEST(LockTest, AWaitingWriterGoesBeforeNewReaders) {
  bool writerFirst = false;
  for (auto head = 20ms; head <= 2560ms && !writerFirst; head *= 2) {
    std::atomic<int> order{0}, writerAt{0}, readerAt{0};
    std::atomic<bool> writerStarting{false};
    this->lock.lock_shared();
    std::thread writer([&] {
      writerStarting = true;
      this->lock.lock();
      writerAt = ++order;
      this->lock.unlock();
    });
    while (!writerStarting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(head);
    std::thread lateReader([&] {
      this->lock.lock_shared();
      readerAt = ++order;
      this->lock.unlock_shared();
    });
    std::this_thread::sleep_for(head);
    this->lock.unlock_shared();
    writer.join();
    lateReader.join();
    writerFirst = writerAt.load() < readerAt.load();
  }
  EXPECT_TRUE(writerFirst);
}

}  // namespace
}  // namespace netclock::testing
