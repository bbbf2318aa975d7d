// The .xlsx reader on workbooks written by libxlsxwriter and on hand-made packages that pin the
// quirks other writers produce.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <charconv>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/xlsx_reader.h"
#include "readers_fixtures.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// Checks the .xlsx reader against two sources of workbooks: files produced through the
// libxlsxwriter API, and packages put together part by part from XML strings. Each test builds a
// file (or a buffer), opens it with the reader and compares the rows with literal Cell values. Row
// indexes in the results count from zero while the XML counts from one, so r="2" is expected as
// index 1. The style sheet helper feeds the date tests: a cell's s attribute picks an entry of
// cellXfs by position, and the lone date format in cellStyleXfs is there to expose a reader that
// counts the wrong list.
std::string styles(const std::string& numFmts, const std::vector<int>& xfFormats) {
  std::string xfs;
  for (int id : xfFormats) xfs += "<xf numFmtId=\"" + std::to_string(id) + "\" fontId=\"0\"/>";
  return std::string("<?xml version=\"1.0\"?><styleSheet ") + kMainNs + "><numFmts>" + numFmts +
         "</numFmts><cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs><cellXfs>" + xfs +
         "</cellXfs></styleSheet>";
}

// ---- written by libxlsxwriter, with shared strings and (constant memory) inline strings ----

class WrittenWorkbook : public testing::TestWithParam<bool> {
 protected:
  // Writes the same two sheets in both parameter modes. In constant memory mode libxlsxwriter puts
  // strings inline and flushes each row once a later one begins, so cells must be written in
  // ascending row order; a write to an earlier row would be lost.
  fs::path write() {
    const fs::path file = folder_ / "written.xlsx";
    lxw_workbook_options options{};
    options.constant_memory = GetParam() ? 1 : 0;
    lxw_workbook* book = workbook_new_opt(file.c_str(), &options);
    lxw_worksheet* first = workbook_add_worksheet(book, "First");
    lxw_worksheet* second = workbook_add_worksheet(book, "Second");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "dd.mm.yyyy");
    lxw_format* stamp = workbook_add_format(book);
    format_set_num_format(stamp, "yyyy-mm-dd hh:mm:ss");
    lxw_format* clock = workbook_add_format(book);
    format_set_num_format_index(clock, 20);  // built-in h:mm
    lxw_format* money = workbook_add_format(book);
    // The d in [Red] and the E in the quoted EUR are letters that a plain search for date codes
    // could trip over, so this format checks that colours and literals are skipped before a number
    // is judged to be a date.
    format_set_num_format(money, "[Red]#,##0.00\" EUR\"");
    worksheet_write_string(first, 0, 0, "not active", nullptr);
    worksheet_write_string(second, 0, 0, "name", nullptr);
    worksheet_write_string(second, 0, 1, "value", nullptr);
    worksheet_write_string(second, 1, 0, "Grüße, \"quoted\"", nullptr);
    worksheet_write_number(second, 1, 1, 1.25, nullptr);
    worksheet_write_boolean(second, 1, 2, 1, nullptr);
    // libxlsxwriter does not calculate formulas, so the result has to be passed in: B2 holds 1.25
    // and the cached value is 2.5.
    worksheet_write_formula_num(second, 1, 3, "=B2*2", nullptr, 2.5);
    lxw_datetime day{2024, 2, 29, 0, 0, 0};
    worksheet_write_datetime(second, 1, 4, &day, date);
    // Half a minute before the year ends the day fraction is 86370 / 86400, about 0.99965, so
    // sloppy rounding of the serial would carry the moment into 2024.
    lxw_datetime moment{2023, 12, 31, 23, 59, 30};
    worksheet_write_datetime(second, 1, 5, &moment, stamp);
    worksheet_write_number(second, 1, 6, 0.75, clock);
    worksheet_write_number(second, 1, 7, 1234.5, money);
    worksheet_write_string(second, 3, 2, "after a gap", nullptr);  // row 3 empty, A and B empty
    // Makes the second sheet the active one, so that a reader which simply takes the first sheet
    // gets "not active" instead of the expected rows.
    worksheet_activate(second);
    // Closing writes the file and frees the workbook with its sheets and formats, so none of the
    // pointers above may be used afterwards. EXPECT is needed here because googletest's ASSERT
    // macros work only in functions returning void.
    EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
    return file;
  }
  TempFolder folder_;
};

