// The staging text file "c:\temp\tmp.txt" written from real tables: dBASE tables made with the
// engine's own writer and opened from their folder, and an SQLite database for the types dBASE
// lacks. Every expectation is the file's exact bytes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include "dataaccess/dataaccess.h"
#include "dataaccess/field_value_text.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/session.h"
#include "main_window/staging_file.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/regional.h"
#include "platform/text_file.h"

namespace {

namespace fs = std::filesystem;
using dbengine::Date;
using dbengine::DateTime;
using dbengine::Null;
using dbengine::Time;
using dbengine::dbase::DbaseFieldSpec;

// German conventions, the ones in force at the start of each test. They turn 2.5 into 2,5 and 7
// March 2024 into 07.03.2024. The decimal separator also stands before the milliseconds of a time,
// as in 13:45:30,999.
platform::RegionalSettings german() {
  platform::RegionalSettings s;
  s.decimalSeparator = ",";
  s.shortDateFormat = "dd.MM.yyyy";
  s.dateSeparator = ".";
  s.hourLeadingZero = true;
  s.twelveHour = false;
  s.amDesignator = s.pmDesignator = "";
  return s;
}

// The contrast to german(). The AM and PM designators keep the struct's defaults, which the
// expectations later see as "AM" and "PM". Without the leading zero, 13:45:30 reads 1:45:30 PM.
platform::RegionalSettings american() {
  platform::RegionalSettings s;
  s.decimalSeparator = ".";
  s.shortDateFormat = "M/d/yyyy";
  s.dateSeparator = "/";
  s.hourLeadingZero = false;
  s.twelveHour = true;
  return s;
}

// Opened in binary so that CR LF pairs and NUL bytes arrive unchanged. A file that cannot be
// opened reads as an empty string, so a missing file shows up as a mismatch in the bytes and not
// as an error of its own.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets a unique_ptr own the connection, so that an ASSERT returning early from execSqlite still
// closes it.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Drive c: is a scratch folder with a "temp" folder in it; dBASE tables live in "data", the
// SQLite database beside them under the alias STAGING_SQLITE.
class StagingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards it holds the real folder name, unique to this test.
    std::string templ = (fs::temp_directory_path() / "kestrel-staging-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "temp");
    fs::create_directories(root_ / "data");
    dbengine::Configuration config;
    // Maps drive C to the scratch folder, so the fixed name c:\temp\tmp.txt lands in
    // root_/temp/tmp.txt, where staged() looks for it.
    config.drives['C'] = root_;
    config.aliases.push_back(
        {"STAGING_SQLITE", "SQLITE", {{"DATABASE NAME", (root_ / "data" / "types.db").string()}}});
    dbengine::Session::instance().start(config);
    platform::setRegionalSettingsOverride(german());
  }
  void TearDown() override {
    // The tables go before the session they were opened in is stopped. As a fixture member the
    // vector would otherwise outlive stop(). The folder is removed last, once nothing has its
    // files open.
    tables_.clear();
    platform::setRegionalSettingsOverride(std::nullopt);
    dbengine::Session::instance().stop();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(root_, ec);
  }

  // Each row must list its values in the order of the specs. The table is complete on disk after
  // commit(), so tests call this before open().
  void makeDbase(const std::string& name, std::vector<DbaseFieldSpec> specs,
                 const std::vector<dbengine::Row>& rows) {
    auto writer = dbengine::dbase::DbaseTableWriter::create(root_ / "data" / (name + ".dbf"),
                                                            std::move(specs));
    for (const auto& row : rows) writer->append(row);
    writer->commit();
  }

  void execSqlite(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "data" / "types.db").c_str(), &raw), SQLITE_OK);
    // Takes ownership at once, so every later exit from this function closes the database and a
    // table can then be opened through the engine on the same file.
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    char* error = nullptr;
    const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    // Copies the message before sqlite3_free releases it; the pointer stays null when the
    // statements succeed, hence the fallback to an empty text.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // Opens a table of the dBASE folder ("data") or of an alias.
  dataaccess::TTable& open(const std::string& tableName, const QString& database = {}) {
    auto table = std::make_unique<dataaccess::TTable>("Table2");
    // Without an alias the folder path itself serves as the database name, which opens the dBASE
    // tables in it.
    table->setDatabaseName(database.isEmpty() ? QString::fromStdString((root_ / "data").string())
                                              : database);
    table->setTableName(QString::fromStdString(tableName));
    table->open();
    // The vector holds pointers, so the returned reference stays valid when a later open() makes
    // the vector grow. The fixture keeps the table open until TearDown.
    tables_.push_back(std::move(table));
    return *tables_.back();
  }

  // Reads the file afresh at each call, even while a writer still holds it, which the test of the
  // held file depends on.
  std::string staged() const { return readBytes(root_ / "temp" / "tmp.txt"); }

  fs::path root_;
  std::vector<std::unique_ptr<dataaccess::TTable>> tables_;
};

