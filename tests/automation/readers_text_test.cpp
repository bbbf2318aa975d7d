// Delimited text as a one-sheet workbook: RFC 4180 quoting, the delimiter sniffed for .csv,
// tab for other text, UTF-8 with a byte order mark, values typed like a spreadsheet types them.
#include <gtest/gtest.h>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/text_reader.h"
#include "readers_fixtures.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// Writes small texts to files, reads them back as rows and compares the cells. Most tests go
// through readText, where the ending of the file name matters for the delimiter. The typing table
// calls typeTextValue directly, and the last test reads from memory without a file. The folder
// lasts only until readText returns, so the rows are collected in full before that.
std::vector<Row> readText(const std::string& name, const std::string& bytes) {
  TempFolder folder;
  const fs::path file = folder / name;
  writeFile(file, bytes);
  return readActiveSheet(file);
}

// An empty literal stands for an empty cell, not for a cell with empty text.
std::vector<Cell> texts(std::initializer_list<const char*> values) {
  std::vector<Cell> out;
  for (const char* v : values) out.push_back(*v ? Cell::ofText(v) : Cell{});
  return out;
}

TEST(DelimitedText, QuotesWithDelimitersLineBreaksAndDoubledQuotes) {
  const auto rows = readText("quoted.csv",
                             "name,note,city\r\n"
                             "\"Smith, John\",\"said \"\"hi\"\"\nand left\",Bern\r\n"
                             "plain,\"\",\"x\"y\n");
  // Four line breaks give three rows: the one inside quotes belongs to its field, and the last one
  // opens no new row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].cells, texts({"name", "note", "city"}));
  EXPECT_EQ(rows[1].index, 1u);
  EXPECT_EQ(rows[1].cells, texts({"Smith, John", "said \"hi\"\nand left", "Bern"}));
  // Text after a closing quote is appended, so "x"y gives xy, and a quoted empty field is an empty
  // cell.
  EXPECT_EQ(rows[2].cells, texts({"plain", "", "xy"}));
}

TEST(DelimitedText, SemicolonSniffedAndBomSkipped) {
  const auto rows = readText("semi.csv",
                             "\xEF\xBB\xBF"
                             "a;b,c;d\n1;2;3\n");
  ASSERT_EQ(rows.size(), 2u);
  // The first line has two semicolons and one comma, so b,c stays in one field. A byte order mark
  // that was kept would show in the first cell.
  EXPECT_EQ(rows[0].cells, texts({"a", "b,c", "d"}));
  EXPECT_EQ(rows[1].cells,
            (std::vector<Cell>{Cell::ofNumber(1), Cell::ofNumber(2), Cell::ofNumber(3)}));
}

TEST(DelimitedText, CommaWinsWhenTheHeaderQuotesItsSemicolons) {
  const auto rows = readText("comma.csv", "\"a;b\",c\n");
  // Outside the quotes there is one comma and no semicolon.
  EXPECT_EQ(rows.at(0).cells, texts({"a;b", "c"}));
}

TEST(DelimitedText, TabForTxtEmptyLinesAndColumnsKeepTheirPlace) {
  const auto rows = readText("tabs.txt", "a\t\tc\r\rx,y\t2\r");
  // A lone carriage return ends a line here. The empty line is not delivered, but the next row's
  // index still counts it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cells, texts({"a", "", "c"}));
  EXPECT_EQ(rows[1].index, 2u) << "the empty line counts as a row";
  EXPECT_EQ(rows[1].cells, (std::vector<Cell>{Cell::ofText("x,y"), Cell::ofNumber(2)}));
}

TEST(DelimitedText, UnclosedQuoteKeepsItsText) {
  EXPECT_EQ(readText("open.csv", "a,\"bc\nd").at(0).cells, texts({"a", "bc\nd"}));
}

struct TypeCase {
  const char* text;
  Cell cell;
};

class TextTyping : public testing::TestWithParam<TypeCase> {};

TEST_P(TextTyping, LikeASpreadsheetLoadingText) {
  EXPECT_EQ(typeTextValue(GetParam().text), GetParam().cell) << GetParam().text;
}

