// Writing a group of rows at once (TableCursor::writeRecords, pipelined on PostgreSQL) against
// writing them one by one: same stored values, and a refused row keeps the rows before it, drops
// the rows after it, leaves earlier groups of the batch alone and reports the same error.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "dbengine/cursor.h"
#include "dbengine/sql_common.h"
#include "sql_driver_fixtures.h"

namespace {

using dbengine::Bytes;
using dbengine::Date;
using dbengine::DateTime;
using dbengine::Decimal;
using dbengine::EngineError;
using dbengine::Null;
using dbengine::Row;
using dbengine::Time;
using sqltest::DriverFixture;
using sqltest::FixtureFactory;
using sqltest::readAll;
using sqltest::valueText;

const FixtureFactory kSqlite{"SQLite", [] { return std::make_unique<sqltest::SqliteFixture>(); }};
const FixtureFactory kPostgres{"PostgreSQL",
                               [] { return std::make_unique<sqltest::PostgresFixture>(); }};

std::vector<std::string> texts(const std::vector<Row>& rows) {
  return sqltest::rowTexts(rows);
}

// ---------------------------------------------------------------------------------------------
// Same values through the group path and the row path.

class GroupWrite : public ::testing::TestWithParam<FixtureFactory> {
 protected:
  void SetUp() override {
    fixture_ = GetParam().make();
    if (auto reason = fixture_->unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  }
  std::unique_ptr<DriverFixture> fixture_;
};

// Values that take every branch of the parameter texts: nulls, quotes and non-ASCII text,
// decimals needing their scale, extremes of each integer width, dates at the edges, binary data
// with zero bytes and empty text.
std::vector<Row> trickyRows() {
  std::vector<Row> rows;
  for (std::int64_t id = 1; id <= 7; ++id) {
    Row row(13, Null{});
    row[0] = id;
    rows.push_back(std::move(row));
  }
  rows[0] = {std::int64_t{1},
             std::int64_t{-32768},
             std::int64_t{-2147483648LL},
             std::int64_t{-9223372036854775807LL},
             -0.0,
             Decimal{"-99999999.99"},
             std::string("Zo\xC3\xAB's \"name\""),
             std::string(3000, 'm'),
             Date{1, 1, 1},
             Time{0, 0, 0, 0},
             DateTime{{1899, 12, 30}, {0, 0, 0, 1}},
             false,
             Bytes{std::string("\0\0\0", 3)}};
  rows[1] = {std::int64_t{2},
             std::int64_t{32767},
             std::int64_t{2147483647},
             std::int64_t{9223372036854775807LL},
             1e300,
             Decimal{"0.5"},
             std::string(""),
             std::string("line\nbreak\ttab\\backslash"),
             Date{9999, 12, 31},
             Time{23, 59, 59, 999},
             DateTime{{2024, 2, 29}, {12, 0, 0, 0}},
             true,
             Bytes{std::string("\xFF\x00\x7F", 3)}};
  rows[2][5] = Decimal{"12"};
  rows[2][6] = std::string(20, 'x');
  rows[3][6] = std::string("\xE2\x82\xAC uro");
  rows[4][4] = 0.1;
  rows[5][12] = Bytes{};
  rows[6][7] = std::string("");
  // Three rounds, so that the group is large enough to go as one statement.
  for (std::int64_t round = 1; round < 3; ++round)
    for (std::size_t i = 0; i < 7; ++i) {
      Row copy = rows[i];
      copy[0] = std::int64_t{round * 7} + static_cast<std::int64_t>(i) + 1;
      rows.push_back(std::move(copy));
    }
  return rows;
}

TEST_P(GroupWrite, StoresTheSameValuesAsRowByRowWrites) {
  const std::string grouped = fixture_->uniqueName("grouped");
  const std::string single = fixture_->uniqueName("single");
  fixture_->exec(fixture_->allTypesDdl(DriverFixture::quote(grouped)));
  fixture_->exec(fixture_->allTypesDdl(DriverFixture::quote(single)));
  const std::vector<Row> rows = trickyRows();
  auto db = fixture_->connect();
  sqltest::writeGroupedAndSingly(*db, grouped, single, rows);
  const auto groupedRows = texts(readAll(*db->openTable(grouped, false)));
  const auto singleRows = texts(readAll(*db->openTable(single, false)));
  ASSERT_EQ(groupedRows.size(), rows.size());
  EXPECT_EQ(groupedRows, singleRows);
}

TEST_P(GroupWrite, UpsertsUpdateOnlyTheAssignedFieldsAsRowByRowUpserts) {
  const std::string grouped = fixture_->uniqueName("grouped_up");
  const std::string single = fixture_->uniqueName("single_up");
  for (const auto& name : {grouped, single}) {
    fixture_->exec(fixture_->allTypesDdl(DriverFixture::quote(name)));
    fixture_->exec("INSERT INTO " + DriverFixture::quote(name) +
                   " (id, name, notes) VALUES (2, 'old', 'kept'), (5, 'old', 'kept')");
  }
  std::vector<Row> rows = trickyRows();
  // A key twice in one group: the second updates the first, as one by one.
  Row again = rows[3];
  again[0] = std::int64_t{9};
  again[6] = std::string("second");
  rows.push_back(again);
  std::vector<bool> assigned(13, true);
  assigned[7] = false;  // notes
  auto db = fixture_->connect();
  {
    auto table = db->openTable(grouped, true);
    table->beginBatch();
    std::size_t stored = 0;
    table->writeRecords(rows, &assigned, stored);
    table->endBatch(true);
    EXPECT_EQ(stored, rows.size());
  }
  {
    auto table = db->openTable(single, true);
    for (const Row& row : rows) table->upsertRecordFields(row, assigned);
  }
  const auto groupedRows = readAll(*db->openTable(grouped, false));
  ASSERT_EQ(groupedRows.size(), rows.size() - 1);
  EXPECT_EQ(valueText(groupedRows[1][7]), "<text>kept");
  EXPECT_EQ(valueText(groupedRows[1][6]), "<text>");
  EXPECT_EQ(valueText(groupedRows[8][6]), "<text>second");
  EXPECT_EQ(texts(groupedRows), texts(readAll(*db->openTable(single, false))));
}

INSTANTIATE_TEST_SUITE_P(Drivers, GroupWrite, ::testing::Values(kSqlite, kPostgres),
                         sqltest::factoryName);

// ---------------------------------------------------------------------------------------------
// A refused row in a group.

enum class Refusal { checkConstraint, duplicateKey, tooLong };

struct RefusalCase {
  const char* name;
  bool upsert;
  Refusal refusal;
  std::size_t groupSize;
  std::size_t refusedAt;  // index in the group
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

const RefusalCase kRefusalCases[] = {
    {"AppendCheckInTheMiddle", false, Refusal::checkConstraint, 50, 23},
    {"AppendCheckFirst", false, Refusal::checkConstraint, 50, 0},
    {"AppendCheckLast", false, Refusal::checkConstraint, 50, 49},
    {"AppendDuplicateOfAnEarlierGroup", false, Refusal::duplicateKey, 50, 31},
    {"AppendTooLongValue", false, Refusal::tooLong, 50, 17},
    {"UpsertCheckInTheMiddle", true, Refusal::checkConstraint, 50, 23},
    {"UpsertCheckSecond", true, Refusal::checkConstraint, 50, 1},
    {"UpsertTooLongValue", true, Refusal::tooLong, 50, 40},
    {"LargeGroupCheckNearTheEnd", false, Refusal::checkConstraint, 1000, 997},
    // Groups that go out in several pieces: the server refuses a row while the rest still comes,
    // or the engine refuses a value after pieces of the group were sent.
    {"ManyPiecesCheckEarly", false, Refusal::checkConstraint, 20000, 10},
    {"ManyPiecesCheckInTheMiddle", false, Refusal::checkConstraint, 20000, 15000},
    {"ManyPiecesTooLongInTheMiddle", false, Refusal::tooLong, 20000, 12000},
    {"ManyPiecesUpsertCheckInTheMiddle", true, Refusal::checkConstraint, 20000, 15000},
};

class GroupRefusal : public ::testing::TestWithParam<std::tuple<FixtureFactory, RefusalCase>> {
 protected:
  void SetUp() override {
    fixture_ = std::get<0>(GetParam()).make();
    if (auto reason = fixture_->unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  }
  std::unique_ptr<DriverFixture> fixture_;
};

Row refusalRow(std::int64_t id, const std::string& name) {
  return {id, name, std::string("new")};
}

TEST_P(GroupRefusal, KeepsTheRowsBeforeItAndEarlierGroupsAndDropsTheRest) {
  const RefusalCase& c = std::get<1>(GetParam());
  const std::string name = fixture_->uniqueName("refusal");
  const std::string quoted = DriverFixture::quote(name);
  fixture_->exec("CREATE TABLE " + quoted +
                 " (id integer PRIMARY KEY, name varchar(10) CHECK (name <> 'refused'), "
                 "note varchar(10))");
  // Rows 1 and 2 exist: an upsert updates them (keeping note), an append must not touch them.
  fixture_->exec("INSERT INTO " + quoted + " VALUES (1, 'old', 'kept'), (2, 'old', 'kept')");

  // The earlier group of the same batch: ids 1000001..1000003, after every group's ids.
  std::vector<Row> earlier = {refusalRow(1000001, "e1"), refusalRow(1000002, "e2"),
                              refusalRow(1000003, "e3")};
  // The group: ids 3.. (upserts start at 1, updating the existing rows first).
  std::vector<Row> group;
  const std::int64_t firstId = c.upsert ? 1 : 3;
  for (std::size_t i = 0; i < c.groupSize; ++i)
    group.push_back(refusalRow(firstId + static_cast<std::int64_t>(i), "g" + std::to_string(i)));
  Row& refused = group[c.refusedAt];
  if (c.refusal == Refusal::checkConstraint) refused[1] = std::string("refused");
  if (c.refusal == Refusal::duplicateKey) refused[0] = std::int64_t{1000002};
  if (c.refusal == Refusal::tooLong) refused[1] = std::string("eleven char");
  std::vector<bool> assigned = {true, true, false};
  const std::vector<bool>* fields = c.upsert ? &assigned : nullptr;

  auto db = fixture_->connect();
  std::string groupMessage;
  dbengine::Status groupStatus = 0;
  std::int64_t countAfterBatch = -1;
  {
    auto table = db->openTable(name, true);
    ASSERT_EQ(table->recordCount(), 2);  // known before the batch, so kept up to date after it
    table->beginBatch();
    std::size_t stored = 99;
    table->writeRecords(earlier, nullptr, stored);
    ASSERT_EQ(stored, earlier.size());
    try {
      table->writeRecords(group, fields, stored);
      ADD_FAILURE() << "the refused row was stored";
    } catch (const EngineError& e) {
      groupMessage = e.what();
      groupStatus = e.status();
    }
    EXPECT_EQ(stored, c.refusedAt);
    table->endBatch(true);
    countAfterBatch = table->recordCount();
  }

  // The row path reports the same error for the same row.
  {
    auto table = db->openTable(name, true);
    try {
      if (fields)
        table->upsertRecordFields(refused, *fields);
      else
        table->appendRecord(refused);
      ADD_FAILURE() << "the refused row was stored one by one";
    } catch (const EngineError& e) {
      EXPECT_EQ(groupMessage, e.what());
      EXPECT_EQ(groupStatus, e.status());
    }
  }
  const dbengine::Status expectedStatus = c.refusal == Refusal::duplicateKey
                                              ? dbengine::status::keyViolation
                                              : dbengine::status::valueNotStorable;
  EXPECT_EQ(groupStatus, expectedStatus) << groupMessage;
  if (c.refusal != Refusal::tooLong)  // the server's refusals name the table
    EXPECT_NE(groupMessage.find("Table: " + name), std::string::npos) << groupMessage;
  else
    EXPECT_EQ(groupMessage,
              "Value cannot be stored in the field\nField: name\nValue: eleven char\n"
              "The text has 11 characters; the field holds 10");

  // Exactly: the existing rows (updated by the upserts before the refused one), the earlier
  // group, and the group's rows before the refused one.
  std::vector<std::string> expected;
  for (std::int64_t id : {1, 2}) {
    const std::size_t index = static_cast<std::size_t>(id - firstId);
    const bool updated = c.upsert && index < c.refusedAt;
    expected.push_back("<int>" + std::to_string(id) + "|<text>" +
                       (updated ? "g" + std::to_string(index) : std::string("old")) +
                       "|<text>kept|");
  }
  for (std::size_t i = 0; i < c.refusedAt; ++i) {
    const std::int64_t id = firstId + static_cast<std::int64_t>(i);
    if (id <= 2) continue;
    expected.push_back("<int>" + std::to_string(id) + "|<text>g" + std::to_string(i) +
                       "|<text>new|");
  }
  for (const Row& row : earlier) expected.push_back(sqltest::rowText(row));
  EXPECT_EQ(texts(readAll(*db->openTable(name, false))), expected);
  EXPECT_EQ(countAfterBatch, static_cast<std::int64_t>(expected.size()));
}

std::string refusalName(const ::testing::TestParamInfo<GroupRefusal::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, GroupRefusal,
                         ::testing::Combine(::testing::Values(kSqlite, kPostgres),
                                            ::testing::ValuesIn(kRefusalCases)),
                         refusalName);

// Outside a batch every row stands alone: a refused row still keeps the ones before it.
TEST_P(GroupWrite, OutsideABatchKeepsTheRowsBeforeARefusedOne) {
  const std::string name = fixture_->uniqueName("unbatched");
  fixture_->exec("CREATE TABLE " + DriverFixture::quote(name) +
                 " (id integer PRIMARY KEY, name varchar(10))");
  auto db = fixture_->connect();
  std::vector<Row> rows = {{std::int64_t{1}, std::string("a")},
                           {std::int64_t{2}, std::string("b")},
                           {std::int64_t{1}, std::string("again")},
                           {std::int64_t{3}, std::string("c")}};
  std::size_t stored = 0;
  {
    auto table = db->openTable(name, true);
    EXPECT_THROW(table->writeRecords(rows, nullptr, stored), EngineError);
  }
  EXPECT_EQ(stored, 2u);
  EXPECT_EQ(texts(readAll(*db->openTable(name, false))),
            (std::vector<std::string>{"<int>1|<text>a|", "<int>2|<text>b|"}));
}

// A cursor's record count follows the rows it stored, and what a rolled-back batch stored is
// not counted.
TEST_P(GroupWrite, RecordCountFollowsCommittedAndRolledBackBatches) {
  const std::string name = fixture_->uniqueName("counted");
  fixture_->exec("CREATE TABLE " + DriverFixture::quote(name) + " (id integer, name varchar(10))");
  fixture_->exec("INSERT INTO " + DriverFixture::quote(name) + " VALUES (1, 'a')");
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  ASSERT_EQ(table->recordCount(), 1);  // known before the batches
  std::vector<Row> rows = {{std::int64_t{2}, std::string("b")},
                           {std::int64_t{3}, std::string("c")}};
  std::size_t stored = 0;
  table->beginBatch();
  table->writeRecords(rows, nullptr, stored);
  table->endBatch(false);
  EXPECT_EQ(table->recordCount(), 1);
  table->beginBatch();
  table->writeRecords(rows, nullptr, stored);
  table->writeRecords(rows, nullptr, stored);
  table->endBatch(true);
  EXPECT_EQ(table->recordCount(), 5);
  table->writeRecords(rows, nullptr, stored);  // outside a batch
  EXPECT_EQ(table->recordCount(), 7);
  table.reset();
  EXPECT_EQ(readAll(*db->openTable(name, false)).size(), 7u);
}

}  // namespace
