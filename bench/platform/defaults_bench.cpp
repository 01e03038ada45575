// SPDX-License-Identifier: MIT
// The saved-offset read of the standard defaults domain (its memory look-up and its
// atomic cell) beside clock_gettime(CLOCK_REALTIME), the other cost of a network-time
// read, in the same run; a suite's read through SQLite for scale.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/bundle.h"
#include "platform/user_defaults.h"

namespace {

using netclock::platform::UserDefaults;

constexpr const char* kKey = "kTimeOffsetKey";

void BM_ClockGettimeRealtime(benchmark::State& state) {
  timespec now{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);
BENCHMARK(BM_ClockGettimeRealtime)->Threads(8);

void BM_StandardDoubleForKey(benchmark::State& state) {
  const auto defaults = UserDefaults::standard();
  for (auto _ : state) benchmark::DoNotOptimize(defaults->doubleForKey(kKey));
}
BENCHMARK(BM_StandardDoubleForKey);
BENCHMARK(BM_StandardDoubleForKey)->Threads(8);

void BM_StandardDoubleCell(benchmark::State& state) {
  const auto& cell = UserDefaults::standardDoubleCell(kKey);
  for (auto _ : state) benchmark::DoNotOptimize(cell.load(std::memory_order_acquire));
}
BENCHMARK(BM_StandardDoubleCell);
BENCHMARK(BM_StandardDoubleCell)->Threads(8);

void BM_SuiteDoubleForKey(benchmark::State& state) {
  const auto defaults = UserDefaults::suite("org.netclock.bench.suite");
  for (auto _ : state) benchmark::DoNotOptimize(defaults->doubleForKey(kKey));
}
BENCHMARK(BM_SuiteDoubleForKey);

}  // namespace

int main(int argc, char** argv) {
  // The benchmark's defaults live in a directory of their own, removed afterwards.
  std::string directory =
      (std::filesystem::temp_directory_path() / "netclock-bench-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) return 1;
  setenv("NETCLOCK_DEFAULTS_DIR", directory.c_str(), 1);
  netclock::platform::setApplicationIdentifier("org.netclock.bench");
  if (!UserDefaults::standard()->setDouble(kKey, 0.25) ||
      !UserDefaults::suite("org.netclock.bench.suite")->setDouble(kKey, 0.25)) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return 0;
}
