// Workbooks from the writers at hand (tests/data/workbooks, made by make_corpus.py there) and a
// zip64 workbook from libxlsxwriter: the active sheet's row stream, as the import reads it,
// holds exactly what openpyxl reads from the same file.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "automation/readers/sheet_reader.h"
#include "readers_fixtures.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// What one reader saw in a cell: kind (n number, s text, b boolean, d date-time, e error) and
// value (numbers as written by Python's repr, text as hex of its UTF-8).
struct Seen {
  // Neither string may be empty or hold white space, because the dump is split at white space.
  // Hex, repr and the date form keep to that.
  std::string kind, value;
};
using SheetContent = std::map<std::pair<std::uint32_t, std::uint32_t>, Seen>;

// Prints one line per non-empty cell, with row and column counted from zero. The order of the
// branches matters: in Python a bool is also an int, and a datetime is also a date, so the
// narrower type is tested first. Half a second is added before the fraction is cut, which rounds
// to whole seconds as dateTimeText does. A bare time gets the day 1899-12-31, the day of serial 0.
// With data_only, a formula yields its stored result.
const char* const kOpenpyxlDump = R"(
import datetime, sys
import openpyxl
book = openpyxl.load_workbook(sys.argv[1], data_only=True)
for row in book.active.iter_rows():
    for cell in row:
        v = cell.value
        if v is None or v == "":
            continue
        if cell.data_type == "e":
            kind, text = "e", str(v).encode().hex()
        elif isinstance(v, bool):
            kind, text = "b", "1" if v else "0"
        elif isinstance(v, datetime.datetime):
            v = (v + datetime.timedelta(microseconds=500000)).replace(microsecond=0)
            kind, text = "d", v.strftime("%Y-%m-%dT%H:%M:%S")
        elif isinstance(v, datetime.date):
            kind, text = "d", v.strftime("%Y-%m-%dT00:00:00")
        elif isinstance(v, datetime.time):
            kind, text = "d", "1899-12-31T" + v.strftime("%H:%M:%S")
        elif isinstance(v, (int, float)):
            kind, text = "n", repr(float(v))
        else:
            kind, text = "s", str(v).encode().hex()
        print(cell.row - 1, cell.column - 1, kind, text, sep="\t")
)";

// Gives the lower-case form that Python's hex() prints, so the two sides compare as strings. The
// loop variable is unsigned because a byte such as 0xC3 could be negative as a plain char and
// index before the table. "Ä" in UTF-8 becomes "c384".
std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs the dump script in a separate Python process and parses what it prints. A failure throws,
// so a missing module can't pass for an empty sheet.
SheetContent readWithOpenpyxl(const fs::path& file) {
  TempFolder folder;
  const fs::path script = folder / "dump.py";
  writeFile(script, kOpenpyxlDump);
  // The single quotes keep the shell from splitting a path that contains blanks.
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'";
  // The deleter closes the pipe if an exception leaves the function before the explicit pclose
  // below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get()))
    output.append(buffer, got);
  // release() takes the pipe from the owner, so it is closed once and the exit status of the
  // script can be seen. The output has been read to its end by now.
  if (pclose(pipe.release()) != 0) throw std::runtime_error("openpyxl failed on " + file.string());
  SheetContent content;
  // Extraction skips tabs and line ends alike and stops at the end of the output.
  std::istringstream lines(output);
  std::uint32_t row = 0, column = 0;
  Seen seen;
  while (lines >> row >> column >> seen.kind >> seen.value) content[{row, column}] = seen;
  return content;
}