// Name, type, width and decimals of each field. The rows in makePeople and in the tests below
// follow this order, so a change here must be made there too.
std::vector<DbaseFieldSpec> personSpecs() {
  return {{"NAME", 'C', 10, 0},  {"CITY", 'C', 10, 0}, {"AMOUNT", 'N', 8, 2},
          {"ACTIVE", 'L', 1, 0}, {"BORN", 'D', 8, 0},  {"NOTES", 'M', 10, 0}};
}

TEST_F(StagingFile, TableWithoutRecordsGivesTheHeaderLineAlone) {
  makeDbase("empty", personSpecs(), {});
  WriteTabSeparatedFile(open("empty"));
  EXPECT_EQ(staged(), "NAME\tCITY\tAMOUNT\tACTIVE\tBORN\tNOTES\r\n");
}

TEST_F(StagingFile, RecordsInTableOrderWithEmptyValuesKeepingTheirPlaces) {
  makeDbase(
      "people", personSpecs(),
      {{std::string("Ann"), std::string("Bonn"), 2.5, true, Date{2024, 3, 7},
        std::string("likes tea")},
       // A first value that is empty.
       {std::string(""), std::string("Köln"), -0.25, false, Date{1999, 12, 31}, Null{}},
       // All values empty.
       {Null{}, Null{}, Null{}, Null{}, Null{}, Null{}},
       // A memo with a line break and a tab: written as it is.
       {std::string("Bo"), Null{}, 1500.0, Null{}, Null{}, std::string("line one\r\nline\ttwo")}});
  dataaccess::TTable& table = open("people");
  WriteTabSeparatedFile(table);
  // Null and empty text both leave nothing between the tabs, so six empty values still give five
  // tabs. Numbers drop trailing zeros whatever the field declares: 1500.0 in a field with two
  // decimals reads 1500. The memo's line break stays inside its quotes, so that record spans two
  // lines of the file.
  EXPECT_EQ(staged(),
            "NAME\tCITY\tAMOUNT\tACTIVE\tBORN\tNOTES\r\n"
            "\"Ann\"\t\"Bonn\"\t2,5\tTrue\t07.03.2024\t\"likes tea\"\r\n"
            "\t\"Köln\"\t-0,25\tFalse\t31.12.1999\t\r\n"
            "\t\t\t\t\t\r\n"
            "\"Bo\"\t\t1500\t\t\t\"line one\r\nline\ttwo\"\r\n");
  EXPECT_TRUE(table.active());
  EXPECT_TRUE(table.eof()) << "the table stands past its last record";
}

// Text goes inside the qualifier with its quotes doubled, so the import takes it back as text
// exactly; numbers stay unqualified and typed.
TEST_F(StagingFile, TextValuesAreQualifiedWithTheirQuotesDoubled) {
  makeDbase("quoted", {{"V", 'C', 20, 0}, {"N", 'N', 5, 0}},
            {{std::string("say \"hi\""), 1.0},
             {std::string("\"lead"), 2.0},
             {std::string("TRUE"), 3.0},
             {std::string("\""), Null{}}});
  WriteTabSeparatedFile(open("quoted"));
  // In the first value the three closing quotes are the doubled inner quote and the qualifier; a
  // value of one quote becomes four. TRUE stands in quotes, unlike the bare True of a logical
  // field, which keeps it text.
  EXPECT_EQ(staged(),
            "V\tN\r\n"
            "\"say \"\"hi\"\"\"\t1\r\n"
            "\"\"\"lead\"\t2\r\n"
            "\"TRUE\"\t3\r\n"
            "\"\"\"\"\t\r\n");
}

