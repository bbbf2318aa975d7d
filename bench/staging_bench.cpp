// Writing the staging text file for a 1,000,000-row, 8-column dBASE table, against one buffered
// write loop of the same bytes (the floor that formatting and reading records add to).
//
//   cmake -B build-bench -DKESTREL_BUILD_BENCH=ON && cmake --build build-bench --target
//   staging_bench build-bench/bench/staging_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dataaccess/dataaccess.h"
#include "dataaccess/field_value_text.h"
#include "dbengine/cursor.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/session.h"
#include "main_window/staging_file.h"
#include "platform/regional.h"
#include "platform/text_file.h"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kRows = 1'000'000;

struct Fixture {
  fs::path root;
  std::int64_t fileBytes = 0;
  std::vector<std::string> lines;  // the staging file's lines, for the floor

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer and why root is taken from that string afterwards.
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    fs::create_directories(root / "temp");
    fs::create_directories(root / "data");
    dbengine::Configuration config;
    // Drive C stands for the temporary root, and the benchmarks look for the staging file under it
    // as temp/tmp.txt. Both folders are made before the session starts.
    config.drives['C'] = root;
    dbengine::Session::instance().start(config);
    // Fixed settings keep separators and date order from depending on the machine, so that byte
    // counts can be compared between machines.
    platform::RegionalSettings settings;
    settings.decimalSeparator = ",";
    settings.shortDateFormat = "dd.MM.yyyy";
    settings.twelveHour = false;
    settings.hourLeadingZero = true;
    platform::setRegionalSettingsOverride(settings);
    makeTable();
  }
  // The fixture is a function's static object, so this runs after main has returned. The session
  // stops before its files are deleted, and the error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~Fixture() {
    dbengine::Session::instance().stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void makeTable() {
    using dbengine::dbase::DbaseFieldSpec;
    auto writer = dbengine::dbase::DbaseTableWriter::create(
        root / "data" / "big.dbf", std::vector<DbaseFieldSpec>{{"ID", 'N', 9, 0},
                                                               {"NAME", 'C', 20, 0},
                                                               {"CITY", 'C', 15, 0},
                                                               {"AMOUNT", 'N', 12, 2},
                                                               {"RATIO", 'N', 16, 6},
                                                               {"ACTIVE", 'L', 1, 0},
                                                               {"BORN", 'D', 8, 0},
                                                               {"CODE", 'C', 8, 0}});
    for (std::int64_t i = 0; i < kRows; ++i) {
      // The values must follow the order of the fields above. Row 12345 becomes "Customer 2372",
      // 123.45, 0.012345, true, 1995-10-26 and "C345". The remainders keep names within 13
      // characters and days within 28, so texts fit and dates are valid.
      writer->append({i, "Customer " + std::to_string(i % 9973), std::string("Bonn"),
                      static_cast<double>(i % 100000) / 100.0,
                      static_cast<double>(i % 999983) / 1000000.0, i % 3 == 0,
                      dbengine::Date{1950 + static_cast<int>(i % 60), 1 + static_cast<int>(i % 12),
                                     1 + static_cast<int>(i % 28)},
                      "C" + std::to_string(i % 1000)});
    }
    writer->commit();
  }

  // Opens the benchmark's table as `table`.
  void open(dataaccess::TTable& table) const {
    table.setDatabaseName(QString::fromStdString((root / "data").string()));
    table.setTableName("big");
    table.open();
  }

  void loadLines() {
    // Binary mode keeps the line ends as they are in the file, so the size and the lines match its
    // bytes.
    std::ifstream in(root / "temp" / "tmp.txt", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fileBytes = static_cast<std::int64_t>(all.size());
    lines.clear();
    for (std::size_t start = 0; start < all.size();) {
      // Each line keeps its own line end, so writing the lines one after another gives the file's
      // bytes again. The last line must end in "\r\n" too, as the + 2 counts on a match. For
      // "a\r\nbc\r\n" the ends are 3 and 7, and 7 is the size, which stops the loop.
      const std::size_t end = all.find("\r\n", start) + 2;
      lines.push_back(all.substr(start, end - start));
      start = end;
    }
  }
};

Fixture& fixture() {
  // Built on the first call, which the benchmarks make before their timed loop, so creating the
  // million rows is not measured. All benchmarks share the one table.
  static Fixture f;
  return f;
}

