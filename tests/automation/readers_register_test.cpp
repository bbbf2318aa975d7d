// The readers behind the application's Workbooks.Open: the loaders registered by kind give a
// workbook whose active sheet streams its rows, gap rows included, and whose failures are the
// application's own errors.
#include <gtest/gtest.h>

#include "automation/automation_error.h"
#include "automation/excel/file_formats.h"
#include "automation/readers/register.h"
#include "readers_fixtures.h"

namespace {

using namespace readers_test;
namespace excel = automation::excel;

// Builds small files in a temporary folder, fetches a loader from the registry by file kind and
// checks the book it returns. Each test registers the readers before it asks for a loader. Rows
// are pulled through the sheet's forEachRow callback and copied into plain records, so that they
// can be compared once the streaming has ended. For a damaged file the test catches the error and
// looks at its message.
struct Seen {
  int row;
  std::vector<excel::CellKind> kinds;
  std::vector<std::string> texts;
};

std::vector<Seen> visit(const excel::Worksheet& sheet) {
  std::vector<Seen> seen;
  // The span owns none of its cells, so kinds and texts are copied before the callback returns.
  sheet.data->forEachRow([&](int row, std::span<const excel::Cell> cells) {
    Seen s{row, {}, {}};
    for (const auto& c : cells) s.kinds.push_back(c.kind), s.texts.emplace_back(c.text);
    seen.push_back(std::move(s));
  });
  return seen;
}

TEST(RegisteredReaders, XlsxOpensWithItsActiveSheetAndGapRows) {
  automation::readers::registerWorkbookReaders();
  TempFolder folder;
  const fs::path file = folder / "book.xlsx";
  writeZip(file,
           workbookParts({sheetXml("<row r=\"1\"><c r=\"A1\"><v>0</v></c></row>"),
                          sheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>id</t></is></c>"
                                   "<c r=\"C1\" t=\"e\"><v>#N/A</v></c></row>"
                                   "<row r=\"3\"><c r=\"B3\" t=\"b\"><v>1</v></c></row>")},
                         "<bookViews><workbookView activeTab=\"1\"/></bookViews>"));
  const auto loader = excel::workbookLoaderFor(excel::fileKindOf(file));
  ASSERT_TRUE(loader);
  const auto book = loader(file, "book.xlsx");
  ASSERT_EQ(book->sheets.size(), 2u);
  // activeTab counts from zero, so 1 picks the second sheet; the first holds a lone number and
  // would fail the checks below.
  EXPECT_EQ(book->activeSheet, 1);
  EXPECT_EQ(book->active().name, "Sheet2");
  EXPECT_EQ(book->active().data->rowCount(), 3);
  // A1 and C1 leave B1 out, yet the width counts up to the last column used, which gives 3.
  EXPECT_EQ(book->active().data->columnCount(), 3);
  const auto seen = visit(book->active());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kinds,
            (std::vector<excel::CellKind>{excel::CellKind::text, excel::CellKind::empty,
                                          excel::CellKind::text}));
  EXPECT_EQ(seen[0].texts[2], "#N/A");
  EXPECT_EQ(seen[1].row, 1);
  EXPECT_TRUE(seen[1].kinds.empty()) << "the empty row is visited without cells";
  // Row 3 ends at B3, so it has two cells and is not padded to the sheet's three columns.
  EXPECT_EQ(seen[2].kinds,
            (std::vector<excel::CellKind>{excel::CellKind::empty, excel::CellKind::boolean}));
}

TEST(RegisteredReaders, CsvOpensAndDamagedFilesAreApplicationErrors) {
  automation::readers::registerWorkbookReaders();
  TempFolder folder;
  const fs::path csv = folder / "list.csv";
  writeFile(csv, "a;b\n1;2\n");
  const auto book = excel::workbookLoaderFor(excel::FileKind::csv)(csv, "list.csv");
  // Two columns come out only if the semicolon is taken as the delimiter.
  EXPECT_EQ(book->active().data->columnCount(), 2);
  const fs::path broken = folder / "broken.xlsx";
  // The first four bytes are the signature of a zip entry, but no archive follows them.
  writeFile(broken, "PK\x03\x04 not really a zip");
  try {
    excel::workbookLoaderFor(excel::FileKind::xlsx)(broken, "broken.xlsx");
    FAIL() << "opened a damaged workbook";
  } catch (const automation::AutomationError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot be opened"), std::string::npos);
  }
}

}  // namespace