TEST_F(StagingFile, SecondExportReplacesTheFirstEntirely) {
  // The first export must be the longer one: if the file were overwritten without being cut, its
  // remaining rows would show after the short export.
  makeDbase("long", {{"V", 'C', 20, 0}},
            {{std::string("first export row 1")}, {std::string("first export row 2")}});
  makeDbase("short", {{"V", 'C', 20, 0}}, {{std::string("x")}});
  WriteTabSeparatedFile(open("long"));
  WriteTabSeparatedFile(open("short"));
  EXPECT_EQ(staged(), "V\r\n\"x\"\r\n");
}

TEST_F(StagingFile, RegionalSettingsAreReadAfreshByEachExport) {
  makeDbase("money", {{"AMOUNT", 'N', 8, 2}, {"DAY", 'D', 8, 0}}, {{2.5, Date{2024, 3, 7}}});
  dataaccess::TTable& table = open("money");
  WriteTabSeparatedFile(table);
  EXPECT_EQ(staged(), "AMOUNT\tDAY\r\n2,5\t07.03.2024\r\n");
  platform::setRegionalSettingsOverride(american());
  // The same open table is written again although the first export left it past its last record,
  // so this also shows that each export starts from the first record.
  WriteTabSeparatedFile(table);
  EXPECT_EQ(staged(), "AMOUNT\tDAY\r\n2.5\t3/7/2024\r\n");
}

// The types a dBASE answer table cannot carry, through the SQLite driver.
TEST_F(StagingFile, EveryValueTypeHasItsText) {
  // The values sit at edges: text with a NUL inside, a price with more than four decimals, a time
  // with milliseconds, and 9007199254740993, which is 2^53+1 and would change if it passed through
  // a double.
  execSqlite(
      "CREATE TABLE kinds (ID INTEGER, NAME VARCHAR(20), PRICE NUMERIC(12,6), RATIO DOUBLE,"
      " BORN DATE, AT TIME, STAMP DATETIME, OK BOOLEAN, NOTES TEXT, PIC BLOB);"
      "INSERT INTO kinds VALUES (-42, 'ab' || char(0) || 'cd', 1.234565, 1.0/3, '2024-03-07',"
      " '13:45:30.999', '2024-03-07 00:00:01', 1, 'x' || char(13) || char(10) || 'y',"
      " x'00FF0D0A41');"
      "INSERT INTO kinds VALUES (9007199254740993, 'plain', 12.5, 1e-5, '1999-12-31',"
      " '00:00:00', '2024-03-07 00:00:00.500', 0, '', x'');"
      "INSERT INTO kinds VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);");
  dataaccess::TTable& table = open("kinds", "STAGING_SQLITE");
  WriteTabSeparatedFile(table);
  // The text ends at its NUL, so ab is left of it, while the blob is written raw and unquoted with
  // its NUL, which is why that part needs a string of explicit length 5. The price 1.234565
  // becomes 1,2346, and one third has 15 digits. Milliseconds appear where they are not zero.
  // Empty text and an empty blob look like null.
  EXPECT_EQ(staged(), std::string("ID\tNAME\tPRICE\tRATIO\tBORN\tAT\tSTAMP\tOK\tNOTES\tPIC\r\n"
                                  "-42\t\"ab\"\t1,2346\t0,333333333333333\t07.03.2024\t"
                                  "13:45:30,999\t07.03.2024 00:00:01\tTrue\t\"x\r\ny\"\t") +
                          std::string("\x00\xFF\r\nA", 5) +
                          "\r\n"
                          "9007199254740993\t\"plain\"\t12,5\t1E-5\t31.12.1999\t00:00:00\t"
                          "07.03.2024 00:00:00,500\tFalse\t\t\r\n"
                          "\t\t\t\t\t\t\t\t\t\r\n");

  platform::setRegionalSettingsOverride(american());
  WriteTabSeparatedFile(table);
  const std::string american = staged();
  // Fragments suffice here, as the full layout is checked above. Milliseconds stand before the
  // designator, and the hour after midnight reads 12, so 00:00:01 becomes 12:00:01 AM.
  EXPECT_NE(american.find("1.2346\t0.333333333333333\t3/7/2024\t1:45:30.999 PM\t"
                          "3/7/2024 12:00:01 AM\tTrue"),
            std::string::npos)
      << american;
  EXPECT_NE(american.find("\t12:00:00 AM\t3/7/2024 12:00:00.500 AM\tFalse"), std::string::npos)
      << american;
}

// --- Failures -----------------------------------------------------------------------------------

