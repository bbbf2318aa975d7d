// One whole export as the main window drives it: the 21 automation calls with their kinds and
// arguments, then the saved workbook read back from its zip and XML.
#include <gtest/gtest.h>

#include <cmath>

#include "automation/dispatch.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/recorded_calls.h"
#include "tests/automation/xlsx_inspect.h"

using namespace automation;

namespace {

// The export's automation steps, in the order and with the arguments the command uses.
void runExport(std::string& chosenName) {
  DispatchPtr excel = createObject("Excel.Application");
  setProperty(excel, "ScreenUpdating", Variant::boolean(false));
  setProperty(excel, "visible", Variant::boolean(false));
  // The seventh argument, true, is the tab switch, and the separators after it are off, so the
  // test texts part their fields with tabs. The sixth, false, stops neighbouring tabs from
  // counting as one; an empty field therefore still takes up its column.
  callMethod(getObject(excel, "Workbooks"), "OpenText",
             {"c:\\temp\\tmp.txt", 2, 1, 1, 1, Variant::boolean(false), Variant::boolean(true),
              Variant::boolean(false), Variant::boolean(false), Variant::boolean(false),
              Variant::boolean(false)});
  // FreezePanes acts on the selection: it freezes the rows above and the columns left of the
  // selected cell. A2 must be selected first, which gives one frozen row and no frozen column.
  callMethod(getProperty(excel, "Range", {"A2", "A2"}).asObject(), "Select");
  setProperty(getObject(excel, "ActiveWindow"), "FreezePanes", Variant::boolean(true));
  // The next step makes the row of the active cell bold. Without this return to A1 the active cell
  // would still be A2, and the first data row would turn bold in place of the header.
  callMethod(getProperty(excel, "Range", {"A1", "A1"}).asObject(), "Select");
  setProperty(getObject(getObject(getObject(excel, "activecell"), "EntireRow"), "Font"), "bold",
              Variant::boolean(true));
  // Cells is taken without an index, so the setting covers the whole sheet and not just the header
  // row selected above.
  setProperty(getObject(excel, "Cells"), "ShrinkToFit", Variant::boolean(true));
  // Fitting comes after the header is bold, because bold letters are wider; the column width test
  // expects room for the bold headers.
  callMethod(getObject(excel, "Columns"), "AutoFit");
  callMethod(getProperty(excel, "Range", {"A1", "A1"}).asObject(), "Select");
  // This must come before SaveAs: with alerts on, Excel asks before it replaces a file of the same
  // name, and a hidden instance has nobody to answer.
  setProperty(excel, "DisplayAlerts", Variant::boolean(false));
  // The name goes in by reference, so the recorder sees the kind stringRef for it and a plain
  // string for the two empty arguments. The variable must therefore stay alive for the length of
  // the call.
  callMethod(getObject(excel, "ActiveWorkbook"), "SaveAs",
             {Variant::byRef(chosenName), -4143, "", "", Variant::boolean(false),
              Variant::boolean(false), 3, 1, Variant::boolean(false), 0, 0});
  // The last two steps mirror the first two and turn back on what was switched off for the run.
  setProperty(excel, "ScreenUpdating", Variant::boolean(true));
  setProperty(excel, "visible", Variant::boolean(true));
}

using namespace recorded_calls;

// A test calls exportText once and then looks at book_ and cells_. Before that call book_ is null
// and cells_ is empty, so styleOf can't be used earlier.
class ExportSequence : public AutomationTest {
 protected:
  // Runs the whole round trip: the text is stored under the name that OpenText asks for, the
  // export saves to chosen_, and the saved file is read back. The order matters, because the
  // workbook at chosen_ exists only once SaveAs has run.
  void exportText(const std::string& text, const std::string& fileName = "book.xlsx") {
    writeText("tmp.txt", text);
    chosen_ = (root() / fileName).string();
    runExport(chosen_);
    book_ = std::make_unique<xlsx_inspect::XlsxFile>(chosen_);
    cells_ = book_->cells();
  }
  // Follows the style index of the cell to its style in the workbook. A reference without a cell
  // makes at() throw, which fails the test, so ask only for cells that were written.
  xlsx_inspect::XlsxStyle styleOf(const std::string& ref) {
    return book_->style(cells_.at(ref).styleIndex);
  }

  // Full path of the saved workbook. It is a member because the export takes it by reference and
  // the call test compares it with the recorded argument afterwards.
  std::string chosen_;
  std::unique_ptr<xlsx_inspect::XlsxFile> book_;
  // Keyed by cell reference such as "B2". An empty value has no entry, so tests check absence with
  // count() and values with at().
  std::map<std::string, xlsx_inspect::XlsxCell> cells_;
};

}  // namespace

