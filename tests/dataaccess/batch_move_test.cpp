// TBatchMove from a dBASE staging table into SQLite and PostgreSQL tables, with a record the
// destination refuses at chosen places: at the start, inside and at the edges of the groups the
// move hands to the driver, and across commits. What was stored before the refused record stays,
// nothing after it is stored, the error names the record, and the count says how many moved.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <QString>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dataaccess/batch_move.h"
#include "dataaccess/dataaccess.h"
#include "fixtures.h"

namespace kestrel_test {
namespace {

using dataaccess::TBatchMode;
using dataaccess::TBatchMove;
using dataaccess::TTable;

constexpr int kSourceRecords = 2600;

enum class Engine { sqlite, postgres };

struct MoveCase {
  const char* name;
  TBatchMode mode;
  int refusedRecord;        // 1-based source record the destination refuses; 0: none
  int commitCount;          // 0: the move's own interval
  bool tooLong = false;     // the refused record's NAME does not fit, so the move refuses it itself
  bool unreadable = false;  // the refused record's ID is not a number: the source cannot read it
};

void PrintTo(const MoveCase& c, std::ostream* out) {
  *out << c.name;
}

const MoveCase kMoveCases[] = {
    {"AppendAll", TBatchMode::batAppend, 0, 0},
    {"AppendRefusedFirst", TBatchMode::batAppend, 1, 0},
    {"AppendRefusedInTheSecondGroup", TBatchMode::batAppend, 1500, 0},
    {"AppendRefusedLastOfAGroup", TBatchMode::batAppend, 2000, 0},
    {"AppendRefusedFirstOfAGroup", TBatchMode::batAppend, 2001, 0},
    {"AppendRefusedLast", TBatchMode::batAppend, kSourceRecords, 0},
    {"AppendRefusedAfterCommits", TBatchMode::batAppend, 1234, 300},
    {"UpdateAll", TBatchMode::batAppendUpdate, 0, 0},
    {"UpdateRefusedInTheSecondGroup", TBatchMode::batAppendUpdate, 1500, 0},
    {"UpdateRefusedAfterCommits", TBatchMode::batAppendUpdate, 1234, 300},
    {"AppendTooLongInTheSecondGroup", TBatchMode::batAppend, 1500, 0, true},
    {"AppendTooLongFirstOfAGroup", TBatchMode::batAppend, 2001, 0, true},
    {"UpdateTooLongAfterCommits", TBatchMode::batAppendUpdate, 1234, 300, true},
    {"AppendUnreadableFirst", TBatchMode::batAppend, 1, 0, false, true},
    {"AppendUnreadableInTheSecondGroup", TBatchMode::batAppend, 1500, 0, false, true},
    {"AppendUnreadableFirstOfAGroup", TBatchMode::batAppend, 2001, 0, false, true},
    {"UpdateUnreadableAfterCommits", TBatchMode::batAppendUpdate, 1234, 300, false, true},
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs SQL in the test cluster; fails the test on error.
void runPostgres(const std::string& sql) {
  const std::string info = "host=" + env("KESTREL_PG_HOST") + " port=" + env("KESTREL_PG_PORT") +
                           " dbname=" + env("KESTREL_PG_DATABASE") +
                           " user=" + env("KESTREL_PG_USER") +
                           " password=" + env("KESTREL_PG_PASSWORD");
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(info.c_str()), PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(conn.get(), ("SET client_min_messages = warning; " + sql).c_str()), PQclear);
  const auto state = PQresultStatus(result.get());
  EXPECT_TRUE(state == PGRES_COMMAND_OK || state == PGRES_TUPLES_OK)
      << sql << ": " << PQerrorMessage(conn.get());
}

class BatchMoveRefusal : public DataAccessTest,
                         public ::testing::WithParamInterface<std::tuple<Engine, MoveCase>> {
 protected:
  void SetUp() override {
    DataAccessTest::SetUp();
    engine_ = std::get<0>(GetParam());
    if (engine_ == Engine::postgres && env("KESTREL_PG_HOST").empty())
      GTEST_SKIP() << "KESTREL_PG_HOST is not set";
    table_ = "moved_" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (engine_ == Engine::postgres && !env("KESTREL_PG_HOST").empty())
      runPostgres("DROP TABLE IF EXISTS " + table_);
    DataAccessTest::TearDown();
  }

  // The destination: ID key, a NAME the table refuses when it is 'refused', and a NOTE the
  // source does not have. IDs 1 and 2 exist with NOTE 'kept'.
  void makeDestination() {
    const std::string sql = "CREATE TABLE " + table_ +
                            " (ID integer PRIMARY KEY, NAME varchar(20) CHECK (NAME <> 'refused'),"
                            " NOTE varchar(10));"
                            "INSERT INTO " +
                            table_ + " VALUES (1, 'old', 'kept'), (2, 'old', 'kept');";
    startDestination(table_, sql);
  }

  // Runs `sql` in the engine's database (dropping `tables` first on the server) and starts a
  // session whose alias DEST reaches it.
  void startDestination(const std::string& tables, const std::string& sql) {
    if (engine_ == Engine::sqlite) {
      makeSqlite(folder() / "dest.sqlite", sql);
      startSession({{"DEST", "SQLITE", {{"DATABASE NAME", (folder() / "dest.sqlite").string()}}}});
      return;
    }
    runPostgres("DROP TABLE IF EXISTS " + tables + "; " + sql);
    startSession({{"DEST",
                   "POSTGRES",
                   {{"SERVER NAME", env("KESTREL_PG_HOST")},
                    {"PORT", env("KESTREL_PG_PORT")},
                    {"DATABASE NAME", env("KESTREL_PG_DATABASE")},
                    {"USER NAME", env("KESTREL_PG_USER")}}}});
    dataaccess::setLoginHandler([](const QString&, QString& user, QString& password) {
      user = QString::fromStdString(env("KESTREL_PG_USER"));
      password = QString::fromStdString(env("KESTREL_PG_PASSWORD"));
      return true;
    });
  }

  // Source record n has ID n (append: n + 2, after the existing rows) and NAME "name n".
  void makeSource(const MoveCase& c, bool update) {
    std::filesystem::create_directories(folder() / "staging");
    writeDbf(folder() / "staging" / "tmp1.dbf", {{"ID", 'N', 9}, {"NAME", 'C', 30}}, kSourceRecords,
             [&](std::int64_t i) {
               const std::int64_t record = i + 1;
               const std::int64_t id = update ? record : record + 2;
               std::string idText = std::to_string(id);
               std::string name = "name " + std::to_string(record);
               if (record == c.refusedRecord && c.unreadable)
                 idText += "x";
               else if (record == c.refusedRecord)
                 name = c.tooLong ? std::string(20, 'x') + "y" : "refused";
               return DbfRecord{idText, name};
             });
  }

  void openTables(TTable& source, TTable& destination) {
    source.setTableType(TTable::TableType::ttDBase);
    source.setDatabaseName(QString::fromStdString((folder() / "staging").string()));
    source.setTableName(QStringLiteral("tmp1.dbf"));
    source.open();
    destination.setDatabaseName(QStringLiteral("DEST"));
    destination.setTableName(QString::fromStdString(table_));
    destination.setExclusive(true);
    destination.open();
  }

  Engine engine_ = Engine::sqlite;
  std::string table_;
};

TEST_P(BatchMoveRefusal, KeepsWhatWasStoredBeforeTheRefusedRecord) {
  const MoveCase& c = std::get<1>(GetParam());
  const bool update = c.mode == TBatchMode::batAppendUpdate;
  makeDestination();
  makeSource(c, update);

  TTable source(QStringLiteral("Table2"));
  TTable destination(QStringLiteral("Table1"));
  openTables(source, destination);

  TBatchMove move(QStringLiteral("BatchMove1"));
  move.setSource(&source);
  move.setDestination(&destination);
  move.setMode(c.mode);
  move.setCommitCount(c.commitCount);
  const int stored = c.refusedRecord ? c.refusedRecord - 1 : kSourceRecords;
  if (c.refusedRecord) {
    try {
      move.execute();
      FAIL() << "the refused record was stored";
    } catch (const dataaccess::EDBEngineError& e) {
      EXPECT_EQ(e.status(),
                c.unreadable ? dbengine::status::corruptTable : dbengine::status::valueNotStorable);
      const std::string message = e.what();
      // The move's own refusal names the field; the table's names the table; the source's
      // names the record and field it cannot read.
      const std::string refuser =
          c.unreadable
              ? "record " + std::to_string(c.refusedRecord) + ": \"" +
                    std::to_string((update ? 0 : 2) + c.refusedRecord) + "x\" is not a whole number"
          : c.tooLong ? std::string(engine_ == Engine::sqlite ? "Field: NAME" : "Field: name") +
                            "\nValue: " + std::string(20, 'x') +
                            "y\nThe text has 21 characters; the field holds 20"
                      : "Table: " + table_;
      const std::string tail = refuser + "\nSource record " + std::to_string(c.refusedRecord);
      ASSERT_GE(message.size(), tail.size()) << message;
      EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
      if (engine_ == Engine::postgres && !c.tooLong && !c.unreadable)
        EXPECT_EQ(message, "Value cannot be stored in the field\nnew row for relation \"" + table_ +
                               "\" violates check constraint \"" + table_ + "_name_check\"\n" +
                               tail);
    }
  } else {
    move.execute();
  }
  EXPECT_EQ(move.movedCount(), stored);

  // Table1 is on its first record, and holds exactly the stored records.
  ASSERT_TRUE(destination.active());
  EXPECT_EQ(destination.recNo(), 1);
  const int existing = update ? std::max(0, 2 - stored) : 2;
  ASSERT_EQ(destination.recordCount(), existing + stored);
  std::vector<std::string> expected;
  for (int id = 1; id <= 2; ++id) {
    const bool updated = update && id <= stored;
    expected.push_back(std::to_string(id) + "|" +
                       (updated ? "name " + std::to_string(id) : std::string("old")) + "|kept");
  }
  for (int record = 1; record <= stored; ++record) {
    const int id = update ? record : record + 2;
    if (id <= 2) continue;
    expected.push_back(std::to_string(id) + "|name " + std::to_string(record) + "|");
  }
  std::vector<std::string> rows;
  for (destination.first(); !destination.eof(); destination.next())
    rows.push_back(destination.field(0)->displayText().toStdString() + "|" +
                   destination.field(1)->displayText().toStdString() + "|" +
                   destination.field(2)->displayText().toStdString());
  EXPECT_EQ(rows, expected);
}

std::string moveCaseName(const ::testing::TestParamInfo<BatchMoveRefusal::ParamType>& info) {
  return std::string(std::get<0>(info.param) == Engine::sqlite ? "SQLite_" : "PostgreSQL_") +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchMoveRefusal,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres),
                                            ::testing::ValuesIn(kMoveCases)),
                         moveCaseName);

