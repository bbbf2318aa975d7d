// "Save as dBASE IV" (format 11) through the real application object: workbooks written with
// libxlsxwriter, opened with Workbooks.Open, saved with SaveAs(path, 11) and read back with the
// engine's dBASE driver.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/excel/dbase_saver.h"
#include "dbengine/database.h"
#include "dbengine/drivers.h"
#include "tests/automation/automation_fixture.h"

using namespace automation;
namespace fs = std::filesystem;
using dbengine::Value;

namespace {

// One cell to put into a fixture workbook.
struct In {
  // The kind picks both the libxlsxwriter call and the number format in writeBook. A new kind
  // therefore needs its own case there, or its cells are left unwritten.
  enum Kind {
    none,
    isNumber,
    isText,
    isBoolean,
    isDate,
    isDateTime,
    isTime,
    isSerialDate
  } kind = none;
  // Holds the value for isNumber, the raw serial for isSerialDate, and 1.0 or 0.0 for isBoolean.
  double number = 0;
  std::string text;
  // Set only by day(), stamp() and clock(); writeBook reads it for those three kinds alone.
  lxw_datetime when{};

  // Gives kind none, for which writeBook makes no library call, so the workbook holds no cell at
  // that position rather than a blank one.
  static In empty() { return {}; }
  static In num(double v) { return {isNumber, v, {}, {}}; }
  static In str(std::string v) { return {isText, 0, std::move(v), {}}; }
  static In truth(bool v) { return {isBoolean, v ? 1.0 : 0.0, {}, {}}; }
  static In day(int y, int m, int d) { return {isDate, 0, {}, {y, m, d, 0, 0, 0}}; }
  static In stamp(int y, int m, int d, int h, int mi, double s) {
    return {isDateTime, 0, {}, {y, m, d, h, mi, s}};
  }
  // With year, month and day all zero the library stores only the fraction of a day, so 08:30
  // becomes about 0.354 and no date is attached.
  static In clock(int h, int mi, double s) { return {isTime, 0, {}, {0, 0, 0, h, mi, s}}; }
  // A raw serial shown with a date format (60 is the fictitious 1900-02-29).
  static In serial(double v) { return {isSerialDate, v, {}, {}}; }
};

using Sheet = std::vector<std::vector<In>>;

// An owned copy of a saved table, so tests can inspect it after readBack has let go of its cursor,
// database and driver.
struct Table {
  std::vector<dbengine::FieldDesc> fields;
  std::vector<dbengine::Row> rows;
};

// Carries a test through its round trip: writeBook or writeSheet creates the workbook, saveAsDbase
// or saveError drives the application object, and readBack or leftovers inspects the folder. The
// helpers share the scratch folder and the fixed target name tmp1.dbf, so a second save in one
// test goes to the same table.
class DbaseSave : public AutomationTest {
 protected:
  DispatchPtr excel_ = createObject("Excel.Application");