TEST_F(ExportSequence, MakesTheTwentyOneCallsInOrderWithTheirKindsAndArguments) {
  std::vector<RecordedCall> calls;
  // The recorder is set before the export starts, so that the very first property put is caught as
  // well.
  setCallRecorder([&](const RecordedCall& call) { calls.push_back(call); });
  exportText("NAME\tQTY\r\nbolt\t12\r\n");
  // A recorded string argument carries its quotation marks, so the expected path is wrapped in
  // them too.
  const std::string chosen = "\"" + chosen_ + "\"";
  // The list has 25 entries for the 21 numbered steps: the Select after step 9, EntireRow, Font
  // and the Select after step 16 carry no number of their own. Range takes arguments and is
  // recorded as kGet, while objects fetched without arguments are kGetObject.
  const std::vector<RecordedCall> expected = {
      {"Application", "ScreenUpdating", kPut, {b(false)}},  // 1
      {"Application", "visible", kPut, {b(false)}},         // 2
      {"Application", "Workbooks", kGetObject, {}},         // 3
      {"Workbooks",
       "OpenText",
       kCall,  // 4
       {s("c:\\temp\\tmp.txt"), i(2), i(1), i(1), i(1), b(false), b(true), b(false), b(false),
        b(false), b(false)}},
      {"Application", "Range", kGet, {s("A2"), s("A2")}},  // 5
      {"Range", "Select", kCall, {}},                      // 6
      {"Application", "ActiveWindow", kGetObject, {}},     // 7
      {"Window", "FreezePanes", kPut, {b(true)}},          // 8
      {"Application", "Range", kGet, {s("A1"), s("A1")}},  // 9
      {"Range", "Select", kCall, {}},
      {"Application", "activecell", kGetObject, {}},  // 10
      {"Range", "EntireRow", kGetObject, {}},
      {"Range", "Font", kGetObject, {}},
      {"Font", "bold", kPut, {b(true)}},                   // 11
      {"Application", "Cells", kGetObject, {}},            // 12
      {"Range", "ShrinkToFit", kPut, {b(true)}},           // 13
      {"Application", "Columns", kGetObject, {}},          // 14
      {"Range", "AutoFit", kCall, {}},                     // 15
      {"Application", "Range", kGet, {s("A1"), s("A1")}},  // 16
      {"Range", "Select", kCall, {}},
      {"Application", "DisplayAlerts", kPut, {b(false)}},  // 17
      {"Application", "ActiveWorkbook", kGetObject, {}},   // 18
      {"Workbook",
       "SaveAs",
       kCall,  // 19
       {{VariantKind::stringRef, chosen},
        i(-4143),
        s(""),
        s(""),
        b(false),
        b(false),
        i(3),
        i(1),
        b(false),
        i(0),
        i(0)}},
      {"Application", "ScreenUpdating", kPut, {b(true)}},  // 20
      {"Application", "visible", kPut, {b(true)}},         // 21
  };
  // Equal sizes are asserted and not just expected, because the loop below indexes calls by the
  // length of expected.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n)
    EXPECT_EQ(calls[n], expected[n]) << "call " << n;
}

TEST_F(ExportSequence, HeaderRowIsFrozenAboveA2AndA1IsActive) {
  exportText("NAME\tQTY\r\nbolt\t12\r\nnut\t7\r\n");
  const xlsx_inspect::XmlNode sheet = book_->xml("xl/worksheets/sheet1.xml");
  const xlsx_inspect::XmlNode* pane = sheet.find("sheetViews/sheetView/pane");
  // The pointer is used on the next lines, so a missing pane has to end the test here.
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->attribute("ySplit"), "1");
  // Nothing lies to the left of A2, so no column is split off and the attribute reads as empty.
  EXPECT_EQ(pane->attribute("xSplit"), "");
  EXPECT_EQ(pane->attribute("topLeftCell"), "A2");
  EXPECT_EQ(pane->attribute("state"), "frozen");
  for (const xlsx_inspect::XmlNode* selection :
       sheet.find("sheetViews/sheetView")->all("selection")) {
    // SpreadsheetML takes A1 as the active cell when the attribute is left out, so an empty value
    // counts as A1.
    const std::string active = selection->attribute("activeCell");
    EXPECT_TRUE(active.empty() || active == "A1") << active;
  }
}

