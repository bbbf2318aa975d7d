// The dBASE IV save keeps the cells it surveyed in a temporary spool and writes the table from
// it: a sheet large enough that records straddle the spool's blocks, with every kind of value,
// empty cells and empty rows, must come back from the saved table value for value.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "automation/automation_error.h"
#include "automation/excel/dbase_saver.h"
#include "dbengine/database.h"
#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/table_writer.h"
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

// The table is written while the sheet is read, in the layout the rows so far call for; fields
// that later rows need wider are laid out anew, and a row the records written cannot follow
// (another type, a memo, another field, another code page) has the table written from the spool
// instead. Either way the table is, byte for byte, the one written in the layout of all rows.
struct LateRowCase {
  const char* name;
  int rows;
  const char* change;
};
void PrintTo(const LateRowCase& c, std::ostream* os) {
  *os << c.name;
}

// What the save must make of one cell: its kind and its text in a character field.
struct Expected {
  enum Kind { none, number, text, date, boolean } kind = none;
  std::string shown;
  bool flag = false;
  int day = 0;  // of January 2000
};

// Fields grow at rows 5000 (ID), 10000 (PRICE's places), 16000 (NEG's sign) and 32000 (NAME),
// each time after at least as many records as were laid out anew before; row 32500 brings the
// case's change.
std::vector<std::vector<Expected>> lateRows(const LateRowCase& c) {
  const std::string change = c.change;
  std::vector<std::vector<Expected>> rows;
  for (int i = 1; i <= c.rows; ++i) {
    std::vector<Expected> row(6);
    if (i % 11 == 4) {
      rows.push_back({});  // an empty row is no record
      continue;
    }
    row[0] = {Expected::number, std::to_string(i == 5000 ? 1234567890 : i)};
    row[1] = {Expected::number, std::to_string(i % 1000) + (i >= 10000 ? ".125" : ".5")};
    std::string name = "name " + std::to_string(i % 10000);
    if (i >= 32000) name += "xxx";
    // One more letter every 100 rows: the records would be laid out anew again and again.
    if (change == "creep" && i >= 20000) name += std::string((i - 20000) / 100, 'c');
    row[2] = {Expected::text, name};
    row[3] = {Expected::date, "", false, 1 + i % 28};
    row[4] = {Expected::boolean, i % 3 == 0 ? "TRUE" : "FALSE", i % 3 == 0};
    if (i % 7 != 0) row[5] = {Expected::number, std::to_string(i == 16000 ? -7 : i % 50)};
    if (i == 32500) {
      if (change == "memo") row[2].shown = std::string(300, 'm');
      if (change == "textAmongNumbers") row[0] = {Expected::text, "12 units"};
      if (change == "widerRow") row.push_back({Expected::number, "5"});
      if (change == "outsideTheCodePage") row[2].shown = "Привет мир";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const SheetData> sheetOf(const std::vector<std::vector<Expected>>& rows) {
  using Stored = MemorySheetData::StoredCell;
  std::vector<std::vector<Stored>> sheet;
  std::vector<Stored> header;
  for (const char* name : {"ID", "PRICE", "NAME", "DAY", "FLAG", "NEG"})
    header.push_back({CellKind::text, 0, false, name});
  sheet.push_back(std::move(header));
  for (const auto& row : rows) {
    std::vector<Stored> cells;
    for (const auto& e : row) {
      switch (e.kind) {
        case Expected::none:
          cells.push_back({});
          break;
        case Expected::number:
          cells.push_back({CellKind::number, std::strtod(e.shown.c_str(), nullptr), false, ""});
          break;
        case Expected::text:
          cells.push_back({CellKind::text, 0, false, e.shown});
          break;
        case Expected::date:
          cells.push_back({CellKind::date, 36525.0 + e.day, false, ""});  // 36526: 2000-01-01
          break;
        case Expected::boolean:
          cells.push_back({CellKind::boolean, 0, e.flag, ""});
          break;
      }
    }
    sheet.push_back(std::move(cells));
  }
  return std::make_shared<MemorySheetData>(std::move(sheet));
}

// The table of all rows, planned from them and written by the dBASE writer on its own.
void writeExpected(const std::vector<std::vector<Expected>>& rows,
                   const std::filesystem::path& target) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  const bool utf8 = std::ranges::any_of(rows, [](const auto& row) {
    return std::ranges::any_of(row, [](const Expected& e) {
      return std::ranges::any_of(e.shown, [](char ch) { return (ch & 0x80) != 0; });
    });
  });
  std::vector<dbengine::dbase::DbaseFieldSpec> specs;
  const char* names[] = {"ID", "PRICE", "NAME", "DAY", "FLAG", "NEG", "FIELD7"};
  for (std::size_t c = 0; c < columns; ++c) {
    unsigned kinds = 0;
    int longest = 0, integers = 0, decimals = 0;
    bool negative = false;
    for (const auto& row : rows) {
      if (c >= row.size() || row[c].kind == Expected::none) continue;
      const Expected& e = row[c];
      kinds |= 1u << e.kind;
      const std::string text = e.kind == Expected::date ? "2000-01-00" : e.shown;
      longest = std::max(longest, static_cast<int>(text.size()));
      if (e.kind != Expected::number) continue;
      negative |= text[0] == '-';
      const auto point = text.find('.');
      const std::string whole = text.substr(text[0] == '-', point - (text[0] == '-'));
      integers = std::max(integers, whole == "0" ? 0 : static_cast<int>(whole.size()));
      if (point != std::string::npos)
        decimals = std::max(decimals, static_cast<int>(text.size() - point - 1));
    }
    dbengine::dbase::DbaseFieldSpec spec{names[c], 'C', std::max(1, longest), 0};
    if (kinds == 1u << Expected::number)
      spec = {names[c], 'N', negative + std::max(1, integers) + (decimals ? decimals + 1 : 0),
              decimals};
    if (kinds == 1u << Expected::date) spec = {names[c], 'D', 8, 0};
    if (kinds == 1u << Expected::boolean) spec = {names[c], 'L', 1, 0};
    if (spec.type == 'C' && longest > 254) spec = {names[c], 'M', 10, 0};
    specs.push_back(spec);
  }
  auto writer = dbengine::dbase::DbaseTableWriter::create(
      target, specs, {.level = 4, .codePage = utf8 ? dbengine::dbase::kUtf8CodePage : 1252});
  for (const auto& row : rows) {
    if (row.empty()) continue;
    dbengine::Row record(columns, dbengine::Null{});
    for (std::size_t c = 0; c < row.size(); ++c) {
      const Expected& e = row[c];
      if (e.kind == Expected::none) continue;
      if (specs[c].type == 'N')
        record[c] = dbengine::Decimal{e.shown};
      else if (specs[c].type == 'D')
        record[c] = dbengine::Date{2000, 1, e.day};
      else if (specs[c].type == 'L')
        record[c] = e.flag;
      else
        record[c] = e.shown;
    }
    writer->append(record);
  }
  writer->commit();
}

std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DbaseSaveLateRows : public AutomationTest,
                          public ::testing::WithParamInterface<LateRowCase> {};

TEST_P(DbaseSaveLateRows, TheTableEqualsOneLaidOutFromAllRows) {
  const auto rows = lateRows(GetParam());
  Workbook book;
  book.name = "late.xlsx";
  book.sheets.push_back(Worksheet{"Sheet1", sheetOf(rows)});
  const auto folder = root() / "temp";
  saveDbase4(book, folder / "saved.dbf", "saved.dbf");
  writeExpected(rows, folder / "expected.dbf");

  EXPECT_TRUE(bytesOf(folder / "saved.dbf") == bytesOf(folder / "expected.dbf"));
  const bool memo = std::filesystem::exists(folder / "expected.dbt");
  ASSERT_EQ(std::filesystem::exists(folder / "saved.dbt"), memo);
  if (memo)
    EXPECT_TRUE(bytesOf(folder / "saved.dbt").substr(512) ==
                bytesOf(folder / "expected.dbt").substr(512));
  EXPECT_EQ(bytesOf(folder / "saved.cpg"), bytesOf(folder / "expected.cpg"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, memo ? 6 : 4) << "something was left beside the tables";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbaseSaveLateRows,
    ::testing::Values(LateRowCase{"FieldsGrowLate", 33000, ""},
                      LateRowCase{"FewerRowsThanThePlanningTakes", 100, ""},
                      LateRowCase{"AMemoLate", 33000, "memo"},
                      LateRowCase{"TextAmongNumbersLate", 33000, "textAmongNumbers"},
                      LateRowCase{"AWiderRowLate", 33000, "widerRow"},
                      LateRowCase{"ATextOutsideTheCodePageLate", 33000, "outsideTheCodePage"},
                      LateRowCase{"ATextGrowingRowByRow", 33000, "creep"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