  // Writes c:\temp\<name> with one sheet per entry of `sheets`; `active` is shown when opened.
  void writeBook(const std::string& name, const std::vector<std::pair<std::string, Sheet>>& sheets,
                 int active = 0) {
    // libxlsxwriter needs the native path, while the application is later given the same file as
    // c:\temp\<name>; the two meet through the drive root set in SetUp.
    const std::string file = (root() / "temp" / name).string();
    lxw_workbook* book = workbook_new(file.c_str());
    // A failed ASSERT returns from this helper only, not from the calling test, and it compiles
    // only in a function returning void.
    ASSERT_NE(book, nullptr);
    lxw_format* dateFormat = workbook_add_format(book);
    format_set_num_format(dateFormat, "yyyy-mm-dd");
    lxw_format* stampFormat = workbook_add_format(book);
    format_set_num_format(stampFormat, "yyyy-mm-dd hh:mm:ss");
    lxw_format* timeFormat = workbook_add_format(book);
    format_set_num_format(timeFormat, "hh:mm:ss");
    for (std::size_t s = 0; s < sheets.size(); ++s) {
      lxw_worksheet* sheet = workbook_add_worksheet(book, sheets[s].first.c_str());
      // `active` is a zero-based index into `sheets`; it decides which sheet saveAsDbase will
      // write.
      if (static_cast<int>(s) == active) worksheet_activate(sheet);
      const Sheet& rows = sheets[s].second;
      for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
          const In& in = rows[r][c];
          const auto row = static_cast<lxw_row_t>(r);
          const auto col = static_cast<lxw_col_t>(c);
          // The library takes a non-const pointer to the date, and `in` is const, so a local copy
          // is passed.
          lxw_datetime when = in.when;
          switch (in.kind) {
            case In::none:
              break;
            case In::isNumber:
              worksheet_write_number(sheet, row, col, in.number, nullptr);
              break;
            case In::isText:
              worksheet_write_string(sheet, row, col, in.text.c_str(), nullptr);
              break;
            case In::isBoolean:
              worksheet_write_boolean(sheet, row, col, in.number != 0, nullptr);
              break;
            case In::isDate:
              worksheet_write_datetime(sheet, row, col, &when, dateFormat);
              break;
            case In::isDateTime:
              worksheet_write_datetime(sheet, row, col, &when, stampFormat);
              break;
            case In::isTime:
              worksheet_write_datetime(sheet, row, col, &when, timeFormat);
              break;
            // Going through a plain number avoids lxw_datetime, which has to name a calendar date.
            // That is how serials such as 0, 0.5 and 60 get into a cell that still looks like a
            // date.
            case In::isSerialDate:
              worksheet_write_number(sheet, row, col, in.number, dateFormat);
              break;
          }
        }
    }
    // The file is put together and written only here, and the call also frees the book with its
    // sheets and formats, so none of those pointers may be used afterwards.
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  }

  void writeSheet(const Sheet& rows) { writeBook("book.xlsx", {{"Sheet1", rows}}); }

  // Opens c:\temp\<name> and saves its active sheet as c:\temp\tmp1.dbf.
  void saveAsDbase(const std::string& name = "book.xlsx") {
    // SaveAs below goes to ActiveWorkbook, so the workbook has to be opened first; the handle is
    // fetched anew in case an earlier workbook of the same test was active.
    callMethod(getObject(excel_, "Workbooks"), "Open", {"c:\\temp\\" + name});
    callMethod(getObject(excel_, "ActiveWorkbook"), "SaveAs", {"c:\\temp\\tmp1.dbf", 11});
  }

  // The save's error text; "no error" when it succeeded.
  std::string saveError(const std::string& name = "book.xlsx") {
    // An error raised by Open is returned as well, not just one from SaveAs. Exceptions of other
    // types pass through and fail the test.
    try {
      saveAsDbase(name);
    } catch (const AutomationError& error) {
      return error.what();
    }
    return "no error";
  }

