// SPDX-License-Identifier: MIT
// The clock on the real platform: concurrent readers, decoders, pruning and reset
// stay race-free, and dropped associations give back their descriptors and threads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/linux/system.h"
#include "platform/user_defaults.h"
#include "tests/support/association_state.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

std::size_t entriesIn(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}
std::size_t openDescriptors() {
  return entriesIn("/proc/self/fd");
}
std::size_t threads() {
  return entriesIn("/proc/self/task");
}

// Waits for a count to come back down, as threads and queued work wind down.
bool settlesAt(std::size_t expected, std::size_t (*count)()) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count() > expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ClockResources : public ::testing::Test {
 protected:
  void SetUp() override {
    useTemporaryDefaults("netclock-resource-tests");
    // Nothing listens on this port: requests go out on loopback and stay unanswered.
    setNtpPort(9);
    ASSERT_TRUE(MainLoop::startThread());
    // Let whatever the platform starts lazily come up first.
    warmUp();
  }
  void TearDown() override { MainLoop::stopThread(); }

  void warmUp() {
    auto clock = QNNetworkClock::init();
    fill(*clock, 8);
    clock->reset();
  }

  // Fills the pool with polling associations whose sockets are open.
  static void fill(QNNetworkClock& clock, int count) {
    QNNetworkClock::Associations pool;
    for (int i = 0; i < count; ++i) {
      auto association = QNNetAssociation::initWithServerName("127.0.0." + std::to_string(1 + i));
      association->enable();
      association->sendTimeQuery();
      pool.push_back(association);
    }
    clock.setTimeAssociations(pool);
  }
};

TEST_F(ClockResources, HundredRoundsOfFortyAssociationsLeaveNothingBehind) {
  auto clock = QNNetworkClock::init();
  const std::size_t descriptors = openDescriptors();
  const std::size_t threadCount = threads();
  for (int round = 0; round < 100; ++round) {
    fill(*clock, 40);
    clock->reset();
  }
  EXPECT_TRUE(settlesAt(descriptors, openDescriptors)) << openDescriptors() << " open";
  EXPECT_TRUE(settlesAt(threadCount, threads)) << threads() << " threads";
}

TEST_F(ClockResources, HundredSynchronizationsLeaveNothingBehind) {
  const auto hosts = std::filesystem::path(temporaryDirectory()) / "thirty-six.hosts";
  {
    std::ofstream file(hosts);
    for (int i = 1; i <= 36; ++i) file << "127.0.1." << i << "\n";
  }
  setHostsFilePath(hosts.string());
  // The host drives the main loop here: a building runs only while it does.
  MainLoop::stopThread();
  // Until the newest building has finished: the progress is an older one's until the
  // newest reports, but only the newest adds to the emptied pool.
  const auto builtOnTheLoop = [](QNNetworkClock& clock) {
    const auto built = [&clock] {
      const QNServerListProgress progress = clock.serverListProgress();
      return progress.finished && progress.addresses == clock.timeAssociations().size();
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!built()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      MainLoop::runOnce(10ms);
    }
    return true;
  };
  auto clock = QNNetworkClock::init();
  // The first one also starts watching the wall clock, once for the clock's life.
  const std::size_t threadCount = threads();
  clock->synchronize();
  ASSERT_TRUE(builtOnTheLoop(*clock));
  ASSERT_TRUE(settlesAt(threadCount, threads));
  clock->reset();
  const std::size_t descriptors = openDescriptors();
  for (int round = 0; round < 100; ++round) clock->synchronize();
  EXPECT_EQ(threads(), threadCount) << "no thread of the library's builds the pool";
  // The newest building reads the list and adds its associations as the loop runs.
  ASSERT_TRUE(builtOnTheLoop(*clock));
  EXPECT_EQ(threads(), threadCount);
  EXPECT_EQ(clock->serverListProgress().addresses, 36u);
  // Only the newest building added to the pool: one association per address.
  {
    const auto pool = clock->timeAssociations();
    std::set<std::string> distinct;
    for (const auto& association : pool) distinct.insert(association->server());
    EXPECT_EQ(pool.size(), 36u);
    EXPECT_EQ(distinct.size(), 36u);
    for (const auto& association : pool) association->sendTimeQuery();
  }
  EXPECT_GE(openDescriptors(), descriptors + 36) << "each association has its socket open";
  clock->reset();
  EXPECT_TRUE(settlesAt(descriptors, openDescriptors)) << openDescriptors() << " open";
  setHostsFilePath("");
}

// Readers on many threads, replies decoded on others, pruning and resets: the
// thread sanitizer build checks that none of it races.
TEST_F(ClockResources, ReadersDecodersPruningAndResetDoNotRace) {
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        const auto date = NetworkClock::networkDate();
        EXPECT_GT(date.time_since_epoch().count(), 0);
        reads.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    QNNetworkClock::Associations pool;
    for (int i = 0; i < 12; ++i) {
      auto association = QNNetAssociation::initWithServerName("127.0.0." + std::to_string(1 + i));
      association->enable();
      association->setDelegate(clock);
      pool.push_back(association);
    }
    clock->setTimeAssociations(pool);
    std::vector<std::thread> decoders;
    for (int i = 0; i < 12; ++i) {
      decoders.emplace_back([&, association = pool[static_cast<std::size_t>(i)], i] {
        // Half trusted, half active but untrusted, so that readers prune.
        for (int k = 0; k < 5; ++k) acceptReply(*association, i % 2 ? 0.25 : 0.00005);
      });
    }
    for (auto& decoder : decoders) decoder.join();
    if (round % 3 == 0) clock->reset();
  }
  stop = true;
  for (auto& worker : workers) worker.join();
  clock->reset();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace netclock::testing
