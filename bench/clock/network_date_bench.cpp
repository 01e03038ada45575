// SPDX-License-Identifier: MIT
// Network-time reads beside clock_gettime(CLOCK_REALTIME), with 8, 72 and 256
// trusted associations, and the memory of one polling association.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/services.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/virtual_clock.h"
#include "platform/udp_socket.h"
#include "tests/support/association_state.h"

namespace {

// Bytes handed out by operator new while counting is on.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocatedBytes{0};

}  // namespace

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocatedBytes.fetch_add(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using netclock::testing::acceptReply;

void BM_ClockGettimeRealtime(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime)->ThreadRange(1, 8)->UseRealTime();

// Not synchronised: the saved offset (none here) answers.
void BM_NetworkDateEmptyPool(benchmark::State& state) {
  if (state.thread_index() == 0) {
    QNNetworkClock::sharedNetworkClock()->setTimeAssociations({});
    QNNetworkClock::sharedNetworkClock()->setIsSynchronized(false);
  }
  for (auto _ : state) benchmark::DoNotOptimize(NetworkClock::networkDate());
}
BENCHMARK(BM_NetworkDateEmptyPool)->ThreadRange(1, 8)->UseRealTime();

// Active, trusted associations with distinct dispersions and offsets within a few
// microseconds of one another, fed by crafted replies on a simulated network; time
// stays the system's.
struct TrustedPool {
  netclock::platform::sim::VirtualClock virtualClock;
  netclock::platform::sim::Scheduler scheduler{virtualClock};
  netclock::platform::sim::SimNetwork network{scheduler, 1};
  QNNetworkClock::Associations associations;

  explicit TrustedPool(int size) {
    netclock::platform::ScopedServices simulated(
        {.mainLoop = &scheduler, .network = &network});
    for (int i = 0; i < size; ++i) {
      auto association = QNNetAssociation::initWithServerName(
          "198.51." + std::to_string(100 + i / 200) + "." + std::to_string(i % 200));
      association->enable();
      acceptReply(*association, 0.5 + 1e-6 * i, 100u + static_cast<std::uint32_t>(i));
      associations.push_back(association);
    }
  }
};

const TrustedPool& trustedPool(int size) {
  static const TrustedPool eight(8), seventyTwo(72), twoHundredFiftySix(256);
  return size == 8 ? eight : size == 72 ? seventyTwo : twoHundredFiftySix;
}

// The shared clock synchronised on the pool: the report lets it publish its model. No
// reset, which would finish the pool's associations.
void synchroniseOn(const TrustedPool& pool) {
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  clock->setTimeAssociations(pool.associations);
  clock->netAssociationDidFinishGetTime(pool.associations.front());
}

void BM_NetworkDateTrustedPool(benchmark::State& state) {
  const TrustedPool& pool = trustedPool(static_cast<int>(state.range(0)));
  if (state.thread_index() == 0) synchroniseOn(pool);
  for (auto _ : state) benchmark::DoNotOptimize(NetworkClock::networkDate());
  if (state.thread_index() == 0) {
    const netclock::ClockState clockState = QNNetworkClock::sharedNetworkClock()->state();
    state.counters["trusted_in_pool"] =
        static_cast<double>(QNNetworkClock::sharedNetworkClock()->timeAssociations().size());
    state.counters["combined"] = clockState.trusted;
    state.counters["from_network"] = clockState.source == netclock::OffsetSource::Network;
    state.counters["candidates"] = clockState.candidates;
  }
}
BENCHMARK(BM_NetworkDateTrustedPool)->Arg(8)->Arg(72)->Arg(256)->ThreadRange(1, 8)->UseRealTime();

void BM_NetworkOffsetTrustedPool(benchmark::State& state) {
  const TrustedPool& pool = trustedPool(static_cast<int>(state.range(0)));
  if (state.thread_index() == 0) synchroniseOn(pool);
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  for (auto _ : state) benchmark::DoNotOptimize(clock->networkOffset());
}
BENCHMARK(BM_NetworkOffsetTrustedPool)->Arg(8)->Arg(256)->UseRealTime();

// The heap bytes of one polling association on the real platform, and of a socket
// with its local socket open (as an enabled association's is) for comparison.
void BM_PollingAssociationMemory(benchmark::State& state) {
  std::size_t association = 0, socket = 0;
  for (auto _ : state) {
    allocatedBytes = 0;
    counting = true;
    auto a = QNNetAssociation::initWithServerName("127.0.0.1");
    a->enable();
    counting = false;
    association = allocatedBytes.load();
    a->finish();

    std::shared_ptr<netclock::platform::UdpSocketDelegate> nobody;
    allocatedBytes = 0;
    counting = true;
    auto bare = netclock::platform::services().network->createUdpSocket(nobody);
    bare->openLocalSocketFor("127.0.0.1");
    counting = false;
    socket = allocatedBytes.load();
  }
  state.counters["association_bytes"] = static_cast<double>(association);
  state.counters["socket_bytes"] = static_cast<double>(socket);
  state.counters["association_without_socket"] = static_cast<double>(association - socket);
}
BENCHMARK(BM_PollingAssociationMemory)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  netclock::testing::useTemporaryDefaults("netclock-bench");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