TEST_F(StagingFile, MissingTempFolderIsAnInvalidFilename) {
  makeDbase("one", {{"V", 'C', 5, 0}}, {{std::string("a")}});
  dataaccess::TTable& table = open("one");
  // Removed after the table is open, so that the write is the one step left to fail.
  fs::remove_all(root_ / "temp");
  try {
    WriteTabSeparatedFile(table);
    FAIL() << "wrote without the folder c:\\temp";
  } catch (const platform::InOutError& e) {
    EXPECT_STREQ(e.what(), "Invalid filename");
  }
  EXPECT_FALSE(fs::exists(root_ / "temp")) << "nothing creates the folder";
  EXPECT_TRUE(table.active());
}

TEST_F(StagingFile, FileHeldByAnotherWriterIsIoError32AndKeepsItsContents) {
  makeDbase("one", {{"V", 'C', 5, 0}}, {{std::string("a")}});
  dataaccess::TTable& table = open("one");
  platform::TextFileWriter holder(root_ / "temp" / "tmp.txt");
  holder.write("held\r\n");
  // Brings the text out of the writer's buffer, so that staged() can find it on disk while the
  // holder is still open.
  holder.flush();
  try {
    WriteTabSeparatedFile(table);
    FAIL() << "wrote into a file another writer holds";
  } catch (const platform::InOutError& e) {
    EXPECT_STREQ(e.what(), "I/O error 32");
  }
  // The refusal must come before the file is emptied, or the holder's text would be gone.
  EXPECT_EQ(staged(), "held\r\n");
  // Ends the hold; the same table can then be exported without being opened again.
  holder.close();
  WriteTabSeparatedFile(table);
  EXPECT_EQ(staged(), "V\r\n\"a\"\r\n") << "a later export replaces the file";
}

TEST_F(StagingFile, FolderInTheFilesPlaceIsAccessDenied) {
  makeDbase("one", {{"V", 'C', 5, 0}}, {{std::string("a")}});
  dataaccess::TTable& table = open("one");
  fs::create_directory(root_ / "temp" / "tmp.txt");
  // The inner catch checks the message and rethrows, so the outer macro can check the type and
  // also fails when nothing is thrown.
  EXPECT_THROW(
      {
        try {
          WriteTabSeparatedFile(table);
        } catch (const platform::InOutError& e) {
          EXPECT_STREQ(e.what(), "File access denied");
          throw;
        }
      },
      platform::InOutError);
}

// A numeric field whose stored characters are no number: the engine's error ends the writing
// at that record, and the file is closed (a next export can replace it).
TEST_F(StagingFile, UnreadableValueEndsTheWritingWithTheEnginesError) {
  makeDbase("broken", {{"N", 'N', 6, 0}}, {{std::int64_t{1}}, {std::int64_t{2}}});
  {
    const fs::path dbf = root_ / "data" / "broken.dbf";
    std::string bytes = readBytes(dbf);
    // The field is six wide and right-aligned, so 2 is stored as five blanks and the digit.
    // Searching from the end finds the record and not a chance match in the header. The
    // replacement is also six characters long, so every later byte keeps its offset.
    const auto pos = bytes.rfind("     2");
    ASSERT_NE(pos, std::string::npos);
    bytes.replace(pos, 6, "  x2y ");
    // The temporary stream closes at the end of the statement, so the changed bytes are on disk
    // before the table is opened.
    std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;
  }
  dataaccess::TTable& table = open("broken");
  EXPECT_THROW(WriteTabSeparatedFile(table), dbengine::EngineError);
  makeDbase("fine", {{"V", 'C', 5, 0}}, {{std::string("b")}});
  // If the failed export had kept the file open, this one would end in I/O error 32, as in the
  // test of the held file.
  WriteTabSeparatedFile(open("fine"));
  EXPECT_EQ(staged(), "V\r\n\"b\"\r\n");
}

// --- Reading in blocks against reading record by record -----------------------------------------

// How a table stands after writing: the place and the flags a caller can see.
std::string placeOf(const dataaccess::TTable& table) {
  // Gives texts such as "recNo 5 active browse". Tests compare with such literals, so the order
  // and wording of the parts are fixed.
  return "recNo " + std::to_string(table.recNo()) + (table.eof() ? " eof" : "") +
         (table.bof() ? " bof" : "") + (table.active() ? " active" : " closed") +
         (table.state() == dataaccess::TDataSetState::dsBrowse ? " browse" : " other");
}

