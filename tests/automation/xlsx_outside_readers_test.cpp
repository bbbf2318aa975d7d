// Workbooks saved by the package writer as other programs read them back from disk: openpyxl
// (values, types, formats, bold, shrink-to-fit, frozen pane, selection, widths), GDAL's XLSX
// driver (field types and values) and LibreOffice (CSV export). Each tool must be installed
// (scripts/install-deps.sh); a missing one fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "automation/excel/column_width.h"
#include "automation/excel/xlsx_saver.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/xlsx_inspect.h"

using namespace automation::excel;
namespace fs = std::filesystem;

namespace {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command (paths are our own scratch paths, quoted) and collects stdout+stderr.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> chunk{};
  while (::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) result.output += chunk.data();
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

using Stored = MemorySheetData::StoredCell;
Stored num(double v) {
  return {CellKind::number, v, false, {}};
}
Stored text(std::string v) {
  return {CellKind::text, 0, false, std::move(v)};
}
Stored flag(bool v) {
  return {CellKind::boolean, 0, v, {}};
}
Stored date(double v) {
  return {CellKind::date, v, false, {}};
}
Stored stamp(double v) {
  return {CellKind::dateTime, v, false, {}};
}
Stored time(double v) {
  return {CellKind::time, v, false, {}};
}
Stored none() {
  return {};
}

// A sheet formatted as the export formats it: bold first row, every cell shrinks to fit, the
// pane frozen above A2, A1 selected, columns fitted.
Workbook exportedBook(std::shared_ptr<const SheetData> data) {
  Worksheet sheet;
  sheet.name = "Data";
  sheet.data = data;
  sheet.frozenAt = CellArea{1, 0, 1, 0};
  sheet.formats.push_back({CellArea{0, 0, 0, kMaxColumns - 1}, true, std::nullopt});
  sheet.formats.push_back({CellArea{0, 0, kMaxRows - 1, kMaxColumns - 1}, std::nullopt, true});
  const std::vector<ColumnExtent> extents = data->measureColumns();
  for (const ColumnExtent& extent : extents)
    sheet.columnWidths.push_back(
        columnWidthFor(std::max(boldPixels(extent.firstRowPixels), extent.otherRowsPixels)));
  Workbook book;
  book.name = "book.xlsx";
  book.sheets.push_back(std::move(sheet));
  return book;
}

// Every cell as openpyxl reads it, one line each: "A1 <type> <value> <number format> <bold>
// <shrink>", then the sheet's frozen pane, active cell and column widths.
constexpr const char* kOpenpyxlDump = R"PY(
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.active
out = []
for row in sheet.iter_rows():
    for c in row:
        if c.value is None: continue
        value = c.value.isoformat() if hasattr(c.value, 'isoformat') else repr(c.value)
        out.append('%s %s %s %s %s %s' % (c.coordinate, type(c.value).__name__, value,
            c.number_format, c.font.b, c.alignment.shrink_to_fit))
out.append('title %s' % sheet.title)
out.append('freeze %s' % sheet.freeze_panes)
out.append('active %s' % sheet.sheet_view.selection[0].activeCell)
out.append('rows %d columns %d' % (sheet.max_row, sheet.max_column))
for letter, dim in sorted(sheet.column_dimensions.items()):
    out.append('width %s %.4f' % (letter, dim.width))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

class OutsideReaders : public AutomationTest {
 protected:
  fs::path save(const Workbook& book, const std::string& name = "book.xlsx") {
    const fs::path file = root() / name;
    saveXlsx(book, file, name);
    return file;
  }

