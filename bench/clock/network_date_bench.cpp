// SPDX-License-Identifier: MIT
// Network-time reads beside clock_gettime(CLOCK_REALTIME), and the memory of one
// polling association.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/dispatch.h"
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

void BM_NetworkDateEmptyPool(benchmark::State& state) {
  if (state.thread_index() == 0) QNNetworkClock::sharedNetworkClock()->setTimeAssociations({});
  for (auto _ : state) benchmark::DoNotOptimize(NetworkClock::networkDate());
}
BENCHMARK(BM_NetworkDateEmptyPool)->ThreadRange(1, 8)->UseRealTime();

// 72 active, trusted associations with distinct dispersions, fed by crafted
// replies on a simulated network; time stays the system's.
struct TrustedPool {
  netclock::platform::sim::VirtualClock virtualClock;
  netclock::platform::sim::Scheduler scheduler{virtualClock};
  netclock::platform::sim::SimNetwork network{scheduler, 1};
  QNNetworkClock::Associations associations;

  TrustedPool() {
    netclock::platform::ScopedServices simulated(
        {.mainLoop = &scheduler, .dispatch = &scheduler, .network = &network});
    for (int i = 0; i < 72; ++i) {
      auto association = QNNetAssociation::initWithServerName("198.51.100." + std::to_string(i));
      association->enable();
      acceptReply(*association, 0.5 + 0.001 * i, 100u + static_cast<std::uint32_t>(i));
      associations.push_back(association);
    }
  }
};

void BM_NetworkDateTrustedPool72(benchmark::State& state) {
  static TrustedPool pool;
  if (state.thread_index() == 0) {
    QNNetworkClock::sharedNetworkClock()->setTimeAssociations(pool.associations);
  }
  for (auto _ : state) benchmark::DoNotOptimize(NetworkClock::networkDate());
  if (state.thread_index() == 0) {
    state.counters["trusted_in_pool"] =
        static_cast<double>(QNNetworkClock::sharedNetworkClock()->timeAssociations().size());
  }
}
BENCHMARK(BM_NetworkDateTrustedPool72)->ThreadRange(1, 8)->UseRealTime();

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

    auto queue = netclock::platform::services().dispatch->makeSerialQueue("127.0.0.1");
    std::shared_ptr<netclock::platform::UdpSocketDelegate> nobody;
    allocatedBytes = 0;
    counting = true;
    auto bare = netclock::platform::services().network->createUdpSocket(nobody, queue);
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
