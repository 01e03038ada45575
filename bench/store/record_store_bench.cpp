// SPDX-License-Identifier: MIT
// The record store's save and read of 64 bytes beside prepared SQLite statements on
// a WAL database of the same layout and settings (synchronous=NORMAL, one
// transaction per write).
#include "netclock/record_store.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string& directory() {
  static std::string path;
  return path;
}

const unsigned char* record() {
  static const auto bytes = [] {
    std::array<unsigned char, 64> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
  }();
  return bytes.data();
}

using Database = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Database openPeer() {
  sqlite3* raw = nullptr;
  const std::string file = directory() + "/peer.sqlite";
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw, sqlite3_close);
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db.get(),
               "CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY NOT NULL, "
               "type INTEGER NOT NULL, value) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  return db;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  return Statement(raw, sqlite3_finalize);
}

bool peerSave(sqlite3_stmt* insert, const char* key) {
  sqlite3_bind_text(insert, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int(insert, 2, 1);
  sqlite3_bind_blob(insert, 3, record(), 64, SQLITE_STATIC);
  const bool done = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_reset(insert);
  return done;
}

void BM_ZRSaveDataByKey64(benchmark::State& state) {
  for (auto _ : state) {
    if (!ZRSaveDataByKey("bench-record", record(), 64, false)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_ZRSaveDataByKey64)->UseRealTime();

void BM_SqlitePreparedInsertAndCommit64(benchmark::State& state) {
  Database db = openPeer();
  Statement insert =
      prepare(db.get(), "INSERT OR REPLACE INTO defaults (key, type, value) VALUES (?1, ?2, ?3)");
  for (auto _ : state) {
    if (!peerSave(insert.get(), "bench-record")) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_SqlitePreparedInsertAndCommit64)->UseRealTime();

void BM_ZRReadDataByKey64(benchmark::State& state) {
  ZRSaveDataByKey("bench-record", record(), 64, false);
  unsigned char buffer[64];
  for (auto _ : state) {
    if (!ZRReadDataByKey("bench-record", buffer, 64, false)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_ZRReadDataByKey64)->UseRealTime();

void BM_SqlitePreparedSelect64(benchmark::State& state) {
  Database db = openPeer();
  Statement insert =
      prepare(db.get(), "INSERT OR REPLACE INTO defaults (key, type, value) VALUES (?1, ?2, ?3)");
  peerSave(insert.get(), "bench-record");
  Statement select = prepare(db.get(), "SELECT type, value FROM defaults WHERE key = ?1");
  unsigned char buffer[64];
  for (auto _ : state) {
    sqlite3_bind_text(select.get(), 1, "bench-record", -1, SQLITE_STATIC);
    if (sqlite3_step(select.get()) != SQLITE_ROW || sqlite3_column_int(select.get(), 0) != 1 ||
        sqlite3_column_bytes(select.get(), 1) != 64) {
      state.SkipWithError("select failed");
    } else {
      std::memcpy(buffer, sqlite3_column_blob(select.get(), 1), 64);
    }
    sqlite3_reset(select.get());
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SqlitePreparedSelect64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/netclock-record-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  directory() = pattern;
  setenv("NETCLOCK_DEFAULTS_DIR", pattern, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(directory(), ignored);
  return 0;
}