// Four rows are spanned but three come back: row 3 has no cells and is left out, which is why the
// last row is checked by its index and not by its position. The size checks are ASSERTs because
// the lines after them index into the vectors.
TEST_P(WrittenWorkbook, ReadsTheActiveSheetWithEveryCellType) {
  auto reader = openSheetReader(write());
  EXPECT_EQ(reader->sheetNames(), (std::vector<std::string>{"First", "Second"}));
  ASSERT_EQ(reader->activeSheet(), 1u);
  const auto rows = readSheet(*reader, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].cells, (std::vector<Cell>{Cell::ofText("name"), Cell::ofText("value")}));
  const auto& r = rows[1].cells;
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], Cell::ofText("Grüße, \"quoted\""));
  EXPECT_EQ(r[1], Cell::ofNumber(1.25));
  EXPECT_EQ(r[2], Cell::ofBoolean(true));
  EXPECT_EQ(r[3], Cell::ofNumber(2.5)) << "a formula gives its cached value";
  ASSERT_EQ(r[4].kind, CellKind::date);
  EXPECT_EQ(r[4].dateKind, DateKind::date);
  EXPECT_EQ(civilFromSerial(r[4].number), (CivilDateTime{2024, 2, 29}));
  ASSERT_EQ(r[5].kind, CellKind::date);
  EXPECT_EQ(r[5].dateKind, DateKind::dateTime);
  EXPECT_EQ(civilFromSerial(r[5].number), (CivilDateTime{2023, 12, 31, 23, 59, 30}));
  // 0.75 of a day is 18:00. The built-in format has no date part, so the kind is time although the
  // value is a serial like the others.
  EXPECT_EQ(r[6], Cell::ofDate(0.75, DateKind::time));
  EXPECT_EQ(r[7], Cell::ofNumber(1234.5)) << "a colour and a quoted literal make no date";
  EXPECT_EQ(rows[2].index, 3u);
  // The only text of this row is in column C, so A and B must come back as empty cells; a cell's
  // place in the vector is its column.
  ASSERT_EQ(rows[2].cells.size(), 3u);
  EXPECT_EQ(rows[2].cells[0].kind, CellKind::empty);
  EXPECT_EQ(rows[2].cells[2], Cell::ofText("after a gap"));
}

// Reads the sheets out of the active order and one of them twice, so no state of an earlier pass
// may leak into a later one. Sheet numbers start at zero, so with two sheets 2 is the first
// invalid one.
TEST_P(WrittenWorkbook, ReadsAnotherSheetAndAgain) {
  auto reader = openSheetReader(write());
  EXPECT_EQ(readSheet(*reader, 0).at(0).cells.at(0), Cell::ofText("not active"));
  EXPECT_EQ(readSheet(*reader, 1).size(), 3u);
  EXPECT_EQ(readSheet(*reader, 1).size(), 3u) << "a sheet can be streamed twice";
  EXPECT_THROW(reader->rows(2), ReadError);
}

// Bool() runs each test with false and then true; the name generator mirrors write(), where true
// turns on constant memory and with it inline strings.
INSTANTIATE_TEST_SUITE_P(SharedAndInlineStrings, WrittenWorkbook, testing::Bool(),
                         [](const auto& info) { return info.param ? "inline" : "shared"; });

// ---- hand-made packages -------------------------------------------------------------------

class HandMade : public testing::Test {
 protected:
  // Packs the parts into a file and reads the sheet that the workbook names as active. The stored
  // flag is passed on to writeZip; tests leave it false unless the packing itself matters.
  std::vector<Row> read(const Parts& parts, bool stored = false) {
    const fs::path file = folder_ / "hand.xlsx";
    writeZip(file, parts, stored);
    return readActiveSheet(file);
  }
  TempFolder folder_;
};

