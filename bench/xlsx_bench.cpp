// Export speed and memory: the automation's OpenText + SaveAs of a 1,000,000-row, 8-column tab
// file against a bare libxlsxwriter loop that reads the same file and writes the same cells.
// Peak memory is the process's ru_maxrss, so run one benchmark per process:
//   xlsx_bench --benchmark_filter=OpenTextSaveAs
//   xlsx_bench --benchmark_filter=BareLibxlsxwriter
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/desktop.h"
#include "automation/dispatch.h"

namespace {

namespace fs = std::filesystem;
// Times one pass each of two ways to turn the same generated tab file into a workbook, and reports
// the process's peak memory beside the time. main has tabFile write the text first, so making it
// costs neither benchmark anything. One benchmark then drives a spreadsheet object through
// late-bound calls, the other splits the lines itself and calls the library directly. Both save
// into one scratch folder, which main deletes at the end.
constexpr int kRows = 1000000;

// The static is set by the lambda on the first call, so later calls, including the clean-up in
// main, get the same path. The process id keeps runs side by side apart.
fs::path scratch() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / ("kestrel-xlsx-bench-" + std::to_string(getpid()));
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

// Header plus kRows records of an integer, a real, a text, a date, a boolean, a code with a
// leading zero, a date-time and a longer text.
const fs::path& tabFile() {
  static const fs::path file = [] {
    const fs::path f = scratch() / "tmp.txt";
    std::ofstream out(f, std::ios::binary);
    out << "ID\tPRICE\tNAME\tDAY\tOK\tCODE\tSTAMP\tNOTE\r\n";
    // Row 13, for example, holds 13, 3.25, "name 13", 2/14/2024, True, 013, 2/1/2023 2:05:09 PM
    // and its note. Days stop at 28, so they exist in every month.
    for (int r = 0; r < kRows; ++r)
      out << r << '\t' << r * 0.25 << "\tname " << r % 977 << '\t' << 1 + r % 12 << '/'
          << 1 + r % 28 << "/2024\t" << (r % 2 ? "True" : "False") << "\t0" << r % 10000 << '\t'
          << 1 + r % 12 << "/1/2023 " << 1 + r % 12 << ":05:09 PM\tsome longer note text " << r
          << "\r\n";
    // The stream is local to the lambda, so it is flushed and closed before a caller can open the
    // file.
    return f;
  }();
  return file;
}

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes, so 512000 becomes 500. It is a high-water mark that never
  // falls.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_OpenTextSaveAs(benchmark::State& state) {
  using namespace automation;
  setDesktopShowingEnabled(false);
  const std::string text = tabFile().string();
  for (auto _ : state) {
    DispatchPtr excel = createObject("Excel.Application");
    const Variant f = Variant::boolean(false), t = Variant::boolean(true);
    callMethod(getObject(excel, "Workbooks"), "OpenText", {text, 2, 1, 1, 1, f, t, f, f, f, f});
    // FreezePanes splits above the selected cell, so A2 has to be selected first to hold the
    // header row in place. Selecting A1 afterwards makes the header the active row for the bold
    // setting.
    callMethod(getProperty(excel, "Range", {"A2", "A2"}).asObject(), "Select");
    setProperty(getObject(excel, "ActiveWindow"), "FreezePanes", t);
    callMethod(getProperty(excel, "Range", {"A1", "A1"}).asObject(), "Select");
    setProperty(getObject(getObject(getObject(excel, "activecell"), "EntireRow"), "Font"), "bold",
                t);
    setProperty(getObject(excel, "Cells"), "ShrinkToFit", t);
    callMethod(getObject(excel, "Columns"), "AutoFit");
    std::string name = (scratch() / "automation.xlsx").string();
    callMethod(getObject(excel, "ActiveWorkbook"), "SaveAs",
               {Variant::byRef(name), -4143, "", "", f, f, 3, 1, f, 0, 0});
  }
  state.counters["peak_rss_MB"] = peakMegabytes();
}

void BM_BareLibxlsxwriter(benchmark::State& state) {
  const fs::path text = tabFile();
  for (auto _ : state) {
    lxw_workbook_options options{};
    // In this mode the library keeps just the current row in memory, so rows have to be written in
    // ascending order, as the loop does.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt((scratch() / "bare.xlsx").c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "tmp");
    std::ifstream in(text, std::ios::binary);
    std::string line;
    std::vector<std::string> fields;
    for (lxw_row_t row = 0; std::getline(in, line); ++row) {
      // getline removes only the "\n"; a "\r" left behind would end up in the last field.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t start = 0;
      for (lxw_col_t col = 0;; ++col) {
        const std::size_t tab = line.find('\t', start);
        // For the last field tab is npos, and substr cuts the oversized count at the end of the
        // line.
        const std::string value = line.substr(start, tab - start);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        // A field is a number only if strtod uses all of it: "3.25" does, "2/14/2024" stops at the
        // slash and stays text. Empty fields write no cell but still advance the column.
        if (!value.empty() && *end == '\0')
          worksheet_write_number(sheet, row, col, number, nullptr);
        else if (!value.empty())
          worksheet_write_string(sheet, row, col, value.c_str(), nullptr);
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
    }
    // Closing writes the file and frees the book, so it belongs inside the timed loop.
    workbook_close(book);
  }
  state.counters["peak_rss_MB"] = peakMegabytes();
}

BENCHMARK(BM_OpenTextSaveAs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareLibxlsxwriter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tabFile();  // written before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
