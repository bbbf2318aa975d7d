// Import speed and memory of the workbook side: streaming every row of a large .xlsx (fast
// scanner, and expat alone for comparison) and opening it + saving it as a dBASE IV table
// (file format 11), the step the "EXCEL--> DB" import runs before the batch move.
// The workbook is $KESTREL_BENCH_XLSX, by default the benchmark data set's
// /tmp/kb/data/bench.xlsx. Peak memory is the process's ru_maxrss, so run one benchmark per
// process:
//   xlsx_read_bench --benchmark_filter=ReadRows/general:0   (the fast scanner)
//   xlsx_read_bench --benchmark_filter=ReadRows/general:1   (expat alone)
//   xlsx_read_bench --benchmark_filter=OpenSaveAsDbase4
// With KESTREL_BENCH_KEEP_DBF=<path> the saved table is kept there (batch_move_bench's input).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "automation/excel/dbase_saver.h"
#include "automation/readers/register.h"
#include "automation/readers/xlsx_reader.h"
#include "automation/readers/zip_part.h"

namespace {

namespace fs = std::filesystem;
using namespace automation;

fs::path workbook() {
  const char* env = std::getenv("KESTREL_BENCH_XLSX");
  return env != nullptr ? fs::path(env) : fs::path("/tmp/kb/data/bench.xlsx");
}

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadRows(benchmark::State& state) {
  const auto parsing = static_cast<readers::SheetParsing>(state.range(0));
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto book = readers::loadXlsxBook(readers::ZipPackage::openFile(workbook()));
    auto stream = readers::openSheetRows(book, book->activeSheet, parsing);
    readers::Row row;
    rows = 0;
    while (stream->next(row)) ++rows;
    if (stream->fellBack()) state.SkipWithError("the fast scanner gave the sheet up");
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_ReadRows)
    ->Arg(static_cast<int>(readers::SheetParsing::fast))
    ->Arg(static_cast<int>(readers::SheetParsing::general))
    ->ArgName("general")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_OpenSaveAsDbase4(benchmark::State& state) {
  const fs::path target =
      fs::temp_directory_path() / ("kestrel-read-bench-" + std::to_string(getpid()) + ".dbf");
  for (auto _ : state) {
    auto reader = std::shared_ptr<readers::SheetReader>(readers::openXlsxReader(workbook()));
    auto book = readers::workbookFrom(reader, workbook(), workbook().filename().string());
    excel::saveDbase4(*book, target, "tmp.dbf");
  }
  state.counters["bytes_out"] = static_cast<double>(fs::file_size(target));
  state.counters["peak_MB"] = peakMegabytes();
  // Kept on request as the staging table for batch_move_bench.
  if (const char* keep = std::getenv("KESTREL_BENCH_KEEP_DBF"))
    fs::copy_file(target, keep, fs::copy_options::overwrite_existing);
  fs::remove(target);
}
BENCHMARK(BM_OpenSaveAsDbase4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
