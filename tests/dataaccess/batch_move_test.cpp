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
    if (engine_ == Engine::sqlite) {
      makeSqlite(folder() / "dest.sqlite", sql);
      startSession({{"DEST", "SQLITE", {{"DATABASE NAME", (folder() / "dest.sqlite").string()}}}});
    } else {
      runPostgres("DROP TABLE IF EXISTS " + table_ + "; " + sql);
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

}  // namespace
}  // namespace kestrel_test
