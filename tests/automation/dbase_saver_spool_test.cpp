// The dBASE IV save keeps the cells it surveyed in a temporary spool and writes the table from
// it: a sheet large enough that records straddle the spool's blocks, with every kind of value,
// empty cells and empty rows, must come back from the saved table value for value.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "automation/automation_error.h"
#include "automation/excel/dbase_saver.h"
#include "dbengine/database.h"
#include "dbengine/drivers.h"
#include "tests/automation/automation_fixture.h"

using namespace automation;
using namespace automation::excel;

namespace {

constexpr int kRows = 12000;  // several megabytes of spooled cells

bool emptyRow(int r) {
  return r % 11 == 5;
}
// A text whose length runs from 1 to 300 bytes, so its field becomes a memo.
std::string longText(int r) {
  std::string text;
  const int length = 1 + (r * 37) % 300;
  for (int i = 0; i < length; ++i) text += static_cast<char>('a' + (r + i) % 26);
  return text;
}

// `unrepresentableRow` holds a date no dBASE table can hold in column B.
std::shared_ptr<const SheetData> bigSheet(int unrepresentableRow = 0) {
  using Stored = MemorySheetData::StoredCell;
  std::vector<std::vector<Stored>> rows;
  rows.push_back({{CellKind::text, 0, false, "PRICE"},
                  {CellKind::text, 0, false, "NAME"},
                  {CellKind::text, 0, false, "DAY"},
                  {CellKind::text, 0, false, "FLAG"},
                  {CellKind::text, 0, false, "NOTE"},
                  {CellKind::text, 0, false, "SOMETIMES"}});
  for (int r = 1; r <= kRows; ++r) {
    if (emptyRow(r)) {
      rows.push_back({});
      continue;
    }
    std::vector<Stored> row{
        {CellKind::number, r * 3 + 0.25, false, ""},
        r == unrepresentableRow ? Stored{CellKind::date, 3e6, false, ""}
                                : Stored{CellKind::text, 0, false, "name " + std::to_string(r)},
        {CellKind::date, 36526.0 + r % 1000, false, ""},
        {CellKind::boolean, 0, r % 3 == 0, ""},
        {CellKind::text, 0, false, longText(r)},
        r % 7 == 0 ? Stored{} : Stored{CellKind::number, static_cast<double>(r), false, ""}};
    rows.push_back(std::move(row));
  }
  return std::make_shared<MemorySheetData>(std::move(rows));
}

double numberOf(const dbengine::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* dec = std::get_if<dbengine::Decimal>(&v))
    return std::strtod(dec->text.c_str(), nullptr);
  ADD_FAILURE() << "not a number";
  return -1;
}

class DbaseSaveSpool : public AutomationTest {};

TEST_F(DbaseSaveSpool, ManyRowsComeBackValueForValue) {
  Workbook book;
  book.name = "big.xlsx";
  book.sheets.push_back(Worksheet{"Sheet1", bigSheet()});
  const auto target = root() / "temp" / "tmp1.dbf";
  saveDbase4(book, target, "tmp1.dbf");

  auto driver = dbengine::makeDbaseDriver({});
  auto db = driver->connect({{"PATH", (root() / "temp").string()}}, {});
  auto cursor = db->openTable("tmp1.dbf", false);
  ASSERT_EQ(cursor->fields().size(), 6u);
  int expectedRecords = 0;
  for (int r = 1; r <= kRows; ++r) expectedRecords += emptyRow(r) ? 0 : 1;
  ASSERT_EQ(cursor->recordCount(), expectedRecords);

  std::int64_t record = 0;
  for (int r = 1; r <= kRows; ++r) {
    if (emptyRow(r)) continue;
    dbengine::Row row;
    cursor->readRecord(record++, row);
    ASSERT_EQ(row.size(), 6u);
    SCOPED_TRACE("sheet row " + std::to_string(r + 1));
    EXPECT_DOUBLE_EQ(numberOf(row[0]), r * 3 + 0.25);
    EXPECT_EQ(row[1], dbengine::Value(std::string("name " + std::to_string(r))));
    // 36526 is 2000-01-01; the days run on within the calendar.
    const auto* day = std::get_if<dbengine::Date>(&row[2]);
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->year, 2000 + (r % 1000 >= 366 ? (r % 1000 >= 731 ? 2 : 1) : 0));
    EXPECT_EQ(row[3], dbengine::Value(r % 3 == 0));
    EXPECT_EQ(row[4], dbengine::Value(longText(r)));
    if (r % 7 == 0) {
      EXPECT_TRUE(dbengine::isNull(row[5]));
    } else {
      EXPECT_DOUBLE_EQ(numberOf(row[5]), r);
    }
    if (HasFailure()) break;  // one row's story is enough
  }
}

