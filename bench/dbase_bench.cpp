// Writing and reading a dBASE table of 8 columns (integer key, 30-character name, integer,
// number with 2 decimals, date, date-time, truth value, 60-character note) through the table
// writer and the table cursor. Reports rows per second and how much resident memory grew while
// the rows went through, which must not depend on the number of rows. BM_DbaseAnswer writes the
// answer of a plain select of all 8 columns over a folder holding such a table as a new table.
//
//   build-release/bench/dbase_bench --benchmark_filter=Dbase
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "dbengine/answer_table.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/drivers.h"

namespace {

using namespace dbengine;
using namespace dbengine::dbase;
namespace fs = std::filesystem;

// rowFor must give its values in this order. The widths add up to 149 bytes, and with the deletion
// flag a record takes 150, so a million rows make a file of about 150 MB.
const std::vector<DbaseFieldSpec> kSpecs = {
    {"ID", 'N', 10, 0}, {"NAME", 'C', 30, 0},  {"QTY", 'N', 9, 0}, {"PRICE", 'N', 12, 2},
    {"DAY", 'D', 8, 0}, {"STAMP", 'C', 19, 0}, {"OK", 'L', 1, 0},  {"NOTE", 'C', 60, 0}};

// Resident memory of this process in bytes.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  // statm counts in pages, and its second number is the resident part: 2,560 pages of 4,096 bytes
  // are 10,485,760 bytes. If the file cannot be read, the result is 0.
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Gives each benchmark function call its own temporary folder and removes it with its contents
// when the call ends.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Derives a repeatable row from its number. Row 12345 gets quantity 345, price 123.45, the date
// 2020-10-26, the time 09:30:15 and false. Days stop at 28, so each date exists in every month,
// and names reach at most 26 characters of the field's 30.
Row rowFor(std::int64_t i) {
  return {i,
          std::string("Customer name number ") + std::to_string(i % 100000),
          i % 1000,
          static_cast<double>(i % 100000) / 100.0,
          Date{2000 + static_cast<int>(i % 25), 1 + static_cast<int>(i % 12),
               1 + static_cast<int>(i % 28)},
          DateTime{{2024, 5, 17}, {static_cast<int>(i % 24), 30, 15, 0}},
          (i % 2) == 0,
          std::string("A note that is long enough to matter for the benchmark.")};
}

void writeTable(const fs::path& path, std::int64_t rows) {
  auto writer = DbaseTableWriter::create(path, kSpecs);
  // One row is built and reused; only the key and the quantity change, so the loop spends its time
  // in the writer rather than in making strings.
  Row row = rowFor(0);
  for (std::int64_t i = 0; i < rows; ++i) {
    row[0] = i;
    row[2] = i % 1000;
    writer->append(row);
  }
  // The commit follows the last append, and the reading benchmarks open the table only after it.
  writer->commit();
}

void BM_DbaseWrite(benchmark::State& state) {
  Folder folder;
  const std::int64_t rows = state.range(0);
  double growth = 0;
  for (auto _ : state) {
    const double before = residentBytes();
    writeTable(folder.path / "bench.dbf", rows);
    // A difference of two samples, so it can be zero or negative; the last iteration's figure is
    // the one reported.
    growth = residentBytes() - before;
  }
  state.SetItemsProcessed(state.iterations() * rows);
  // The total over all iterations is divided by the elapsed time: 3 iterations of 100,000 rows in
  // 1.5 s give 200,000 rows per second.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate);
  state.counters["rss_growth_MB"] = growth / (1 << 20);
}

void BM_DbaseRead(benchmark::State& state) {
  Folder folder;
  const std::int64_t rows = state.range(0);
  // The table is written once, before the loop, so writing it is not timed; opening it is, in each
  // iteration.
  writeTable(folder.path / "bench.dbf", rows);
  double growth = 0;
  for (auto _ : state) {
    const double before = residentBytes();
    DbaseOpenOptions options;
    options.exclusive = false;
    auto table = DbaseTable::open(folder.path / "bench.dbf", options);
    Row row;
    const std::int64_t count = table->recordCount();
    for (std::int64_t i = 0; i < count; ++i) table->readRecord(i, row);
    benchmark::DoNotOptimize(row);
    // The table and the row are still alive here, so the memory they hold is part of the growth.
    growth = residentBytes() - before;
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate);
  state.counters["rss_growth_MB"] = growth / (1 << 20);
}

// As BM_DbaseRead, in blocks of 1024 records through readRecords, as the staging writer reads.
void BM_DbaseReadBlocks(benchmark::State& state) {
  Folder folder;
  const std::int64_t rows = state.range(0);
  writeTable(folder.path / "bench.dbf", rows);
  double growth = 0;
  // Allocated before the loop, so the vector itself is there before the first memory sample and
  // its rows are reused from block to block.
  std::vector<Row> block(1024);
  for (auto _ : state) {
    const double before = residentBytes();
    DbaseOpenOptions options;
    options.exclusive = false;
    auto table = DbaseTable::open(folder.path / "bench.dbf", options);
    const std::int64_t count = table->recordCount();
    for (std::int64_t first = 0; first < count; first += std::ssize(block)) {
      // The last block may be short: 100,000 records make 97 full blocks and one of 672, and the
      // span is cut to that length.
      const auto n =
          static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(block), count - first));
      table->readRecords(first, std::span<Row>(block.data(), n));
    }
    benchmark::DoNotOptimize(block);
    growth = residentBytes() - before;
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate);
  state.counters["rss_growth_MB"] = growth / (1 << 20);
}

void BM_DbaseAnswer(benchmark::State& state) {
  Folder folder;
  const std::int64_t rows = state.range(0);
  // The source table gets a folder of its own, so the answer file written beside it is not in the
  // folder the query runs over.
  fs::create_directory(folder.path / "data");
  writeTable(folder.path / "data" / "bench.dbf", rows);
  auto db = makeDbaseDriver({})->connect({{"PATH", (folder.path / "data").string()}}, {});
  double growth = 0;
  for (auto _ : state) {
    const double before = residentBytes();
    // Running the query and writing its answer are timed together, while the connection is made
    // once outside the loop. The answer is still alive at the second memory sample.
    auto answer = db->executeQuery("select ID,NAME,QTY,PRICE,DAY,STAMP,OK,NOTE from bench");
    writeDbaseAnswer(*answer, folder.path / "answer.dbf", true, {});
    growth = residentBytes() - before;
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate);
  state.counters["rss_growth_MB"] = growth / (1 << 20);
}

// Two sizes, ten times apart, let the memory growth be compared between them: it should stay about
// level while the rows increase.
BENCHMARK(BM_DbaseAnswer)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DbaseWrite)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DbaseRead)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DbaseReadBlocks)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
