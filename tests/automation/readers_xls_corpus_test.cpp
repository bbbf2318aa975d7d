// .xls workbooks written by LibreOffice and Gnumeric (tests/data/workbooks/xls, made by
// make_xls_corpus.sh) read exactly as LibreOffice reads them: every sheet is compared, cell by
// cell and row by row, with LibreOffice's own CSV export of the same file, made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "automation/readers/register.h"
#include "automation/readers/sheet_reader.h"
#include "readers_fixtures.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// The default path is relative, so without the environment variable the tests find the corpus only
// when they run from the folder that holds tests/data.
fs::path corpusFolder() {
  const char* data = std::getenv("KESTREL_TEST_DATA");
  return fs::path(data != nullptr ? data : "tests/data") / "workbooks" / "xls";
}

// Nothing can be escaped inside a POSIX single-quoted word, so each quote closes the word, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// LibreOffice's CSV export of every sheet (UTF-8, values rather than shown texts where the
// format allows): <folder>/<stem>-<sheet>.csv.
void exportCsvWithLibreOffice(const fs::path& workbook, const fs::path& folder) {
  // Creating the home folder also creates its parent, which the export then uses for the profile
  // and the CSV files.
  fs::create_directories(folder / "home");
  const std::string command =
      "HOME=" + shellQuoted((folder / "home").string()) + " soffice -env:UserInstallation=file://" +
      shellQuoted((folder / "profile").string()) + " --headless --convert-to " +
      shellQuoted(
          "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,false,false,false,-1") +
      " --outdir " + shellQuoted(folder.string()) + " " + shellQuoted(workbook.string()) +
      " >/dev/null 2>&1";
  // A failed ASSERT leaves only this helper, not the test that called it. The caller therefore
  // goes on, and stops at its own check that the CSV file exists.
  ASSERT_EQ(std::system(command.c_str()), 0) << "LibreOffice (soffice) must be installed";
}

// A small state machine over the bytes: inside quotes, commas and line breaks belong to the field,
// outside they end a field or a row. The text a,"b,c" gives the two fields a and b,c. A blank line
// gives a row with one empty field, so empty rows still count when row numbers are compared.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    any = true;
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote. This test must come before the
      // closing-quote test, which would otherwise end the field at the first of the pair.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it is cleared before the next field is
      // collected.
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else if (c != '\r') {
      field += c;
    }
  }
  // Keeps a last line that has no newline. After a final newline the flag is false, so "1,2\n"
  // gives one row and not an empty second one.
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<CivilDateTime> parseShownDate(const std::string& shown) {
  static const std::regex pattern(
      R"(^(?:(\d{4})-(\d{2})-(\d{2}))?\s*(?:(\d{1,2}):(\d{2}):(\d{2})(?:\s*(AM|PM))?)?$)");
  std::smatch m;
  // Both halves of the pattern are optional, so an empty text would match it; the explicit test
  // keeps an empty field from passing as a date.
  if (shown.empty() || !std::regex_match(shown, m, pattern)) return std::nullopt;
  CivilDateTime value{1899, 12, 31};
  if (m[1].matched) {
    value.year = std::stoi(m[1]), value.month = std::stoi(m[2]), value.day = std::stoi(m[3]);
  }
  if (m[4].matched) {
    value.hour = std::stoi(m[4]), value.minute = std::stoi(m[5]), value.second = std::stoi(m[6]);
    // The remainder turns hour 12 into 0 before the afternoon's 12 is added: 12:30 AM is 0:30,
    // 12:30 PM stays 12:30 and 2:05 PM is 14:05.
    if (m[7].matched) value.hour = value.hour % 12 + (m[7] == "PM" ? 12 : 0);
  }
  return value;
}

