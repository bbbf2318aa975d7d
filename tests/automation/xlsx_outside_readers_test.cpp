// Workbooks saved by the package writer as other programs read them back from disk: openpyxl
// (values, types, formats, bold, shrink-to-fit, frozen pane, selection, widths), GDAL's XLSX
// driver (field types and values) and LibreOffice (CSV export). Each tool must be installed
// (scripts/install-deps.sh); a missing one fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "automation/excel/column_width.h"
#include "automation/excel/xlsx_saver.h"
#include "automation/readers/sheet_reader.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/xlsx_inspect.h"

using namespace automation::excel;
namespace fs = std::filesystem;

namespace {

// A status of -1 stands for a command that could not be started or did not exit normally. Callers
// that compare with 0 therefore treat both like a failing tool.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command (paths are our own scratch paths, quoted) and collects stdout+stderr.
CommandResult run(const std::string& command) {
  CommandResult result;
  // The redirection joins stderr to stdout, so a tool's error text appears in the failure message
  // and can be searched by the callers.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> chunk{};
  // Reading goes on until fread returns 0, so the pipe is drained before pclose waits for the
  // child. Appending by length keeps NUL bytes, which the round trip of the non-ASCII texts uses
  // as separators.
  for (std::size_t got; (got = ::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
    result.output.append(chunk.data(), got);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code, so it is unpacked here. A tool the shell
  // cannot find exits with 127 and so fails a check for 0.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep spaces and shell characters in the path literal. The path itself must hold no
// single quote, which would end the quoting early.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

using Stored = MemorySheetData::StoredCell;
// The fields are kind, number, boolean and text. This helper and those below fill the one field
// their kind uses and leave the others at zero, false or empty.
Stored num(double v) {
  return {CellKind::number, v, false, {}};
}
Stored text(std::string v) {
  return {CellKind::text, 0, false, std::move(v)};
}
Stored flag(bool v) {
  return {CellKind::boolean, 0, v, {}};
}
// Dates are day serials: 45306 is 2024-01-15 and 61 is 1900-03-01.
Stored date(double v) {
  return {CellKind::date, v, false, {}};
}
// The whole part is the day and the fraction the time of day, so 45306 + 13.5 / 24 is 2024-01-15
// 13:30.
Stored stamp(double v) {
  return {CellKind::dateTime, v, false, {}};
}
// A time is a fraction of a day with no day part: 0.25 is 06:00:00.
Stored time(double v) {
  return {CellKind::time, v, false, {}};
}
// A default cell is an empty value. The tests expect it to leave a gap in the row, not a cell with
// empty text.
Stored none() {
  return {};
}

// A sheet formatted as the export formats it: bold first row, every cell shrinks to fit, the
// pane frozen above A2, A1 selected, columns fitted.
Workbook exportedBook(std::shared_ptr<const SheetData> data) {
  Worksheet sheet;
  sheet.name = "Data";
  sheet.data = data;
  // Areas are zero-based, first row and column before last row and column. {1, 0, 1, 0} is the
  // single cell A2, so row 1 stays above the frozen pane.
  sheet.frozenAt = CellArea{1, 0, 1, 0};
  // The two formats overlap on row 1. Each leaves the property it does not set as nullopt, so they
  // add up: A1 is bold and shrinks, A2 shrinks without being bold.
  sheet.formats.push_back({CellArea{0, 0, 0, kMaxColumns - 1}, true, std::nullopt});
  sheet.formats.push_back({CellArea{0, 0, kMaxRows - 1, kMaxColumns - 1}, std::nullopt, true});
  // The data is dereferenced here, so it must not be null. A sheet without rows is allowed, and
  // one of the tests passes such a sheet.
  const std::vector<ColumnExtent> extents = data->measureColumns();
  // Only row 1 is bold, so only its extent is converted to bold pixels before the wider of the two
  // is taken. Leaving out the conversion would make a column too narrow when its heading is the
  // longest text.
  for (const ColumnExtent& extent : extents)
    sheet.columnWidths.push_back(
        columnWidthFor(std::max(boldPixels(extent.firstRowPixels), extent.otherRowsPixels)));
  // Selection and active sheet keep their defaults, which openpyxl is expected to report as A1 on
  // the sheet "Data".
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

// Each helper runs one tool on a saved file and returns its output as text for the test to
// compare. Scripts, workbooks, CSV files and the office profile all go under root(), so a test
// that saves two workbooks has to give them different names.
class OutsideReaders : public AutomationTest {
 protected:
  // The name serves both as the file name and as the name the saver puts in its error messages. An
  // exception from the saver passes through to the test.
  fs::path save(const Workbook& book, const std::string& name = "book.xlsx") {
    const fs::path file = root() / name;
    saveXlsx(book, file, name);
    return file;
  }

  std::string openpyxl(const fs::path& file) {
    const fs::path script = root() / "dump.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script) << kOpenpyxlDump;
    const CommandResult r = run("/usr/bin/python3 " + quoted(script) + " " + quoted(file));
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the output
    // still goes back to the test, whose own checks then fail too.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // Opens the file read-only and lists the layers with their fields and records, asking the driver
  // to work out field types from the cells.
  std::string ogrinfo(const fs::path& file) {
    const CommandResult r =
        run("ogrinfo -ro -al -oo HEADERS=FORCE -oo FIELD_TYPES=AUTO " + quoted(file));
    EXPECT_EQ(r.status, 0) << r.output;
    // GDAL can print an error and still exit with 0, so the text is searched as well. Test data
    // passed through here must therefore not contain the word ERROR.
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    return r.output;
  }

  // The sheet as LibreOffice exports it to CSV (UTF-8, comma, values as shown).
  std::string libreOfficeCsv(const fs::path& file) {
    // A home and profile of its own keeps the user's settings out of the result and avoids the
    // lock of a LibreOffice that is already running.
    const fs::path home = root() / "office-home";
    fs::create_directories(home);
    const fs::path out = root() / "csv";
    // In the filter options 44 and 34 are the character codes of the comma and the double quote.
    // The expected CSV strings in the tests depend on both.
    const CommandResult r =
        run("HOME=" + quoted(home) + " LC_ALL=C.UTF-8 soffice -env:UserInstallation=file://" +
            (home / "profile").string() +
            " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' "
            "--outdir " +
            quoted(out) + " " + quoted(file));
    EXPECT_EQ(r.status, 0) << r.output;
    // The converter names its output after the input's stem, so book.xlsx becomes csv/book.csv.
    // Two workbooks with the same stem would overwrite each other's CSV.
    std::ifstream in(out / (file.stem().string() + ".csv"), std::ios::binary);
    // The exit status alone does not prove that a CSV was written. If it is missing, the check
    // fails here and the function returns an empty string.
    EXPECT_TRUE(in) << "no CSV written: " << r.output;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The added newline pins the end of a line but not its start: "  ID (Integer64) = 1" cannot match
// the line ending in 1234567890123456. Order is not checked, and a line listed once may occur
// several times.
void expectLines(const std::string& output, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    EXPECT_NE(output.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << output;
}

// A header and three records that cover each kind plus its edge values. Serial 61 is the first day
// after the 29 February 1900 that the serial count includes though it never existed, and 2958465
// is 9999-12-31. 0.1 + 0.2 needs 17 digits to come back exactly, while 1234567890123456 lies below
// 2^53 and is exact in a double. 0.999988425925926 of a day is 86399 seconds, or 23:59:59. The
// note of the second record is left empty.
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
  // The script skips cells whose value is None, so the text "H3 " would appear only if the empty
  // note had come back as a value.
  EXPECT_EQ(out.find("H3 "), std::string::npos) << "an empty value makes no cell\n" << out;
  // Widths are read from the file a second way and compared with openpyxl's, so the test needs no
  // fixed numbers for them.
  const std::map<int, double> widths = xlsx_inspect::XlsxFile(file).columnWidths();
  // Stops the test here if columns are missing, because at(1) and at(4) further down would throw.
  ASSERT_EQ(widths.size(), 8u);
  for (const auto& [column, width] : widths) {
    // Column numbers start at 1, so 1 gives A and 8 gives H. The formula holds for single letters
    // only, that is up to column 26.
    const std::string letter(1, static_cast<char>('A' + column - 1));
    char expected[64];
    // The format must match the one in the Python script, four decimals included, since the two
    // are compared as text.
    std::snprintf(expected, sizeof expected, "width %s %.4f", letter.c_str(), width);
    expectLines(out, {expected});
  }
  // Sixteen digits need more room than "OK" in bold and TRUE/FALSE.
  EXPECT_GT(widths.at(1), widths.at(4));
}

// The header row supplies the field names, so four sheet rows give a feature count of 3. The
// values of a column decide its type: PRICE is Real because it holds fractions, and ID is
// Integer64 because sixteen digits do not fit in 32 bits.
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
  // The search is limited to the text between records 3 and 4, because NOTE also appears in the
  // field list and in the other records.
  EXPECT_EQ(out.substr(second, out.find("OGRFeature(Data):4") - second).find("NOTE"),
            std::string::npos)
      << out;
}

// The CSV holds values as the cell formats show them, so 0.1 + 0.2 appears as 0.3 and 1e-5 as
// 0.00001. Texts are quoted and numbers are not, which reveals a value stored with the wrong type.
// The empty note leaves a bare trailing comma.
TEST_F(OutsideReaders, LibreOfficeExportsTheValues) {
  EXPECT_EQ(libreOfficeCsv(save(exportedBook(everyFieldType()))),
            "\"ID\",\"NAME\",\"PRICE\",\"OK\",\"DAY\",\"STAMP\",\"AT\",\"NOTE\"\n"
            "1,\"bolt\",2.5,TRUE,1/15/2024,1/15/2024 13:30,6:00:00,\"first\"\n"
            "-42,\"nut & <washer>\",0.3,FALSE,3/1/1900,2/29/2024 18:00,23:59:59,\n"
            "1234567890123456,\" spaced \",0.00001,TRUE,12/31/9999,1/1/2000 12:00,0:00:00,"
            "\"last\"\n");
}

// Cells that follow the previous cell of their row are written without their reference; every
// reader must still place them, next to gaps left by empty values at the start, in the middle
// and at the end of a row.
TEST_F(OutsideReaders, CellsAfterGapsInARowKeepTheirColumns) {
  // Row 2 has gaps at its start and middle, row 3 a double gap, row 4 a single cell behind two
  // gaps, row 5 none, and row 6 ends early. A reader that merely counted cells would put d2 in
  // column B instead of D.
  const fs::path file = save(exportedBook(std::make_shared<MemorySheetData>(
      std::vector<std::vector<Stored>>{{text("A"), text("B"), text("C"), text("D")},
                                       {none(), num(2), none(), text("d2")},
                                       {num(3), none(), none(), flag(true)},
                                       {none(), none(), text("c4")},
                                       {num(5), text("b5"), num(7), text("d5")},
                                       {num(6), text("b6")}})));

  const std::string py = openpyxl(file);
  expectLines(py, {"B2 int 2 General False True", "D2 str 'd2' General False True",
                   "A3 int 3 General False True", "D3 bool True General False True",
                   "C4 str 'c4' General False True", "A5 int 5 General False True",
                   "B5 str 'b5' General False True", "C5 int 7 General False True",
                   "D5 str 'd5' General False True", "A6 int 6 General False True",
                   "B6 str 'b6' General False True", "rows 6 columns 4"});
  // The leading newline ties each name to the start of a line, and the trailing space separates A2
  // from a name such as A20. A1 is printed first, so the other cells all follow a newline.
  for (const char* absent : {"A2 ", "C2 ", "B3 ", "C3 ", "A4 ", "B4 ", "D4 ", "C6 ", "D6 "})
    EXPECT_EQ(py.find(std::string("\n") + absent), std::string::npos) << absent << "\n" << py;

  // LibreOffice pads each row to the four used columns, so row 4 ends with a comma and row 6 with
  // two.
  EXPECT_EQ(libreOfficeCsv(file),
            "\"A\",\"B\",\"C\",\"D\"\n,2,,\"d2\"\n3,,,TRUE\n,,\"c4\",\n5,\"b5\",7,\"d5\"\n"
            "6,\"b6\",,\n");

  const std::string gdal = ogrinfo(file);
  // Columns B, C and D mix texts with other values and so become String, which is why the numbers
  // 2 and 7 appear there as strings. Column A holds small whole numbers only and stays Integer.
  expectLines(gdal,
              {"Feature Count: 5", "  B (String) = 2", "  D (String) = d2", "  A (Integer) = 3",
               "  C (String) = c4", "  C (String) = 7", "  D (String) = d5", "  B (String) = b6"});
  // Number 3 is sheet row 3, which holds 3 in A and TRUE in D. A value shifted left into the gap
  // would show up as a field B.
  const std::size_t third = gdal.find("OGRFeature(Data):3");
  const std::string thirdRecord = gdal.substr(third, gdal.find("OGRFeature(Data):4") - third);
  EXPECT_NE(thirdRecord.find("  A (Integer) = 3"), std::string::npos) << gdal;
  EXPECT_EQ(thirdRecord.find("  B ("), std::string::npos) << gdal;

  namespace rd = automation::readers;
  // The program's own reader has to place the same cells, so it reads the very file the outside
  // tools were given.
  const std::unique_ptr<rd::SheetReader> reader = rd::openXlsxReader(file);
  const std::unique_ptr<rd::RowStream> rows = reader->rows(0);
  std::vector<std::pair<std::uint32_t, std::vector<rd::Cell>>> read;
  // The same row object is filled again on each pass, so its index and cells are copied out before
  // the next call.
  for (rd::Row row; rows->next(row);) read.emplace_back(row.index, row.cells);
  const rd::Cell gap;
  // Row indexes are zero-based, so sheet row 4 has index 3. Gaps before a value appear as default
  // cells, but the row ends at its last value: row 4 has three cells and row 6 has two.
  const std::vector<std::pair<std::uint32_t, std::vector<rd::Cell>>> expected{
      {0,
       {rd::Cell::ofText("A"), rd::Cell::ofText("B"), rd::Cell::ofText("C"),
        rd::Cell::ofText("D")}},
      {1, {gap, rd::Cell::ofNumber(2), gap, rd::Cell::ofText("d2")}},
      {2, {rd::Cell::ofNumber(3), gap, gap, rd::Cell::ofBoolean(true)}},
      {3, {gap, gap, rd::Cell::ofText("c4")}},
      {4,
       {rd::Cell::ofNumber(5), rd::Cell::ofText("b5"), rd::Cell::ofNumber(7),
        rd::Cell::ofText("d5")}},
      {5, {rd::Cell::ofNumber(6), rd::Cell::ofText("b6")}}};
  EXPECT_EQ(read, expected);
}

TEST_F(OutsideReaders, AnEmptyTableIsABoldFrozenHeaderRowAndASheetWithoutCellsStillOpens) {
  // Covers the two smallest tables: one with column names but no records, and one with no rows at
  // all. They get different file names so that neither the workbooks nor their CSV files overwrite
  // each other.
  const fs::path headerOnly =
      save(exportedBook(std::make_shared<MemorySheetData>(
               std::vector<std::vector<Stored>>{{text("ID"), text("NAME")}})),
           "header.xlsx");
  expectLines(openpyxl(headerOnly),
              {"A1 str 'ID' General True True", "B1 str 'NAME' General True True", "freeze A2",
               "active A1", "rows 1 columns 2"});
  // With one row only, GDAL takes it for data rather than for the header.
  expectLines(ogrinfo(headerOnly),
              {"Feature Count: 1", "  Field1 (String) = ID", "  Field2 (String) = NAME"});
  EXPECT_EQ(libreOfficeCsv(headerOnly), "\"ID\",\"NAME\"\n");

  const fs::path noCells =
      save(exportedBook(std::make_shared<MemorySheetData>(std::vector<std::vector<Stored>>{})),
           "empty.xlsx");
  // openpyxl counts at least one row and one column even when a sheet has no cells, so 1 and 1 is
  // the expected answer for an empty sheet.
  expectLines(openpyxl(noCells), {"title Data", "freeze A2", "rows 1 columns 1"});
  // Called directly rather than through the helper, so just the text is checked for errors and the
  // exit status is not.
  const CommandResult gdal = run("ogrinfo -ro -so " + quoted(noCells));
  EXPECT_EQ(gdal.output.find("ERROR"), std::string::npos) << gdal.output;
  // A sheet without cells still gives one empty line, not an empty file.
  EXPECT_EQ(libreOfficeCsv(noCells), "\n");
}

TEST_F(OutsideReaders, NonAsciiTextAndCharactersXmlCannotCarryComeBackAsTheyWere) {
  // The texts cover control characters and U+FFFE, which XML forbids, a carriage return, which an
  // XML parser would turn into a newline, and text that already looks like an escape. The last one
  // holds near misses with no digits, a capital X or too few digits. A hex escape in a C++ string
  // takes in all hex digits that follow, so the next character must not be one: the h of "here"
  // and the spaces are fine.
  const std::vector<std::string> texts = {"Äpfel – 東京 😀",
                                          "bell\x07here",
                                          "literal _x0041_ stays",
                                          "nul\x01 and \x1f end",
                                          "tab\there\nnext line",
                                          "carriage\rreturn",
                                          "not a character: \xEF\xBF\xBE",
                                          "_x_ and _X0041_ and _x12_"};
  std::vector<std::vector<Stored>> rows{{text("TEXT")}};
  // The heading takes row 1, so text n lands in cell A(n + 2). The lookup by cell name further
  // down relies on this.
  for (const std::string& t : texts) rows.push_back({text(t)});
  const fs::path file = save(exportedBook(std::make_shared<MemorySheetData>(rows)));

  // openpyxl (3.0) and GDAL hand the _xHHHH_ escapes through undecoded; decoded by the
  // format's rule they give back every text unchanged, nothing dropped.
  const fs::path script = root() / "texts.py";
  // Each text is written as raw bytes followed by a NUL. Newlines could not separate them, since
  // one of the texts contains a newline, while none contains a NUL.
  std::ofstream(script) << "import sys, openpyxl\n"
                           "sheet = openpyxl.load_workbook(sys.argv[1]).active\n"
                           "for (c,) in sheet.iter_rows(min_row=2, values_only=True):\n"
                           "    sys.stdout.buffer.write(c.encode('utf-8', 'surrogatepass') + "
                           "b'\\0')\n";
  const CommandResult r = run("/usr/bin/python3 " + quoted(script) + " " + quoted(file));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> back;
  // Each text ends with a NUL, so eight texts give eight pieces, and anything after the last NUL
  // is ignored.
  for (std::size_t at = 0, end; (end = r.output.find('\0', at)) != std::string::npos; at = end + 1)
    back.push_back(r.output.substr(at, end - at));
  // The loop below indexes both lists together, so a different count has to stop the test here.
  ASSERT_EQ(back.size(), texts.size());
  for (std::size_t n = 0; n < texts.size(); ++n)
    EXPECT_EQ(xlsx_inspect::decodeEscapes(back[n]), texts[n]);
  EXPECT_EQ(back[0], texts[0]);
  // Escaping the first underscore protects the literal. _x005F_ decodes to an underscore and the
  // rest, x0041_, is no longer a complete escape, so it is not turned into the letter A.
  EXPECT_EQ(back[2], "literal _x005F_x0041_ stays");

  // The sheet XML carries the escapes, and our own reader of it gets the texts back.
  const xlsx_inspect::XlsxFile book(file);
  const std::string xml = book.part("xl/worksheets/sheet1.xml");
  for (const char* escaped : {"bell_x0007_here", "literal _x005F_x0041_ stays",
                              "nul_x0001_ and _x001F_ end", "carriage_x000D_return", "_xFFFE_"})
    EXPECT_NE(xml.find(escaped), std::string::npos) << escaped;
  const auto cells = book.cells();
  for (std::size_t n = 0; n < texts.size(); ++n)
    EXPECT_EQ(cells.at("A" + std::to_string(n + 2)).value, texts[n]);

  // One column of texts only: GDAL sees no header row.
  expectLines(ogrinfo(file), {"Feature Count: 9", "  Field1 (String) = Äpfel – 東京 😀",
                              "  Field1 (String) = bell_x0007_here",
                              "  Field1 (String) = not a character: _xFFFE_"});
  // LibreOffice decodes the escapes.
  const std::string csv = libreOfficeCsv(file);
  // The quotes are part of the search, so the whole CSV field has to match and not just a piece of
  // it.
  EXPECT_NE(csv.find("\"Äpfel – 東京 😀\""), std::string::npos) << csv;
  EXPECT_NE(csv.find("\"literal _x0041_ stays\""), std::string::npos) << csv;
  EXPECT_NE(csv.find("\"bell\x07here\""), std::string::npos) << csv;
}

TEST_F(OutsideReaders, TextThatIsNoUtf8IsRefusedNamingItsCell) {
  // In UTF-8 the byte E9 starts a three-byte sequence, but here the string ends right after it.
  const std::string invalid = "caf\xE9";
  const Workbook book = exportedBook(std::make_shared<MemorySheetData>(
      std::vector<std::vector<Stored>>{{text("A"), text("B")}, {num(1), text(invalid)}}));
  try {
    save(book);
    // FAIL records the failure and returns without throwing, so the handler below does not catch
    // it.
    FAIL() << "saved";
  } catch (const automation::AutomationError& error) {
    // The message counts rows and columns from 1: the bad text sits at index 1, 1 of the data and
    // is reported as row 2, column 2.
    EXPECT_STREQ(error.what(),
                 "'book.xlsx' cannot be saved: the text in row 2, column 2 is not UTF-8");
  }
  EXPECT_FALSE(fs::exists(root() / "book.xlsx"));
}

// Every row of the grid filled: a header and 1,048,575 records of a number and a text, made as
// they are visited so the test holds no rows in memory.
class FullHeightSheet : public SheetData {
 public:
  int rowCount() const override { return kMaxRows; }
  int columnCount() const override { return 2; }
  // Rows are visited in ascending order from 0. The cell array lives only for the duration of one
  // call, so the visitor must take what it needs before it returns.
  void forEachRow(const RowVisitor& visit) const override {
    std::string label;
    for (int row = 0; row < kMaxRows; ++row) {
      label = row == 0 ? "LABEL" : "r" + std::to_string(row);
      // Multiples of one half are exact in a double, so the readers' values can be compared for
      // equality. Row 1 gives 0.5, row 2 gives 1 and the last row 1048575 * 0.5 = 524287.5.
      const Cell cells[] = {row == 0 ? Cell{CellKind::text, 0, false, "N"}
                                     : Cell{CellKind::number, row * 0.5, false, {}},
                            Cell{CellKind::text, 0, false, label}};
      visit(row, cells);
    }
  }
};

TEST_F(OutsideReaders, ASheetOfEveryRowTheGridHasIsReadToItsLastRow) {
  const fs::path file = save(exportedBook(std::make_shared<FullHeightSheet>()));

  const fs::path script = root() / "tall.py";
  // The read-only mode streams rows instead of building all cells in memory. The script counts
  // mismatches rather than printing them, so its output stays one line.
  std::ofstream(script) << R"PY(
import sys, openpyxl
sheet = openpyxl.load_workbook(sys.argv[1], read_only=True).active
count, last, bad = 0, None, 0
for row in sheet.iter_rows(values_only=True):
    count += 1
    if count > 1 and row != (float(count - 1) * 0.5 if (count - 1) % 2 else (count - 1) // 2, 'r%d' % (count - 1)):
        bad += 1
    last = row
print(count, bad, last)
)PY";
  const CommandResult r = run("/usr/bin/python3 " + quoted(script) + " " + quoted(file));
  EXPECT_EQ(r.status, 0) << r.output;
  // That is the number of rows including the header, no mismatches, and the last record.
  EXPECT_EQ(r.output, "1048576 0 (524287.5, 'r1048575')\n");

  const CommandResult gdal = run("ogrinfo -ro -so -al " + quoted(file));
  EXPECT_NE(gdal.output.find("Feature Count: 1048575\n"), std::string::npos) << gdal.output;
  EXPECT_NE(gdal.output.find("N: Real (0.0)\n"), std::string::npos) << gdal.output;

  const std::string csv = libreOfficeCsv(file);
  // Together with the first and last lines checked below, the line count shows that no rows were
  // cut off at either end.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kMaxRows);
  EXPECT_TRUE(csv.starts_with("\"N\",\"LABEL\"\n0.5,\"r1\"\n1,\"r2\"\n1.5,\"r3\"\n"))
      << csv.substr(0, 200);
  // The last 200 characters are shown on failure. Taking the minimum keeps the subtraction from
  // wrapping around when the CSV is shorter than that.
  EXPECT_TRUE(csv.ends_with("\n524287,\"r1048574\"\n524287.5,\"r1048575\"\n"))
      << csv.substr(csv.size() - std::min<std::size_t>(csv.size(), 200));
}

}  // namespace