// Stopped from the progress report after the second group: the groups before the stop stay
// stored and committed, the stop is reported with the count, and nothing after it is stored.
class BatchMoveStop : public BatchMoveRefusal {};

TEST_P(BatchMoveStop, StopsWhenTheProgressReportSaysSo) {
  makeDestination();
  makeSource(MoveCase{}, false);
  TTable source(QStringLiteral("Table2"));
  TTable destination(QStringLiteral("Table1"));
  openTables(source, destination);
  TBatchMove move(QStringLiteral("BatchMove1"));
  move.setSource(&source);
  move.setDestination(&destination);
  move.setMode(TBatchMode::batAppend);
  int reports = 0;
  move.setProgress([&](qint64, qint64 total) {
    EXPECT_EQ(total, kSourceRecords);
    return ++reports < 2;
  });
  try {
    move.execute();
    FAIL() << "the move went on after the stop";
  } catch (const dataaccess::EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::cancelled);
    EXPECT_NE(std::string(e.what()).find("Records stored before the stop: 2000"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(move.movedCount(), 2000);
  EXPECT_EQ(destination.recordCount(), 2002);
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchMoveStop,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres),
                                            ::testing::Values(kMoveCases[0])),
                         moveCaseName);

// ---------------------------------------------------------------------------------------------
// A destination that takes larger groups (PostgreSQL): a refused record at the edges of those
// groups, and commit intervals smaller and larger than a group.

