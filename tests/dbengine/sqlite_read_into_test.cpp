// Reading a SQLite column into a reused value gives exactly what the general conversion gives,
// whatever the value held before (a long text, a decimal, a date, nothing), for values stored in
// their column's usual class and for the odd ones that take the general road.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "dbengine/sqlite/sqlite_support.h"

namespace {

using namespace dbengine;
using namespace dbengine::sqlite;

// Both strings are pasted into SQL as they stand, so a text value carries its own quotes: "'abc'"
// stores text, while "x'00ff'" stores a blob and "NULL" a null.
struct StoredValue {
  const char* declared;  // the column's declared type; "" for none
  const char* literal;   // the SQL expression stored
};
void PrintTo(const StoredValue& c, std::ostream* os) {
  *os << "[" << c.declared << "] " << c.literal;
}

// What the value held before the read: every alternative whose storage could be reused.
std::vector<Value> formerValues() {
  // The 300-character string is too long for the usual in-object string buffer, so it brings heap
  // storage that a read could reuse, which "short" normally does not.
  return {Null{},
          std::string("short"),
          std::string(300, 'z'),
          Decimal{"123456.789"},
          Bytes{std::string("\x01\x02", 2)},
          std::int64_t{-5},
          2.5,
          true,
          Date{1999, 12, 31},
          Time{23, 59, 59, 999},
          DateTime{{2001, 2, 3}, {4, 5, 6, 7}}};
}

class SqliteReadInto : public ::testing::TestWithParam<StoredValue> {
 protected:
  // The declared type serves twice: SQLite derives the column's affinity from it, and
  // fieldFromDeclaredType the field description handed to both reads. A failed open ends SetUp
  // through ASSERT_EQ, and googletest then skips the test body, so no test steps a null statement.
  void SetUp() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    db_.reset(db);
    const auto& c = GetParam();
    execute(db, std::string("CREATE TABLE t (v ") + c.declared + ")", status::ioError);
    execute(db, std::string("INSERT INTO t VALUES (") + c.literal + ")", status::ioError);
    stmt_ = prepare(db, "SELECT v FROM t", status::ioError);
    field_ = fieldFromDeclaredType("v", c.declared);
  }
  // Steps to the row afresh, so that no read sees what an earlier one converted.
  void toRow() {
    // The table has one row, so a second step without the reset would find none. A failed
    // ASSERT_EQ here leaves only toRow; the calling test goes on.
    sqlite3_reset(stmt_.get());
    ASSERT_EQ(sqlite3_step(stmt_.get()), SQLITE_ROW);
  }

  // Members are destroyed in reverse order, so the statement goes before its connection; SQLite
  // wants statements finalized before the connection closes.
  ConnectionPtr db_;
  StatementPtr stmt_;
  FieldDesc field_;
};

TEST_P(SqliteReadInto, GivesWhatTheGeneralReadGives) {
  toRow();
  const Value expected = readColumn(stmt_.get(), 0, field_);
  // The copy into out is made anew for each former value, so one read's result never becomes the
  // next one's starting point.
  for (const Value& former : formerValues()) {
    Value out = former;
    toRow();
    readColumnInto(stmt_.get(), 0, field_, out);
    EXPECT_EQ(out, expected) << "held before: variant index " << former.index();
  }
}

// Affinity decides what is really stored: INTEGER keeps 4.5 as a real and 'abc' as text, REAL
// turns 3 into 3.0, VARCHAR turns 12 into the text '12', and a column without a type converts
// nothing. The literal 9e999 overflows to infinity. The printf case yields 100000 characters, so
// even the 300-character former string has to grow.
INSTANTIATE_TEST_SUITE_P(
    Values, SqliteReadInto,
    ::testing::Values(
        StoredValue{"INTEGER", "42"}, StoredValue{"INTEGER", "-9223372036854775808"},
        StoredValue{"INTEGER", "4.5"}, StoredValue{"INTEGER", "'abc'"},
        StoredValue{"INTEGER", "NULL"}, StoredValue{"INTEGER", "x'00ff'"},
        StoredValue{"SMALLINT", "7"}, StoredValue{"REAL", "1.5"}, StoredValue{"REAL", "3"},
        StoredValue{"REAL", "'x'"}, StoredValue{"REAL", "9e999"},
        StoredValue{"NUMERIC(12,2)", "0.01"}, StoredValue{"NUMERIC(12,2)", "2.675"},
        StoredValue{"NUMERIC(12,2)", "-0.001"}, StoredValue{"NUMERIC(12,2)", "-1.5"},
        StoredValue{"NUMERIC(12,2)", "12"}, StoredValue{"NUMERIC(12,2)", "'12.345'"},
        StoredValue{"NUMERIC(12,2)", "'abc'"}, StoredValue{"NUMERIC(12,2)", "9e999"},
        StoredValue{"NUMERIC(12,2)", "-9e999"}, StoredValue{"NUMERIC(12,2)", "1e300"},
        StoredValue{"NUMERIC(12,2)", "5e-324"}, StoredValue{"NUMERIC(20,0)", "2.5"},
        StoredValue{"NUMERIC(20,0)", "-0.4"}, StoredValue{"NUMERIC(38,30)", "0.1"},
        StoredValue{"NUMERIC(999,999)", "0.1"}, StoredValue{"NUMERIC", "1.25"},
        StoredValue{"VARCHAR(30)", "'hello'"}, StoredValue{"VARCHAR(30)", "''"},
        StoredValue{"VARCHAR(30)", "12"}, StoredValue{"VARCHAR(30)", "1.5"},
        StoredValue{"VARCHAR(30)", "x'41'"}, StoredValue{"TEXT", "'\xc3\xa9lan'"},
        StoredValue{"TEXT", "printf('%.*c', 100000, 'x')"}, StoredValue{"DATE", "'2000-01-02'"},
        StoredValue{"DATE", "'2000-01-02 00:00:00'"}, StoredValue{"DATE", "'2000-01-02 10:00:00'"},
        StoredValue{"DATE", "'2000-02-30'"}, StoredValue{"DATE", "'junk'"},
        StoredValue{"DATE", "20000102"}, StoredValue{"DATE", "'0001-01-01'"},
        StoredValue{"DATE", "'9999-12-31'"}, StoredValue{"TIME", "'10:20:30'"},
        StoredValue{"TIME", "'10:20:30.123456'"}, StoredValue{"TIME", "'25:00:00'"},
        StoredValue{"TIME", "'x'"}, StoredValue{"TIMESTAMP", "'2000-01-02 01:01:07'"},
        StoredValue{"DATETIME", "'2000-01-02T01:01:07.5'"}, StoredValue{"DATETIME", "'2000-01-02'"},
        StoredValue{"DATETIME", "'2000-01-02 24:00:00'"}, StoredValue{"DATETIME", "''"},
        StoredValue{"DATETIME", "12.5"}, StoredValue{"BOOLEAN", "0"}, StoredValue{"BOOLEAN", "1"},
        StoredValue{"BOOLEAN", "2"}, StoredValue{"BOOLEAN", "'true'"},
        StoredValue{"BOOLEAN", "'x'"}, StoredValue{"BOOLEAN", "1.5"},
        StoredValue{"BLOB", "x'0001'"}, StoredValue{"BLOB", "'text'"}, StoredValue{"", "1"},
        StoredValue{"", "1.5"}, StoredValue{"", "'txt'"}, StoredValue{"", "x'00'"},
        StoredValue{"", "NULL"}, StoredValue{"WEIRDTYPE", "'1.5'"}));

}  // namespace