// Rounds to the nearest second first, since a serial is a binary fraction and may fall a hair
// short of the intended time. 45351.75 gives 2024-02-29T18:00:00.
std::string dateTimeText(double serial) {
  const CivilDateTime t = civilFromSerial(std::round(serial * 86400) / 86400);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Brings our cells into the same kinds and spellings as the dump. Empty cells and empty text are
// left out, because the script skips them too.
SheetContent readWithOurReader(const fs::path& file) {
  SheetContent content;
  for (const Row& row : readActiveSheet(file)) {
    // The column is the position in the row's cell list, so gaps between filled cells show up as
    // cells of kind empty.
    for (std::uint32_t column = 0; column < row.cells.size(); ++column) {
      const Cell& cell = row.cells[column];
      Seen seen;
      switch (cell.kind) {
        case CellKind::empty:
          // Inside the switch, continue moves on to the next column and so bypasses the store
          // after the switch, which a break would reach.
          continue;
        case CellKind::number: {
          char exact[40];
          // Seventeen significant digits are enough to get the identical double back from the
          // text.
          std::snprintf(exact, sizeof exact, "%.17g", cell.number);
          seen = {"n", exact};
          break;
        }
        case CellKind::text:
          if (cell.text.empty()) continue;
          seen = {"s", hex(cell.text)};
          break;
        case CellKind::boolean:
          // A boolean cell carries its value in the number field.
          seen = {"b", cell.number != 0 ? "1" : "0"};
          break;
        case CellKind::error:
          seen = {"e", hex(cell.text)};
          break;
        case CellKind::date:
          seen = {"d", dateTimeText(cell.number)};
          break;
      }
      // The row index counts from zero, in step with the cell.row - 1 of the script.
      content[{row.index, column}] = seen;
    }
  }
  return content;
}

// Numbers are compared as doubles (Python's repr and %.17g spell one value differently).
void expectSameContent(const SheetContent& ours, const SheetContent& theirs) {
  // The first pass finds cells we miss or read differently; the second, further down, finds cells
  // we report and openpyxl doesn't. Either pass alone would let one kind of difference through.
  for (const auto& [at, seen] : theirs) {
    const auto mine = ours.find(at);
    if (mine == ours.end()) {
      ADD_FAILURE() << "row " << at.first + 1 << " column " << at.second + 1 << ": openpyxl reads "
                    << seen.kind << " " << seen.value << ", we read nothing";
      // There is no cell of ours to compare, and using the iterator would be undefined.
      continue;
    }
    EXPECT_EQ(mine->second.kind, seen.kind)
        << "row " << at.first + 1 << " column " << at.second + 1;
    if (seen.kind == "n" && mine->second.kind == "n") {
      // The doubles must be identical, with no tolerance, since both readers start from the same
      // digits in the file.
      EXPECT_EQ(std::strtod(mine->second.value.c_str(), nullptr),
                std::strtod(seen.value.c_str(), nullptr))
          << "row " << at.first + 1 << " column " << at.second + 1;
    } else {
      EXPECT_EQ(mine->second.value, seen.value)
          << "row " << at.first + 1 << " column " << at.second + 1;
    }
  }
  for (const auto& [at, seen] : ours) {
    EXPECT_TRUE(theirs.count(at)) << "row " << at.first + 1 << " column " << at.second + 1
                                  << ": we read " << seen.kind << " " << seen.value
                                  << ", openpyxl nothing";
  }
}

// The environment variable names the data folder; without it the path is relative to the working
// directory, so the tests then have to start where tests/data can be found.
fs::path corpusFolder() {
  const char* data = std::getenv("KESTREL_TEST_DATA");
  return fs::path(data != nullptr ? data : "tests/data") / "workbooks";
}

// The part before the dot also becomes the test name, so two entries must not become equal once
// their underscores are gone.
std::vector<std::string> corpusFiles() {
  return {"openpyxl.xlsx",
          "openpyxl_1904.xlsx",
          "openpyxl_write_only.xlsx",
          "xlsxwriter.xlsx",
          "xlsxwriter_1904.xlsx",
          "xlsxwriter_constant_memory.xlsx",
          "xlsxwriter_zip64.xlsx",
          "libreoffice.xlsx",
          "libreoffice_1904.xlsx",
          "libreoffice_from_ods.xlsx",
          "gnumeric.xlsx",
          "gdal.xlsx"};
}

class WriterCorpus : public testing::TestWithParam<std::string> {};

TEST_P(WriterCorpus, ReadsWhatOpenpyxlReads) {
  const fs::path file = corpusFolder() / GetParam();
  ASSERT_TRUE(fs::exists(file)) << file;
  const SheetContent theirs = readWithOpenpyxl(file);
  // Guards against a hollow pass: if both readers saw an almost empty sheet, the comparison would
  // succeed without having proved much.
  ASSERT_GT(theirs.size(), 20u) << "openpyxl read the fixture";
  expectSameContent(readWithOurReader(file), theirs);
}

INSTANTIATE_TEST_SUITE_P(Files, WriterCorpus, testing::ValuesIn(corpusFiles()),
                         [](const auto& info) {
                           // Turns the file name into a test name without underscores or dot: each
                           // underscore is dropped and the letter after it raised, so
                           // "libreoffice_from_ods.xlsx" becomes "LibreofficeFromOds".
                           std::string name;
                           bool upper = true;
                           for (char c : info.param.substr(0, info.param.find('.'))) {
                             if (c == '_') {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(c)) : c;
                             upper = false;
                           }
                           return name;
                         });

// libxlsxwriter's zip64 option puts a zip64 field in every local header (and "version needed"
// 4.5 there only), the layout of the large workbooks it writes.
TEST(Zip64Workbook, FromLibxlsxwriterReadsWhatOpenpyxlReads) {
  TempFolder folder;
  const fs::path file = folder / "zip64.xlsx";
  lxw_workbook_options options{};
  options.use_zip64 = LXW_TRUE;
  lxw_workbook* book = workbook_new_opt(file.c_str(), &options);
  ASSERT_NE(book, nullptr);
  lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
  lxw_format* dates = workbook_add_format(book);
  // The number format is what marks column C as dates; the cells themselves store plain serials.
  format_set_num_format(dates, "yyyy-mm-dd hh:mm:ss");
  std::size_t booleans = 0;
  for (int r = 0; r < 5000; ++r) {
    worksheet_write_number(sheet, r, 0, r * 1.25, nullptr);
    worksheet_write_string(sheet, r, 1, ("item " + std::to_string(r % 97)).c_str(), nullptr);
    // The remainders keep the parts in range, and days stop at 28 so that they exist in February
    // too. Row 59 gives 2029-12-04 11:59:59.
    lxw_datetime when{2000 + r % 30, 1 + r % 12, 1 + r % 28, r % 24, r % 60, double(r % 60)};
    worksheet_write_datetime(sheet, r, 2, &when, dates);
    // Every third row leaves column D empty, so the sheet has gaps and the cell count needs the
    // separate counter.
    if (r % 3 != 0) {
      worksheet_write_boolean(sheet, r, 3, r % 2, nullptr);
      ++booleans;
    }
  }
  // The package is written on closing, so the file can't be read before this call.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  const std::string bytes = readFile(file);
  // After the four signature bytes comes the version needed, 0x2d = 45 for 4.5. The length is
  // given explicitly because the literal contains a zero byte.
  ASSERT_EQ(bytes.substr(0, 6), std::string("PK\x03\x04\x2d\x00", 6)) << "a zip64 local header";
  const SheetContent theirs = readWithOpenpyxl(file);
  // Three filled columns give 15000 cells and the booleans add 3333, since 1667 of the 5000 row
  // numbers are divisible by three.
  ASSERT_EQ(theirs.size(), 5000u * 3 + booleans);
  expectSameContent(readWithOurReader(file), theirs);
}

}  // namespace