// Call it after the timed loop, when the iteration count is final. The counter multiplies kRows by
// the iterations and divides by the time: 3 iterations in 6 seconds give 500,000 rows/s.
void report(benchmark::State& state, std::int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WriteTabSeparatedFile(benchmark::State& state) {
  Fixture& f = fixture();
  dataaccess::TTable table("Table2");
  f.open(table);
  for (auto _ : state) WriteTabSeparatedFile(table);
  // Only the size: the writer's memory is measured on its own (peak RSS of this benchmark).
  f.fileBytes = static_cast<std::int64_t>(fs::file_size(f.root / "temp" / "tmp.txt"));
  // A copy of the output for comparing it with that of another build.
  if (const char* copy = std::getenv("KESTREL_STAGING_COPY"))
    fs::copy_file(f.root / "temp" / "tmp.txt", copy, fs::copy_options::overwrite_existing);
  report(state, f.fileBytes);
}

void BM_BufferedWriteOfTheSameBytes(benchmark::State& state) {
  Fixture& f = fixture();
  // loadLines also sets fileBytes, so this benchmark can run alone under a filter. The preparation
  // stays outside the timed loop.
  if (f.lines.empty()) {  // needs the staging file once
    dataaccess::TTable table("Table2");
    f.open(table);
    WriteTabSeparatedFile(table);
    f.loadLines();
  }
  for (auto _ : state) {
    // Creating and closing the writer are timed as well, so the floor covers the whole life of the
    // file.
    platform::TextFileWriter out(f.root / "temp" / "floor.txt");
    for (const std::string& line : f.lines) out.write(line);
    out.close();
  }
  report(state, f.fileBytes);
}

// The table's share: moving through the records and reading every value, nothing written.
void BM_ReadRecordsOnly(benchmark::State& state) {
  Fixture& f = fixture();
  dataaccess::TTable table("Table2");
  f.open(table);
  for (auto _ : state) {
    std::size_t nonNull = 0;
    // Each iteration has to go back to the first record, since the previous one left the table at
    // its end.
    for (table.first(); !table.eof(); table.next())
      for (int i = 0; i < table.fieldCount(); ++i) nonNull += !table.field(i)->isNull();
    benchmark::DoNotOptimize(nonNull);
  }
  report(state, f.fileBytes);
}

// The engine's share: the cursor's records read in order, without the table component.
void BM_CursorReadOnly(benchmark::State& state) {
  Fixture& f = fixture();
  dataaccess::TTable table("Table2");
  f.open(table);
  // The cursor is reached through the table, which therefore stays open for the whole benchmark.
  dbengine::TableCursor& cursor = *table.cursor();
  dbengine::Row row;
  for (auto _ : state) {
    std::size_t nonNull = 0;
    const std::int64_t count = cursor.recordCount();
    for (std::int64_t i = 0; i < count; ++i) {
      cursor.readRecord(i, row);
      for (const auto& v : row) nonNull += !dbengine::isNull(v);
    }
    benchmark::DoNotOptimize(nonNull);
  }
  report(state, f.fileBytes);
}

// The formatting's share: every value text of rows held in memory, nothing read or written.
void BM_FormatValuesOnly(benchmark::State& state) {
  Fixture& f = fixture();
  dataaccess::TTable table("Table2");
  f.open(table);
  dbengine::TableCursor& cursor = *table.cursor();
  // A sample of 4096 rows is formatted over and over, which keeps memory small: 1,000,000 rows are
  // 244 full passes and 576 rows more.
  std::vector<dbengine::Row> rows(4096);
  for (std::size_t i = 0; i < rows.size(); ++i)
    cursor.readRecord(static_cast<std::int64_t>(i), rows[i]);
  std::vector<dbengine::FieldType> types;
  // Collected in field order, so types[i] describes row[i] in the loop below.
  for (const auto& d : cursor.fields()) types.push_back(d.type);
  const dataaccess::ValueTextFormatter formatter(platform::currentRegionalSettings());
  std::string line;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::int64_t n = 0; n < kRows; ++n) {
      const dbengine::Row& row = rows[static_cast<std::size_t>(n) % rows.size()];
      line.clear();
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Tabs go between values, so 8 columns have 7 of them and no line starts or ends with a
        // separator.
        if (i > 0) line += '\t';
        formatter.append(line, row[i], types[i]);
      }
      line += "\r\n";
      bytes += line.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // The rate uses the staging file's size, not the bytes counted here.
  report(state, f.fileBytes);
}

// Benchmarks run in the order registered. The writing ones come first and set fileBytes, which the
// other three report but do not compute; run alone under a filter, those have a size of 0.
BENCHMARK(BM_WriteTabSeparatedFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BufferedWriteOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadRecordsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CursorReadOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FormatValuesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