// Whether the reader's cell shows as LibreOffice's CSV field; the reason when it does not.
std::string mismatch(const Cell& cell, const std::string& shown) {
  // An empty result means agreement. The caller compares the result with "", so a failing
  // expectation prints the reason itself.
  switch (cell.kind) {
    case CellKind::empty:
      return shown.empty() ? "" : "the reader has no cell";
    case CellKind::text:
    case CellKind::error:
      return cell.text == shown ? "" : "the reader has '" + cell.text + "'";
    case CellKind::boolean:
      // A truth value may be exported as a digit or as a word, and either form is accepted.
      return shown == (cell.number != 0 ? "1" : "0") ||
                     shown == (cell.number != 0 ? "TRUE" : "FALSE")
                 ? ""
                 : "the reader has a truth value";
    case CellKind::number: {
      char* end = nullptr;
      const double value = std::strtod(shown.c_str(), &end);
      // strtod must use up the whole field, so "12 kg" is no number. The empty field is tested
      // separately because it also leaves the end pointer at the terminator. The tolerance is
      // absolute up to 1 and relative above it: for 1000 it is 1e-10.
      const bool same = !shown.empty() && *end == '\0' &&
                        std::fabs(value - cell.number) <= 1e-13 * std::max(1.0, std::fabs(value));
      return same ? "" : "the reader has the number " + std::to_string(cell.number);
    }
    case CellKind::date: {
      CivilDateTime mine = civilFromSerial(cell.number);
      // The parsed field has whole seconds only, so the fraction is dropped before the comparison.
      mine.millisecond = 0;
      if (cell.dateKind == DateKind::time) mine.year = 1899, mine.month = 12, mine.day = 31;
      if (cell.dateKind == DateKind::date) mine.hour = mine.minute = mine.second = 0;
      const auto theirs = parseShownDate(shown);
      if (theirs && *theirs == mine) return "";
      char text[64];
      std::snprintf(text, sizeof text, "the reader has the date %04d-%02d-%02d %02d:%02d:%02d",
                    mine.year, mine.month, mine.day, mine.hour, mine.minute, mine.second);
      return text;
    }
  }
  return "unknown kind";
}

// The expected sheet names in workbook order, and the zero-based index of the active sheet among
// them.
struct CorpusBook {
  const char* file;
  std::vector<std::string> sheets;
  std::size_t active;
};

class XlsCorpus : public testing::TestWithParam<CorpusBook> {};

// The reader's rows carry their own index while the CSV has a line for every row, so the two lists
// are walked together. A row the reader does not return is compared as a row without cells, and
// passes only if every field LibreOffice shows there is empty.
TEST_P(XlsCorpus, ReadsEverySheetAsLibreOfficeDoes) {
  const fs::path file = corpusFolder() / GetParam().file;
  ASSERT_TRUE(fs::exists(file)) << file;
  TempFolder folder;
  exportCsvWithLibreOffice(file, folder / "csv");

  auto reader = openSheetReader(file);
  EXPECT_EQ(reader->sheetNames(), GetParam().sheets);
  EXPECT_EQ(reader->activeSheet(), GetParam().active);
  for (std::size_t s = 0; s < reader->sheetNames().size(); ++s) {
    const std::string& name = reader->sheetNames()[s];
    const fs::path csv = folder / "csv" / (file.stem().string() + "-" + name + ".csv");
    ASSERT_TRUE(fs::exists(csv)) << csv;
    const auto expected = parseCsv(readFile(csv));
    const auto rows = readSheet(*reader, s);
    // Row indexes start at zero, so the last row's index plus one is the height of the sheet,
    // including gaps above that row.
    const std::size_t rowCount = rows.empty() ? 0 : rows.back().index + 1;
    EXPECT_EQ(rowCount, expected.size()) << "rows of sheet " << name;
    std::size_t next = 0;
    for (std::size_t r = 0; r < expected.size(); ++r) {
      static const std::vector<Cell> kNone;
      const bool present = next < rows.size() && rows[next].index == r;
      const std::vector<Cell>& cells = present ? rows[next++].cells : kNone;
      // Taking the longer side makes surplus cells of the reader and surplus fields of the CSV
      // both show up as mismatches.
      const std::size_t columns = std::max(cells.size(), expected[r].size());
      for (std::size_t c = 0; c < columns; ++c) {
        const Cell cell = c < cells.size() ? cells[c] : Cell{};
        const std::string shown = c < expected[r].size() ? expected[r][c] : "";
        const std::string problem = mismatch(cell, shown);
        EXPECT_EQ(problem, "") << name << " row " << r + 1 << " column " << c + 1
                               << ": LibreOffice shows '" << shown.substr(0, 80) << "'";
      }
    }
  }
}

