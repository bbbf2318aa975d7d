// What only one of the SQL engines has: PostgreSQL's login and server types, SQLite's file.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "dbengine/sqlite/table_lock.h"
#include "sql_driver_fixtures.h"

namespace {

using namespace dbengine;

Status statusOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineError& error) {
    return error.status();
  }
  return status::ok;
}

class PostgresOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = fixture_.unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  sqltest::PostgresFixture fixture_;
};

TEST_F(PostgresOnly, WrongPasswordFailsWithLibpqTextButNeverThePassword) {
  const std::string password = "not-the-password-7f3a9";
  try {
    makePostgresDriver({})->connect(sqltest::postgresParams(),
                                    {sqltest::postgresLogin().userName, password});
    FAIL() << "connected with a wrong password";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.status(), status::connectFailed);
    const std::string message = error.what();
    EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
    EXPECT_EQ(message.find(password), std::string::npos) << message;
  }
}

TEST_F(PostgresOnly, DatabaseNameIsNeverReadAsConnectionSettings) {
  auto params = sqltest::postgresParams();
  params["DATABASE NAME"] = "host=192.0.2.1 dbname=other";
  EXPECT_EQ(statusOf([&] { makePostgresDriver({})->connect(params, sqltest::postgresLogin()); }),
            status::connectFailed);
}

TEST_F(PostgresOnly, MapsServerTypes) {
  const std::string name = fixture_.uniqueName("server_types");
  fixture_.exec("CREATE TABLE " + sqltest::DriverFixture::quote(name) +
                " (id serial PRIMARY KEY, price money, code char(4), r4 real, tz timestamptz,"
                " amount numeric(12,3), free numeric, other uuid)");
  auto db = fixture_.connect();
  auto table = db->openTable(name, true);
  using enum FieldType;
  const std::vector<FieldType> expected{ftAutoInc,  ftCurrency, ftFixedChar, ftFloat,
                                        ftDateTime, ftBCD,      ftBCD,       ftMemo};
  ASSERT_EQ(table->fields().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(table->fields()[i].type, expected[i]) << table->fields()[i].name;
  EXPECT_EQ(table->fields()[2].size, 4);
  EXPECT_EQ(table->fields()[5].size, 12);
  EXPECT_EQ(table->fields()[5].precision, 3);
  table->appendRecord({Null{}, 12.34, std::string("AB"), 0.5, DateTime{{2020, 1, 2}, {3, 4, 5, 0}},
                       Decimal{"-1.5"}, Decimal{"123456789012345678901234567890.000000000001"},
                       std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")});
  table->appendRecord({Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}});
  Row row;
  table->readRecord(0, row);
  EXPECT_TRUE(row[0] == Value(std::int64_t{1}));
  EXPECT_TRUE(row[1] == Value(12.34));
  EXPECT_TRUE(row[2] == Value(std::string("AB  ")));
  EXPECT_TRUE(row[4] == Value(DateTime{{2020, 1, 2}, {3, 4, 5, 0}}));
  EXPECT_TRUE(row[5] == Value(Decimal{"-1.500"}));
  EXPECT_TRUE(row[6] == Value(Decimal{"123456789012345678901234567890.000000000001"}));
  table->readRecord(1, row);
  EXPECT_TRUE(row[0] == Value(std::int64_t{2}));
  EXPECT_EQ(statusOf([&] {
              table->appendRecord(
                  {std::int64_t{70000}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}});
            }),
            status::ok);
  EXPECT_EQ(statusOf([&] {
              table->appendRecord(
                  {std::int64_t{1} << 40, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}});
            }),
            status::valueNotStorable);
}

TEST_F(PostgresOnly, RefusedRecordInABatchKeepsTheEarlierOnes) {
  const std::string name = fixture_.uniqueName("batch_keep");
  fixture_.exec("CREATE TABLE " + sqltest::DriverFixture::quote(name) +
                " (k integer PRIMARY KEY, v text)");
  auto db = fixture_.connect();
  auto table = db->openTable(name, true);
  table->beginBatch();
  table->appendRecord({std::int64_t{1}, std::string("a")});
  table->appendRecord({std::int64_t{2}, std::string("b")});
  EXPECT_EQ(statusOf([&] {
              table->appendRecord({std::int64_t{1}, std::string("again")});
            }),
            status::keyViolation);
  table->endBatch(true);
  EXPECT_EQ(table->recordCount(), 2);
}

TEST_F(PostgresOnly, QueriesThatWriteAreRefused) {
  const std::string name = fixture_.uniqueName("writes");
  const std::string table = sqltest::DriverFixture::quote(name);
  fixture_.exec("CREATE TABLE " + table + " (k serial PRIMARY KEY, v text)");
  fixture_.exec("INSERT INTO " + table + " (v) VALUES ('x')");
  auto db = fixture_.connect();
  const std::string sequence = "'" + name + "_k_seq'";
  for (const std::string sql :
       {"update " + table + " set v = 'y' returning k", "select nextval(" + sequence + ")",
        "with gone as (delete from " + table + " returning k) select * from gone"})
    EXPECT_EQ(statusOf([&] {
                auto answer = db->executeQuery(sql);
                Row row;
                while (answer->next(row)) {
                }
              }),
              status::queryNotReadOnly)
        << sql;
  EXPECT_EQ(statusOf([&] { db->executeQuery("select ';' as a, $$;$$ as b /* ; */ -- ;"); }),
            status::ok);
  auto answer = db->executeQuery("select v from " + table);
  Row row;
  ASSERT_TRUE(answer->next(row));
  EXPECT_TRUE(row[0] == Value(std::string("x")));
}