TEST_F(ExportSequence, HeaderCellsAreBoldAndEveryWrittenCellShrinksToFit) {
  exportText("NAME\tQTY\tWHEN\r\nbolt\t12\t1/15/2024\r\n");
  for (const char* header : {"A1", "B1", "C1"}) {
    EXPECT_TRUE(styleOf(header).bold) << header;
    EXPECT_TRUE(styleOf(header).shrinkToFit) << header;
  }
  // The data row shows where the two settings part: bold stops at row 1, while shrink-to-fit
  // reaches further down.
  for (const char* value : {"A2", "B2", "C2"}) {
    EXPECT_FALSE(styleOf(value).bold) << value;
    EXPECT_TRUE(styleOf(value).shrinkToFit) << value;
  }
}

TEST_F(ExportSequence, ValuesKeepTheirTypes) {
  // Row 2 and row 3 give two samples per column. The third line starts with a tab, so its first
  // value, A3, is empty.
  exportText(
      "TEXT\tINT\tREAL\tFLAG\tDAY\tSTAMP\tZIP\tID\r\n"
      "bolt\t-12\t2.5\tTrue\t1/15/2024\t1/15/2024 1:30:00 PM\t0123\t1234567890123456\r\n"
      "\t0\t1E-5\tFalse\t2024-02-29\t2024-02-29T06:00:00\t00\t123456789012345\r\n");
  EXPECT_EQ(cells_.at("A2").type, "inlineStr");
  EXPECT_EQ(cells_.at("A2").value, "bolt");
  // A cell without a type attribute is a number in SpreadsheetML, hence the empty string here and
  // for H3.
  EXPECT_EQ(cells_.at("B2").type, "");
  EXPECT_EQ(cells_.at("B2").value, "-12");
  // Compared as a number, so the test doesn't depend on how 2.5 is spelled in the XML.
  EXPECT_EQ(std::stod(cells_.at("C2").value), 2.5);
  EXPECT_EQ(cells_.at("D2").type, "b");
  EXPECT_EQ(cells_.at("D2").value, "1");
  EXPECT_EQ(cells_.at("D3").value, "0");
  // 45306 is the serial of 15 January 2024 in the 1900 system. The ISO form in E3 must give a
  // serial too: 45351 for 29 February 2024.
  EXPECT_EQ(cells_.at("E2").value, "45306");
  EXPECT_EQ(styleOf("E2").numberFormatId, 14);
  // 1:30 PM is 13.5 hours into the day, so the fraction is 13.5 / 24 = 0.5625. In F3, 06:00 gives
  // 0.25 in the same way.
  EXPECT_DOUBLE_EQ(std::stod(cells_.at("F2").value), 45306 + 13.5 / 24);
  EXPECT_EQ(styleOf("F2").numberFormatId, 22);
  EXPECT_EQ(cells_.at("E3").value, "45351");
  EXPECT_DOUBLE_EQ(std::stod(cells_.at("F3").value), 45351.25);
  EXPECT_EQ(styleOf("B2").numberFormatId, 0);
  // As a number 0123 would lose its leading zero, so such digits stay text; "00" is held to the
  // same rule.
  EXPECT_EQ(cells_.at("G2").type, "inlineStr");
  EXPECT_EQ(cells_.at("G2").value, "0123");
  EXPECT_EQ(cells_.at("G3").value, "00");
  // The limit lies between 15 and 16 digits: Excel keeps 15 significant digits of a number, so the
  // 16-digit ID stays text and the 15-digit one in H3 becomes a number.
  EXPECT_EQ(cells_.at("H2").type, "inlineStr");
  EXPECT_EQ(cells_.at("H2").value, "1234567890123456");
  EXPECT_EQ(cells_.at("H3").type, "");
  EXPECT_EQ(cells_.at("H3").value, "123456789012345");
  EXPECT_EQ(cells_.count("A3"), 0u);  // an empty value makes no cell
}

TEST_F(ExportSequence, AnEmptyFirstValueKeepsTheOthersUnderTheirHeaders) {
  exportText("A\tB\tC\r\n\tb1\tc1\r\n\t\tc2\r\n\t\t\r\nlast\t\t\r\n");
  EXPECT_EQ(cells_.count("A2"), 0u);
  EXPECT_EQ(cells_.at("B2").value, "b1");
  EXPECT_EQ(cells_.at("C2").value, "c1");
  EXPECT_EQ(cells_.at("C3").value, "c2");
  // The line of bare tabs writes no cell but still uses up row 4, which is why "last" is expected
  // in A5.
  EXPECT_EQ(cells_.count("A4") + cells_.count("B4") + cells_.count("C4"), 0u);
  EXPECT_EQ(cells_.at("A5").value, "last");
}

