// Reading a 1,000,000-row SQLite table by position: sequentially (grid scrolling, batch move
// source) and at random positions (grid jumps); and the same rows as a query answer. The answer
// also from PostgreSQL when KESTREL_PG_HOST, _PORT, _DATABASE, _USER and _PASSWORD name a server.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "dbengine/drivers.h"

namespace {

constexpr std::int64_t kRows = 1000000;

// Builds the database once per process and removes it at exit.
const std::filesystem::path& databasePath() {
  static const auto path = [] {
    auto file = std::filesystem::temp_directory_path() /
                ("kestrel-bench-" + std::to_string(::getpid()) + ".sqlite");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t (k INTEGER PRIMARY KEY, name VARCHAR(30), amount NUMERIC(12,2));"
                 "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000000)"
                 " INSERT INTO t SELECT i, 'name ' || i, i / 100.0 FROM s;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove(databasePath()); });
    return file;
  }();
  return path;
}

void sequentialRead(benchmark::State& state) {
  auto db =
      dbengine::makeSqliteDriver({})->connect({{"DATABASE NAME", databasePath().string()}}, {});
  auto table = db->openTable("t", true);
  dbengine::Row row;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kRows; ++i) table->readRecord(i, row);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(sequentialRead)->Unit(benchmark::kMillisecond);

void randomRead(benchmark::State& state) {
  auto db =
      dbengine::makeSqliteDriver({})->connect({{"DATABASE NAME", databasePath().string()}}, {});
  auto table = db->openTable("t", true);
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> position(0, kRows - 1);
  dbengine::Row row;
  for (auto _ : state) table->readRecord(position(random), row);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(randomRead)->Unit(benchmark::kMicrosecond);

// A query answer streamed into one reused row, as the answer table writer reads it.
void answerRead(benchmark::State& state) {
  auto db =
      dbengine::makeSqliteDriver({})->connect({{"DATABASE NAME", databasePath().string()}}, {});
  dbengine::Row row;
  for (auto _ : state) {
    auto answer = db->executeQuery("select * from t");
    while (answer->next(row)) benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(answerRead)->Unit(benchmark::kMillisecond);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A 1,000,000-row answer made by the server (no table to set up), streamed into one reused row.
void postgresAnswerRead(benchmark::State& state) {
  if (env("KESTREL_PG_HOST").empty()) {
    state.SkipWithError("KESTREL_PG_HOST is not set");
    return;
  }
  auto db = dbengine::makePostgresDriver({})->connect(
      {{"SERVER NAME", env("KESTREL_PG_HOST")},
       {"PORT", env("KESTREL_PG_PORT")},
       {"DATABASE NAME", env("KESTREL_PG_DATABASE")}},
      {env("KESTREL_PG_USER"), env("KESTREL_PG_PASSWORD")});
  dbengine::Row row;
  for (auto _ : state) {
    auto answer = db->executeQuery(
        "select g as k, 'name ' || g as name, (g / 100.0)::numeric(12,2) as amount, "
        "date '2024-01-01' + g % 365 as day, timestamp '2024-01-01' + g * interval '1 second' "
        "as stamp from generate_series(1, 1000000) g");
    while (answer->next(row)) benchmark::DoNotOptimize(row.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(postgresAnswerRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