TEST_F(PostgresOnly, LargeAnswerStreamsAcrossFetches) {
  auto db = fixture_.connect();
  auto answer = db->executeQuery("select g as n from generate_series(1, 12345) g");
  Row row;
  std::int64_t count = 0, sum = 0;
  while (answer->next(row)) {
    ++count;
    sum += std::get<std::int64_t>(row[0]);
  }
  EXPECT_EQ(count, 12345);
  EXPECT_EQ(sum, 12345ll * 12346 / 2);
  // The read-only transaction is over: the connection takes edits again.
  const std::string name = fixture_.uniqueName("after_query");
  fixture_.exec("CREATE TABLE " + sqltest::DriverFixture::quote(name) + " (k integer PRIMARY KEY)");
  db->openTable(name, true)->appendRecord({std::int64_t{1}});
}

class SqliteOnly : public ::testing::Test {
 protected:
  sqltest::SqliteFixture fixture_;
};

TEST_F(SqliteOnly, MissingOrForeignFileFailsToConnectNamingIt) {
  const auto missing = fixture_.path().parent_path() / "missing.sqlite";
  const auto foreign = fixture_.path().parent_path() / "foreign.sqlite";
  std::ofstream(foreign) << "this is not a database file, just some text long enough to read";
  for (const auto& path : {missing, foreign}) {
    try {
      makeSqliteDriver({})->connect({{"DATABASE NAME", path.string()}}, {});
      FAIL() << "connected to " << path;
    } catch (const EngineError& error) {
      EXPECT_EQ(error.status(), status::connectFailed);
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SqliteOnly, ListsTablesInCreationOrderWithoutSystemTables) {
  fixture_.exec(
      "CREATE TABLE zeta (a INTEGER PRIMARY KEY AUTOINCREMENT); CREATE TABLE alpha (b);"
      "CREATE VIEW v AS SELECT 1; CREATE INDEX i ON alpha (b); INSERT INTO zeta DEFAULT VALUES;");
  auto db = fixture_.connect();
  EXPECT_EQ(db->tableNames(), (std::vector<std::string>{"zeta", "alpha"}));
}

// The claim of an exclusive open sits on the database file itself, clear of SQLite's own lock
// bytes, and nothing is written beside the database.
TEST_F(SqliteOnly, UntypedColumnsPassValuesThroughAndTheClaimLeavesNoFileBesideTheDatabase) {
  fixture_.exec("CREATE TABLE loose (a, b TEXT); INSERT INTO loose VALUES (1, 'x'), ('two', 3)");
  const auto folder = fixture_.path().parent_path();
  const auto entriesBefore = std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator());
  auto db = fixture_.connect();
  auto table = db->openTable("LOOSE", true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            entriesBefore);
  const std::int64_t offset = sqlite::TableLock::claimOffset("loose");
  EXPECT_GT(offset, 0x40000000 + 512);
  {
    const int fd = ::open(fixture_.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(offset);
    probe.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_WRLCK);
    ::close(fd);
  }
  // SQLite's own locking (a write transaction from a second connection) is not disturbed.
  fixture_.exec("INSERT INTO loose VALUES (3, 'y'); DELETE FROM loose WHERE a = 3");
  Row row;
  table->readRecord(0, row);
  EXPECT_TRUE(row[0] == Value(std::int64_t{1}));
  table->readRecord(1, row);
  EXPECT_TRUE(row[0] == Value(std::string("two")));
  EXPECT_TRUE(row[1] == Value(std::string("3")));
}

TEST_F(SqliteOnly, WithoutRowidTableIsEditedByItsKey) {
  fixture_.exec(
      "CREATE TABLE pairs (a TEXT, b INTEGER, v REAL, PRIMARY KEY (a, b)) WITHOUT ROWID;"
      "INSERT INTO pairs VALUES ('x', 2, 1.0), ('x', 1, 2.0), ('a', 9, 3.0)");
  auto db = fixture_.connect();
  auto table = db->openTable("pairs", true);
  EXPECT_EQ(table->keyFields(), (std::vector<int>{0, 1}));
  Row row;
  table->readRecord(1, row);
  EXPECT_TRUE(row[1] == Value(std::int64_t{1}));
  table->updateRecord(1, {std::string("x"), std::int64_t{1}, 5.5});
  table->deleteRecord(0);
  ASSERT_EQ(table->recordCount(), 2);
  table->readRecord(0, row);
  EXPECT_TRUE(row[2] == Value(5.5));
  EXPECT_EQ(table->upsertRecord({std::string("x"), std::int64_t{2}, 7.0}), UpsertResult::updated);
}

}  // namespace
