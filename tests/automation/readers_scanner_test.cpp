// The fast worksheet scanner against expat alone, over sheets that use the corners of XML: both
// roads must give the same rows or the same refusal, and the fast road must keep to itself what
// it claims to read (and hand the rest to expat).
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <optional>
#include <string_view>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/sheet_scanner.h"
#include "automation/readers/xlsx_reader.h"
#include "automation/readers/xml_stream.h"
#include "automation/readers/zip_part.h"
#include "readers_fixtures.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// Reads the same sheet twice, once with the scanner allowed and once with expat alone, and
// compares rows, error text and whether the stream fell back. A table of small sheets, a large
// sheet with a late obstacle and a file from the usual writer go through readWith and
// expectSameRows. The piece tests work one level lower: they feed SheetScanner with XML cut at
// chosen offsets, log its callbacks in EventLog and compare that log with the one XmlStream fills
// from the uncut text. Expat is the reference on both levels.
struct Outcome {
  std::vector<Row> rows;
  std::string error;  // empty when the sheet was read to its end
  bool fellBack = false;
};

// Pulls rows until next gives false or a ReadError is thrown; the rows delivered before the error
// stay in the outcome. An exception of another type is not caught and fails the test.
Outcome readWith(const std::shared_ptr<const XlsxBook>& book, SheetParsing parsing) {
  Outcome out;
  auto stream = openSheetRows(book, 0, parsing);
  try {
    Row row;
    while (stream->next(row)) out.rows.push_back(row);
  } catch (const ReadError& error) {
    out.error = error.what();
  }
  // Asked only after the loop, because a sheet can be handed to expat at a late row, long after
  // the stream was opened.
  out.fellBack = stream->fellBack();
  return out;
}

// Rows equal over the length both roads delivered (a refusal may come after a different number
// of rows: expat delivers in batches).
void expectSameRows(const std::vector<Row>& fast, const std::vector<Row>& general,
                    bool wholeSheet) {
  // A refused sheet skips this check. When the sizes differ, the ASSERT leaves this helper only,
  // and the calling test goes on.
  if (wholeSheet) {
    ASSERT_EQ(fast.size(), general.size());
  }
  // The shorter list bounds the loop. If one of them is empty nothing is compared, and the case
  // rests on the caller's check of the error texts.
  for (std::size_t i = 0; i < std::min(fast.size(), general.size()); ++i) {
    EXPECT_EQ(fast[i].index, general[i].index) << "row " << i;
    EXPECT_EQ(fast[i].cells, general[i].cells) << "row " << i;
  }
}

struct ScanCase {
  // Becomes the end of the test's name, so it must consist of letters and digits and must not
  // occur twice in the table.
  const char* name;
  std::string sheet;           // the whole sheet part
  // Never true together with `refused` in the table: a sheet that is refused is first handed over,
  // so that the error comes in expat's words.
  bool fastRoad;               // the scanner reads it to the end itself
  bool refused;                // expat refuses it
  std::vector<Cell> firstRow;  // expected cells of the first row when not refused
};

// kPiecesSheet and kAttributesSheet are built from these strings while the program starts. Within
// one file that happens in the order of definition, so these three must stay above them.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kOpen =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
const std::string kClose = "</worksheet>";

// The data goes in as raw XML with nothing escaped, which lets a case pass in broken markup on
// purpose.
std::string sheetOf(const std::string& data) {
  return kDecl + kOpen + "<sheetData>" + data + "</sheetData>" + kClose;
}
// An inline string keeps its text in the sheet part itself, so the text passes through the scanner
// and needs no shared string table. References in the text are written out by the caller.
std::string inlineCell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
std::string oneRow(const std::string& cells) {
  return sheetOf("<row r=\"1\">" + cells + "</row>");
}

