// The SQL drivers' common behaviour, run over a real SQLite file and the PostgreSQL test cluster.
#include <sys/wait.h>
#include <unistd.h>

#include "dbengine/sql_common.h"
#include "sql_driver_fixtures.h"

namespace {

using namespace dbengine;
using sqltest::DriverFixture;
using sqltest::FixtureFactory;

// Runs the same test bodies over SQLite and PostgreSQL, through the engine's database and cursor
// interfaces. SetUp builds the fixture named by the parameter; a test then creates its tables
// through the fixture's native client and opens them over a separate driver connection. Records
// are read, edited, upserted, batched, queried and locked, and the fixture supplies the
// expectations that differ between engines. Positions follow key order, which the numbered tables
// make easy to predict.
class SqlDriver : public ::testing::TestWithParam<FixtureFactory> {
 protected:
  void SetUp() override {
    fixture_ = GetParam().make();
    // The skip keeps the test body from running. Without a configured server the PostgreSQL
    // fixture opens no connection, so nothing may be executed through it.
    if (const std::string why = fixture_->unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // A table "<base>_<unique>" with an integer key and a text column holding `rows` rows.
  std::string makeNumberedTable(const std::string& base, int rows) {
    const std::string name = fixture_->uniqueName(base);
    // The statement has to begin with exactly "CREATE TABLE ", because the PostgreSQL fixture
    // recognises that prefix to remember the table and drop it at the end.
    fixture_->exec("CREATE TABLE " + DriverFixture::quote(name) +
                   " (k integer PRIMARY KEY, label varchar(30))");
    // For rows = 3 the pairs are (30, 'row 3'), (20, 'row 2') and (10, 'row 1'). In key order,
    // position p therefore holds key (p + 1) * 10 and label "row p + 1", which the tests below
    // rely on.
    std::string insert;
    for (int i = 0; i < rows; ++i) {
      if (insert.empty())
        insert = "INSERT INTO " + DriverFixture::quote(name) + " (k, label) VALUES ";
      else
        insert += ", ";
      // Keys descend against insertion order, so key order is not physical order.
      insert += "(" + std::to_string((rows - i) * 10) + ", 'row " + std::to_string(rows - i) + "')";
      // Many rows share one INSERT, sent once its text passes 50000 characters and again for the
      // last row. Clearing the text makes the next row start a new statement. With zero rows
      // nothing is sent.
      if (insert.size() > 50000 || i + 1 == rows) {
        fixture_->exec(insert);
        insert.clear();
      }
    }
    return name;
  }

  // Turns a thrown EngineError into its status, and gives ok when nothing is thrown, so an
  // expected refusal that does not happen shows up as a mismatch. Other exceptions pass through.
  static Status statusOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EngineError& error) {
      return error.status();
    }
    return status::ok;
  }

  static std::string messageOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EngineError& error) {
      return error.what();
    }
    return {};
  }

  // Outlives the connections and cursors, which are local to the test bodies, so they are closed
  // before the fixture removes its tables or folder.
  std::unique_ptr<DriverFixture> fixture_;
};

// One value for each column, in the order of allTypesDdl. 9000000000 does not fit 32 bits, the
// name holds both kinds of quotes and a two-byte letter, and the bytes are given a length so that
// the leading zero byte does not end them.
Row allTypesRow(std::int64_t id) {
  return {id,
          std::int64_t{-7},
          std::int64_t{123456},
          std::int64_t{9000000000},
          2.5,
          Decimal{"12.50"},
          std::string("Zo\xC3\xAB's \"name\""),
          std::string(3000, 'm'),
          Date{2024, 2, 29},
          Time{13, 45, 30, 250},
          DateTime{{1999, 12, 31}, {23, 59, 58, 0}},
          true,
          Bytes{std::string("\0\x01\xFF", 3)}};
}