// What writing gave: the bytes, the error's text if any, and where the table stands.
struct Outcome {
  std::string bytes;
  // The writing error comes first; an error from opening or closing the file is appended after " /
  // ", so an empty string means that all three steps succeeded.
  std::string error;
  std::string place;
  // Compares bytes, error and place together, so one EXPECT_EQ covers everything a caller could
  // tell apart.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "error \"" << o.error << "\", " << o.place << ", " << o.bytes.size() << " bytes:\n"
              << o.bytes;
  }
};

// Block sizes against the record-by-record walk (0): 1 and 2 make many blocks, 3 leaves a short
// last block, 1024 holds every test table in one block.
class StagingBlocks : public StagingFile, public ::testing::WithParamInterface<std::size_t> {
 protected:
  Outcome write(dataaccess::TTable& table, std::size_t blockRows, std::size_t bufferSize = 4096,
                platform::FileSystem& fileSystem = platform::realFileSystem()) {
    // The block size is part of the name, so the walk, blocks0.txt, and a block run write to
    // separate files.
    const fs::path path = root_ / ("blocks" + std::to_string(blockRows) + ".txt");
    Outcome outcome;
    try {
      platform::TextFileWriter out(path, bufferSize, fileSystem);
      // The inner try keeps a writing error from skipping close(), so the lines written before the
      // error still reach the file. The outer one catches what the constructor or close() throws.
      try {
        writeStagingLines(table, out, german(), blockRows);
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      out.close();
    } catch (const std::exception& e) {
      outcome.error += std::string(" / ") + e.what();
    }
    // Read once the writer is closed and destroyed, so no bytes are left in its buffer.
    outcome.bytes = readBytes(path);
    outcome.place = placeOf(table);
    return outcome;
  }

  // Both ways over the same table, the walk first and then the blocks.
  void expectSameAsWalk(dataaccess::TTable& table) {
    const Outcome walk = write(table, 0);
    const Outcome blocks = write(table, GetParam());
    EXPECT_EQ(blocks, walk);
    // Without this check, two runs failing in the same way would count as agreement.
    EXPECT_TRUE(walk.error.empty()) << walk.error;
  }

  // A dBASE table of `n` records with every type the folder carries; the records at `deleted`
  // (0-based) are flagged deleted afterwards, so positions and physical records differ.
  void makePeople(const std::string& name, int n, const std::vector<int>& deleted) {
    // The remainders mix nulls and values differently in each column. Record 0 has Name0, an empty
    // city, -3, a null truth value, 1990-01-01 and no memo; record 1 has a null name, Köln, -1.75,
    // False, 1991-02-02 and a memo with a line break.
    std::vector<dbengine::Row> rows;
    for (int i = 0; i < n; ++i)
      rows.push_back(
          {i % 4 == 1 ? dbengine::Value(Null{}) : std::string("Name" + std::to_string(i)),
           std::string(i % 3 ? "Köln" : ""), i * 1.25 - 3,
           i % 5 == 0 ? dbengine::Value(Null{}) : dbengine::Value(i % 2 == 0),
           Date{1990 + i, 1 + i % 12, 1 + i % 28},
           i % 2 ? dbengine::Value(std::string("memo\r\nof " + std::to_string(i)))
                 : dbengine::Value(Null{})});
    makeDbase(name, personSpecs(), rows);
    if (deleted.empty()) return;
    auto table = dbengine::dbase::DbaseTable::open(root_ / "data" / (name + ".dbf"));
    // Goes from the last position to the first, so that a deletion cannot shift the positions
    // still to come. The list must therefore be in ascending order.
    for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) table->deleteRecord(*it);
  }
};

TEST_P(StagingBlocks, GiveTheBytesAndPlaceOfTheWalkForDbaseTables) {
  makePeople("none", 0, {});
  makePeople("one", 1, {});
  makePeople("two", 2, {});
  makePeople("seven", 7, {});
  // Leaves five records, 1, 2, 5, 6 and 7: the gaps lie at the start, at the end and, two
  // together, in the middle, so blocks have to step over deleted records at each of these places.
  makePeople("holes", 9, {0, 3, 4, 8});
  for (const char* name : {"none", "one", "two", "seven", "holes"}) {
    SCOPED_TRACE(name);
    expectSameAsWalk(open(name));
  }
}

