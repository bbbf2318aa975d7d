// Query answers written as dBASE tables, over every driver: the select runs where the data is
// (local SQL for a dBASE folder, SQLite, the PostgreSQL server) and the answer is read back from
// the written file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "dbengine/dbase/table_writer.h"
#include "dbengine/drivers.h"
#include "dbengine/query.h"
#include "sql_driver_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace dbengine;

// Runs the program's sequence of query calls, releasing the handles whatever happens, and
// returns the first failure.
std::optional<EngineError> instantiate(Database* db, const std::string& query,
                                       const fs::path& target) {
  // The handles start null so that the release steps at the end can tell which calls got far
  // enough to set them. The answer cursor has no release of its own here, yet the tests expect
  // openQueryHandleCount to be 0 once this helper returns.
  hDBIStmt statement = nullptr;
  hDBICur answer = nullptr, table = nullptr;
  std::optional<EngineError> failure;
  // Stores a failure once only, with the error lines read right after the failing call, so a later
  // failing release cannot replace the one that matters. The returned bool lets the calls be
  // chained.
  auto test = [&](Status s) {
    if (s != status::ok && !failure) failure.emplace(s, lastErrorLines());
    return s == status::ok;
  };
  // The && chain stops at the first failing call, so a later call does not run with a statement or
  // cursor that an earlier one did not deliver.
  test(DbiQAlloc(db, qrylangSQL, &statement)) && test(DbiQPrepare(statement, query.c_str())) &&
      test(DbiQExec(statement, &answer)) &&
      test(DbiQInstantiateAnswer(statement, answer, target.c_str(), "DBASE", true, &table));
  // A null handle is skipped because releasing one returns invalidHandle. A release that fails
  // after a successful run still becomes the reported failure.
  if (statement) test(DbiQFree(&statement));
  if (table) test(DbiCloseCursor(&table));
  return failure;
}

struct Answer {
  std::vector<FieldDesc> fields;
  std::vector<Row> rows;
};

// Opens the target's folder as a dBASE database whichever driver ran the query, so the checks see
// what reached the disk. The rows are gathered in record order, and the table and connection close
// on return.
Answer readBack(const fs::path& file) {
  auto db = makeDbaseDriver({})->connect({{"PATH", file.parent_path().string()}}, {});
  auto table = db->openTable(file.filename().string(), false);
  Answer answer{table->fields(), {}};
  for (std::int64_t i = 0; i < table->recordCount(); ++i) {
    Row row;
    table->readRecord(i, row);
    answer.rows.push_back(row);
  }
  return answer;
}

// Numbers as canonical text, whatever type the reader chose for the column (a 64-bit integer
// column is N(20,0), which reads back as a decimal).
std::string number(const Value& v) {
  // A decimal gives its stored text unchanged, so a 19-digit integer read back as a decimal loses
  // no digits by passing through a double.
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<Decimal>(&v)) return d->text;
  if (auto* f = std::get_if<double>(&v)) {
    char buffer[64];
    // Fifteen significant digits are as many as a double carries faithfully for decimal input:
    // 99999999.99 needs ten and prints in full, while 17 digits would show 0.1 as
    // 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.15g", *f);
    return buffer;
  }
  // Null, text and other types give a mark that equals no expected number, so the comparison fails
  // with a readable message instead of throwing.
  return "?";
}

// dBASE character fields have no null: a blank one reads as null or as an empty text.
bool blank(const Value& v) {
  auto* s = std::get_if<std::string>(&v);
  return isNull(v) || (s && s->empty());
}

