// SPDX-License-Identifier: MIT
// The scrambler on 1 MiB buffers with the default key, in place, beside memcpy of
// the same buffers.
#include "netclock/xor_encrypt.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

std::vector<unsigned char> randomBuffer() {
  std::vector<unsigned char> b(kBufferSize);
  std::mt19937 rng(20);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::vector<unsigned char> source = randomBuffer();
  std::vector<unsigned char> target(kBufferSize);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBufferSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_Encrypt1MiBInPlace(benchmark::State& state) {
  std::vector<unsigned char> buffer = randomBuffer();
  const ZRXOREncrypt x;
  for (auto _ : state) {
    x.Encrypt(buffer.data(), buffer.data(), static_cast<std::int32_t>(kBufferSize));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_Encrypt1MiBInPlace);

void BM_Decrypt1MiBInPlace(benchmark::State& state) {
  std::vector<unsigned char> buffer = randomBuffer();
  const ZRXOREncrypt x;
  for (auto _ : state) {
    x.Decrypt(buffer.data(), buffer.data(), static_cast<std::int32_t>(kBufferSize));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_Decrypt1MiBInPlace);

}  // namespace

BENCHMARK_MAIN();