// Columns left out before a given cell are expected as empty cells: in ReferencesInAttributes
// &#66;1 reads as B1, so an empty cell comes first, then the boolean, then the 2 at C1. In
// NumericReferences &#x20AC; gives the three bytes E2 82 AC and &#128512; the four bytes F0 9F 98
// 80. A string literal is split after a hex escape where the next letter would count as a hex
// digit, as before the e in MultiByteText.
std::vector<ScanCase> scanCases() {
  return {
      {"PredefinedEntities",
       oneRow(inlineCell("A1", "a &lt; b &amp; c &gt; d &quot;e&quot; &apos;f&apos;")),
       true,
       false,
       {Cell::ofText("a < b & c > d \"e\" 'f'")}},
      {"NumericReferences",
       oneRow(inlineCell("A1", "&#65;&#x42;&#x20AC;&#128512;&#xa;")),
       true,
       false,
       {Cell::ofText("AB\xE2\x82\xAC\xF0\x9F\x98\x80\n")}},
      {"ReferencesInAttributes",
       oneRow("<c r=\"&#66;1\" t=\"&#x62;\"><v>1</v></c><c r='C&#49;'><v>2</v></c>"),
       true,
       false,
       {Cell{}, Cell::ofBoolean(true), Cell::ofNumber(2)}},
      {"NamespacePrefixes",
       kDecl + "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
               "<x:sheetData><x:row x:r=\"1\"><x:c r=\"B1\" x:t=\"inlineStr\"><x:is><x:t>hi</x:t>"
               "</x:is></x:c></x:row></x:sheetData></x:worksheet>",
       true,
       false,
       {Cell{}, Cell::ofText("hi")}},
      {"AttributesInAnyOrderAndSingleQuotes",
       oneRow("<c t='b' r='A1'><v>1</v></c><c s = \"0\"  r = 'B1' t=\"n\" ><v>2.5</v></c>"),
       true,
       false,
       {Cell::ofBoolean(true), Cell::ofNumber(2.5)}},
      {"PrettyPrintedWhiteSpace",
       sheetOf("\n  <row r=\"1\" >\n    <c r=\"A1\">\n      <v>7</v>\n    </c >\n  </row >\n"),
       true,
       false,
       {Cell::ofNumber(7)}},
      {"LineEndsInTextAreNormalised",
       oneRow(inlineCell("A1", "a\r\nb\rc\nd")),
       true,
       false,
       {Cell::ofText("a\nb\nc\nd")}},
      {"WhiteSpaceInAttributesIsNormalised",
       oneRow("<c r=\"A1\" t=\"inline\tStr\"><v>3</v></c><c r=\"B&#9;1\"><v>4</v></c>"),
       true,
       false,
       {Cell::ofNumber(3), Cell::ofNumber(4)}},
      {"MultiByteText",
       oneRow(inlineCell("A1",
                         "Gr\xC3\xBC\xC3\x9F"
                         "e \xE2\x82\xAC \xF0\x9F\x98\x80")),
       true,
       false,
       {Cell::ofText("Gr\xC3\xBC\xC3\x9F"
                     "e \xE2\x82\xAC \xF0\x9F\x98\x80")}},
      {"ByteOrderMarkAndBareDeclaration",
       "\xEF\xBB\xBF<?xml version='1.0'?>" + kOpen +
           "<sheetData><row><c><v>1</v></c></row></sheetData>" + kClose,
       true,
       false,
       {Cell::ofNumber(1)}},
      {"SelfClosingElementsAndGreaterThanInValues",
       oneRow("<c r=\"A1\" note=\"a>b\"/><c r=\"B1\" x.y-z=\"\"><v>5</v></c><x.y-z/>"),
       true,
       false,
       {Cell{}, Cell::ofNumber(5)}},
      {"SpreadsheetEscapesDecodedAlike",
       oneRow(inlineCell("A1", "tab_x0009_end")),
       true,
       false,
       {Cell::ofText("tab\tend")}},
      {"TrailingWhiteSpaceAfterTheRoot",
       oneRow("<c><v>1</v></c>") + "\n\n",
       true,
       false,
       {Cell::ofNumber(1)}},
      {"CdataGoesToExpat",
       oneRow("<c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[a<b]]></t></is></c>"),
       false,
       false,
       {Cell::ofText("a<b")}},
      {"CommentGoesToExpat",
       oneRow("<!-- note --><c r=\"A1\"><v>1</v></c>"),
       false,
       false,
       {Cell::ofNumber(1)}},
      {"ProcessingInstructionGoesToExpat",
       oneRow("<?pi data?><c r=\"A1\"><v>1</v></c>"),
       false,
       false,
       {Cell::ofNumber(1)}},
      {"OtherEncodingGoesToExpat",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + kOpen +
           "<sheetData><row><c><v>1</v></c></row></sheetData>" + kClose,
       false,
       false,
       {Cell::ofNumber(1)}},
      {"NonAsciiNameGoesToExpat",
       oneRow("<c r=\"A1\"><v>1</v></c><\xC3\xA9l/>"),
       false,
       false,
       {Cell::ofNumber(1)}},
      {"UndefinedEntityRefused", oneRow(inlineCell("A1", "a&nbsp;b")), false, true, {}},
      {"NulReferenceRefused", oneRow(inlineCell("A1", "a&#0;b")), false, true, {}},
      {"UppercaseHexReferenceRefused", oneRow(inlineCell("A1", "&#X41;")), false, true, {}},
      {"DoctypeRefused",
       kDecl + "<!DOCTYPE w [<!ENTITY e \"x\">]>" + kOpen + "<sheetData/>" + kClose,
       false,
       true,
       {}},
      {"BadUtf8Refused", oneRow(inlineCell("A1", "a\xC3\x28")), false, true, {}},
      {"NoncharacterRefused", oneRow(inlineCell("A1", "a\xEF\xBF\xBF")), false, true, {}},
      {"ControlCharacterRefused", oneRow(inlineCell("A1", "a\x01")), false, true, {}},
      {"CdataEndInTextRefused", oneRow(inlineCell("A1", "a]]>b")), false, true, {}},
      {"MismatchedTagsRefused", oneRow("<c r=\"A1\"><v>1</c></v>"), false, true, {}},
      {"ValueEndTagLongerThanItsStartRefused",
       oneRow("<c r=\"A1\"><v>1</vv></c>"),
       false,
       true,
       {}},
      {"ValueEndTagShorterThanItsStartRefused",
       oneRow("<c r=\"A1\" t=\"inlineStr\"><is><tt>a</t></tt></is></c>"),
       false,
       true,
       {}},
      {"LeafElementsOfEveryForm",
       oneRow("<c r=\"A1\"><v>1</v ></c><c r=\"B1\" t=\"inlineStr\"><is><t></t></is></c>"
              "<c r=\"C1\" t=\"inlineStr\"><is><t>a&amp;b</t><r><t>c</t></r></is></c>"
              "<c r=\"D1\"><v></v></c><c r=\"E1\"><v>2</v></c>"),
       true,
       false,
       {Cell::ofNumber(1), Cell::ofText(""), Cell::ofText("a&bc"), Cell{}, Cell::ofNumber(2)}},
      {"DuplicateAttributeRefused", oneRow("<c r=\"A1\" r=\"B1\"><v>1</v></c>"), false, true, {}},
      {"AttributesWithoutSpaceRefused", oneRow("<c r=\"A1\"t=\"b\"><v>1</v></c>"), false, true, {}},
      {"LessThanInAttributeRefused", oneRow("<c r=\"A<1\"><v>1</v></c>"), false, true, {}},
      {"TruncatedDocumentRefused",
       kDecl + kOpen + "<sheetData><row><c><v>1</v></c></row>",
       false,
       true,
       {}},
      {"JunkAfterTheRootRefused", oneRow("<c><v>1</v></c>") + "junk", false, true, {}},
      {"StandaloneInCapitalsRefused",
       "<?xml version=\"1.0\" standalone=\"Yes\"?>" + kOpen + "<sheetData/>" + kClose,
       false,
       true,
       {}},
      {"EncodingInSmallLetters",
       "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>" + kOpen +
           "<sheetData><row><c><v>1</v></c></row></sheetData>" + kClose,
       true,
       false,
       {Cell::ofNumber(1)}},
      {"DeclarationNotAtTheStartRefused",
       " " + kDecl + kOpen + "<sheetData/>" + kClose,
       false,
       true,
       {}},
      {"SecondRootRefused", oneRow("<c><v>1</v></c>") + "<worksheet/>", false, true, {}},
      {"AttributeFormsMixed",
       oneRow("<c r=\"A1\" t='b'><v>1</v></c><c\tr=\"B1\"\nt=\"b\"\r\ns=\"0\"><v>0</v></c>"
              "<c r=\"C1\" t=\"inline&#83;tr\"><is><t>x</t></is></c><c r=\"D1\" "
              "s=\"0]\"><v>4</v></c>"),
       true,
       false,
       {Cell::ofBoolean(true), Cell::ofBoolean(false), Cell::ofText("x"), Cell::ofNumber(4)}},
      {"ThirtyThreeAttributesGoToExpat",
       oneRow([] {
         // The r here and a1 to a32 from the loop make 33 attributes. Their names all differ, so
         // expat accepts the cell while the scanner gives it up.
         std::string cell = "<c r=\"A1\"";
         for (int i = 1; i < 33; ++i)
           cell += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
         return cell + "><v>1</v></c>";
       }()),
       false,
       false,
       {Cell::ofNumber(1)}},
      {"DuplicateAfterOtherFormsRefused",
       oneRow("<c t='b' r=\"A1\" t=\"n\"><v>1</v></c>"),
       false,
       true,
       {}},
      {"DuplicateInOtherQuotesRefused", oneRow("<c r=\"A1\" r='A1'><v>1</v></c>"), false, true, {}},
      {"AttributeNameEndingInColonGoesToExpat",
       oneRow("<c r:=\"A1\"><v>1</v></c>"),
       false,
       false,
       {Cell::ofNumber(1)}},
      {"CellPastTheLastColumnRefusedByExpatsWords",
       oneRow("<c r=\"XFE1\"><v>1</v></c>"),
       false,
       true,
       {}},
  };
}