  // Reads the table with the engine's own driver instead of asking the application, so the checks
  // rest on what reached the disk. Record indexes start at zero and follow the order in the file.
  Table readBack(const std::string& table = "tmp1.dbf") {
    auto driver = dbengine::makeDbaseDriver({});
    auto db = driver->connect({{"PATH", (root() / "temp").string()}}, {});
    auto cursor = db->openTable(table, false);
    Table out;
    out.fields = cursor->fields();
    const std::int64_t count = cursor->recordCount();
    for (std::int64_t i = 0; i < count; ++i) {
      dbengine::Row row;
      cursor->readRecord(i, row);
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  // Files in c:\temp other than the workbooks the test wrote.
  std::vector<std::string> leftovers() const {
    // Companion files such as the .cpg count as leftovers too. Directory order is unspecified, so
    // sort the names before comparing against a list of more than one.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "temp"))
      if (entry.path().extension() != ".xlsx") names.push_back(entry.path().filename().string());
    return names;
  }
};

std::vector<std::string> namesOf(const Table& t) {
  std::vector<std::string> names;
  for (const auto& f : t.fields) names.push_back(f.name);
  return names;
}

// Gives one value per record in record order; at() throws if a record is shorter than the column
// asked for.
std::vector<Value> column(const Table& t, std::size_t c) {
  std::vector<Value> values;
  for (const auto& row : t.rows) values.push_back(row.at(c));
  return values;
}

// ---- field types ----------------------------------------------------------------------------

struct TypeCase {
  const char* name;
  std::vector<In> values;       // the column's cells below the header, one per row
  const char* nativeType;       // what the saved field is
  dbengine::FieldType readAs;   // what the engine reads it as
  std::vector<Value> readBack;  // the values read back, one per record
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.name;
}

using dbengine::Date;
using dbengine::Decimal;
using dbengine::FieldType;
using dbengine::Null;
using std::int64_t;

// Forty one-digit numbers, 0 to 6 in turn, come before `last`. A field planned from the early rows
// alone would be one digit wide, so only the final row can force the expected width or type.
std::vector<In> smallIntsThen(In last) {
  std::vector<In> v;
  for (int i = 0; i < 40; ++i) v.push_back(In::num(i % 7));
  v.push_back(std::move(last));
  return v;
}
// The readings are doubles because the final value has a fraction, which makes the whole column
// ftFloat; a column of whole numbers would come back as int64_t.
std::vector<Value> smallIntsThenValue(Value last) {
  std::vector<Value> v;
  for (int i = 0; i < 40; ++i) v.push_back(static_cast<double>(i % 7));
  v.push_back(std::move(last));
  return v;
}

// At 300 bytes this is past the 254 a character field takes. It must stay above kTypeCases, which
// copies it during initialisation in the order of definition.
const std::string kLongText(300, 'x');

// An N width counts sign, whole digits, point and places: -22.25 needs 1+2+1+2, hence N(6,2), and
// -1234567.125 needs 1+7+1+3, hence N(12,3). A C width is the longest text in bytes of the table's
// code page: "Größe €5" is 8 bytes in 1252, while "Привет" is 12 in UTF-8. Sign and digits may
// come from different rows: 12345678901234 beside -0.1234567 would need 1+14+1+7 = 23, so that
// column becomes text of width 14.
const TypeCase kTypeCases[] = {
    {"Integers",
     {In::num(1), In::num(22), In::num(-333)},
     "N(4)",
     FieldType::ftInteger,
     {int64_t{1}, int64_t{22}, int64_t{-333}}},
    {"LargeIntegers",
     {In::num(123456789012.0), In::num(7)},
     "N(12)",
     FieldType::ftLargeint,
     {int64_t{123456789012}, int64_t{7}}},
    {"Decimals",
     {In::num(1.5), In::num(-22.25), In::num(3)},
     "N(6,2)",
     FieldType::ftFloat,
     {1.5, -22.25, 3.0}},
    {"FifteenSignificantDigits",
     {In::num(0.1 + 0.2), In::num(2.0 / 3.0)},
     "N(17,15)",
     FieldType::ftBCD,
     {Decimal{"0.300000000000000"}, Decimal{"0.666666666666667"}}},
    {"NumbersWithTextAreText",
     {In::num(12), In::str("abc"), In::num(1.25)},
     "C(4)",
     FieldType::ftString,
     {std::string("12"), std::string("abc"), std::string("1.25")}},
    {"Dates",
     {In::day(2024, 2, 29), In::day(1999, 12, 31)},
     "D",
     FieldType::ftDate,
     {Date{2024, 2, 29}, Date{1999, 12, 31}}},
    {"DateTimesAndDates",
     {In::stamp(2024, 3, 1, 13, 45, 10), In::day(2024, 3, 2)},
     "C(19)",
     FieldType::ftString,
     {std::string("2024-03-01 13:45:10"), std::string("2024-03-02 00:00:00")}},
    {"DateTimesWithMilliseconds",
     {In::stamp(2024, 3, 1, 13, 45, 10.25)},
     "C(23)",
     FieldType::ftString,
     {std::string("2024-03-01 13:45:10.250")}},
    {"Times",
     {In::clock(8, 30, 0), In::clock(23, 59, 59)},
     "C(8)",
     FieldType::ftString,
     {std::string("08:30:00"), std::string("23:59:59")}},
    {"Booleans",
     {In::truth(true), In::truth(false), In::empty(), In::truth(true)},
     "L",
     FieldType::ftBoolean,
     {true, false, Null{}, true}},
    {"BooleansWithNumbersAreText",
     {In::truth(true), In::num(1)},
     "C(4)",
     FieldType::ftString,
     {std::string("TRUE"), std::string("1")}},
    {"DatesWithTextAreText",
     {In::day(2024, 5, 6), In::str("soon")},
     "C(10)",
     FieldType::ftString,
     {std::string("2024-05-06"), std::string("soon")}},
    {"LeadingZeroCodesStayText",
     {In::str("007"), In::str("0815"), In::str("42")},
     "C(4)",
     FieldType::ftString,
     {std::string("007"), std::string("0815"), std::string("42")}},
    {"WesternTextMeasuredInCodePageBytes",
     {In::str("Größe €5")},
     "C(8)",
     FieldType::ftString,
     {std::string("Größe €5")}},
    {"LongTextBecomesMemo",
     {In::str("short"), In::str(kLongText)},
     "M",
     FieldType::ftMemo,
     {std::string("short"), kLongText}},
    {"Text254StaysCharacter",
     {In::str(std::string(254, 'y'))},
     "C(254)",
     FieldType::ftString,
     {std::string(254, 'y')}},
    {"NullsInANumberColumn",
     {In::num(5), In::empty(), In::num(-1.5)},
     "N(4,1)",
     FieldType::ftFloat,
     {5.0, Null{}, -1.5}},
    {"LastRowDecidesTheNumberShape", smallIntsThen(In::num(-1234567.125)), "N(12,3)",
     FieldType::ftFloat, smallIntsThenValue(-1234567.125)},
    {"LastRowTurnsNumbersIntoText", smallIntsThen(In::str("n/a")), "C(3)", FieldType::ftString,
     [] {
       // Once a text joins the column, every number reads back as its digits, so
       // smallIntsThenValue with its doubles does not fit here. The longest text is "n/a", which
       // gives C(3).
       std::vector<Value> v;
       for (int i = 0; i < 40; ++i) v.push_back(std::to_string(i % 7));
       v.push_back(std::string("n/a"));
       return v;
     }()},
    {"FictitiousLeapDayInTextIsText",
     {In::serial(60), In::str("x")},
     "C(10)",
     FieldType::ftString,
     {std::string("1900-02-29"), std::string("x")}},
    {"DayZeroAndTheLeapDayWithTimesInTextAreShownAsTheSheetShowsThem",
     {In::serial(0.5), In::serial(0), In::serial(60.25), In::str("x")},
     "C(19)",
     FieldType::ftString,
     {std::string("1900-01-00 12:00:00"), std::string("1900-01-00"),
      std::string("1900-02-29 06:00:00"), std::string("x")}},
    // Numbers that no N field holds (together) go as their plain texts rather than fail.
    {"NumbersThatFitAloneButNotTogetherAreText",
     {In::num(12345678901234.0), In::num(-0.1234567)},
     "C(14)",
     FieldType::ftString,
     {std::string("12345678901234"), std::string("-0.1234567")}},
    {"TwentyFiveDigitNumberIsText",
     {In::num(1.5e24), In::num(1.25e-17)},
     "C(25)",
     FieldType::ftString,
     {std::string("1500000000000000000000000"), std::string("0.0000000000000000125")}},
    {"NumbersBesideTextKeepTheirDigits",
     {In::num(1.0 / 3), In::str("n/a"), In::num(2147483648.0)},
     "C(17)",
     FieldType::ftString,
     {std::string("0.333333333333333"), std::string("n/a"), std::string("2147483648")}},
    {"ADateTimeInADateColumnMakesIsoTexts",
     {In::day(2024, 1, 2), In::stamp(2024, 1, 2, 12, 0, 0)},
     "C(19)",
     FieldType::ftString,
     {std::string("2024-01-02 00:00:00"), std::string("2024-01-02 12:00:00")}},
    {"TruthValuesBesideTextAreTheirShownText",
     {In::truth(false), In::str("maybe")},
     "C(5)",
     FieldType::ftString,
     {std::string("FALSE"), std::string("maybe")}},
    // A character that code page 1252 lacks makes the table UTF-8 instead of failing.
    {"TextOutsideCodePage1252MakesAUtf8Table",
     {In::str("Привет"), In::str("東京"), In::str("😀")},
     "C(12)",
     FieldType::ftString,
     {std::string("Привет"), std::string("東京"), std::string("😀")}},
};

class DbaseSaveTypes : public DbaseSave, public ::testing::WithParamInterface<TypeCase> {};

// Each case is a full save and reading of a two-column sheet, with the tested cells in column B
// below a header.
TEST_P(DbaseSaveTypes, TheFieldHoldsEveryValueOfItsColumn) {
  const TypeCase& c = GetParam();
  // A key column keeps every row a record, also where the tested cell is empty.
  Sheet rows{{In::str("KEY"), In::str("VALUE")}};
  for (std::size_t i = 0; i < c.values.size(); ++i)
    rows.push_back({In::num(static_cast<double>(i + 1)), c.values[i]});
  writeSheet(rows);
  saveAsDbase();
  const Table t = readBack();
  // Fatal on purpose, since the next lines index fields[1].
  ASSERT_EQ(t.fields.size(), 2u);
  EXPECT_EQ(t.fields[1].nativeType, c.nativeType);
  EXPECT_EQ(t.fields[1].type, c.readAs);
  // Equality covers the kind of value held as well as its content, so int64_t 3 and 3.0 differ.
  // Comparing whole vectors also checks the number of records.
  EXPECT_EQ(column(t, 1), c.readBack);
}

// The case name becomes part of the test's name, so it must be unique within the table and made of
// letters and digits without spaces.
INSTANTIATE_TEST_SUITE_P(Columns, DbaseSaveTypes, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- names and rows -------------------------------------------------------------------------

TEST_F(DbaseSave, HeaderCellsBecomeFittingUniqueFieldNames) {
  // Names are cut to ten characters, so both customer headers give CUSTOMER_N and the second
  // becomes CUSTOMER_2, its suffix kept within the ten. A leading digit gets an F in front, an
  // empty header takes its one-based position, and ö and ß each turn into one underscore.
  // Uppercasing makes "id" and "ID" collide, hence ID_2.
  writeSheet({{In::str("Customer Number"), In::str("Customer Name"), In::str("1st place"),
               In::empty(), In::str("Größe"), In::num(2024), In::str("id"), In::str("ID")},
              {In::num(1), In::num(2), In::num(3), In::num(4), In::num(5), In::num(6), In::num(7),
               In::num(8)}});
  saveAsDbase();
  EXPECT_EQ(namesOf(readBack()),
            (std::vector<std::string>{"CUSTOMER_N", "CUSTOMER_2", "F1ST_PLACE", "FIELD4", "GR__E",
                                      "F2024", "ID", "ID_2"}));
}

TEST_F(DbaseSave, AWiderDataRowAddsUnnamedFields) {
  // Column B has neither header nor value, yet it becomes FIELD2, because the fields run without
  // gaps up to the widest row.
  writeSheet({{In::str("A")}, {In::num(1), In::empty(), In::str("extra")}});
  saveAsDbase();
  const Table t = readBack();
  EXPECT_EQ(namesOf(t), (std::vector<std::string>{"A", "FIELD2", "FIELD3"}));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][2], Value(std::string("extra")));
}

TEST_F(DbaseSave, RowsWithoutValuesAreNoRecords) {
  // The gap lies between two filled rows and another empty row ends the list, so skipping is
  // checked inside the data and not just at its end.
  writeSheet({{In::str("NAME"), In::str("QTY")},
              {In::str("bolt"), In::num(3)},
              {},
              {},
              {In::empty(), In::num(4)},
              {}});
  saveAsDbase();
  const Table t = readBack();
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (dbengine::Row{std::string("bolt"), int64_t{3}}));
  // One filled cell is enough to make a record. The empty cell in the character field reads back
  // as an empty string, whereas empty cells in number and boolean fields read back as Null.
  EXPECT_EQ(t.rows[1], (dbengine::Row{std::string(""), int64_t{4}}));
}

