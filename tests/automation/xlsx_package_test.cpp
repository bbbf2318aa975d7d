// The package's zip container and its failure behaviour: zip64 records made on small data by
// lowering the limit (read back by Python's zipfile, openpyxl and libzip), none in an ordinary
// file, and a save that fails at any write leaving neither a file under the target name nor its
// temporary file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <random>

#include "automation/automation_error.h"
#include "automation/excel/xlsx_saver.h"
#include "platform/file.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/xlsx_inspect.h"

using namespace automation::excel;
namespace fs = std::filesystem;

namespace {

// Runs the script with the workbook as its argument and returns stdout and stderr together. If the
// pipe cannot be opened, nothing is read and the status of -1 fails the check.
std::string runPython(const fs::path& script, const fs::path& file) {
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> chunk{};
  for (std::size_t got; pipe && (got = ::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
    out.append(chunk.data(), got);
  const int status = pipe ? ::pclose(pipe) : -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// `rows` records of a number, a text, a boolean and a date under a bold header.
Workbook bookOf(int rows, std::size_t textLength = 12) {
  // A fixed seed gives the same texts on each run, so a repeated save has the same content to
  // write. The test that fails one write after another depends on that.
  std::mt19937 random(11);
  std::vector<std::vector<MemorySheetData::StoredCell>> cells{{{CellKind::text, 0, false, "N"},
                                                               {CellKind::text, 0, false, "TEXT"},
                                                               {CellKind::text, 0, false, "OK"},
                                                               {CellKind::text, 0, false, "DAY"}}};
  for (int r = 1; r <= rows; ++r) {
    std::string text;
    for (std::size_t n = 0; n < textLength; ++n) text += static_cast<char>('a' + random() % 26);
    // The values follow from the record number, so a test can predict them: record 3000 holds
    // 3000.25, true because 3000 is even, and the day serial 48000, which is 2031-06-01.
    cells.push_back({{CellKind::number, r + 0.25, false, {}},
                     {CellKind::text, 0, false, text},
                     {CellKind::boolean, 0, r % 2 == 0, {}},
                     {CellKind::date, 0, false, {}}});
    cells.back()[3].number = 45000 + r;
  }
  Worksheet sheet;
  sheet.name = "Data";
  sheet.data = std::make_shared<MemorySheetData>(std::move(cells));
  sheet.frozenAt = CellArea{1, 0, 1, 0};
  sheet.formats.push_back({CellArea{0, 0, 0, kMaxColumns - 1}, true, std::nullopt});
  sheet.columnWidths = {6, 14, 4, 10};
  Workbook book;
  book.name = "book.xlsx";
  book.sheets.push_back(std::move(sheet));
  return book;
}

// testzip names the first damaged member, or gives None when all checksums match. The two PK
// signatures are the zip64 end record and its locator, and an extra field starting with 01 00
// marks a directory entry that carries zip64 values. The remaining lines show that the workbook
// still opens with its contents and layout.
constexpr const char* kZipCheck = R"PY(
import sys, zipfile, openpyxl
raw = open(sys.argv[1], 'rb').read()
archive = zipfile.ZipFile(sys.argv[1])
print('bad member', archive.testzip())
print('zip64 end', b'PK\x06\x06' in raw, b'PK\x06\x07' in raw)
print('zip64 entries', sum(1 for i in archive.infolist() if i.extra[:2] == b'\x01\x00'),
      'of', len(archive.infolist()))
sheet = openpyxl.load_workbook(sys.argv[1]).active
rows = list(sheet.iter_rows(values_only=True))
print('rows', len(rows), rows[1][0], rows[-1][0], rows[-1][2], rows[-1][3].date())
print('bold', sheet['A1'].font.b, sheet['A2'].font.b, 'freeze', sheet.freeze_panes)
)PY";

class XlsxPackage : public AutomationTest {
 protected:
  // The script is written afresh for each call and its stream closed before Python starts. The
  // report comes back as text, so a test can compare all of it at once.
  std::string check(const fs::path& file) {
    const fs::path script = root() / "check.py";
    std::ofstream(script) << kZipCheck;
    return runPython(script, file);
  }
};

TEST_F(XlsxPackage, AnArchiveForcedToZip64IsReadByZipfileOpenpyxlAndLibzip) {
  const fs::path file = root() / "big.xlsx";
  PackageOptions options;
  options.zip64Limit = 64;  // every part, offset and the directory pass it
  options.pieceBytes = 1000;
  options.workers = 3;
  saveXlsx(bookOf(3000), file, "big.xlsx", false, platform::realFileSystem(), options);
  // All eight entries carry zip64 values. The 3001 rows are the header and 3000 records, the first
  // with 1.25 and the last with 3000.25.
  EXPECT_EQ(check(file),
            "bad member None\n"
            "zip64 end True True\n"
            "zip64 entries 8 of 8\n"
            "rows 3001 1.25 3000.25 True 2031-06-01\n"
            "bold True False freeze A2\n");
  // Reads the same archive through the tests' own inspector as a further check. Record 3000 sits
  // in row 3001, and type b marks a boolean cell.
  const auto cells = xlsx_inspect::XlsxFile(file).cells();
  EXPECT_EQ(cells.at("A3001").value, "3000.25");
  EXPECT_EQ(cells.at("C3001").type, "b");
}

TEST_F(XlsxPackage, AnOrdinaryArchiveHasNoZip64Records) {
  const fs::path file = root() / "small.xlsx";
  // The same workbook with default options, so the contents match the zip64 test and the
  // difference in the archive comes from the options.
  saveXlsx(bookOf(3000), file, "small.xlsx");
  EXPECT_EQ(check(file),
            "bad member None\n"
            "zip64 end False False\n"
            "zip64 entries 0 of 8\n"
            "rows 3001 1.25 3000.25 True 2031-06-01\n"
            "bold True False freeze A2\n");
}

TEST_F(XlsxPackage, ASheetThatIsNotFiniteIsRefusedNamingTheCell) {
  Workbook book = bookOf(2);
  auto cells = std::vector<std::vector<MemorySheetData::StoredCell>>{
      {{CellKind::text, 0, false, "N"}},
      {{CellKind::number, 1, false, {}}},
      {{CellKind::number, std::numeric_limits<double>::infinity(), false, {}}}};
  // Replaces the generated data and keeps the rest of the sheet. The infinite number is in the
  // third row and first column, which the message counts from 1.
  book.sheets[0].data = std::make_shared<MemorySheetData>(std::move(cells));
  try {
    saveXlsx(book, root() / "inf.xlsx", "inf.xlsx");
    FAIL() << "saved";
  } catch (const automation::AutomationError& error) {
    EXPECT_STREQ(error.what(),
                 "'inf.xlsx' cannot be saved: the number in row 3, column 1 is not finite");
  }
  EXPECT_FALSE(fs::exists(root() / "inf.xlsx"));
}

// Only the target's folder entries that are not scratch folders of the fixture.
std::vector<std::string> leftovers(const fs::path& folder) {
  // The order of a directory listing is not defined, so callers compare against lists of at most
  // one name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != "temp") names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(XlsxPackage, AFailureAtAnyWriteLeavesNoFileAndNoTemporaryFile) {
  // Texts that hardly compress, so the file takes several writes.
  const Workbook book = bookOf(40000, 60);
  const fs::path target = root() / "book.xlsx";
  for (const platform::FaultKind kind :
       {platform::FaultKind::shortWrite, platform::FaultKind::noSpace}) {
    int failAt = 1;
    // Each round makes the next file call fail, until a round in which the fault is never reached.
    // If a save made six calls, rounds 1 to 6 would fail and round 7 would succeed and end the
    // loop.
    for (;; ++failAt) {
      // A new injector starts counting from the beginning. The test keeps shared ownership so it
      // can ask afterwards whether the fault occurred.
      auto injector = std::make_shared<platform::FaultInjector>(failAt, kind);
      platform::FaultyFileSystem files(platform::realFileSystem(), injector);
      std::string error;
      try {
        saveXlsx(book, target, "book.xlsx", false, files, PackageOptions{});
      } catch (const automation::AutomationError& e) {
        error = e.what();
      }
      if (!injector->fired()) {
        EXPECT_EQ(error, "");
        break;
      }
      // Only the start of the message is fixed, since the reason after it depends on the kind of
      // fault.
      EXPECT_TRUE(error.starts_with("'book.xlsx' cannot be saved: ")) << error;
      // The target does not exist before a failing round, so the folder has to be empty
      // afterwards.
      EXPECT_EQ(leftovers(root()), std::vector<std::string>{}) << "failing call " << failAt;
    }
    // Several writes, the sync and the rename were each made to fail once.
    EXPECT_GT(failAt, 4);
    // The file of the last, undisturbed round has to be complete: 40000 records under a header end
    // in row 40001.
    EXPECT_EQ(xlsx_inspect::XlsxFile(target).cells().at("A40001").value, "40000.25");
    // The next kind of fault must start without a target, or the check for leftovers would find
    // this file.
    fs::remove(target);
  }
}

TEST_F(XlsxPackage, AFailedSaveOverAnExistingFileKeepsItsBytes) {
  const fs::path target = root() / "book.xlsx";
  std::ofstream(target) << "old contents";
  // The very first file call fails, before anything of the new workbook can take the place of the
  // old file.
  auto injector = std::make_shared<platform::FaultInjector>(1, platform::FaultKind::noSpace);
  platform::FaultyFileSystem files(platform::realFileSystem(), injector);
  try {
    saveXlsx(bookOf(10), target, "book.xlsx", false, files, PackageOptions{});
    FAIL() << "saved";
  } catch (const automation::AutomationError& error) {
    EXPECT_STREQ(error.what(), "'book.xlsx' cannot be saved: No space left on device");
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old contents");
  // The old file is the one entry left, so the failed save has also removed its temporary file.
  EXPECT_EQ(leftovers(root()), std::vector<std::string>{"book.xlsx"});
}

TEST_F(XlsxPackage, EverySheetIsSavedInOrderWithTheActiveOneSelected) {
  Workbook book = bookOf(3);
  book.sheets.push_back(bookOf(5).sheets[0]);
  book.sheets[1].name = "Zweite & <letzte>";
  // Zero-based again: row 2, column 1 is B3, and the selection from row 1, column 1 to row 3,
  // column 2 is B2:C4. The name holds & and < so that it has to be escaped in the XML.
  book.sheets[1].frozenAt = CellArea{2, 1, 2, 1};
  book.sheets[1].selection = CellArea{1, 1, 3, 2};
  // Sheet indexes start at 0, so this is the second sheet.
  book.activeSheet = 1;
  const fs::path file = root() / "two.xlsx";
  saveXlsx(book, file, "two.xlsx");
  const fs::path script = root() / "sheets.py";
  std::ofstream(script) << R"PY(
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
print(book.sheetnames, book.active.title)
for sheet in book.worksheets:
    view = sheet.sheet_view
    print(sheet.title, sheet.max_row, view.tabSelected, sheet.freeze_panes,
          view.selection[0].activeCell, view.selection[0].sqref)
)PY";
  // Four and six rows are three and five records plus a header. The active cell B2 is the top left
  // corner of the selection, and the first sheet has no selected flag at all.
  EXPECT_EQ(runPython(script, file),
            "['Data', 'Zweite & <letzte>'] Zweite & <letzte>\n"
            "Data 4 None A2 A1 A1\n"
            "Zweite & <letzte> 6 True B3 B2 B2:C4\n");
}

// The sheet names go into the workbook in order, and `refused` is the one the error message must
// quote.
struct NameCase {
  std::vector<std::string> names;
  std::string refused;
};
class SheetNames : public XlsxPackage, public ::testing::WithParamInterface<NameCase> {};
TEST_P(SheetNames, ThatTheFormatCannotHoldAreRefusedAndNothingIsWritten) {
  Workbook book;
  for (const std::string& name : GetParam().names) {
    book.sheets.push_back(bookOf(1).sheets[0]);
    book.sheets.back().name = name;
  }
  try {
    saveXlsx(book, root() / "names.xlsx", "names.xlsx");
    FAIL() << "saved";
  } catch (const automation::AutomationError& error) {
    EXPECT_EQ(std::string(error.what()), "'names.xlsx' cannot be saved: the sheet name '" +
                                             GetParam().refused + "' is not valid");
  }
  // The folder has to be completely empty, so a refused name leaves no temporary file either.
  EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
}
// The cases are an empty name, a forbidden slash, apostrophes at the ends, 32 characters where
// Excel allows 31, and two names that differ only in case. For the pair, the second name is the
// one reported.
INSTANTIATE_TEST_SUITE_P(Refused, SheetNames,
                         ::testing::Values(NameCase{{""}, ""}, NameCase{{"a/b"}, "a/b"},
                                           NameCase{{"'quoted'"}, "'quoted'"},
                                           NameCase{{std::string(32, 'x')}, std::string(32, 'x')},
                                           NameCase{{"Data", "DATA"}, "DATA"}));

}  // namespace