  std::string openpyxl(const fs::path& file) {
    const fs::path script = root() / "dump.py";
    std::ofstream(script) << kOpenpyxlDump;
    const CommandResult r = run("/usr/bin/python3 " + quoted(script) + " " + quoted(file));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  std::string ogrinfo(const fs::path& file) {
    const CommandResult r =
        run("ogrinfo -ro -al -oo HEADERS=FORCE -oo FIELD_TYPES=AUTO " + quoted(file));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    return r.output;
  }

  // The sheet as LibreOffice exports it to CSV (UTF-8, comma, values as shown).
  std::string libreOfficeCsv(const fs::path& file) {
    const fs::path home = root() / "office-home";
    fs::create_directories(home);
    const fs::path out = root() / "csv";
    const CommandResult r =
        run("HOME=" + quoted(home) + " LC_ALL=C.UTF-8 soffice -env:UserInstallation=file://" +
            (home / "profile").string() +
            " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' "
            "--outdir " +
            quoted(out) + " " + quoted(file));
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(out / (file.stem().string() + ".csv"), std::ios::binary);
    EXPECT_TRUE(in) << "no CSV written: " << r.output;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

void expectLines(const std::string& output, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    EXPECT_NE(output.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << output;
}

std::shared_ptr<const SheetData> everyFieldType() {
  return std::make_shared<MemorySheetData>(std::vector<std::vector<Stored>>{
      {text("ID"), text("NAME"), text("PRICE"), text("OK"), text("DAY"), text("STAMP"), text("AT"),
       text("NOTE")},
      {num(1), text("bolt"), num(2.5), flag(true), date(45306), stamp(45306 + 13.5 / 24),
       time(0.25), text("first")},
      {num(-42), text("nut & <washer>"), num(0.1 + 0.2), flag(false), date(61), stamp(45351.75),
       time(0.999988425925926), none()},
      {num(1234567890123456.0), text(" spaced "), num(1e-5), flag(true), date(2958465),
       stamp(36526.5), time(0), text("last")},
  });
}

TEST_F(OutsideReaders, OpenpyxlReadsEveryTypeWithItsFormatAndTheSheetsLayout) {
  const fs::path file = save(exportedBook(everyFieldType()));
  const std::string out = openpyxl(file);
  expectLines(out, {
                       "A1 str 'ID' General True True",
                       "H1 str 'NOTE' General True True",
                       "A2 int 1 General False True",
                       "B2 str 'bolt' General False True",
                       "C2 float 2.5 General False True",
                       "D2 bool True General False True",
                       "E2 datetime 2024-01-15T00:00:00 mm-dd-yy False True",
                       "F2 datetime 2024-01-15T13:30:00 m/d/yy h:mm False True",
                       "G2 time 06:00:00 h:mm:ss False True",
                       "A3 int -42 General False True",
                       "B3 str 'nut & <washer>' General False True",
                       "C3 float 0.30000000000000004 General False True",
                       "D3 bool False General False True",
                       "E3 datetime 1900-03-01T00:00:00 mm-dd-yy False True",
                       "F4 datetime 2000-01-01T12:00:00 m/d/yy h:mm False True",
                       "G4 time 00:00:00 h:mm:ss False True",
                       "F3 datetime 2024-02-29T18:00:00 m/d/yy h:mm False True",
                       "A4 int 1234567890123456 General False True",
                       "B4 str ' spaced ' General False True",
                       "C4 float 1e-05 General False True",
                       "E4 datetime 9999-12-31T00:00:00 mm-dd-yy False True",
                       "H4 str 'last' General False True",
                       "title Data",
                       "freeze A2",
                       "active A1",
                       "rows 4 columns 8",
                   });
  EXPECT_EQ(out.find("H3 "), std::string::npos) << "an empty value makes no cell\n" << out;
  const std::map<int, double> widths = xlsx_inspect::XlsxFile(file).columnWidths();
  ASSERT_EQ(widths.size(), 8u);
  for (const auto& [column, width] : widths) {
    const std::string letter(1, static_cast<char>('A' + column - 1));
    char expected[64];
    std::snprintf(expected, sizeof expected, "width %s %.4f", letter.c_str(), width);
    expectLines(out, {expected});
  }
  // Sixteen digits need more room than "OK" in bold and TRUE/FALSE.
  EXPECT_GT(widths.at(1), widths.at(4));
}

TEST_F(OutsideReaders, GdalReadsFieldTypesAndValues) {
  const std::string out = ogrinfo(save(exportedBook(everyFieldType())));
  expectLines(out, {
                       "Feature Count: 3",
                       "ID: Integer64 (0.0)",
                       "NAME: String (0.0)",
                       "PRICE: Real (0.0)",
                       "DAY: Date (0.0)",
                       "STAMP: DateTime (0.0)",
                       "AT: Time (0.0)",
                       "  ID (Integer64) = 1",
                       "  NAME (String) = bolt",
                       "  PRICE (Real) = 2.5",
                       "  DAY (Date) = 2024/01/15",
                       "  STAMP (DateTime) = 2024/01/15 13:30:00",
                       "  AT (Time) = 06:00:00",
                       "  NAME (String) = nut & <washer>",
                       "  ID (Integer64) = -42",
                       "  PRICE (Real) = 1e-05",
                       "  OK (Integer(Boolean)) = 1",
                       "  OK (Integer(Boolean)) = 0",
                       "  DAY (Date) = 1900/03/01",
                       "  AT (Time) = 23:59:59",
                       "  NAME (String) =  spaced ",
                       "  STAMP (DateTime) = 2000/01/01 12:00:00",
                       "  NOTE (String) = last",
                       "  ID (Integer64) = 1234567890123456",
                   });
  // The empty NOTE of the second record is no field at all.
  const std::size_t second = out.find("OGRFeature(Data):3");
  EXPECT_EQ(out.substr(second, out.find("OGRFeature(Data):4") - second).find("NOTE"),
            std::string::npos)
      << out;
}

TEST_F(OutsideReaders, LibreOfficeExportsTheValues) {
  EXPECT_EQ(libreOfficeCsv(save(exportedBook(everyFieldType()))),
            "\"ID\",\"NAME\",\"PRICE\",\"OK\",\"DAY\",\"STAMP\",\"AT\",\"NOTE\"\n"
            "1,\"bolt\",2.5,TRUE,1/15/2024,1/15/2024 13:30,6:00:00,\"first\"\n"
            "-42,\"nut & <washer>\",0.3,FALSE,3/1/1900,2/29/2024 18:00,23:59:59,\n"
            "1234567890123456,\" spaced \",0.00001,TRUE,12/31/9999,1/1/2000 12:00,0:00:00,"
            "\"last\"\n");
}

}  // namespace