// Keeps the column order, so comparing the result checks order as well as spelling.
std::vector<std::string> names(const std::vector<FieldDesc>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

// The orders table on each driver: ID, NAME, QTY, PRICE with accents, a null and a negative.
class Source {
 public:
  virtual ~Source() = default;
  // An empty text means the source can be used; anything else is shown as the reason for skipping
  // the test.
  virtual std::string unavailable() const { return {}; }
  virtual std::unique_ptr<Database> connect() = 0;
  virtual std::string ordersTable() = 0;  // creates it; returns its name
};

class DbaseSource : public Source {
 public:
  DbaseSource() {
    // The process id separates test programs running at the same time, and the counter separates
    // sources made within one process.
    folder_ = fs::temp_directory_path() / ("kestrel-query-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter_++));
    fs::create_directories(folder_);
  }
  // The fixture's TearDown closes the database before the source is destroyed, so the folder is
  // not removed under an open connection.
  ~DbaseSource() override { fs::remove_all(folder_); }
  std::unique_ptr<Database> connect() override {
    return makeDbaseDriver({})->connect({{"PATH", folder_.string()}}, {});
  }
  std::string ordersTable() override {
    // The widths count every character: 99999999.99 takes 11 of the 12 in PRICE, including the
    // point.
    auto writer = dbase::DbaseTableWriter::create(
        folder_ / "orders.dbf",
        {{"ID", 'N', 9, 0}, {"NAME", 'C', 20, 0}, {"QTY", 'N', 9, 0}, {"PRICE", 'N', 12, 2}});
    writer->append({std::int64_t{1}, std::string("Zoë Ærø"), std::int64_t{5}, 12.5});
    writer->append({std::int64_t{2}, Null{}, std::int64_t{0}, Null{}});
    writer->append({std::int64_t{3}, std::string("Müller"), std::int64_t{-7}, 99999999.99});
    // The table is committed before its name is returned, because SetUp connects and queries it
    // straight afterwards.
    writer->commit();
    return "orders";
  }

 private:
  static inline int counter_ = 0;
  fs::path folder_;
};

// Serves both SQL drivers; the fixture it owns supplies the connection and runs the set-up
// statements. The rows match those of DbaseSource, so one set of expectations fits each driver.
class SqlSource : public Source {
 public:
  explicit SqlSource(std::unique_ptr<sqltest::DriverFixture> fixture)
      : fixture_(std::move(fixture)) {}
  std::string unavailable() const override { return fixture_->unavailable(); }
  std::unique_ptr<Database> connect() override { return fixture_->connect(); }
  std::string ordersTable() override {
    // The generated name differs from plain "orders", so tests must build their queries from the
    // returned name.
    const std::string name = fixture_->uniqueName("orders");
    fixture_->exec("CREATE TABLE " + name +
                   " (ID integer PRIMARY KEY, NAME varchar(20), QTY integer, PRICE numeric(12,2))");
    fixture_->exec("INSERT INTO " + name +
                   " VALUES (1, 'Zoë Ærø', 5, 12.50), (2, NULL, 0, NULL),"
                   " (3, 'Müller', -7, 99999999.99)");
    return name;
  }

 private:
  std::unique_ptr<sqltest::DriverFixture> fixture_;
};

// Holds a recipe rather than a source: make runs in SetUp, so listing the drivers creates no
// folder and opens no connection.
struct SourceFactory {
  const char* name;
  std::function<std::unique_ptr<Source>()> make;
};
// GoogleTest finds this by argument lookup and prints the driver's name in place of the raw bytes
// of the struct.
void PrintTo(const SourceFactory& f, std::ostream* out) { *out << f.name; }

// The names become part of the test names, which GoogleTest limits to letters, digits and
// underscores.
const SourceFactory kSources[] = {
    {"dBASE", [] { return std::make_unique<DbaseSource>(); }},
    {"SQLite",
     [] { return std::make_unique<SqlSource>(std::make_unique<sqltest::SqliteFixture>()); }},
    {"PostgreSQL",
     [] { return std::make_unique<SqlSource>(std::make_unique<sqltest::PostgresFixture>()); }},
};

class QueryAnswer : public ::testing::TestWithParam<SourceFactory> {
 protected:
  void SetUp() override {
    source_ = GetParam().make();
    // Must come before the table is created, since that already needs a working server. GTEST_SKIP
    // returns from SetUp here, leaving db_ null and out_ empty for TearDown to cope with.
    if (auto why = source_->unavailable(); !why.empty()) GTEST_SKIP() << why;
    table_ = source_->ordersTable();
    db_ = source_->connect();
    out_ = fs::temp_directory_path() / ("kestrel-answer-" + std::to_string(::getpid()));
    fs::create_directories(out_);
  }
  void TearDown() override {
    // Closes the connection while source_, which owns the data behind it, still exists.
    db_.reset();
    // The path is empty when SetUp skipped, and then there is no folder to remove.
    if (!out_.empty()) fs::remove_all(out_);
  }
  // The column text is pasted in unchanged, so it may hold any select list.
  std::string select(const std::string& columns) { return "select " + columns + " from " + table_; }

  std::unique_ptr<Source> source_;
  std::unique_ptr<Database> db_;
  std::string table_;
  fs::path out_;
};

TEST_P(QueryAnswer, AllColumnsKeepEveryRecordAndValue) {
  const auto target = out_ / "all.dbf";
  const auto failure = instantiate(db_.get(), select("ID,NAME,QTY,PRICE"), target);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(openQueryHandleCount(), 0);
  const Answer answer = readBack(target);
  EXPECT_EQ(names(answer.fields), (std::vector<std::string>{"ID", "NAME", "QTY", "PRICE"}));
  ASSERT_EQ(answer.rows.size(), 3u);
  EXPECT_EQ(answer.rows[0][1], Value(std::string("Zoë Ærø")));
  EXPECT_TRUE(blank(answer.rows[1][1]));
  // Unlike the character column above, a numeric field can be told apart as null, so the stricter
  // check applies.
  EXPECT_TRUE(isNull(answer.rows[1][3]));
  EXPECT_EQ(number(answer.rows[2][2]), "-7");
  EXPECT_EQ(number(answer.rows[2][3]), "99999999.99");
  // The SQL tables were given 12.50 and the dBASE one 12.5; both must read back without the
  // trailing zero.
  EXPECT_EQ(number(answer.rows[0][3]), "12.5");
}

TEST_P(QueryAnswer, ASubsetComesInTheChosenOrder) {
  const auto target = out_ / "subset.dbf";
  // The order is the reverse of the table's own, so an answer that followed the table would fail:
  // the first record must read 5, then 1.
  ASSERT_FALSE(instantiate(db_.get(), select("QTY,ID"), target));
  const Answer answer = readBack(target);
  EXPECT_EQ(names(answer.fields), (std::vector<std::string>{"QTY", "ID"}));
  ASSERT_EQ(answer.rows.size(), 3u);
  EXPECT_EQ(number(answer.rows[0][0]), "5");
  EXPECT_EQ(number(answer.rows[0][1]), "1");
}

TEST_P(QueryAnswer, ANameWithoutExtensionGetsDbf) {
  ASSERT_FALSE(instantiate(db_.get(), select("ID"), out_ / "noext"));
  EXPECT_TRUE(fs::exists(out_ / "noext.dbf"));
}

TEST_P(QueryAnswer, AnExistingTableIsReplaced) {
  const auto target = out_ / "again.dbf";
  ASSERT_FALSE(instantiate(db_.get(), select("ID,NAME,QTY,PRICE"), target));
  // The second answer has fewer columns than the first, so any leftover of the old file's
  // structure would show in the names.
  ASSERT_FALSE(instantiate(db_.get(), select("ID"), target));
  EXPECT_EQ(names(readBack(target).fields), (std::vector<std::string>{"ID"}));
}

// The query is a function because the table's name is known only after SetUp has run.
struct Rejected {
  const char* name;
  std::function<std::string(const std::string& table)> query;
};

// The refusal may come from any call in the sequence; the helper reports only the first. What
// counts is that an error with text arrives, no file appears and no handle stays open.
TEST_P(QueryAnswer, RejectedQueriesWriteNothingAndReleaseTheHandles) {
  const Rejected cases[] = {
      {"empty column list", [](const std::string& t) { return "select  from " + t; }},
      {"name with a blank", [](const std::string& t) { return "select my name from " + t; }},
      {"reserved word", [](const std::string& t) { return "select ID,from from " + t; }},
      {"missing table", [](const std::string&) { return std::string("select ID from nowhere_x"); }},
      {"second statement",
       [](const std::string& t) { return "select ID from " + t + "; delete from " + t; }},
      {"update", [](const std::string& t) { return "update " + t + " set QTY = 1"; }},
      {"select into", [](const std::string& t) { return "select * into copy_x from " + t; }},
      {"delete", [](const std::string& t) { return "delete from " + t; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = out_ / "rejected.dbf";
    const auto failure = instantiate(db_.get(), c.query(table_), target);
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string(failure->what()), "");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(openQueryHandleCount(), 0);
  }
  // Nothing was changed by the refused statements.
  auto table = db_->openTable(table_, false);
  // Three records show that neither delete ran, the one appended after a semicolon included. QTY
  // still being 5 in the first record, not 1, shows that the update did not run either.
  EXPECT_EQ(table->recordCount(), 3);
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(row[2], Value(std::int64_t{5}));
}

TEST_P(QueryAnswer, AnUnwritableFolderFailsCleanly) {
  // The parent folder does not exist. The call must fail without creating it, and the handles
  // opened before the failure must still be released.
  const auto failure = instantiate(db_.get(), select("ID"), out_ / "missing" / "x.dbf");
  ASSERT_TRUE(failure);
  EXPECT_EQ(openQueryHandleCount(), 0);
  EXPECT_FALSE(fs::exists(out_ / "missing"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, QueryAnswer, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryCalls, ADisconnectedDatabaseAllocatesNoStatement) {
  hDBIStmt statement = nullptr;
  EXPECT_EQ(DbiQAlloc(nullptr, qrylangSQL, &statement), status::invalidHandle);
  // The failed call must leave the handle null, since callers such as instantiate use that to
  // decide whether there is something to free.
  EXPECT_EQ(statement, nullptr);
  EXPECT_EQ(openQueryHandleCount(), 0);
  EXPECT_FALSE(lastErrorLines().empty());
}

TEST(QueryCalls, ReleasingNothingIsAnInvalidHandle) {
  hDBIStmt statement = nullptr;
  hDBICur cursor = nullptr;
  EXPECT_EQ(DbiQFree(&statement), status::invalidHandle);
  EXPECT_EQ(DbiCloseCursor(&cursor), status::invalidHandle);
}

}  // namespace

namespace {

// Every field type a SQL table offers goes through an answer table and back without losing what
// it carries: integers keep every digit, decimals their scale, date-times their time, long text
// becomes a memo rather than being cut.
TEST(QueryAnswerRoundTrip, EveryTypeKeepsItsValue) {
  sqltest::SqliteFixture fixture;
  const std::string table = fixture.uniqueName("every");
  fixture.exec(fixture.allTypesDdl(table));
  // At 300 characters this exceeds the 254 that a classic dBASE character field can hold, which is
  // what forces the memo.
  const std::string longText(300, 'x');
  // The values follow the table's own column order and sit at the edges of their types. There are
  // thirteen of them while the query below selects twelve columns, so the last one is not read
  // back.
  fixture.exec("INSERT INTO " + table +
               " VALUES (9223372036854775807, -32768, 2147483647, -9223372036854775807, 0.1,"
               " 12345678.90, 'Crème brûlée', '" + longText + "', '2024-02-29', '23:59:58',"
               " '1999-12-31 23:59:59', 1, NULL)");
  // Everything but the id is null, to check that each type can also be written blank.
  fixture.exec("INSERT INTO " + table +
               " VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
               " NULL)");
  auto db = fixture.connect();
  const fs::path out = fs::temp_directory_path() / ("kestrel-every-" + std::to_string(::getpid()));
  fs::create_directories(out);
  // Descending order puts the huge id first, so rows[0] is the full record and rows[1] the one
  // with id 2 and nulls.
  const auto failure = instantiate(
      db.get(),
      "select id,small,num,big,ratio,price,name,notes,born,wakes,seen,flag from " + table +
          " order by id desc",
      out / "every.dbf");
  ASSERT_FALSE(failure) << failure->what();
  const Answer answer = readBack(out / "every.dbf");
  ASSERT_EQ(answer.rows.size(), 2u);
  const Row& r = answer.rows[0];
  EXPECT_EQ(number(r[0]), "9223372036854775807");
  EXPECT_EQ(number(r[1]), "-32768");
  EXPECT_EQ(number(r[2]), "2147483647");
  EXPECT_EQ(number(r[3]), "-9223372036854775807");
  EXPECT_EQ(number(r[4]), "0.1");
  // Compared as a number, because the text may or may not keep the final zero of 12345678.90.
  EXPECT_DOUBLE_EQ(std::stod(number(r[5])), 12345678.90);
  EXPECT_EQ(answer.fields[5].precision, 2);  // numeric(10,2) keeps its scale
  EXPECT_EQ(r[6], Value(std::string("Crème brûlée")));
  EXPECT_EQ(answer.fields[7].type, FieldType::ftMemo);
  EXPECT_EQ(r[7], Value(longText));
  EXPECT_EQ(r[8], Value(Date{2024, 2, 29}));
  // Level IV has no time or date-time type: their texts keep every second.
  EXPECT_EQ(std::get<std::string>(r[9]).substr(0, 8), "23:59:58");
  EXPECT_EQ(r[10], Value(std::string("1999-12-31 23:59:59")));
  EXPECT_EQ(r[11], Value(true));
  const Row& n = answer.rows[1];
  // Starts at 1 because the id is the one column that is filled in this record.
  for (std::size_t i = 1; i < n.size(); ++i) EXPECT_TRUE(blank(n[i])) << answer.fields[i].name;
  fs::remove_all(out);
}

}  // namespace