TEST_P(StagingBlocks, GiveTheBytesAndPlaceOfTheWalkForEveryValueType) {
  // No bytes are spelled out here, the walk sets the standard. The rows add extremes to the
  // earlier ones: a price that rounds at the fourth decimal, 1e300, the years 1 and 9999, and a
  // blob that is itself a tab.
  execSqlite(
      "CREATE TABLE kinds (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), PRICE NUMERIC(12,6),"
      " RATIO DOUBLE, BORN DATE, AT TIME, STAMP DATETIME, OK BOOLEAN, NOTES TEXT, PIC BLOB);"
      "INSERT INTO kinds VALUES (-42, 'ab' || char(0) || 'cd', 1.234565, 1.0/3, '2024-03-07',"
      " '13:45:30.999', '2024-03-07 00:00:01', 1, 'x' || char(9) || 'y', x'00FF0D0A41');"
      "INSERT INTO kinds VALUES (7, 'plain', 12.5, 1e-5, '1999-12-31', '00:00:00',"
      " '2024-03-07 00:00:00.500', 0, '', x'');"
      "INSERT INTO kinds VALUES (8, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO kinds VALUES (9, 'z', -0.00005, 1e300, '0001-01-01', '23:59:59',"
      " '9999-12-31 23:59:59', 1, 'ü', x'09');");
  expectSameAsWalk(open("kinds", "STAGING_SQLITE"));
}

// A record in the middle of a block that cannot be read: the lines before it are written, the
// engine's error ends the writing and the table stands on that record, as with the walk.
TEST_P(StagingBlocks, StopAtAnUnreadableRecordLikeTheWalk) {
  makeDbase("broken", {{"N", 'N', 6, 0}},
            {{std::int64_t{1}},
             {std::int64_t{2}},
             {std::int64_t{3}},
             {std::int64_t{4}},
             {std::int64_t{5}},
             {std::int64_t{6}}});
  {
    const fs::path dbf = root_ / "data" / "broken.dbf";
    std::string bytes = readBytes(dbf);
    // Record 5 falls differently for each size: alone in its block for 1, first in the third block
    // for 2, in the middle of the second for 3, and inside the single block for 1024.
    const auto pos = bytes.rfind("     5");
    ASSERT_NE(pos, std::string::npos);
    bytes.replace(pos, 6, "  x5y ");
    std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;
  }
  dataaccess::TTable& table = open("broken");
  const Outcome walk = write(table, 0);
  // The walk is first held to literal results, since agreement alone would not show that the four
  // good lines were written.
  EXPECT_EQ(walk.bytes, "N\r\n1\r\n2\r\n3\r\n4\r\n");
  EXPECT_NE(walk.error.find("x5y"), std::string::npos) << walk.error;
  EXPECT_EQ(walk.place, "recNo 5 active browse");
  EXPECT_EQ(write(table, GetParam()), walk);
}

// A write that fails part-way: the same error at the same record.
TEST_P(StagingBlocks, StopAtAFailedWriteLikeTheWalk) {
  makePeople("seven", 7, {2});
  dataaccess::TTable& table = open("seven");
  const auto faultyWrite = [&](std::size_t blockRows) {
    // Each run gets an injector of its own, so that both start from the same state and the fault
    // strikes at the same point.
    auto injector = std::make_shared<platform::FaultInjector>(3, platform::FaultKind::noSpace);
    platform::FaultyFileSystem faulty(platform::realFileSystem(), injector);
    // The whole output is a few hundred bytes and would fit in the default buffer of 4096, putting
    // off the failure until close(). With 64 bytes the writer has to reach the disk between
    // records.
    return write(table, blockRows, 64, faulty);
  };
  const Outcome walk = faultyWrite(0);
  // The exact text, with no " / " part, also shows that close() added no second error.
  EXPECT_EQ(walk.error, "I/O error 112");
  // Seven records less the deleted one leave six, so this would be the place after a complete
  // pass; standing there would mean the fault came too late to test anything.
  EXPECT_NE(walk.place, "recNo 6 eof active browse") << "the failure came before the end";
  EXPECT_EQ(faultyWrite(GetParam()), walk);
}

// Size 0 is left out because it is the walk that the others are compared with. The generator gives
// names such as Of1024, made of letters and digits as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Sizes, StagingBlocks, ::testing::Values(1, 2, 3, 1024),
                         [](const auto& info) { return "Of" + std::to_string(info.param); });

}  // namespace