// Another sheet's rows that can no longer be read from row `failAt` on.
class FailingSheet : public SheetData {
 public:
  FailingSheet(std::shared_ptr<const SheetData> rows, int failAt)
      : rows_(std::move(rows)), failAt_(failAt) {}
  int rowCount() const override { return rows_->rowCount(); }
  int columnCount() const override { return rows_->columnCount(); }
  void forEachRow(const RowVisitor& visit) const override {
    rows_->forEachRow([&](int row, std::span<const Cell> cells) {
      if (row >= failAt_) throw AutomationError::application("the sheet cannot be read further");
      visit(row, cells);
    });
  }

 private:
  std::shared_ptr<const SheetData> rows_;
  int failAt_;
};

struct FailureCase {
  const char* name;
  int unrepresentableRow;  // 0: none
  int failAt;              // 0: the sheet reads to its end
  const char* expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class DbaseSaveFailure : public AutomationTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// The rows are surveyed while the sheet is still being read: whichever problem lies earlier in
// the sheet is the one reported, as when the two happened one after the other.
TEST_P(DbaseSaveFailure, TheEarlierProblemInTheSheetIsReported) {
  const FailureCase& c = GetParam();
  std::shared_ptr<const SheetData> rows = bigSheet(c.unrepresentableRow);
  if (c.failAt) rows = std::make_shared<FailingSheet>(rows, c.failAt);
  Workbook book;
  book.name = "big.xlsx";
  book.sheets.push_back(Worksheet{"Sheet1", rows});
  const auto target = root() / "temp" / "tmp1.dbf";
  std::string error = "no error";
  try {
    saveDbase4(book, target, "tmp1.dbf");
  } catch (const AutomationError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(target));
}

const char* const kUnrepresentable = "is outside 1900-01-01 to 9999-12-31";
const char* const kUnreadable = "the sheet cannot be read further";

INSTANTIATE_TEST_SUITE_P(
    Cases, DbaseSaveFailure,
    ::testing::Values(FailureCase{"UnrepresentableFirst", 1, 0, "Sheet1!B2: "},
                      FailureCase{"UnrepresentableLast", kRows, 0, kUnrepresentable},
                      FailureCase{"UnrepresentableLongBeforeTheFailure", 3, 9000, "Sheet1!B4: "},
                      FailureCase{"UnrepresentableJustBeforeTheFailure", 8999, 9000,
                                  kUnrepresentable},
                      FailureCase{"FailureJustBeforeTheUnrepresentable", 9000, 9000, kUnreadable},
                      FailureCase{"FailureLongBeforeTheUnrepresentable", 9000, 20, kUnreadable},
                      FailureCase{"FailureOnly", 0, 700, kUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

// A write the system refuses while the table is written (here: past the process's file size
// limit, a few megabytes into the table) fails the save, and no table is left at the target.
TEST_F(DbaseSaveSpool, ARefusedWriteFailsTheSave) {
  using Stored = MemorySheetData::StoredCell;
  std::vector<std::vector<Stored>> rows;
  rows.push_back({{CellKind::text, 0, false, "NAME"}});
  // One long text makes the field 254 bytes wide; the short ones keep the spool small.
  rows.push_back({{CellKind::text, 0, false, std::string(254, 'w')}});
  for (int r = 0; r < 40000; ++r) rows.push_back({{CellKind::text, 0, false, "x"}});
  Workbook book;
  book.name = "wide.xlsx";
  book.sheets.push_back(Worksheet{"Sheet1", std::make_shared<MemorySheetData>(std::move(rows))});
  const auto target = root() / "temp" / "tmp1.dbf";

  struct LimitedFileSize {
    rlimit saved{};
    void (*savedHandler)(int) = SIG_DFL;
    LimitedFileSize() {
      getrlimit(RLIMIT_FSIZE, &saved);
      savedHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      rlimit limited = saved;
      limited.rlim_cur = 3 << 20;
      setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~LimitedFileSize() {
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, savedHandler);
    }
  };
  std::string error = "no error";
  {
    const LimitedFileSize limit;
    try {
      saveDbase4(book, target, "tmp1.dbf");
    } catch (const AutomationError& e) {
      error = e.what();
    }
  }
  EXPECT_NE(error.find("cannot be saved"), std::string::npos) << error;
  EXPECT_NE(error.find("I/O error"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