struct LargeGroupCase {
  const char* name;
  TBatchMode mode;
  int groupsBefore;  // the refused record lies this many whole groups in,
  int offset;        // at this place (from 1) of the next one; 0: the last of the group before
  int commitCount;   // 0: the move's own interval
};

void PrintTo(const LargeGroupCase& c, std::ostream* out) {
  *out << c.name;
}

const LargeGroupCase kLargeGroupCases[] = {
    {"FirstOfTheFirstGroup", TBatchMode::batAppend, 0, 1, 0},
    {"LastOfTheFirstGroup", TBatchMode::batAppend, 1, 0, 0},
    {"FirstOfTheSecondGroup", TBatchMode::batAppend, 1, 1, 0},
    {"LastRecord", TBatchMode::batAppend, 2, 500, 0},
    {"CommitsInsideAGroup", TBatchMode::batAppend, 1, 250, 3000},
    {"CommitsAcrossGroups", TBatchMode::batAppend, 2, 17, 15000},
    {"UpdateInTheSecondGroup", TBatchMode::batAppendUpdate, 1, 4321, 0},
};

class BatchMoveLargeGroups : public BatchMoveRefusal {
 protected:
  // `count` source records; record n has ID n (append: n + 2) and NAME "name n", except the
  // refused one, whose NAME the destination's check refuses.
  void makeLargeSource(int count, int refused, bool update) {
    std::filesystem::create_directories(folder() / "staging");
    writeDbf(folder() / "staging" / "tmp1.dbf", {{"ID", 'N', 9}, {"NAME", 'C', 30}}, count,
             [&](std::int64_t i) {
               const std::int64_t record = i + 1;
               return DbfRecord{std::to_string(update ? record : record + 2),
                                record == refused ? "refused" : "name " + std::to_string(record)};
             });
  }
};

