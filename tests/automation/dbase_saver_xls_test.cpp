// An .xls workbook (BIFF8, written by the small fixture writer) opened through Workbooks.Open,
// which reads it with the .xls reader, and saved as dBASE IV: texts, numbers, dates and date-times
// arrive with their kinds.
#include <gtest/gtest.h>

#include "automation/automation_error.h"
#include "automation/dispatch.h"
#include "dbengine/database.h"
#include "dbengine/drivers.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/xls_writer.h"

using namespace automation;
using dbengine::Date;
using dbengine::Row;
using xls_fixture::XlsSheet;

namespace {

// gtest builds a fresh fixture object for each test, so each one asks createObject for its
// application anew. The member is initialised after the AutomationTest base has been constructed.
class DbaseSaveFromXls : public AutomationTest {
 protected:
  DispatchPtr excel_ = createObject("Excel.Application");
};

TEST_F(DbaseSaveFromXls, KindsOfTheOldFormatBecomeFieldTypes) {
  // Rows and columns count from zero: the headers are in row 0 and the data in rows 1 and 3. Row 2
  // is left unwritten on purpose, as the gap that must not turn into a record.
  XlsSheet sheet("Data");
  sheet.text(0, 0, "CODE");
  sheet.text(0, 1, "QTY");
  sheet.text(0, 2, "WHEN");
  sheet.text(0, 3, "STAMP");
  sheet.text(1, 0, "007");
  sheet.number(1, 1, 12);
  // The serial counts days and its fraction is the time of day: 45000 is 2023-03-15, 45000.5 adds
  // half a day and gives 12:00:00, and 45001.25 gives 06:00:00 on the next day. The last argument
  // picks the cell's date format, which tells a date from a plain number.
  sheet.date(1, 2, 45000, XlsSheet::kDate);
  sheet.date(1, 3, 45000.5, XlsSheet::kDateTime);
  sheet.text(3, 0, "A1");
  sheet.number(3, 1, -3.5);
  sheet.date(3, 2, 45001, XlsSheet::kDate);
  sheet.date(3, 3, 45001.25, XlsSheet::kDateTime);
  xls_fixture::writeXls(root() / "temp" / "old.xls", sheet);

  // The fixture's root() / "temp" is what the application sees as c:\temp, so the workbook is
  // written under one name and opened under the other.
  callMethod(getObject(excel_, "Workbooks"), "Open", {"c:\\temp\\old.xls"});
  callMethod(getObject(excel_, "ActiveWorkbook"), "SaveAs", {"c:\\temp\\tmp1.dbf", 11});

  auto db = dbengine::makeDbaseDriver({})->connect({{"PATH", (root() / "temp").string()}}, {});
  auto table = db->openTable("tmp1.dbf", false);
  std::vector<std::string> types;
  for (const auto& f : table->fields()) types.push_back(f.name + " " + f.nativeType);
  // CODE is as wide as its longest text, "007". STAMP becomes text because dBASE IV has no
  // date-time type, and "2023-03-15 12:00:00" takes 19 characters.
  EXPECT_EQ(types, (std::vector<std::string>{"CODE C(3)", "QTY N(5,1)", "WHEN D", "STAMP C(19)"}));
  ASSERT_EQ(table->recordCount(), 2) << "the empty row 3 is no record";
  Row row;
  table->readRecord(0, row);
  // "007" must come back as text with its zeros, not as the number 7.
  EXPECT_EQ(row,
            (Row{std::string("007"), 12.0, Date{2023, 3, 15}, std::string("2023-03-15 12:00:00")}));
  table->readRecord(1, row);
  EXPECT_EQ(row,
            (Row{std::string("A1"), -3.5, Date{2023, 3, 16}, std::string("2023-03-16 06:00:00")}));
}

// Excel files older than the compound documents are named in the refusal; a file of no known
// kind keeps the application's words.
TEST_F(DbaseSaveFromXls, OlderExcelFormatsAreRefusedByName) {
  // Returns the error's text, or "no error" when opening succeeds, so an accepted file fails the
  // comparisons below. Exceptions of other types pass through and fail the test.
  auto errorOpening = [&](const std::string& name) -> std::string {
    try {
      callMethod(getObject(excel_, "Workbooks"), "Open", {"c:\\temp\\" + name});
    } catch (const AutomationError& error) {
      return error.what();
    }
    return "no error";
  };
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one.
  writeText("old4.xls", std::string("\x09\x04\x06\x00\x00\x00\x10\x00\x00\x00", 10));
  writeText("old2.xlw", std::string("\x09\x00\x04\x00\x02\x00\x10\x00", 8));
  writeText("data.bin", "\x01\x02 nothing known");
  EXPECT_NE(errorOpening("old4.xls").find("BIFF4 (Excel 4) workbooks are not supported"),
            std::string::npos);
  EXPECT_NE(errorOpening("old2.xlw").find("BIFF2 (Excel 2) workbooks are not supported"),
            std::string::npos);
  EXPECT_EQ(errorOpening("data.bin"),
            "'c:\\temp\\data.bin' cannot be opened because its file format is not available");
}

}  // namespace