TEST_F(DbaseSave, AHeaderOnlySheetGivesAnEmptyTable) {
  writeSheet({{In::str("NAME"), In::str("QTY")}});
  saveAsDbase();
  const Table t = readBack();
  EXPECT_EQ(namesOf(t), (std::vector<std::string>{"NAME", "QTY"}));
  // With no values to measure, the field falls back to character type at the smallest width, 1.
  EXPECT_EQ(t.fields[0].nativeType, "C(1)");
  EXPECT_TRUE(t.rows.empty());
}

TEST_F(DbaseSave, TheActiveSheetIsSaved) {
  // The two sheets differ in header, type and value, so saving the first by mistake would show in
  // the name as well as in the content.
  writeBook("two.xlsx",
            {{"First", {{In::str("WRONG")}, {In::num(1)}}},
             {"Second", {{In::str("RIGHT")}, {In::str("b")}}}},
            1);
  saveAsDbase("two.xlsx");
  const Table t = readBack();
  EXPECT_EQ(namesOf(t), (std::vector<std::string>{"RIGHT"}));
  EXPECT_EQ(column(t, 0), (std::vector<Value>{std::string("b")}));
}

TEST_F(DbaseSave, TheSavedWorkbookTakesTheTablesNameAndNoWorkbookFile) {
  writeSheet({{In::str("A")}, {In::num(1)}});
  saveAsDbase();
  const DispatchPtr book = getObject(excel_, "ActiveWorkbook");
  // After the save the open workbook goes by the table's file name and counts as having no unsaved
  // changes.
  EXPECT_EQ(getProperty(book, "Name").asText(), "tmp1.dbf");
  EXPECT_TRUE(getProperty(book, "Saved").asBoolean());
  EXPECT_TRUE(fs::exists(root() / "temp" / "tmp1.cpg"));
}