TEST_P(BatchMoveLargeGroups, KeepsWhatWasStoredBeforeTheRefusedRecord) {
  const LargeGroupCase& c = kLargeGroupCases[std::get<1>(GetParam()).refusedRecord];
  const bool update = c.mode == TBatchMode::batAppendUpdate;
  makeDestination();
  TTable source(QStringLiteral("Table2"));
  TTable destination(QStringLiteral("Table1"));
  // The group the destination takes decides where the edges are.
  makeLargeSource(1, 0, update);
  openTables(source, destination);
  const auto group = static_cast<int>(destination.cursor()->writeGroupSize());
  ASSERT_GT(group, 1000);
  source.close();
  const int total = 2 * group + 500;
  const int refused = c.groupsBefore * group + c.offset;
  makeLargeSource(total, refused, update);
  source.open();

  TBatchMove move(QStringLiteral("BatchMove1"));
  move.setSource(&source);
  move.setDestination(&destination);
  move.setMode(c.mode);
  move.setCommitCount(c.commitCount);
  try {
    move.execute();
    FAIL() << "the refused record was stored";
  } catch (const dataaccess::EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::valueNotStorable);
    const std::string tail = "Table: " + table_ + "\nSource record " + std::to_string(refused);
    const std::string message = e.what();
    ASSERT_GE(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  }
  const int stored = refused - 1;
  EXPECT_EQ(move.movedCount(), stored);
  // Exactly the records before the refused one, the two rows that were there kept or updated.
  const int existing = update ? std::max(0, 2 - stored) : 2;
  ASSERT_EQ(destination.recordCount(), existing + stored);
  int expectedId = 1;
  for (destination.first(); !destination.eof(); destination.next(), ++expectedId) {
    ASSERT_EQ(destination.field(0)->displayText().toStdString(), std::to_string(expectedId));
    const int record = update ? expectedId : expectedId - 2;
    const bool updated = record >= 1 && record <= stored;
    ASSERT_EQ(destination.field(1)->displayText().toStdString(),
              updated ? "name " + std::to_string(record) : std::string("old"))
        << "ID " << expectedId;
  }
  EXPECT_EQ(expectedId - 1, existing + stored);
}