TEST_F(HandMade, StringKindsErrorsAndEscapes) {
  // Entry 1 joins its runs into "rich text" and must leave out the phonetic hint. In entry 2,
  // _x0009_ becomes a tab and _x005F_ an underscore; the x0041_ after it then stays as text, since
  // decoding the result a second time would turn it into A.
  const std::string sst = std::string("<sst ") + kMainNs +
                          "><si><t>plain</t></si>"
                          "<si><r><t>rich </t></r><r><rPr><b/></rPr><t>text</t></r>"
                          "<rPh><t>PHONETIC</t></rPh></si>"
                          "<si><t>tab_x0009_and_x005F_x0041_</t></si></sst>";
  // One cell for each value type, in columns A to J. I1 has a style but no value, and must still
  // take up a place because J1 follows it.
  const std::string data =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"inlineStr\"><is><r><t>in</t></r>"
      "<r><t>line</t></r></is></c><c r=\"E1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"
      "<c r=\"F1\" t=\"str\"><f>A1&amp;\"!\"</f><v>plain!</v></c>"
      "<c r=\"G1\" t=\"b\"><v>0</v></c><c r=\"H1\" t=\"d\"><v>2021-03-04T05:06:07</v></c>"
      "<c r=\"I1\" s=\"0\"/><c r=\"J1\"><v>-1.5E3</v></c></row>";
  const auto rows = read(workbookParts({sheetXml(data)}, "", sst));
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0].cells;
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], Cell::ofText("plain"));
  EXPECT_EQ(r[1], Cell::ofText("rich text"));
  EXPECT_EQ(r[2], Cell::ofText("tab\tand_x0041_"));
  EXPECT_EQ(r[3], Cell::ofText("inline"));
  EXPECT_EQ(r[4], Cell::ofError("#DIV/0!"));
  EXPECT_EQ(r[5], Cell::ofText("plain!"));
  EXPECT_EQ(r[6], Cell::ofBoolean(false));
  ASSERT_EQ(r[7].kind, CellKind::date);
  EXPECT_EQ(r[7].dateKind, DateKind::dateTime);
  EXPECT_EQ(civilFromSerial(r[7].number), (CivilDateTime{2021, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r[8].kind, CellKind::empty);
  EXPECT_EQ(r[9], Cell::ofNumber(-1500));
}

// The 1900 date system counts a 29 February 1900 that did not exist, as serial 60. The three
// styled cells sit on both sides of it and on it: 59 is 28 February, 60 the extra day and 61 is 1
// March. D1 has no s attribute, so it takes style 0 with the general format.
TEST_F(HandMade, LeapBugBoundaryThroughADateStyle) {
  const std::string data =
      "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>59</v></c><c r=\"B1\" s=\"1\"><v>60</v></c>"
      "<c r=\"C1\" s=\"1\"><v>61</v></c><c r=\"D1\"><v>60</v></c></row>";
  const auto rows = read(workbookParts({sheetXml(data)}, "", "", styles("", {0, 14})));
  const auto& r = rows.at(0).cells;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(civilFromSerial(r[0].number), (CivilDateTime{1900, 2, 28}));
  EXPECT_EQ(civilFromSerial(r[1].number), (CivilDateTime{1900, 2, 29}));
  EXPECT_EQ(civilFromSerial(r[2].number), (CivilDateTime{1900, 3, 1}));
  EXPECT_EQ(r[2], Cell::ofDate(61, DateKind::date));
  EXPECT_EQ(r[3], Cell::ofNumber(60)) << "no date style, no date";
}

// The 1904 system starts 1462 days later than the 1900 one. Serial 0 becomes 1462, which is 1
// January 1904, and 39082.5 becomes 40544.5, noon on 1 January 2011. C1 has no date style, and so
// must not be shifted.
TEST_F(HandMade, Dates1904AreShiftedToThe1900System) {
  const std::string data =
      "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c><c r=\"B1\" s=\"2\"><v>39082.5</v></c>"
      "<c r=\"C1\"><v>39082</v></c></row>";
  // Style 2 leads to format 164, declared by the workbook itself. Its backslash escapes the space
  // between the day part and the clock part, and having both parts makes the cell a dateTime.
  const auto rows = read(workbookParts(
      {sheetXml(data)}, "<workbookPr date1904=\"1\"/>", "",
      styles("<numFmt numFmtId=\"164\" formatCode=\"d/m/yy\\ h:mm\"/>", {0, 14, 164})));
  const auto& r = rows.at(0).cells;
  EXPECT_EQ(civilFromSerial(r.at(0).number), (CivilDateTime{1904, 1, 1}));
  EXPECT_EQ(r.at(1).dateKind, DateKind::dateTime);
  EXPECT_EQ(civilFromSerial(r.at(1).number), (CivilDateTime{2011, 1, 1, 12, 0, 0, 0}));
  EXPECT_EQ(r.at(2), Cell::ofNumber(39082)) << "plain numbers keep their value";
}

// The dimension claims A1 alone while the data reach column C and row 6, so sizes must come from
// the cells. Row 3 is empty and yields nothing. Cells without a reference fill A and B in order,
// and the row without r, coming after row 5, is row 6 with index 5.
TEST_F(HandMade, GapsAndALyingDimensionAndMissingReferences) {
  const std::string data =
      "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"C2\"><v>3</v></c></row>"
      "<row r=\"3\"/>"
      "<row r=\"5\" spans=\"1:2\"><c><v>5</v></c><c><v>6</v></c></row>"
      "<row><c r=\"B6\"><v>7</v></c></row>";
  const auto rows = read(workbookParts({sheetXml(data, "<dimension ref=\"A1\"/>")}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].index, 1u);
  EXPECT_EQ(rows[0].cells, (std::vector<Cell>{Cell::ofNumber(1), Cell{}, Cell::ofNumber(3)}));
  EXPECT_EQ(rows[1].index, 4u);
  EXPECT_EQ(rows[1].cells, (std::vector<Cell>{Cell::ofNumber(5), Cell::ofNumber(6)}));
  EXPECT_EQ(rows[2].index, 5u) << "a row without r follows the previous one";
  EXPECT_EQ(rows[2].cells, (std::vector<Cell>{Cell{}, Cell::ofNumber(7)}));
}

// Rows are built in the storage of rows read before them: nothing of an earlier row's cells
// (longer rows, long texts, other kinds) shows through in a later one.
TEST_F(HandMade, RowsBuiltInReusedStorageHoldOnlyTheirOwnCells) {
  // Both texts have the same length and differ in the last letter, so a buffer left over from
  // another cell shows up as a wrong value even when its size fits.
  const std::string longA = "a text long enough to live outside the string itself, A";
  const std::string longB = "a text long enough to live outside the string itself, B";
  auto text = [](const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
  };
  auto number = [](const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\"><v>" + value + "</v></c>";
  };
  const std::string full =
      text("A", longA) + text("B", longB) + number("C", "3") + text("D", longA) + text("E", longB);
  std::string data;
  // Cells are written with bare column letters, and this adds the row number to each reference: in
  // row 11, r="A" becomes r="A11". Moving on by 3 steps past the r=" just handled, otherwise the
  // search would find it again and not end.
  auto row = [&](int r, const std::string& cells) {
    std::string out = cells;
    for (std::size_t at = 0; (at = out.find("r=\"", at)) != std::string::npos; at += 3) {
      const std::size_t close = out.find('"', at + 3);
      out.insert(close, std::to_string(r));
    }
    data += "<row r=\"" + std::to_string(r) + "\">" + out + "</row>";
  };
  // Enough rounds for the sheet to come in several blocks, so that rows handed out are taken
  // back and built in again.
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    // Each round takes ten row numbers but writes seven, so round 1 fills rows 11 to 17 and a gap
    // of three rows follows.
    const int base = round * 10;
    row(base + 1, full);
    row(base + 2, number("A", "1") + text("C", "x"));
    row(base + 3, text("B", longA));
    // Column A occurs twice in this row. The later cell wins, and its number must replace the text
    // together with the kind.
    row(base + 4, text("A", "t") + number("B", "2") + number("A", "9"));
    // An empty cell at the end of a row is dropped, and with it the gap before it, so this row
    // comes back with one cell.
    row(base + 5, number("A", "5") + "<c r=\"C\"/>");
    // With nothing but an empty cell the row is not delivered at all, which makes it six expected
    // rows a round, not seven.
    row(base + 6, "<c r=\"A\"/>");
    row(base + 7, text("A", "_x0041_") + text("B", longA));
  }
  const auto rows = read(workbookParts({sheetXml(data)}));
  const std::vector<std::vector<Cell>> expected = {
      {Cell::ofText(longA), Cell::ofText(longB), Cell::ofNumber(3), Cell::ofText(longA),
       Cell::ofText(longB)},
      {Cell::ofNumber(1), Cell{}, Cell::ofText("x")},
      {Cell{}, Cell::ofText(longA)},
      {Cell::ofNumber(9), Cell::ofNumber(2)},
      {Cell::ofNumber(5)},
      {Cell::ofText("A"), Cell::ofText(longA)}};
  ASSERT_EQ(rows.size(), kRounds * expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].cells, expected[i % expected.size()]) << "row " << rows[i].index + 1;
}