// Fifteen digits become a number and sixteen stay text, as do values with needless leading zeros.
// A date counts in days with the time as a fraction: 06:00 is 6 of 24 hours, hence 45293.25. 29
// February exists in 2024 but not in 2023, so the latter stays text.
INSTANTIATE_TEST_SUITE_P(
    Values, TextTyping,
    testing::Values(TypeCase{"", Cell{}}, TypeCase{"0", Cell::ofNumber(0)},
                    TypeCase{"42", Cell::ofNumber(42)}, TypeCase{"-0.25", Cell::ofNumber(-0.25)},
                    TypeCase{"+5", Cell::ofNumber(5)}, TypeCase{"0.5", Cell::ofNumber(0.5)},
                    TypeCase{"1.5e3", Cell::ofNumber(1500)}, TypeCase{"007", Cell::ofText("007")},
                    TypeCase{"00.5", Cell::ofText("00.5")},
                    TypeCase{"123456789012345", Cell::ofNumber(123456789012345.0)},
                    TypeCase{"1234567890123456", Cell::ofText("1234567890123456")},
                    TypeCase{" 5", Cell::ofNumber(5)}, TypeCase{"5 ", Cell::ofNumber(5)},
                    TypeCase{"1,000", Cell::ofText("1,000")},
                    TypeCase{"TRUE", Cell::ofBoolean(true)},
                    TypeCase{"false", Cell::ofBoolean(false)},
                    TypeCase{"2024-02-29", Cell::ofDate(45351, DateKind::date)},
                    TypeCase{"2023-02-29", Cell::ofText("2023-02-29")},
                    TypeCase{"2024-01-02 06:00", Cell::ofDate(45293.25, DateKind::dateTime)},
                    TypeCase{"2024-01-02T18:00:00", Cell::ofDate(45293.75, DateKind::dateTime)},
                    TypeCase{"12:00", Cell::ofDate(0.5, DateKind::time)},
                    TypeCase{"25:00", Cell::ofText("25:00")}, TypeCase{"abc", Cell::ofText("abc")},
                    TypeCase{"-", Cell::ofText("-")}, TypeCase{".", Cell::ofText(".")}));

TEST(DelimitedTextLimits, AFieldLongerThanACellIsAnError) {
  EXPECT_THROW(readText("long.csv", "a," + std::string(kMaxCellCharacters + 1, 'x') + "\n"),
               ReadError);
  // Exactly the limit, counted in characters not bytes, is fine.
  std::string full;
  // Each character takes two bytes, so the field has twice the limit in bytes.
  for (std::size_t i = 0; i < kMaxCellCharacters; ++i) full += "\xC3\xA9";
  EXPECT_EQ(readText("full.csv", full).at(0).cells.at(0).text.size(), 2 * kMaxCellCharacters);
}

TEST(DelimitedTextLimits, ALineWiderThanASheetIsAnError) {
  // kMaxColumns commas make one field more than that; one comma fewer below fills the sheet
  // exactly.
  EXPECT_THROW(readText("wide.csv", std::string(kMaxColumns, ',') + "x\n"), ReadError);
  EXPECT_EQ(readText("edge.csv", std::string(kMaxColumns - 1, ',') + "x\n").at(0).cells.size(),
            kMaxColumns);
}

TEST(DelimitedTextBuffer, StreamsFromMemoryAndCanBeReadAgain) {
  auto reader = openTextReaderFromBuffer("h1\th2\n1\t2\n", "memory.txt", '\t');
  EXPECT_EQ(reader->sheetNames(), std::vector<std::string>{"memory"});
  EXPECT_EQ(readSheet(*reader, 0).size(), 2u);
  // The second reading must start again from the first row; a reader that used up its buffer would
  // give none.
  EXPECT_EQ(readSheet(*reader, 0).size(), 2u);
  // Text has a single sheet, so index 1 is already out of range.
  EXPECT_THROW(reader->rows(1), ReadError);
}

}  // namespace