TEST_F(DbaseSave, ANameWithoutExtensionGetsNone) {
  writeSheet({{In::str("A")}, {In::num(1)}});
  // Spelled out here because saveAsDbase fixes the target as tmp1.dbf.
  callMethod(getObject(excel_, "Workbooks"), "Open", {"c:\\temp\\book.xlsx"});
  callMethod(getObject(excel_, "ActiveWorkbook"), "SaveAs", {"c:\\temp\\plain", 11});
  EXPECT_TRUE(fs::exists(root() / "temp" / "plain"));
  EXPECT_FALSE(fs::exists(root() / "temp" / "plain.dbf"));
  // The engine opens only tables with an extension by name; the header shows a dBASE table.
  std::ifstream in(root() / "temp" / "plain", std::ios::binary);
  // Zeroed first, so a file shorter than eight bytes fails the check of the first byte instead of
  // comparing leftover memory. Byte 4 is the low byte of the little-endian record count.
  unsigned char header[8] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  EXPECT_EQ(header[0], 0x03);
  EXPECT_EQ(header[4], 1) << "one record";
}

// ---- values that cannot be held -------------------------------------------------------------

struct RefusedCase {
  const char* name;
  // The whole sheet, header included, so the cell named in `message` can be counted off directly:
  // the third inner list is sheet row 3.
  Sheet rows;
  const char* message;  // after "'c:\temp\tmp1.dbf' cannot be saved: "
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// Serial 60 is refused only where the column holds nothing but dates; beside a text it is saved as
// "1900-02-29", as kTypeCases shows. Problems are ranked by row before column: in the second case
// B2 is reported although A3 lies in an earlier column.
const RefusedCase kRefused[] = {
    {"FictitiousLeapDayInADateColumn",
     {{In::str("WHEN")}, {In::day(1900, 2, 28)}, {In::serial(60)}, {In::day(1900, 3, 1)}},
     "Sheet1!A3: 1900-02-29 is not a calendar date and cannot be held by a dBASE date field"},
    {"EarliestProblemIsNamed",
     {{In::str("A"), In::str("B")},
      {In::day(2000, 1, 1), In::serial(60)},
      {In::serial(60), In::day(2000, 1, 1)}},
     "Sheet1!B2: 1900-02-29 is not a calendar date and cannot be held by a dBASE date field"},
    {"EmptySheet", {}, "Sheet1 holds no cells"},
};

class DbaseSaveRefused : public DbaseSave, public ::testing::WithParamInterface<RefusedCase> {};

// A refusal has to leave nothing behind: no table or companion file in the folder, and a workbook
// that has not taken the table's name.
TEST_P(DbaseSaveRefused, TheCellIsNamedAndNoTableIsLeft) {
  const RefusedCase& c = GetParam();
  writeSheet(c.rows);
  EXPECT_EQ(saveError(), std::string("'c:\\temp\\tmp1.dbf' cannot be saved: ") + c.message);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(getProperty(getObject(excel_, "ActiveWorkbook"), "Name").asText() == "tmp1.dbf");
}

INSTANTIATE_TEST_SUITE_P(Values, DbaseSaveRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbaseSave, AFailedSaveLeavesAnEarlierTableAsItWas) {
  // The first save puts a good table at the target; the second workbook then fails against that
  // same path.
  writeSheet({{In::str("A")}, {In::num(1)}});
  saveAsDbase();
  // The sheet is called Data so that the message can be seen to use the sheet's real name.
  writeBook("bad.xlsx", {{"Data", {{In::str("A")}, {In::serial(60)}}}});
  EXPECT_EQ(saveError("bad.xlsx"),
            "'c:\\temp\\tmp1.dbf' cannot be saved: Data!A2: 1900-02-29 is not a calendar date "
            "and cannot be held by a dBASE date field");
  // The value 1 can only come from the first save, so the failed one neither emptied nor replaced
  // the table.
  EXPECT_EQ(column(readBack(), 0), (std::vector<Value>{int64_t{1}}));
}

TEST_F(DbaseSave, MoreColumnsThanADbaseTableHoldsAreRefused) {
  std::vector<In> header;
  // 256 headers, C0 to C255, are one more than the limit. All are distinct, so clashing names
  // cannot be what stops the save.
  for (int c = 0; c < 256; ++c) header.push_back(In::str("C" + std::to_string(c)));
  writeSheet({header});
  EXPECT_EQ(saveError(),
            "'c:\\temp\\tmp1.dbf' cannot be saved: Sheet1 has 256 columns; a dBASE IV table "
            "holds at most 255 fields");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- cell names -----------------------------------------------------------------------------

TEST(CellName, FollowsTheApplicationsReferenceStyle) {
  using excel::cellName;
  // Row and column are zero-based going in and one-based in the name, so (6, 1) gives B7.
  EXPECT_EQ(cellName("Sheet1", 0, 0), "Sheet1!A1");
  EXPECT_EQ(cellName("Sheet1", 6, 1), "Sheet1!B7");
  EXPECT_EQ(cellName("Data", 9, 25), "Data!Z10");
  // Column letters have no zero digit: index 25 is Z and 26 starts over as AA. For XFD, 24*676 +
  // 6*26 + 4 = 16384, which is index 16383 plus one.
  EXPECT_EQ(cellName("Data", 0, 26), "Data!AA1");
  EXPECT_EQ(cellName("Data", 1048575, 16383), "Data!XFD1048576");
  // A sheet name with a space, an apostrophe or only digits is put in single quotes, and an
  // apostrophe inside it is doubled, as in 'O''Reilly'.
  EXPECT_EQ(cellName("My data", 1, 0), "'My data'!A2");
  EXPECT_EQ(cellName("O'Reilly", 1, 0), "'O''Reilly'!A2");
  EXPECT_EQ(cellName("2024", 1, 0), "'2024'!A2");
}

}  // namespace