// A cell's reference gives its column whether its row part repeats the row's r or not; a
// malformed one (or one whose row part is not a row) puts the cell after the one before it.
TEST_F(HandMade, CellReferencesWithAndWithoutTheirRowsDigits) {
  // Row "03" is read as 3. "7x" is no number, so that row follows as 4; C4 keeps its column, but
  // A7x is malformed even though it repeats the row's text, and lands in D. In row 6, B0 names no
  // row and so falls into A, while A6x lands in D after C6. 1048576 is the last row a sheet can
  // have.
  const std::string data =
      "<row r=\"03\"><c r=\"A03\"><v>1</v></c><c r=\"C3\"><v>2</v></c></row>"
      "<row r=\"7x\"><c r=\"C4\"><v>3</v></c><c r=\"A7x\"><v>4</v></c></row>"
      "<row r=\"6\"><c r=\"B0\"><v>5</v></c><c r=\"C6\"><v>6</v></c><c r=\"A6x\"><v>7</v></c></row>"
      "<row r=\"1048576\"><c r=\"B1048576\"><v>8</v></c></row>";
  const auto rows = read(workbookParts({sheetXml(data)}));
  ASSERT_EQ(rows.size(), 4u);
  const auto n = [](double value) { return Cell::ofNumber(value); };
  EXPECT_EQ(rows[0].index, 2u);
  EXPECT_EQ(rows[0].cells, (std::vector<Cell>{n(1), Cell{}, n(2)}));
  EXPECT_EQ(rows[1].index, 3u);
  EXPECT_EQ(rows[1].cells, (std::vector<Cell>{Cell{}, Cell{}, n(3), n(4)}));
  EXPECT_EQ(rows[2].index, 5u);
  EXPECT_EQ(rows[2].cells, (std::vector<Cell>{n(5), Cell{}, n(6), n(7)}));
  EXPECT_EQ(rows[3].index, 1048575u);
  EXPECT_EQ(rows[3].cells, (std::vector<Cell>{Cell{}, n(8)}));
}