const std::vector<std::string> kSheets1900{"Numbers", "Formulas", "Active sheet"};
const std::vector<std::string> kSheets1904{"Dates", "Second"};

INSTANTIATE_TEST_SUITE_P(Writers, XlsCorpus,
                         testing::Values(CorpusBook{"libreoffice-1900.xls", kSheets1900, 2},
                                         CorpusBook{"libreoffice-1904.xls", kSheets1904, 1},
                                         CorpusBook{"gnumeric-1900.xls", kSheets1900, 2},
                                         CorpusBook{"gnumeric-1904.xls", kSheets1904, 1}),
                         [](const auto& info) {
                           std::string name = fs::path(info.param.file).stem().string();
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so libreoffice-1900 becomes libreoffice_1900. The cast is
                           // needed because isalnum is undefined for negative char values.
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// What the corpus holds beyond what the comparison sees: the kinds of the formula results, the
// long shared string across record boundaries, and the dates of the 1904 system.
TEST(XlsCorpusKinds, FormulaResultsKeepTheirKinds) {
  for (const char* name : {"libreoffice-1900.xls", "gnumeric-1900.xls"}) {
    SCOPED_TRACE(name);
    auto reader = openSheetReader(corpusFolder() / name);
    const auto rows = readSheet(*reader, 1);
    ASSERT_EQ(rows.size(), 22u) << "a sheet of 22 formula rows";
    // Results are looked up by the label in the first column, so the checks below do not depend on
    // the order of the rows.
    std::map<std::string, Cell> byKind;
    for (const auto& row : rows) {
      ASSERT_EQ(row.cells.size(), 2u);
      byKind[row.cells[0].text] = row.cells[1];
    }
    EXPECT_EQ(byKind["sum"], Cell::ofNumber(999996));
    EXPECT_EQ(byKind["text"], Cell::ofText("abcd"));
    EXPECT_EQ(byKind["true"], Cell::ofBoolean(true));
    EXPECT_EQ(byKind["false"], Cell::ofBoolean(false));
    EXPECT_EQ(byKind["div0"], Cell::ofError("#DIV/0!"));
    EXPECT_EQ(byKind["na"], Cell::ofError("#N/A"));
    EXPECT_EQ(byKind["value"], Cell::ofError("#VALUE!"));
    EXPECT_EQ(byKind["ref"], Cell::ofError("#REF!"));
    EXPECT_EQ(byKind["num error"], Cell::ofError("#NUM!"));
    EXPECT_EQ(byKind["number"], Cell::ofNumber(25));
    EXPECT_EQ(byKind["negative"], Cell::ofNumber(-3));
    EXPECT_EQ(byKind["empty text"], Cell::ofText(""));
    EXPECT_EQ(byKind["date"].kind, CellKind::date);
    EXPECT_EQ(byKind["stamp"].dateKind, DateKind::dateTime);
    EXPECT_EQ(byKind["long text"].text.size(), 600u);
  }
}

TEST(XlsCorpusKinds, LongSharedStringCrossesRecords) {
  for (const char* name : {"libreoffice-1900.xls", "gnumeric-1900.xls"}) {
    SCOPED_TRACE(name);
    auto reader = openSheetReader(corpusFolder() / name);
    const auto rows = readSheet(*reader, 0);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const Row& r) {
      return !r.cells.empty() && r.cells[0].text == "long";
    });
    ASSERT_NE(row, rows.end());
    const std::string& text = row->cells[1].text;
    // A search that may match only at position 0 is a test for the beginning of the text. The
    // expected prefix mixes characters of one, two and three UTF-8 bytes.
    EXPECT_EQ(text.rfind("Zeile \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC \xD0\x96", 0), 0u);
    std::size_t characters = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx; leaving them out counts characters and not
    // bytes.
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    EXPECT_EQ(characters, 9000u);
  }
}

