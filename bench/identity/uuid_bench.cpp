// SPDX-License-Identifier: MIT
// UUID text creation beside libuuid's random generation plus its upper-case text.
#include "netclock/uuid.h"

#include <uuid/uuid.h>

#include <benchmark/benchmark.h>

namespace {

void BM_ZRCreateUUID(benchmark::State& state) {
  char text[38];
  for (auto _ : state) {
    ZRCreateUUID(text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ZRCreateUUID);

void BM_LibuuidGenerateRandomAndUnparseUpper(benchmark::State& state) {
  uuid_t uuid;
  char text[37];
  for (auto _ : state) {
    uuid_generate_random(uuid);
    uuid_unparse_upper(uuid, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LibuuidGenerateRandomAndUnparseUpper);

}  // namespace

BENCHMARK_MAIN();
