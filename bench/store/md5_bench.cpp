// SPDX-License-Identifier: MIT
// The digest's throughput on 16 KiB buffers beside OpenSSL's MD5() on the same buffers.
#include "netclock/md5.h"

// MD5() is deprecated in OpenSSL 3 but is exactly the one-shot peer wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 16 * 1024;

const std::vector<unsigned char>& buffer() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(kBufferSize);
    std::mt19937 rng(16);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    return b;
  }();
  return bytes;
}

void BM_NetclockDigest16KiB(benchmark::State& state) {
  const auto& bytes = buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    md5_state_s s;
    md5_init(&s);
    md5_append(&s, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    md5_finish(&s, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_NetclockDigest16KiB);

void BM_OpenSslMd5_16KiB(benchmark::State& state) {
  const auto& bytes = buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    MD5(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_OpenSslMd5_16KiB);

}  // namespace

BENCHMARK_MAIN();