// Numbers come out as from_chars reads their text, whether or not they are plain decimals of a
// few digits, at the edges of doubles' exact whole numbers and beyond.
TEST_F(HandMade, NumbersReadAsFromCharsReadsThem) {
  // 9007199254740992 is 2^53, up to which doubles hold every whole number; the next one cannot be
  // held exactly. Dropping the point from 900719925474099.3 gives that same next number, so
  // scaling whole digits by a power of ten may round differently there.
  const std::vector<std::string> texts = {"0",
                                          "7",
                                          "0.1",
                                          "0.01",
                                          "36527.04244212963",
                                          "0.30000000000000004",
                                          "5.",
                                          ".5",
                                          "1e5",
                                          "-2.5",
                                          "000123",
                                          "123456789012345.6",
                                          "1234567890123456",
                                          "9007199254740992",
                                          "9007199254740993",
                                          "900719925474099.3",
                                          "900719925474099.1",
                                          "12345678901234567",
                                          "0.0000000000000001",
                                          "1.7976931348623157",
                                          "4.9406564584124654e-324"};
  std::string cells;
  // The cells carry no references, so they fill the columns from A onwards and cell i holds text
  // i.
  for (const auto& text : texts) cells += "<c><v>" + text + "</v></c>";
  const auto rows = read(workbookParts({sheetXml("<row r=\"1\">" + cells + "</row>")}));
  ASSERT_EQ(rows.at(0).cells.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    double expected = 0;
    std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
    EXPECT_EQ(rows[0].cells[i], Cell::ofNumber(expected)) << texts[i];
  }
}