class ScannerAgainstExpat : public testing::TestWithParam<ScanCase> {
 protected:
  // The sheet becomes the only one in the workbook, which is the index 0 that readWith opens.
  std::shared_ptr<const XlsxBook> book(const std::string& sheet) {
    const fs::path file = folder_ / "scan.xlsx";
    writeZip(file, workbookParts({sheet}));
    return loadXlsxBook(ZipPackage::openFile(file));
  }
  // A member rather than a local of book(), so the folder lasts while the test streams rows, and
  // it is destroyed after the workbook held by the test body.
  TempFolder folder_;
};

TEST_P(ScannerAgainstExpat, SameRowsOrSameRefusal) {
  const ScanCase& c = GetParam();
  const auto workbook = book(c.sheet);
  // Both readings share one loaded workbook, and each opens a stream of its own that begins at the
  // first row.
  const Outcome fast = readWith(workbook, SheetParsing::fast);
  const Outcome general = readWith(workbook, SheetParsing::general);
  EXPECT_FALSE(general.fellBack);
  // Checked in both directions. A scanner that handed every sheet to expat would still give equal
  // rows, and only this line would show it.
  EXPECT_EQ(fast.fellBack, !c.fastRoad);
  // The whole texts are compared, so a refusal must read the same whichever road the sheet started
  // on. Two empty texts mean that both roads reached the end.
  EXPECT_EQ(fast.error, general.error);
  EXPECT_EQ(!general.error.empty(), c.refused) << general.error;
  expectSameRows(fast.rows, general.rows, general.error.empty());
  // The expected cells are held against expat's rows alone, since the fast rows have just been
  // compared with those. The ASSERT guards the access to the first row.
  if (!c.refused) {
    ASSERT_FALSE(general.rows.empty());
    EXPECT_EQ(general.rows[0].cells, c.firstRow);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScannerAgainstExpat, testing::ValuesIn(scanCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows spread over many chunks, with something only expat reads (or refuses) placed at a given
// row: the rows the scanner delivered before giving up are not delivered twice or lost, and a
// token cut by a chunk border is read whole.
struct LateCase {
  const char* name;
  std::string tail;  // placed inside the row at `at`
  bool refused;
};

class LateHandOver : public testing::TestWithParam<LateCase> {};

TEST_P(LateHandOver, NoRowTwiceOrLost) {
  TempFolder folder;
  // The rows must fill many chunks both before and after the obstacle, so that the hand-over has
  // delivered rows behind it and rows still to come.
  constexpr int kRows = 20000;
  constexpr int kAt = 15000;  // far past the first chunks
  std::string data;
  for (int r = 1; r <= kRows; ++r) {
    // Row 7 holds 21 in A7 and the text t&7 in B7. No two rows are alike, so a repeated or lost
    // one shows in its values.
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r * 3) + "</v></c>" +
            inlineCell("B" + std::to_string(r), "t&amp;" + std::to_string(r));
    // The tail follows the A and B cells, so the scanner has already read part of this row when it
    // meets the obstacle. The row must still come out once and whole.
    if (r == kAt) data += GetParam().tail;
    data += "</row>";
  }
  const fs::path file = folder / "late.xlsx";
  writeZip(file, workbookParts({sheetOf(data)}));
  const auto workbook = loadXlsxBook(ZipPackage::openFile(file));
  const Outcome fast = readWith(workbook, SheetParsing::fast);
  const Outcome general = readWith(workbook, SheetParsing::general);
  EXPECT_EQ(fast.error, general.error);
  EXPECT_EQ(!general.error.empty(), GetParam().refused);
  // Each tail that is not empty holds something the scanner does not finish by itself, so only the
  // case Nothing is expected to stay on the fast road.
  EXPECT_EQ(fast.fellBack, std::string(GetParam().tail).size() > 0);
  expectSameRows(fast.rows, general.rows, general.error.empty());
  if (!GetParam().refused) {
    // Must hold before the loop, which indexes all kRows rows.
    ASSERT_EQ(fast.rows.size(), static_cast<std::size_t>(kRows));
    for (int r = 0; r < kRows; ++r) {
      // The index counts from zero while r in the XML counts from one: index 4 is row 5 and holds
      // 15. ASSERT stops at the first wrong row, where EXPECT could report thousands.
      ASSERT_EQ(fast.rows[r].index, static_cast<std::uint32_t>(r));
      ASSERT_EQ(fast.rows[r].cells.at(0), Cell::ofNumber((r + 1) * 3.0));
    }
  }
}

// Comment and Cdata are valid XML and must end with all rows. The undefined entity is refused by
// expat, and XFE is column 16385, one past XFD, the last column of a sheet.
INSTANTIATE_TEST_SUITE_P(
    Table, LateHandOver,
    testing::Values(
        LateCase{"Nothing", "", false}, LateCase{"Comment", "<!-- x -->", false},
        LateCase{"Cdata", "<c r=\"C1\" t=\"inlineStr\"><is><t><![CDATA[z]]></t></is></c>", false},
        LateCase{"BadEntity", "<c r=\"Z9\" t=\"inlineStr\"><is><t>&bad;</t></is></c>", true},
        LateCase{"CellPastTheLastColumn", "<c r=\"XFE9\"><v>1</v></c>", true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the usual writer produces (shared strings, or inline strings in its constant-memory mode)
// stays on the fast road and reads like expat reads it.
class WriterOutput : public testing::TestWithParam<bool> {};

TEST_P(WriterOutput, StaysOnTheFastRoad) {
  TempFolder folder;
  const fs::path file = folder / "written.xlsx";
  lxw_workbook_options options{};
  // True gives inline strings and false shared ones. In constant-memory mode the writer flushes a
  // row when a later one begins, so the cells must be written in ascending row order, as the loop
  // below does.
  options.constant_memory = GetParam() ? 1 : 0;
  lxw_workbook* workbook = workbook_new_opt(file.c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Data");
  lxw_format* date = workbook_add_format(workbook);
  // A date is stored as a plain number in the file, and only this format marks column 3 as dates.
  format_set_num_format(date, "yyyy-mm-dd hh:mm:ss");
  for (lxw_row_t r = 0; r < 3000; ++r) {
    worksheet_write_number(sheet, r, 0, r * 1.5, nullptr);
    worksheet_write_string(sheet, r, 1,
                           ("<&> \"text\" 'row' \xC3\xA9 " + std::to_string(r)).c_str(), nullptr);
    worksheet_write_boolean(sheet, r, 2, r % 2, nullptr);
    // Months run from 1 to 12 and days from 1 to 28, so each pair is a real date: row 13 gives
    // month 2 and day 14.
    lxw_datetime when{2024, 1 + static_cast<int>(r % 12), 1 + static_cast<int>(r % 28), 12, 30, 0};
    worksheet_write_datetime(sheet, r, 3, &when, date);
    // Column 4 is never written and column 5 only in every fifth row, so rows have gaps and
    // different lengths. The outer spaces must be kept alike on both roads.
    if (r % 5 == 0) worksheet_write_string(sheet, r, 5, "  padded  ", nullptr);
  }
  // Closing writes the file and frees the workbook with its sheets and formats. The file cannot be
  // read before this call, and none of the three pointers may be used after it.
  ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
  const auto book = loadXlsxBook(ZipPackage::openFile(file));
  const Outcome fast = readWith(book, SheetParsing::fast);
  const Outcome general = readWith(book, SheetParsing::general);
  EXPECT_FALSE(fast.fellBack);
  EXPECT_EQ(fast.error, "");
  EXPECT_EQ(general.error, "");
  expectSameRows(fast.rows, general.rows, true);
  ASSERT_EQ(fast.rows.size(), 3000u);
  // The writer escapes the markup characters in the file, so this shows that the reader turns them
  // back, from shared and from inline strings alike.
  EXPECT_EQ(fast.rows[7].cells.at(1), Cell::ofText("<&> \"text\" 'row' \xC3\xA9 7"));
}

INSTANTIATE_TEST_SUITE_P(SharedAndInlineStrings, WriterOutput, testing::Bool());

// The events of the scanner or of expat as text, adjacent text joined, so that where the input
// was cut does not show.
class EventLog : public SheetSink, public XmlHandler {
 public:
  std::vector<std::string> events;

  void startRow(const std::string_view* r) override { add("R", {given(r)}); }
  void startCell(const std::string_view* r, const std::string_view* t,
                 const std::string_view* s) override {
    add("C", {given(r), given(t), given(s)});
  }
  void startOther(std::string_view name) override { add("S", {name}); }
  void endElement(std::string_view name) override { add("E", {name}); }
  // Text can arrive in any number of calls: "a", "&" and "b" become the single event T|a&b. Only
  // text events begin with T, so the prefix is enough to tell whether the last event can be
  // extended.
  void characters(std::string_view text) override {
    if (!events.empty() && events.back().rfind("T|", 0) == 0) {
      events.back() += text;
    } else {
      events.push_back("T|" + std::string(text));
    }
  }
  // Brings expat's single start callback into the form of startRow, startCell and startOther, so
  // that both logs can be compared. Rows keep r, cells keep r, t and s, and other attributes such
  // as spans or note leave no trace.
  void startElement(std::string_view name, const char** attributes) override {
    // A null result must become an absent value before a view is made, because a string_view
    // cannot be built from a null pointer.
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      const char* v = findAttribute(attributes, key);
      return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
    };
    if (name == "row") {
      add("R", {value("r")});
    } else if (name == "c") {
      add("C", {value("r"), value("t"), value("s")});
    } else {
      add("S", {name});
    }
  }

 private:
  static std::optional<std::string_view> given(const std::string_view* value) {
    return value != nullptr ? std::optional<std::string_view>(*value) : std::nullopt;
  }
  // A cell with r of A1, no t and an empty s is logged as C|=A1|-|=, so an absent attribute and an
  // empty one stay apart. The parts are copied at once, as the views may not outlive the callback.
  void add(const char* kind, std::initializer_list<std::optional<std::string_view>> parts) {
    std::string event = kind;
    for (const auto& part : parts) event += part ? "|=" + std::string(*part) : std::string("|-");
    events.push_back(std::move(event));
  }
};

// The scanner's events for `xml` fed in the pieces that `cuts` (ascending offsets) make;
// nothing when it gives the document up.
std::optional<std::vector<std::string>> scanInPieces(std::string_view xml,
                                                     const std::vector<std::size_t>& cuts) {
  EventLog log;
  SheetScanner scanner(log);
  std::size_t from = 0;
  // Cuts 3 and 7 over 10 bytes give pieces of 3 and 4 bytes here and the last 3 bytes below. A cut
  // smaller than the one before would make the unsigned length wrap round.
  for (const std::size_t cut : cuts) {
    if (!scanner.feed(xml.data() + from, cut - from, false)) return std::nullopt;
    from = cut;
  }
  // Only this call announces the end of the input. Without cuts it carries the whole document.
  if (!scanner.feed(xml.data() + from, xml.size() - from, true)) return std::nullopt;
  return log.events;
}

std::vector<std::string> expatEvents(std::string_view xml) {
  EventLog log;
  XmlStream stream(log, "pieces.xlsx", "sheet");
  // Expat gets the text in one piece, so the cutting is tested on the scanner's side alone.
  stream.feed(xml.data(), xml.size(), true);
  return log.events;
}

std::vector<std::size_t> everyStep(std::size_t size, std::size_t step) {
  std::vector<std::size_t> cuts;
  // Offset 0 and the size itself are left out, so no piece is empty: size 10 with step 5 gives the
  // single cut 5. A step of 0 would never end.
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

// A sheet whose tokens and runs a cut can fall into anywhere: references in text and attributes,
// runs shorter and longer than the scanner's sixteen-byte steps, several-byte characters, line
// ends, brackets, white space inside tags.
const std::string kPiecesSheet = sheetOf(
    "<row r=\"1\" spans=\"1:3\"><c r=\"A1\" t=\"inlineStr\"><is><t>a&amp;b&lt;&#x20AC;&#65;"
    "</t></is></c><c r='B&#49;' s=\"0\" t=\"n\" ><v>12.5</v></c ><c r=\"C1\" "
    "t=\"inlineStr\"><is><r><t xml:space=\"preserve\">  a run of thirty-two plain bytes! </t>"
    "</r><r><t>Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80]x]]y\r\nz</t></r></is></c>"
    "</row><row r=\"2\"><c r=\"A2\" note=\"a&gt;b\tc&#10;d and a long attribute value\"><v>"
    "7</v></c><c r=\"B2\" t=\"s\"/></row>");

TEST(ScannerPieces, EveryCutGivesTheWholeDocumentsEvents) {
  const auto whole = scanInPieces(kPiecesSheet, {});
  ASSERT_TRUE(whole.has_value());
  // The uncut log is tied to expat's once, and each cut below is compared with it, so every cut is
  // measured against expat too.
  EXPECT_EQ(*whole, expatEvents(kPiecesSheet));
  // One cut at each inner offset tries every border by itself; a scanner that gives up returns
  // nothing and differs from the whole.
  for (std::size_t cut = 1; cut < kPiecesSheet.size(); ++cut)
    ASSERT_EQ(scanInPieces(kPiecesSheet, {cut}), whole) << "cut at " << cut;
  // At step 1 every byte arrives alone, so a token may be cut many times. The larger steps bring
  // pieces both shorter and longer than sixteen bytes.
  for (std::size_t step = 1; step <= 40; ++step)
    ASSERT_EQ(scanInPieces(kPiecesSheet, everyStep(kPiecesSheet.size(), step)), whole)
        << "pieces of " << step;
}

// Attributes in the plain form the scanner reads on its quickest road and in every other one it
// reads: other quotes, other white space, references, a bracket, prefixes, an empty value.
const std::string kAttributesSheet =
    kDecl +
    "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
    "<row r=\"1\" spans=\"1:9\"><c r=\"A1\" t=\"b\" s=\"0\"><v>1</v></c><c r=\"B1\" t='b'/>"
    "<c r='C1' t=\"inlineStr\"><is><t xml:space=\"preserve\"> a </t></is></c>"
    "<c\tr=\"D1\"\nt=\"n\"\r\ns=\"0\"/><c r=\"E\t1\" t=\"s\r\n\"/><c r=\"F&#49;\" s=\"&amp;\"/>"
    "<c r = \"G1\" s =\"1\" t= \"e\"/><c r=\"H1\" s=\"a]b\" t=\"\"/><c x:r=\"I1\" r=\"J1\"/>"
    "<x:c x:t=\"b\" t=\"s\" x.y-z=\"1\"/><c r=\"K1\" s=\"0\" /><c r=\"L1\" x:s=\"2\" s=\"3\"/>"
    "</row><row x:r=\"2\"/><row r=\"3\" r2=\"4\"/></sheetData></x:worksheet>";

TEST(ScannerPieces, AttributesOfEveryFormAtEveryCut) {
  const auto whole = scanInPieces(kAttributesSheet, {});
  ASSERT_TRUE(whole.has_value());
  // Some cells carry x:r beside r, or x:t beside t, and one row has r2. The scanner must choose
  // the same attribute as findAttribute does for expat's log.
  EXPECT_EQ(*whole, expatEvents(kAttributesSheet));
  for (std::size_t cut = 1; cut < kAttributesSheet.size(); ++cut)
    ASSERT_EQ(scanInPieces(kAttributesSheet, {cut}), whole) << "cut at " << cut;
  for (std::size_t step = 1; step <= 24; ++step)
    ASSERT_EQ(scanInPieces(kAttributesSheet, everyStep(kAttributesSheet.size(), step)), whole)
        << "pieces of " << step;
}

TEST(ScannerPieces, LongCellsAcrossManyPieces) {
  // 200,000 bytes of text with a reference every 997 bytes, and a long attribute value.
  std::string text;
  while (text.size() < 200000) text += std::string(997 - 6, 'x') + "&amp;" + "y";
  // Longer than the largest step below, so in each of those runs the value has to be gathered from
  // at least two pieces.
  const std::string attribute(70000, 'v');
  const std::string xml = sheetOf("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" extra=\"" + attribute +
                                  "\"><is><t>" + text + "</t></is></c></row>");
  const auto whole = scanInPieces(xml, {});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, expatEvents(xml));
  // The text repeats every 997 bytes, so with pieces of 1000 each border falls 3 bytes further
  // along the pattern.
  for (const std::size_t step : {1000u, 4093u, 65536u})
    EXPECT_EQ(scanInPieces(xml, everyStep(xml.size(), step)), whole) << "pieces of " << step;
  // Cuts inside a reference, at the start and end of the long runs.
  const std::size_t textAt = xml.find("<t>") + 3;
  const std::size_t attributeAt = xml.find("extra=") + 7;
  // The first & stands at textAt + 991, so +993 cuts after "&a", +994 after "&am" and +996 just
  // behind the semicolon. The attribute cuts fall before its first byte, before its last byte and
  // before the closing quote.
  for (const std::size_t cut : {textAt, textAt + 1, textAt + 993, textAt + 994, textAt + 996,
                                attributeAt, attributeAt + 69999, attributeAt + 70000})
    EXPECT_EQ(scanInPieces(xml, {cut}), whole) << "cut at " << cut;
}

}  // namespace
