// SPDX-License-Identifier: MIT
// The memory of one NTS association beside a plain one, both enabled on the simulated
// platform, the NTS one keyed by a scripted KE with eight 100-byte cookies. Heap bytes
// are counted from operator new and from OpenSSL's allocator together: all that was
// allocated (as the association benchmark of bench/clock counts), and what is still
// held once the KE's temporaries are freed (usable sizes, allocator overhead aside).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "netclock/net_association.h"
#include "nts/aead.h"
#include "nts/ke_records.h"
#include "nts/wire.h"
#include "platform/sim/sim_world.h"
#include "tests/support/association_state.h"
#include "tests/unit/nts/nts_test_support.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocatedBytes{0};
std::atomic<long long> liveBytes{0};

void* noted(void* p, std::size_t size) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    allocatedBytes.fetch_add(size);
    liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)));
  }
  return p;
}

void release(void* p) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  }
  std::free(p);
}

void* countedMalloc(std::size_t size, const char*, int) {
  return noted(std::malloc(size), size);
}
void* countedRealloc(void* p, std::size_t size, const char*, int) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  }
  return noted(std::realloc(p, size), size);
}
void countedFree(void* p, const char*, int) {
  release(p);
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (void* p = noted(std::malloc(size ? size : 1), size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}

namespace {

using Bytes = std::vector<unsigned char>;

Bytes keResponse() {
  constexpr std::uint16_t c = netclock::nts::kCriticalBit;
  Bytes out = netclock::nts::test::record(c | 1, {0, 0});
  auto add = [&out](const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); };
  add(netclock::nts::test::record(c | 4, {0, 15}));
  add(netclock::nts::test::record(c | 6,
                                  {'1', '9', '8', '.', '5', '1', '.', '1', '0', '0', '.', '5'}));
  for (int i = 0; i < 8; ++i)
    add(netclock::nts::test::record(5, Bytes(100, static_cast<unsigned char>(i))));
  add(netclock::nts::test::record(c | 0, {}));
  return out;
}

struct Footprint {
  std::size_t allocated = 0;
  long long held = 0;
};

// Bytes allocated, and still held, after making and enabling one association and
// running the simulation for a second (the KE of an NTS one runs then).
template <typename Make>
Footprint enabledAssociationBytes(netclock::platform::sim::SimWorld& world, Make make,
                                  std::shared_ptr<QNNetAssociation>& keep) {
  allocatedBytes = 0;
  liveBytes = 0;
  counting = true;
  keep = make();
  keep->enable();
  // Past the first request (1.5 to 2.5 s): an NTS one is sealed by then.
  world.scheduler.runFor(std::chrono::seconds(3));
  counting = false;
  return {allocatedBytes.load(), liveBytes.load()};
}

void BM_NtsAssociationMemory(benchmark::State& state) {
  Footprint plain, nts;
  bool keyed = false;
  for (auto _ : state) {
    netclock::platform::sim::SimWorld world(1);
    world.tls.script("ke.example", 4460, {.connectReason = {}, .response = {keResponse()}});
    std::shared_ptr<QNNetAssociation> a, b;
    plain = enabledAssociationBytes(
        world, [] { return QNNetAssociation::initWithServerName("198.51.100.5"); }, a);
    nts = enabledAssociationBytes(
        world, [] { return QNNetAssociation::initWithNtsServer("ke.example", 4460); }, b);
    keyed = b->keyExchangeFate() == "ok";
    a->finish();
    b->finish();
  }
  if (!keyed) state.SkipWithError("the scripted KE did not key the association");
  state.counters["plain_allocated"] = static_cast<double>(plain.allocated);
  state.counters["nts_allocated"] = static_cast<double>(nts.allocated);
  state.counters["plain_held"] = static_cast<double>(plain.held);
  state.counters["nts_held"] = static_cast<double>(nts.held);
  state.counters["nts_extra_held"] = static_cast<double>(nts.held - plain.held);
}
BENCHMARK(BM_NtsAssociationMemory)->Iterations(20);

// The two AES-SIV keys an NTS session holds, alone: fresh, and in use, that is once
// the client key has sealed a request (an empty plaintext) and the server key has
// opened a reply. The association figure above includes the sealing; the opening is
// what a reply adds to it.
void BM_SivKeyPairMemory(benchmark::State& state) {
  long long fresh = 0, sealed = 0, opened = 0;
  for (auto _ : state) {
    netclock::nts::AeadKey key{};
    const unsigned char associated[48] = {1};
    const netclock::nts::ByteView parts[] = {netclock::nts::ByteView(associated)};
    std::array<unsigned char, netclock::nts::kAeadTagSize> tag{};
    std::array<unsigned char, netclock::nts::kAeadTagSize + 32> reply{};
    std::array<unsigned char, 32> plain{};
    liveBytes = 0;
    counting = true;
    auto c2s = netclock::nts::SivKey::create(key);
    auto s2c = netclock::nts::SivKey::create(key);
    fresh = liveBytes.load();
    c2s->seal(parts, {}, tag);
    sealed = liveBytes.load();
    s2c->open(parts, reply, plain);
    opened = liveBytes.load();
    counting = false;
    benchmark::DoNotOptimize(c2s);
    benchmark::DoNotOptimize(s2c);
  }
  state.counters["siv_pair_fresh"] = static_cast<double>(fresh);
  state.counters["siv_seal_context"] = static_cast<double>(sealed - fresh);
  state.counters["siv_open_context"] = static_cast<double>(opened - sealed);
}
BENCHMARK(BM_SivKeyPairMemory)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so that all of its memory is counted.
  CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree);
  netclock::testing::useTemporaryDefaults("netclock-bench");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