TEST_P(SqlDriver, ReadsBackEveryTypeAsWritten) {
  const std::string name = fixture_->uniqueName("all_types");
  fixture_->exec(fixture_->allTypesDdl(DriverFixture::quote(name)));
  auto db = fixture_->connect();
  {
    // The inner scope closes this cursor before the table is opened exclusively again, so the
    // reads below go through a new cursor and not the one that wrote.
    auto table = db->openTable(name, true);
    table->appendRecord(allTypesRow(1));
    // Each field is Null except the key, which gets a number of its own.
    Row nulls(table->fields().size(), Null{});
    nulls[0] = std::int64_t{2};
    table->appendRecord(nulls);
  }
  auto table = db->openTable(name, true);
  const auto expected = fixture_->allTypesExpected();
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(table->fields().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(table->fields()[i].type, expected[i]) << table->fields()[i].name;
  // Fields 5 and 6 are the numeric(10,2) and varchar(20) columns; their declared limits must come
  // back from the database.
  EXPECT_EQ(table->fields()[5].size, 10);
  EXPECT_EQ(table->fields()[5].precision, 2);
  EXPECT_EQ(table->fields()[6].size, 20);
  EXPECT_EQ(table->keyFields(), std::vector<int>{0});
  ASSERT_EQ(table->recordCount(), 2);
  Row row;
  table->readRecord(0, row);
  const Row written = allTypesRow(1);
  ASSERT_EQ(row.size(), written.size());
  for (std::size_t i = 0; i < row.size(); ++i)
    EXPECT_TRUE(row[i] == written[i]) << "field " << table->fields()[i].name;
  table->readRecord(1, row);
  // Starts at 1 because field 0 holds the key, 2.
  for (std::size_t i = 1; i < row.size(); ++i) EXPECT_TRUE(isNull(row[i])) << i;
}

TEST_P(SqlDriver, NavigatesInKeyOrderSequentiallyAndByJumps) {
  constexpr int kRows = 1300;  // more than two blocks
  const std::string name = makeNumberedTable("numbers", kRows);
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  ASSERT_EQ(table->recordCount(), kRows);
  Row row;
  for (int i = 0; i < kRows; ++i) {
    table->readRecord(i, row);
    ASSERT_EQ(std::get<std::int64_t>(row[0]), (i + 1) * 10) << i;
  }
  // Mixes both ends, long jumps in both directions and the neighbours of 512 and 1024, where an
  // error of one in locating a block would show.
  for (int position : {kRows - 1, 0, 777, 511, 512, 513, 1023, 1024, 5, 1299, 600}) {
    table->readRecord(position, row);
    EXPECT_EQ(std::get<std::int64_t>(row[0]), (position + 1) * 10) << position;
    EXPECT_EQ(std::get<std::string>(row[1]), "row " + std::to_string(position + 1));
  }
  // Walks backwards in steps of seven, from 1299 down to 4.
  for (int position = kRows - 1; position >= 0; position -= 7) {
    table->readRecord(position, row);
    ASSERT_EQ(std::get<std::int64_t>(row[0]), (position + 1) * 10) << position;
  }
  // Valid positions run from 0 to kRows - 1; the first one on either side is refused.
  EXPECT_EQ(statusOf([&] { table->readRecord(kRows, row); }), status::recordOutOfRange);
  EXPECT_EQ(statusOf([&] { table->readRecord(-1, row); }), status::recordOutOfRange);
}

TEST_P(SqlDriver, UpdatesAndDeletesByPosition) {
  const std::string name = makeNumberedTable("edits", 600);
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  Row row;
  table->readRecord(550, row);  // warms the second block
  // The key changes from 5510 to 5515, still between its neighbours 5500 and 5520, so the record
  // keeps position 550 and can be read back there.
  table->updateRecord(550, {std::int64_t{5515}, std::string("changed")});
  table->readRecord(550, row);
  EXPECT_EQ(std::get<std::int64_t>(row[0]), 5515);
  EXPECT_EQ(std::get<std::string>(row[1]), "changed");
  // Later records move up by one: position 0 now holds key 20, and the last record, key 6000, is
  // found at 598 instead of 599.
  table->deleteRecord(0);
  EXPECT_EQ(table->recordCount(), 599);
  table->readRecord(0, row);
  EXPECT_EQ(std::get<std::int64_t>(row[0]), 20);
  table->readRecord(598, row);
  EXPECT_EQ(std::get<std::int64_t>(row[0]), 6000);
}

TEST_P(SqlDriver, UpsertUpdatesMatchingKeysAndAppendsTheRest) {
  const std::string name = makeNumberedTable("upsert", 3);
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  // The table holds keys 10, 20 and 30. Key 20 matches and is overwritten in place, while 25 is
  // new and lands at position 2, between 20 and 30.
  EXPECT_EQ(table->upsertRecord({std::int64_t{20}, std::string("twenty")}), UpsertResult::updated);
  EXPECT_EQ(table->upsertRecord({std::int64_t{25}, std::string("new")}), UpsertResult::inserted);
  ASSERT_EQ(table->recordCount(), 4);
  Row row;
  table->readRecord(1, row);
  EXPECT_EQ(std::get<std::string>(row[1]), "twenty");
  table->readRecord(2, row);
  EXPECT_EQ(std::get<std::int64_t>(row[0]), 25);
}

TEST_P(SqlDriver, UpsertWithoutKeyAppends) {
  const std::string name = fixture_->uniqueName("no_key");
  fixture_->exec("CREATE TABLE " + DriverFixture::quote(name) + " (a integer, b varchar(5))");
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  EXPECT_TRUE(table->keyFields().empty());
  Row same{std::int64_t{1}, std::string("x")};
  // With no key there is nothing to match on, so even an identical row is inserted a second time.
  EXPECT_EQ(table->upsertRecord(same), UpsertResult::inserted);
  EXPECT_EQ(table->upsertRecord(same), UpsertResult::inserted);
  EXPECT_EQ(table->recordCount(), 2);
  // The two rows are equal in content, so the change must reach just the one at position 1.
  // Deleting position 0 then has to leave the changed row, which the count and the value 2
  // confirm.
  table->updateRecord(1, {std::int64_t{2}, std::string("y")});
  table->deleteRecord(0);
  ASSERT_EQ(table->recordCount(), 1);
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(std::get<std::int64_t>(row[0]), 2);
}

TEST_P(SqlDriver, DuplicateKeyIsAKeyViolation) {
  const std::string name = makeNumberedTable("dup", 2);
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  EXPECT_EQ(statusOf([&] {
              table->appendRecord({std::int64_t{10}, std::string("again")});
            }),
            status::keyViolation);
  // The refused record must not be counted either.
  EXPECT_EQ(table->recordCount(), 2);
}

TEST_P(SqlDriver, ValueTheFieldCannotHoldIsRefusedNamingTheField) {
  const std::string name = fixture_->uniqueName("narrow");
  fixture_->exec("CREATE TABLE " + DriverFixture::quote(name) +
                 " (k integer PRIMARY KEY, code varchar(3), amount numeric(5,2), day date)");
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  struct Case {
    Row row;
    const char* field;
  };
  // numeric(5,2) leaves three digits before the point: 1234.5 has four, and 1.234 has one decimal
  // too many. The other rows fail on text length, on text that is no number and on a day that does
  // not exist.
  const Case cases[] = {
      {{std::int64_t{1}, std::string("ABCD"), Null{}, Null{}}, "code"},
      {{std::int64_t{1}, Null{}, Decimal{"1234.5"}, Null{}}, "amount"},
      {{std::int64_t{1}, Null{}, Decimal{"1.234"}, Null{}}, "amount"},
      {{std::int64_t{1}, Null{}, std::string("ten"), Null{}}, "amount"},
      {{std::int64_t{1}, Null{}, Null{}, std::string("2024-02-30")}, "day"},
      {{std::string("x"), Null{}, Null{}, Null{}}, "k"},
  };
  for (const Case& c : cases) {
    try {
      table->appendRecord(c.row);
      // Reached only when the record was accepted.
      ADD_FAILURE() << "stored a value for " << c.field;
    } catch (const EngineError& error) {
      EXPECT_EQ(error.status(), status::valueNotStorable) << c.field;
      EXPECT_NE(std::string(error.what()).find(std::string("Field: ") + c.field), std::string::npos)
          << error.what();
    }
  }
  // Key 1 is still free, since none of the refused rows was stored. The amount loses only a
  // trailing zero, 999.990 to 999.99, and the date text becomes a Date.
  table->appendRecord(
      {std::int64_t{1}, std::string("AB "), Decimal{"999.990"}, std::string("2024-02-29")});
  Row row;
  table->readRecord(0, row);
  EXPECT_TRUE(row[2] == Value(Decimal{"999.99"}));
  EXPECT_TRUE(row[3] == Value(Date{2024, 2, 29}));
  EXPECT_EQ(table->recordCount(), 1);
}

TEST_P(SqlDriver, ListsTablesAndOpensOddNamesQuoted) {
  // The name contains quotes, a semicolon and a comment mark, so a statement that failed to quote
  // it would break or do something else.
  const std::string odd = fixture_->uniqueName("my \"table\"; DROP TABLE x --");
  fixture_->exec("CREATE TABLE " + DriverFixture::quote(odd) +
                 " (\"odd \"\"col\"\"\" integer PRIMARY KEY, \"Mixed Case\" varchar(10))");
  auto db = fixture_->connect();
  const auto names = db->tableNames();
  EXPECT_NE(std::find(names.begin(), names.end(), odd), names.end());
  std::string upper = odd;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto table = db->openTable(upper, true);
  // The table is found under the upper-case spelling but reports the name it was created with.
  EXPECT_EQ(table->tableName(), odd);
  EXPECT_EQ(table->fields()[0].name, "odd \"col\"");
  table->appendRecord({std::int64_t{1}, std::string("one")});
  // The upsert has to match on a column whose own name contains quotes, so column names need the
  // same quoting as the table's.
  table->upsertRecord({std::int64_t{1}, std::string("uno")});
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(std::get<std::string>(row[1]), "uno");
  EXPECT_EQ(statusOf([&] { db->openTable(odd + "x", false); }), status::noSuchTable);
}

TEST_P(SqlDriver, BatchCommitsOrRollsBack) {
  const std::string name = makeNumberedTable("batch", 1);
  auto db = fixture_->connect();
  auto table = db->openTable(name, true);
  table->beginBatch();
  for (int i = 0; i < 50; ++i) table->appendRecord({std::int64_t{1000 + i}, std::string("b")});
  // Ending with false undoes all fifty appends, and the cursor's count must go back to 1 as well.
  table->endBatch(false);
  EXPECT_EQ(table->recordCount(), 1);
  table->beginBatch();
  // The rollback left none of these fifty keys behind, so each upsert inserts: 1 + 50 = 51.
  for (int i = 0; i < 50; ++i) table->upsertRecord({std::int64_t{1000 + i}, std::string("b")});
  table->endBatch(true);
  EXPECT_EQ(table->recordCount(), 51);
}

TEST_P(SqlDriver, QueryStreamsTheAnswerWithItsColumns) {
  const std::string name = makeNumberedTable("query", 20);
  auto db = fixture_->connect();
  // The keys run from 10 to 200, so five of them pass the condition.
  auto answer = db->executeQuery("select k, label from " + DriverFixture::quote(name) +
                                 " where k > 150 order by k");
  ASSERT_EQ(answer->fields().size(), 2u);
  EXPECT_EQ(answer->fields()[0].name, "k");
  EXPECT_EQ(answer->fields()[1].type, FieldType::ftString);
  EXPECT_EQ(answer->fields()[1].size, 30);
  Row row;
  std::vector<std::int64_t> keys;
  while (answer->next(row)) keys.push_back(std::get<std::int64_t>(row[0]));
  EXPECT_EQ(keys, (std::vector<std::int64_t>{160, 170, 180, 190, 200}));
  // Asking again after the end keeps giving false.
  EXPECT_FALSE(answer->next(row));
}

TEST_P(SqlDriver, QueryRefusesAnythingButOneReadingStatement) {
  const std::string name = makeNumberedTable("refuse", 2);
  const std::string table = DriverFixture::quote(name);
  auto db = fixture_->connect();
  const auto expected = fixture_->refusals();
  struct Case {
    std::string sql;
    Status status;
  };
  // A second statement is refused whether it reads or writes. For SELECT INTO and ATTACH the
  // engines give different statuses, so these come from the fixture.
  const Case cases[] = {
      {"select 1 as a; select 2 as b", status::queryMultipleStatements},
      {"select 1 as a; delete from " + table, status::queryMultipleStatements},
      {"update " + table + " set label = 'x'", status::queryNotReadOnly},
      {"delete from " + table, status::queryNotReadOnly},
      {"select * into copy_of_it from " + table, expected.selectInto},
      {"attach database '/tmp/other.db' as other", expected.attach},
      {"selec nothing", status::queryInvalid},
      {"  -- only a comment\n", status::queryInvalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusOf([&] { db->executeQuery(c.sql); }), c.status) << c.sql;
  // A closing semicolon followed by a comment does not count as a second statement.
  auto answer = db->executeQuery("select count(*) as n from " + table + "; -- trailing\n");
  Row row;
  ASSERT_TRUE(answer->next(row));
  EXPECT_TRUE(row[0] == Value(std::int64_t{2}));
  // Ends the streamed query before the table is opened. The count of 2 then confirms that no
  // refused statement deleted a row.
  answer.reset();
  auto check = db->openTable(name, false);
  EXPECT_EQ(check->recordCount(), 2);
}

// Forks a child that connects anew and tries to open `name`; returns its verdict.
enum class ChildSaw { opened, refusedInUse, otherError };
// The child reports through its exit code: 0 for opened, 1 for tableInUse, 2 for anything else. A
// process of its own is needed to see whether the lock holds beyond this one.
ChildSaw openInOtherProcess(DriverFixture& fixture, const std::string& name, bool exclusive) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which runs no destructors for its copy of the fixture. A
  // normal return would let it drop the parent's tables or delete its folder, and carry on with
  // the remaining tests.
  if (pid == 0) {
    int code = 2;
    try {
      auto db = fixture.connect();
      auto table = db->openTable(name, exclusive);
      code = 0;
    } catch (const EngineError& error) {
      code = error.status() == status::tableInUse ? 1 : 2;
    } catch (...) {
    }
    ::_exit(code);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by a signal has no exit code to read.
  if (!WIFEXITED(wstatus)) return ChildSaw::otherError;
  switch (WEXITSTATUS(wstatus)) {
    case 0:
      return ChildSaw::opened;
    case 1:
      return ChildSaw::refusedInUse;
    default:
      return ChildSaw::otherError;
  }
}

TEST_P(SqlDriver, ExclusiveOpenKeepsOtherProcessesOut) {
  const std::string name = makeNumberedTable("contended", 1);
  auto db = fixture_->connect();
  {
    // While this cursor lives, other processes are refused in both modes, but a different table
    // stays open to them, so the lock covers one table and not the whole database.
    auto mine = db->openTable(name, true);
    EXPECT_EQ(openInOtherProcess(*fixture_, name, true), ChildSaw::refusedInUse);
    EXPECT_EQ(openInOtherProcess(*fixture_, name, false), ChildSaw::refusedInUse);
    EXPECT_EQ(openInOtherProcess(*fixture_, makeNumberedTable("free", 1), true), ChildSaw::opened);
  }
  // The scope's end closed the cursor and with it released the table.
  EXPECT_EQ(openInOtherProcess(*fixture_, name, true), ChildSaw::opened);
  {
    // Shared opens tolerate each other; only the exclusive one is refused.
    auto shared = db->openTable(name, false);
    EXPECT_EQ(openInOtherProcess(*fixture_, name, false), ChildSaw::opened);
    EXPECT_EQ(openInOtherProcess(*fixture_, name, true), ChildSaw::refusedInUse);
  }
  std::string message;
  try {
    // The same conflict within one process, over two connections. If the second open succeeded,
    // message would stay empty and the search for the table name below would fail.
    auto first = db->openTable(name, true);
    auto second = fixture_->connect()->openTable(name, true);
  } catch (const EngineError& error) {
    message = error.what();
    EXPECT_EQ(error.status(), status::tableInUse);
  }
  EXPECT_NE(message.find(name), std::string::npos) << message;
}

// The lambdas run only in SetUp, so registering the tests touches no database. factoryName puts
// the engine's name into the test name in place of a number.
INSTANTIATE_TEST_SUITE_P(
    Drivers, SqlDriver,
    ::testing::Values(
        FixtureFactory{"SQLite", [] { return std::make_unique<sqltest::SqliteFixture>(); }},
        FixtureFactory{"PostgreSQL", [] { return std::make_unique<sqltest::PostgresFixture>(); }}),
    sqltest::factoryName);

}  // namespace