TEST_F(ExportSequence, AHeaderOnlyFileGivesAFrozenBoldHeaderRow) {
  exportText("NAME\tQTY\r\n");
  // Two header cells and nothing else: the pane below still starts at A2 although that cell
  // doesn't exist.
  ASSERT_EQ(cells_.size(), 2u);
  EXPECT_TRUE(styleOf("A1").bold);
  const xlsx_inspect::XmlNode sheet = book_->xml("xl/worksheets/sheet1.xml");
  const xlsx_inspect::XmlNode* pane = sheet.find("sheetViews/sheetView/pane");
  ASSERT_NE(pane, nullptr);
  EXPECT_EQ(pane->attribute("topLeftCell"), "A2");
}

TEST_F(ExportSequence, ColumnsAreFittedToTheirWidestContent) {
  // Column C holds 40 letters in row 2 and 400 in row 3, so its width has to come from the widest
  // value and not from the first or the last column entry seen.
  const std::string longText(40, 'W');
  exportText("ID\tNAME\tNOTE\tX\r\n1\tshort\t" + longText + "\t\r\n22\tmedium text\tx\t\r\n" +
             "3\t\t" + std::string(400, 'm') + "\t\r\n");
  // Keys are column numbers counted from one, so 1 is column A and 4 is column D.
  const std::map<int, double> widths = book_->columnWidths();
  ASSERT_TRUE(widths.count(1) && widths.count(2) && widths.count(3));
  // "ID" in bold and one or two digits: narrow, but wider than the bare text.
  EXPECT_GT(widths.at(1), 2.0);
  EXPECT_LT(widths.at(1), 5.0);
  // "medium text" (11 characters of average width) sets column B.
  EXPECT_GT(widths.at(2), 9.0);
  EXPECT_LT(widths.at(2), 14.0);
  // 400 characters would need far more than the largest width a column may have.
  EXPECT_DOUBLE_EQ(widths.at(3), 255.0 + 0.7109375);
  // Column D has a header only: fitted to "X" in bold.
  EXPECT_LT(widths.at(4), 3.0);
}

TEST_F(ExportSequence, NonAsciiTextAndCharactersXmlCannotCarrySurvive) {
  // The letter after \x07 must not be a hexadecimal digit, or C++ would read it as part of the
  // escape; the h of "here" ends it.
  exportText("NAME\r\nÄpfel – 東京\r\nbell\x07here\r\nliteral _x0041_ stays\r\nnul\x01\x1f\r\n");
  EXPECT_EQ(cells_.at("A2").value, "Äpfel – 東京");
  // The raw part is searched, because the escapes themselves are under test. A control character
  // becomes _xHHHH_. Text that already looks like such an escape gets its first underscore written
  // as _x005F_, or a reader would turn _x0041_ into the letter A.
  const std::string sheetXml = book_->part("xl/worksheets/sheet1.xml");
  EXPECT_NE(sheetXml.find("bell_x0007_here"), std::string::npos);
  EXPECT_NE(sheetXml.find("literal _x005F_x0041_ stays"), std::string::npos);
  EXPECT_NE(sheetXml.find("nul_x0001__x001F_"), std::string::npos);
}

TEST_F(ExportSequence, ANameWithoutExtensionIsSavedAsGiven) {
  exportText("A\r\n1\r\n", "report");
  EXPECT_TRUE(std::filesystem::exists(root() / "report"));
  // The missing extension must not be added behind the caller's back, and the extensionless file
  // must still open as a workbook.
  EXPECT_FALSE(std::filesystem::exists(root() / "report.xlsx"));
  EXPECT_EQ(cells_.at("A2").value, "1");
}

TEST_F(ExportSequence, AnExistingFileIsReplacedAndNoScratchFileRemains) {
  // The temporary stream closes at the end of this statement, so the old file is complete and
  // released before the export saves over it.
  std::ofstream(root() / "book.xlsx") << "old contents";
  exportText("A\r\nnew\r\n");
  EXPECT_EQ(cells_.at("A2").value, "new");
  // The listing doesn't descend into folders: a leftover beside the workbook fails the test, while
  // the contents of temp are not looked at.
  for (const auto& entry : std::filesystem::directory_iterator(root()))
    EXPECT_TRUE(entry.path().filename() == "book.xlsx" || entry.path().filename() == "temp")
        << entry.path();
}