TEST_F(HandMade, ActiveTabResolvedThroughRelationshipsNotFileNames) {
  // After the swaps the second sheet's relationship leads to sheet1.xml, which now holds "two". A
  // reader that builds the file name from the sheet's position would open sheet2.xml and return
  // "one".
  Parts parts = workbookParts(
      {sheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>one</t></is></c></row>"),
       sheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>two</t></is></c></row>")},
      "<bookViews><workbookView activeTab=\"1\"/></bookViews>");
  // The relationships point the second sheet at the first file name and the other way round.
  std::swap(parts["xl/worksheets/sheet1.xml"], parts["xl/worksheets/sheet2.xml"]);
  auto& rels = parts["xl/_rels/workbook.xml.rels"];
  // The detour through sheetX.xml keeps the two names apart: renaming sheet1 straight to sheet2
  // would leave two equal names, and the next search would hit the wrong one. All names have 10
  // characters, the length replaced.
  rels.replace(rels.find("sheet1.xml"), 10, "sheetX.xml");
  rels.replace(rels.find("sheet2.xml"), 10, "sheet1.xml");
  rels.replace(rels.find("sheetX.xml"), 10, "sheet2.xml");
  EXPECT_EQ(read(parts).at(0).cells.at(0), Cell::ofText("two"));
}

TEST_F(HandMade, PrefixedElementsAndStoredParts) {
  // The main namespace is bound to the prefix x instead of being the default, so elements have to
  // be recognised with a prefix in front. The same test also asks for stored parts.
  const std::string sheet =
      "<?xml version=\"1.0\"?><x:worksheet "
      "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>"
      "<x:row r=\"1\"><x:c r=\"A1\"><x:v>42</x:v></x:c></x:row></x:sheetData></x:worksheet>";
  EXPECT_EQ(read(workbookParts({sheet}), true).at(0).cells.at(0), Cell::ofNumber(42));
}

// activeTab counts from zero and the workbook has one sheet, so 7 points at nothing and must not
// be an error.
TEST_F(HandMade, OutOfRangeActiveTabFallsBackToTheFirstSheet) {
  const auto rows = read(workbookParts({sheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
                                       "<bookViews><workbookView activeTab=\"7\"/></bookViews>"));
  EXPECT_EQ(rows.at(0).cells.at(0), Cell::ofNumber(1));
}

TEST(XlsxMemory, OpensFromABufferLikeFromAFile) {
  TempFolder folder;
  const fs::path file = folder / "buffer.xlsx";
  writeZip(file, workbookParts({sheetXml("<row r=\"1\"><c r=\"B1\"><v>2</v></c></row>")}));
  auto bytes = std::make_shared<const std::string>(readFile(file));
  auto reader = openXlsxReaderFromBuffer(bytes, "buffer.xlsx");
  EXPECT_EQ(readSheet(*reader, 0).at(0).cells, (std::vector<Cell>{Cell{}, Cell::ofNumber(2)}));
}

}  // namespace