std::string largeGroupCaseName(
    const ::testing::TestParamInfo<BatchMoveLargeGroups::ParamType>& info) {
  return kLargeGroupCases[std::get<1>(info.param).refusedRecord].name;
}

// The case travels as the index in kLargeGroupCases (in MoveCase::refusedRecord), so that the
// fixture of the refusal tests serves.
std::vector<MoveCase> largeGroupIndices() {
  std::vector<MoveCase> cases;
  for (int i = 0; i < static_cast<int>(std::size(kLargeGroupCases)); ++i)
    cases.push_back({kLargeGroupCases[i].name, kLargeGroupCases[i].mode, i, 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, BatchMoveLargeGroups,
                         ::testing::Combine(::testing::Values(Engine::postgres),
                                            ::testing::ValuesIn(largeGroupIndices())),
                         largeGroupCaseName);

// ---------------------------------------------------------------------------------------------
// Awkward values of the fields a spreadsheet's staging table has, moved by the batch move into
// one table and appended record by record into a twin of it: both hold the same values, and a
// value the destination cannot hold is refused with the same words, naming the field and the
// value (the move adds the record), the records before it stored.

const std::vector<DbfField> kAwkwardFields = {
    {"ID", 'N', 7},        {"NAME", 'C', 31}, {"QTY", 'N', 11},
    {"PRICE", 'N', 16, 3}, {"DAY", 'D', 8},   {"STAMP", 'C', 23},
    {"FLAG", 'L', 1},      {"NOTE", 'C', 60}, {"TOTAL", 'N', 21, 2}};
enum AwkwardField { kName = 1, kQty = 2, kPrice = 3, kStamp = 5, kTotal = 8 };

constexpr const char* kAwkwardColumns =
    " (ID integer PRIMARY KEY, NAME varchar(30), QTY integer, PRICE numeric(12,2), DAY date,"
    " STAMP timestamp, FLAG boolean, NOTE varchar(60), TOTAL numeric(20,2))";

// Texts in code page 1252, as the staging table holds them.
std::vector<DbfRecord> awkwardRecords() {
  return {
      {"1", "O'Brien \"q\" \\ back\\slash", "0", "0.000", "20240229", "2024-02-29 23:59:59", "T",
       "tab\there\ttwice", "0.00"},
      {"2", "line\nbreak\r\nend\r", "-2147483648", "9999999999.990", "00010101",
       "0001-01-01 00:00:00", "F", "caf\xE9 \x80 \xFC\xDF", "9999999999999.99"},
      {"3", "", "2147483647", "-9999999999.990", "99991231", "9999-12-31 23:59:59", "?", "",
       "-1234567890123.45"},
      {"4", std::string(30, '\xE9'), "", "0.010", "", "", "", std::string(60, 'n'), ""},
      {"5", "\\N \\. \\\\ end", "-1", "-0.050", "19000228", "2024-01-01T10:11:12", "t",
       "trailing   ", "-0.01"},
      {"6", "  leading", "7", "123.400", "20000101", "2024-01-01 10:11:12.345", "Y", "'';--", "1"},
  };
}

struct AwkwardCase {
  const char* name;
  int field;  // of record 21, which gets `text`; -1: all records as they are
  std::string text;
  std::string shown;            // the value as a refusal shows it
  std::string sqliteRefusal;    // why SQLite refuses it; empty: stored
  std::string postgresRefusal;  // why PostgreSQL refuses it
};

void PrintTo(const AwkwardCase& c, std::ostream* out) {
  *out << c.name;
}

// `count` times "é" in UTF-8.
std::string accents(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

const AwkwardCase kAwkwardCases[] = {
    {"AllStored", -1, "", "", "", ""},
    {"NameTooLong", kName, std::string(31, '\xE9'), accents(31),
     "The text has 31 characters; the field holds 30",
     "The text has 31 characters; the field holds 30"},
    {"PriceBeyondItsPrecision", kPrice, "12345678901.000", "12345678901",
     "More than the field's 10 digits before the decimal point",
     "More than the field's 10 digits before the decimal point"},
    {"PriceBeyondItsScale", kPrice, "1.255", "1.255",
     "More than the field's 2 decimal places; it would be rounded",
     "More than the field's 2 decimal places; it would be rounded"},
    // SQLite's integer columns hold 64 bits.
    {"QuantityBeyondInteger", kQty, "2147483648", "2147483648", "",
     "Outside the field's range -2147483648 to 2147483647"},
    {"StampOfNoSuchDay", kStamp, "2023-02-29 00:00:00", "2023-02-29 00:00:00",
     "Not a date-time (YYYY-MM-DD HH:MM:SS.fff)", "Not a date-time (YYYY-MM-DD HH:MM:SS.fff)"},
    {"StampOfHour24", kStamp, "2024-01-01 24:00:00", "2024-01-01 24:00:00",
     "Not a date-time (YYYY-MM-DD HH:MM:SS.fff)", "Not a date-time (YYYY-MM-DD HH:MM:SS.fff)"},
    // Sixteen digits fit numeric(20,2) but not the 15 that SQLite keeps: only SQLite's own check
    // after the move's conversion refuses it.
    {"TotalBeyondSqliteDigits", kTotal, "12345678901234.56", "12345678901234.56",
     "More than the 15 significant digits the field holds; it would be rounded", ""},
};

class BatchMoveAwkwardValues : public BatchMoveRefusal {
 protected:
  void TearDown() override {
    if (engine_ == Engine::postgres && !env("KESTREL_PG_HOST").empty())
      runPostgres("DROP TABLE IF EXISTS " + twin());
    BatchMoveRefusal::TearDown();
  }

  std::string twin() const { return table_ + "_rows"; }

  void makeDestinations() {
    const std::string sql = "CREATE TABLE " + table_ + kAwkwardColumns + "; CREATE TABLE " +
                            twin() + kAwkwardColumns + ";";
    startDestination(table_ + ", " + twin(), sql);
  }

  // Appends the source's records one by one as read, an empty text as no value (as the move
  // takes it from a staging table); returns the error of the first refused one, empty if none.
  std::string appendRecordByRecord(TTable& source) {
    TTable twinTable(QStringLiteral("Twin"));
    twinTable.setDatabaseName(QStringLiteral("DEST"));
    twinTable.setTableName(QString::fromStdString(twin()));
    twinTable.open();
    dbengine::TableCursor* from = source.cursor();
    dbengine::Row row;
    for (std::int64_t i = 0; i < from->recordCount(); ++i) {
      from->readRecord(i, row);
      for (dbengine::Value& value : row)
        if (const auto* text = std::get_if<std::string>(&value); text && text->empty())
          value = dbengine::Null{};
      try {
        twinTable.cursor()->appendRecord(row);
      } catch (const dbengine::EngineError& e) {
        return e.what();
      }
    }
    return {};
  }

  // Every record of `table` in key order.
  std::vector<dbengine::Row> contents(const std::string& table) {
    TTable reader(QStringLiteral("Reader"));
    reader.setDatabaseName(QStringLiteral("DEST"));
    reader.setTableName(QString::fromStdString(table));
    reader.open();
    std::vector<dbengine::Row> rows(static_cast<std::size_t>(reader.cursor()->recordCount()));
    for (std::size_t i = 0; i < rows.size(); ++i)
      reader.cursor()->readRecord(static_cast<std::int64_t>(i), rows[i]);
    return rows;
  }
};

TEST_P(BatchMoveAwkwardValues, StoresAndRefusesAsRecordByRecord) {
  const AwkwardCase& c = kAwkwardCases[std::get<1>(GetParam()).refusedRecord];
  makeDestinations();
  // Five rounds of the awkward records, so that the records before the refused one (the third of
  // the fourth round) make a group large enough for PostgreSQL's COPY.
  std::vector<DbfRecord> records;
  for (int round = 0; round < 5; ++round)
    for (DbfRecord record : awkwardRecords()) {
      record[0] = std::to_string(records.size() + 1);
      records.push_back(std::move(record));
    }
  constexpr int kRefused = 21;
  if (c.field >= 0) records[kRefused - 1][static_cast<std::size_t>(c.field)] = c.text;
  std::filesystem::create_directories(folder() / "staging");
  writeDbf(folder() / "staging" / "tmp1.dbf", kAwkwardFields, records);

  TTable source(QStringLiteral("Table2"));
  source.setTableType(TTable::TableType::ttDBase);
  source.setDatabaseName(QString::fromStdString((folder() / "staging").string()));
  source.setTableName(QStringLiteral("tmp1.dbf"));
  source.open();
  const std::string refusedRecordByRecord = appendRecordByRecord(source);

  TTable destination(QStringLiteral("Table1"));
  destination.setDatabaseName(QStringLiteral("DEST"));
  destination.setTableName(QString::fromStdString(table_));
  destination.open();
  TBatchMove move(QStringLiteral("BatchMove1"));
  move.setSource(&source);
  move.setDestination(&destination);
  move.setMode(TBatchMode::batAppend);
  std::string refusedByTheMove;
  try {
    move.execute();
  } catch (const dataaccess::EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::valueNotStorable);
    refusedByTheMove = e.what();
  }

  const std::string& why = engine_ == Engine::sqlite ? c.sqliteRefusal : c.postgresRefusal;
  if (why.empty()) {
    EXPECT_EQ(refusedByTheMove, "");
    EXPECT_EQ(refusedRecordByRecord, "");
    EXPECT_EQ(move.movedCount(), static_cast<qint64>(records.size()));
  } else {
    const std::string field =
        engine_ == Engine::sqlite
            ? kAwkwardFields[static_cast<std::size_t>(c.field)].name
            : QString::fromStdString(kAwkwardFields[static_cast<std::size_t>(c.field)].name)
                  .toLower()
                  .toStdString();
    const std::string refusal = "Field: " + field + "\nValue: " + c.shown + "\n" + why;
    ASSERT_GE(refusedRecordByRecord.size(), refusal.size()) << refusedRecordByRecord;
    EXPECT_EQ(refusedRecordByRecord.substr(refusedRecordByRecord.size() - refusal.size()), refusal)
        << refusedRecordByRecord;
    EXPECT_EQ(refusedByTheMove,
              refusedRecordByRecord + "\nSource record " + std::to_string(kRefused));
    EXPECT_EQ(move.movedCount(), kRefused - 1);
  }
  const std::vector<dbengine::Row> moved = contents(table_);
  EXPECT_EQ(moved.size(), why.empty() ? records.size() : std::size_t{kRefused - 1});
  EXPECT_EQ(moved, contents(twin()));
}

std::string awkwardCaseName(
    const ::testing::TestParamInfo<BatchMoveAwkwardValues::ParamType>& info) {
  return std::string(std::get<0>(info.param) == Engine::sqlite ? "SQLite_" : "PostgreSQL_") +
         kAwkwardCases[std::get<1>(info.param).refusedRecord].name;
}

// The case travels as the index in kAwkwardCases, as with the large groups.
std::vector<MoveCase> awkwardIndices() {
  std::vector<MoveCase> cases;
  for (int i = 0; i < static_cast<int>(std::size(kAwkwardCases)); ++i)
    cases.push_back({kAwkwardCases[i].name, TBatchMode::batAppend, i, 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchMoveAwkwardValues,
                         ::testing::Combine(::testing::Values(Engine::sqlite, Engine::postgres),
                                            ::testing::ValuesIn(awkwardIndices())),
                         awkwardCaseName);

}  // namespace
}  // namespace kestrel_test