TEST(XlsCorpusKinds, DatesOfThe1904SystemBecomeDatesOfThe1900System) {
  for (const char* name : {"libreoffice-1904.xls", "gnumeric-1904.xls"}) {
    SCOPED_TRACE(name);
    auto reader = openSheetReader(corpusFolder() / name);
    const auto rows = readSheet(*reader, 0);
    ASSERT_GE(rows.size(), 3u);
    ASSERT_EQ(rows[1].cells[0].kind, CellKind::date);
    // 2024-01-31 is serial 45322 in the 1900 system and 43860 in the 1904 system, 1462 days less.
    // The plain number in the same row is also 45322, so a shift applied to every number would
    // show there.
    EXPECT_EQ(civilFromSerial(rows[1].cells[0].number), (CivilDateTime{2024, 1, 31}));
    EXPECT_EQ(rows[1].cells[2], Cell::ofNumber(45322)) << "a plain number is not shifted";
  }
}

// What the application's workbook gets from the reader: the sheet of 22 formula rows has 22 rows
// of two cells, typed as the application types them, and the third sheet is the active one.
TEST(XlsCorpusKinds, TheApplicationsWorkbookSeesEveryFormulaRow) {
  for (const char* name : {"libreoffice-1900.xls", "gnumeric-1900.xls"}) {
    SCOPED_TRACE(name);
    const fs::path file = corpusFolder() / name;
    const auto book = workbookFrom(std::shared_ptr<SheetReader>(openSheetReader(file)), file, name);
    EXPECT_EQ(book->active().name, "Active sheet");
    const auto& formulas = *book->sheets.at(1).data;
    EXPECT_EQ(formulas.rowCount(), 22);
    EXPECT_EQ(formulas.columnCount(), 2);
    using automation::excel::CellKind;
    // The application's cell kinds differ from the reader's: an error value such as #DIV/0!
    // arrives here as plain text, while the reader gives it a kind of its own.
    std::map<std::string, std::pair<CellKind, std::string>> byKind;  // texts live for the visit
    formulas.forEachRow([&](int, std::span<const automation::excel::Cell> cells) {
      ASSERT_EQ(cells.size(), 2u);
      byKind[std::string(cells[0].text)] = {cells[1].kind, std::string(cells[1].text)};
    });
    EXPECT_EQ(byKind["true"].first, CellKind::boolean);
    EXPECT_EQ(byKind["div0"], std::make_pair(CellKind::text, std::string("#DIV/0!")));
    EXPECT_EQ(byKind["stamp"].first, CellKind::dateTime);
    EXPECT_EQ(byKind["text from cell"], std::make_pair(CellKind::text, std::string("Anna!")));
  }
}

TEST(XlsCorpusRefusals, Excel95WorkbookNamesItsFormat) {
  const fs::path file = corpusFolder() / "gnumeric-biff7.xls";
  try {
    // Opening alone must throw; no sheet is read here.
    openSheetReader(file);
    FAIL() << "an Excel 5/95 workbook was read";
  } catch (const ReadError& error) {
    EXPECT_EQ(std::string(error.what()),
              "'" + file.string() +
                  "' cannot be opened: BIFF5 (Excel 5/95) workbooks are not supported; save it "
                  "as .xlsx or as an Excel 97-2003 workbook (.xls)");
  }
}

}  // namespace
