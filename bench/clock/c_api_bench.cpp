// SPDX-License-Identifier: MIT
// netclock_now() of the C API beside clock_gettime(CLOCK_REALTIME), through the shared
// library as a C program calls it, with an empty pool.
#include <benchmark/benchmark.h>

#include <ctime>

#include "netclock/clock.h"

namespace {

void BM_ClockGettimeRealtime(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_NetclockNowEmptyPool(benchmark::State& state) {
  netclock_reset();
  timespec ts;
  for (auto _ : state) {
    netclock_now(&ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_NetclockNowEmptyPool);

}  // namespace

BENCHMARK_MAIN();
