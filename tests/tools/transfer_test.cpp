// kestrel-transfer end to end: the real executable over a dBASE folder, a SQLite file and the
// PostgreSQL test server, its results compared with what the main window's steps give for the
// same input (run here in the test process), its exit statuses and texts, and Ctrl+C.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "automation/desktop.h"
#include "dataaccess/batch_move.h"
#include "dataaccess/dataaccess.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/dbase/value_text.h"
#include "dbengine/session.h"
#include "main_window/instantiate_query_answer.h"
#include "main_window/staging_file.h"
#include "main_window/transfers.h"
#include "platform/paths.h"
#include "tool_environment.h"
#include "tool_process.h"

namespace kestrel_test {
namespace {

namespace fs = std::filesystem;
using dataaccess::TDatabase;
using dataaccess::TTable;

// Reads in binary mode, so line ends stay as they are in the file. A file that cannot be opened
// gives empty text, so a caller that needs it to exist must check that separately.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Sources: the same small table "people" under the three drivers --------------------------

enum class Source { folder, lite, pg };

std::string aliasOf(Source source) {
  switch (source) {
    case Source::folder:
      return "FOLDER";
    case Source::lite:
      return "LITE";
    case Source::pg:
      return "PG";
  }
  return "";
}

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages,
// which then show FOLDER, LITE or PG instead of the raw bytes of the enum.
void PrintTo(Source source, std::ostream* os) {
  *os << aliasOf(source);
}

// The alias becomes the last part of the test's name, as in
// Drivers/TransferSourceTest.TablesListsTheAliasTables/LITE. GoogleTest needs such names to be
// unique and made of letters and digits, so a new alias has to keep to that.
std::string sourceName(const testing::TestParamInfo<Source>& info) {
  return aliasOf(info.param);
}

struct Person {
  std::int64_t id;
  const char* name;  // null: empty
  double qty;
  const char* born;  // YYYY-MM-DD or null
};

// Each record brings an edge case: a letter beyond ASCII with a negative number, a record without
// name and date, an apostrophe, and a leap day. ID 2 is also the key of the "Old" record in the
// import destinations, so an update by key leaves four records there and a plain append leaves
// five.
const Person kPeople[] = {{1, "Ada", 12.5, "2001-02-03"},
                          {2, "Zoë", -3.25, "1999-12-31"},
                          {3, nullptr, 0, nullptr},
                          {5, "O'Brien", 1000.75, "2024-02-29"}};

std::string sqlText(const char* text) {
  if (!text) return "null";
  std::string quoted = "'";
  // An apostrophe is doubled, so O'Brien becomes 'O''Brien' in the SQL. Without this the string
  // would end early and the whole script would fail.
  for (const char* c = text; *c; ++c) quoted += *c == '\'' ? "''" : std::string(1, *c);
  return quoted + "'";
}

std::string insertPeople(const std::string& table) {
  // Each insert ends in a semicolon, so the result can stand in the middle of a longer script.
  // std::to_string writes six decimals, 12.5 as 12.500000, which the QTY column takes as the same
  // number.
  std::string sql;
  for (const Person& p : kPeople)
    sql += "insert into " + table + " values (" + std::to_string(p.id) + "," + sqlText(p.name) +
           "," + std::to_string(p.qty) + "," + sqlText(p.born) + ");";
  return sql;
}

long long sqliteCount(const fs::path& file, const std::string& table) {
  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db.get(), ("select count(*) from " + table).c_str(), -1, &statement, nullptr);
  // Declared after `db`, so the statement is finalized before the connection closes; sqlite3_close
  // refuses a connection that still has statements. When preparing failed, the step below returns
  // no row and the count is -1, which no real count can be.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(statement, sqlite3_finalize);
  return sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
}

void writePeopleDbf(const fs::path& path, bool withPeople) {
  using dbengine::dbase::DbaseFieldSpec;
  // The fields have the names and order of the SQL tables in makeTables, so one expected result
  // serves all three drivers. The dBASE table gets no index here, which is why an import into it
  // appends where the keyed SQL tables update.
  auto writer = dbengine::dbase::DbaseTableWriter::create(
      path, {DbaseFieldSpec{"ID", 'N', 6, 0}, DbaseFieldSpec{"NAME", 'C', 20, 0},
             DbaseFieldSpec{"QTY", 'N', 10, 2}, DbaseFieldSpec{"BORN", 'D', 8, 0}});
  auto date = [](const char* text) -> dbengine::Value {
    if (!text) return dbengine::Null{};
    // atoi stops at the first character that is no digit, so for "2001-02-03" offset 0 gives 2001,
    // offset 5 gives 2 and offset 8 gives 3. The text must therefore have the fixed YYYY-MM-DD
    // form.
    return dbengine::Date{std::atoi(text), std::atoi(text + 5), std::atoi(text + 8)};
  };
  if (withPeople) {
    for (const Person& p : kPeople)
      writer->append({p.id, p.name ? dbengine::Value(std::string(p.name)) : dbengine::Null{}, p.qty,
                      date(p.born)});
  } else {
    // A destination starts with this single record under ID 2, matching the "Old" row that
    // makeTables inserts for the SQL drivers.
    writer->append({std::int64_t{2}, std::string("Old"), 1.0, date("2000-01-01")});
  }
  writer->commit();
}

// ---- The fixture: a private configuration, drive c: and tables for each test ------------------

class TransferTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    root_ = fs::path(tmp_.path().toStdString());
    fs::create_directories(root_ / "c" / "temp");
    fs::create_directories(root_ / "dbf");
    fs::create_directories(root_ / "out");
    // The process ID keeps test programs that run at the same time apart on one server: process
    // 4321 works with kt4321_people.
    pgPrefix_ = "kt" + std::to_string(getpid()) + "_";
    useToolConfiguration(root_);
    // Where each run of the tool makes its own scratch folder.
    fs::create_directories(root_ / "runtime");
    // Without further options this replaces the permissions, so group and others lose their
    // access. The XDG rules ask for a runtime directory that belongs to its user alone.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    // The session is one object for the whole process and may still be running from an earlier
    // test. It is restarted after the variables and folders are in place, so that the steps run in
    // this process work with this test's root.
    dbengine::Session::instance().stop();
    dbengine::Session::instance().start();
    platform::setPausesEnabled(false);
    dataaccess::setLoginHandler([](const QString&, QString&, QString& password) {
      password.clear();  // libpq takes PGPASSWORD
      return true;
    });
  }

  void TearDown() override {
    dbengine::Session::instance().stop();
    // The flag spares tests that made no server tables a connection. The list names all tables a
    // test may have made, and "if exists" passes over those that this one did not.
    if (pgAvailable() && pgMade_) {
      try {
        runPg("drop table if exists " + pg("people") + "," + pg("dest_cli") + "," + pg("dest_gui") +
              "," + pg("memos"));
      } catch (...) {
        // Dropping is tidiness; the names are unique to this process.
      }
    }
  }

  std::string pg(const std::string& table) const { return pgPrefix_ + table; }

  // The name of a table of `source` as the tool is given it.
  std::string table(Source source, const std::string& name) const {
    // The server is shared with other processes, so its names carry the prefix; dBASE and SQLite
    // tables lie under the test's own root and need none.
    return source == Source::pg ? pg(name) : name;
  }

  // "people" with kPeople, and the import destinations "dest_cli" and "dest_gui", each holding
  // the record ID 2 "Old" that an update by key replaces.
  void makeTables(Source source) {
    // The primary key matters to the import tests: it gives the destination an index to match
    // records by, so ID 2 is replaced instead of added again.
    const std::string columns =
        "(ID integer primary key, NAME varchar(20), QTY numeric(10,2), "
        "BORN date)";
    // It ends in a semicolon, so the next "create table" can follow directly in the scripts below.
    const std::string old = " values (2, 'Old', 1, '2000-01-01');";
    switch (source) {
      case Source::folder:
        writePeopleDbf(root_ / "dbf" / "people.dbf", true);
        writePeopleDbf(root_ / "dbf" / "dest_cli.dbf", false);
        writePeopleDbf(root_ / "dbf" / "dest_gui.dbf", false);
        return;
      case Source::lite:
        runSqlite(root_ / "lite.sqlite",
                  "create table people " + columns + ";" + insertPeople("people") +
                      "create table dest_cli " + columns + "; insert into dest_cli " + old +
                      "create table dest_gui " + columns + "; insert into dest_gui " + old);
        return;
      case Source::pg:
        if (!pgAvailable()) GTEST_SKIP() << "KESTREL_PG_HOST is not set";
        // Set before the SQL runs, so that TearDown also cleans up when a later step of the test
        // fails.
        pgMade_ = true;
        // Tables may be left from an earlier process that had the same ID and did not reach its
        // cleanup, so they are dropped before being created.
        runPg("drop table if exists " + pg("people") + "," + pg("dest_cli") + "," + pg("dest_gui") +
              ";" + "create table " + pg("people") + columns + ";" + insertPeople(pg("people")) +
              "create table " + pg("dest_cli") + columns + "; insert into " + pg("dest_cli") + old +
              "create table " + pg("dest_gui") + columns + "; insert into " + pg("dest_gui") + old);
        return;
    }
  }

  // The output goes to tool.out and tool.err directly in the root, outside "out" and "runtime", so
  // the checks that those folders are empty are not disturbed. A second run in the same test
  // overwrites both files.
  ToolRun tool(const std::vector<std::string>& args) { return runTool(args, root_); }

  fs::path root_;
  std::string pgPrefix_;
  bool pgMade_ = false;

 private:
  // Removes the whole root when the fixture is destroyed, which is after TearDown has run.
  QTemporaryDir tmp_;
};

// ---- The main window's steps, run here for comparison ------------------------------------------

class GuiConnection {
 public:
  // Registers the alias under the database name "db", the name openTable gives its tables. A
  // GuiConnection must therefore exist before openTable is called and stay alive as long as the
  // table is in use.
  explicit GuiConnection(const std::string& alias) : database_(QStringLiteral("Database1")) {
    database_.setDatabaseName(QStringLiteral("db"));
    database_.setAliasName(QString::fromStdString(alias));
  }
  TDatabase& database() { return database_; }

 private:
  TDatabase database_;
};

void openTable(TTable& table, const std::string& name) {
  table.setDatabaseName(QStringLiteral("db"));
  // Exclusive use is a property of opening, so it has to be set before open().
  table.setExclusive(true);
  table.setTableName(QString::fromStdString(name));
  table.open();
}

void guiExportDbf(const std::string& alias, const std::string& tableName, const std::string& query,
                  const fs::path& target) {
  GuiConnection connection(alias);
  TTable table(QStringLiteral("Table1"));
  openTable(table, tableName);
  // The target is removed first, so that what stands there afterwards comes from this query and
  // not from an earlier run.
  platform::deleteFile(target.string());
  InstantiateQueryAnswer(query, target.string(), connection.database().handle(), "DBASE");
}

// The workbook is made in three stages: the query's answer goes to a staging dBASE table, that
// table is written as tab-separated text, and the text is saved as a workbook. The staging names
// are fixed, so two such exports under one root must not overlap.
void guiExportXlsx(const std::string& alias, const std::string& tableName, const std::string& query,
                   const fs::path& target) {
  GuiConnection connection(alias);
  TTable table(QStringLiteral("Table1"));
  openTable(table, tableName);
  // Drive c: is mapped to the folder "c" under the root by the DRIVES section, so this is
  // c/temp/tmp.dbf there. It is deleted because an earlier export in the same test leaves its
  // answer under this name.
  platform::deleteFile("c:\\temp\\tmp.dbf");
  InstantiateQueryAnswer(query, "c:\\temp\\tmp.dbf", connection.database().handle(), "DBASE");
  TTable staging(QStringLiteral("Table2"));
  staging.setTableType(TTable::TableType::ttDBase);
  // A folder path takes the place of an alias here, so the table opens without a configured
  // database.
  staging.setDatabaseName(QStringLiteral("c:\\temp"));
  staging.setTableName(QStringLiteral("tmp.dbf"));
  staging.open();
  // Neither this call nor the one that saves the workbook is handed the path of the text between
  // them. The two depend on a place they share, so their order is fixed.
  WriteTabSeparatedFile(staging);
  std::string name = target.string();
  main_window::SaveStagingTextAsWorkbook(name);
}

// The destination is opened first, the workbook is turned into the staging table tmp1.dbf, and a
// batch move carries that table's records over. The result is the number moved, which the tool's
// own message is later compared with.
qint64 guiImport(const std::string& alias, const std::string& tableName, const fs::path& book) {
  GuiConnection connection(alias);
  TTable destination(QStringLiteral("Table1"));
  openTable(destination, tableName);
  TTable staging(QStringLiteral("Table2"));
  staging.setTableType(TTable::TableType::ttDBase);
  std::string name = book.string();
  main_window::SaveWorkbookAsStagingTable(&staging, name);
  // The staging table can be opened only now, since the call above is what writes tmp1.dbf from
  // the workbook.
  staging.setDatabaseName(QStringLiteral("c:\\temp"));
  staging.setTableName(QStringLiteral("tmp1.dbf"));
  staging.open();
  dataaccess::TBatchMove move(QStringLiteral("BatchMove1"));
  move.setSource(&staging);
  move.setDestination(&destination);
  // The index decides the mode. SQLite and PostgreSQL destinations have a primary key, so "Old"
  // under ID 2 is updated; the dBASE table has no index fields, so all records are appended.
  move.setMode(destination.indexFieldCount() > 0 ? dataaccess::TBatchMode::batAppendUpdate
                                                 : dataaccess::TBatchMode::batAppend);
  move.execute();
  return move.movedCount();
}

// Every record of a table, values as their texts joined by '|', in the table's order.
std::vector<std::string> tableRows(const std::string& alias, const std::string& tableName) {
  GuiConnection connection(alias);
  TTable table(QStringLiteral("Table1"));
  openTable(table, tableName);
  std::vector<std::string> rows;
  for (table.first(); !table.eof(); table.next()) {
    // Fields are joined in table order with a bar between them and none in front, so the record of
    // ID 2 in a two-column export of name and number reads "Zoë|2".
    QString row;
    for (int i = 0; i < table.fieldCount(); ++i)
      row += (i ? "|" : "") + table.field(i)->displayText();
    rows.push_back(row.toStdString());
  }
  return rows;
}

std::vector<std::string> dbfRows(const fs::path& file) {
  // The restart makes the file be read through a fresh session instead of one that took part in
  // writing the comparison file. Callers must have finished with their own tables and connections
  // before they call this.
  dbengine::Session::instance().stop();
  dbengine::Session::instance().start();
  TTable table(QStringLiteral("Table2"));
  table.setTableType(TTable::TableType::ttDBase);
  table.setDatabaseName(QString::fromStdString(file.parent_path().string()));
  table.setTableName(QString::fromStdString(file.filename().string()));
  table.open();
  std::vector<std::string> rows;
  for (table.first(); !table.eof(); table.next()) {
    QString row;
    for (int i = 0; i < table.fieldCount(); ++i)
      row += (i ? "|" : "") + table.field(i)->displayText();
    rows.push_back(row.toStdString());
  }
  return rows;
}

// A .dbf's bytes without the date of the last update (bytes 1 to 3), which is the day's.
std::string dbfWithoutDate(const fs::path& file) {
  std::string bytes = readBytes(file);
  // The three bytes are overwritten, not removed, so all later offsets stay put. With them masked,
  // two exports made on either side of midnight still compare equal. A file too short to hold the
  // date is left as it is.
  if (bytes.size() > 4) bytes.replace(1, 3, "DDD");
  return bytes;
}

// The parts of an .xlsx by name, without docProps/core.xml (it carries the time of writing).
std::map<std::string, std::string> xlsxParts(const fs::path& file) {
  int error = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> archive(zip_open(file.c_str(), ZIP_RDONLY, &error),
                                                  zip_close);
  std::map<std::string, std::string> parts;
  // An archive that cannot be opened gives an empty map. Two unreadable files would then compare
  // equal, which is why the caller also asserts that the map is not empty.
  if (!archive) return parts;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == "docProps/core.xml") continue;
    zip_stat_t stat;
    zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> part(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
    // The size in the archive's entry is that of the unpacked part, and zip_fread unpacks.
    // Compression and the archive's own timestamps therefore play no role in a comparison.
    std::string bytes(stat.size, '\0');
    zip_fread(part.get(), bytes.data(), stat.size);
    parts[name] = bytes;
  }
  return parts;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- Listing ----------------------------------------------------------------------------------

TEST_F(TransferTest, AliasesListsTheConfiguredAliasesInOrder) {
  const ToolRun run = tool({"aliases"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The whole output is compared, so the test also shows that the DRIVES section of the same ini
  // file is not listed as an alias.
  EXPECT_EQ(run.out, pgAvailable() ? "FOLDER\nLITE\nPG\n" : "FOLDER\nLITE\n");
}

// A class of its own separates the tests that run once for each driver from those of TransferTest,
// which run once. The drivers are supplied by the instantiation further down, and that also covers
// tests of this suite defined after it.
class TransferSourceTest : public TransferTest, public testing::WithParamInterface<Source> {};

TEST_P(TransferSourceTest, TablesListsTheAliasTables) {
  makeTables(GetParam());
  const ToolRun run = tool({"tables", aliasOf(GetParam())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The newline belongs to the text searched for, so a longer name that merely begins with this
  // one does not count.
  EXPECT_TRUE(contains(run.out, table(GetParam(), "people") + "\n")) << run.out;
  EXPECT_TRUE(contains(run.out, table(GetParam(), "dest_cli") + "\n")) << run.out;
}

// ---- Export: the same file as the main window's commands write ---------------------------------

TEST_P(TransferSourceTest, ExportToDbfWritesWhatTheQueryAnswerGives) {
  makeTables(GetParam());
  const std::string people = table(GetParam(), "people");
  // The columns are asked for in the reverse of their table order, so the comparison also shows
  // that the order given with --columns reaches the file.
  guiExportDbf(aliasOf(GetParam()), people, "select NAME,ID from " + people,
               root_ / "out" / "gui.dbf");
  const ToolRun run = tool({"export", aliasOf(GetParam()), people, "--columns", "NAME,ID", "--to",
                            (root_ / "out" / "cli.dbf").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(dbfWithoutDate(root_ / "out" / "cli.dbf"), dbfWithoutDate(root_ / "out" / "gui.dbf"));
  const auto rows = dbfRows(root_ / "out" / "cli.dbf");
  ASSERT_EQ(rows.size(), std::size(kPeople));
  // Comparing two files would not notice a mistake they share, so one record is also checked
  // against a known value, one whose name goes beyond ASCII.
  EXPECT_EQ(rows[1], "Zoë|2");
}

TEST_P(TransferSourceTest, ExportWithoutColumnsTakesEveryColumnAndFormatOption) {
  makeTables(GetParam());
  const std::string people = table(GetParam(), "people");
  // Leaving out --columns has to give the same as naming the four columns in table order.
  guiExportDbf(aliasOf(GetParam()), people, "select ID,NAME,QTY,BORN from " + people,
               root_ / "out" / "gui.dbf");
  // No extension: --format decides, and the engine adds ".dbf" as it does for the GUI's name.
  const ToolRun run = tool({"export", aliasOf(GetParam()), people, "--to",
                            (root_ / "out" / "cli").string(), "--format", "dbf"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(dbfWithoutDate(root_ / "out" / "cli.dbf"), dbfWithoutDate(root_ / "out" / "gui.dbf"));
}

TEST_P(TransferSourceTest, ExportToXlsxWritesWhatTheWorkbookPathGives) {
  makeTables(GetParam());
  const std::string people = table(GetParam(), "people");
  guiExportXlsx(aliasOf(GetParam()), people, "select ID,NAME,BORN from " + people,
                root_ / "out" / "gui.xlsx");
  const ToolRun run = tool({"export", aliasOf(GetParam()), people, "--columns", "ID,NAME,BORN",
                            "--to", (root_ / "out" / "cli.XLSX").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto cli = xlsxParts(root_ / "out" / "cli.XLSX");
  const auto gui = xlsxParts(root_ / "out" / "gui.xlsx");
  ASSERT_FALSE(cli.empty());
  EXPECT_EQ(cli, gui);
  // Only the part after the apostrophe is looked for, because XML may spell an apostrophe as an
  // entity.
  EXPECT_TRUE(contains(cli.at("xl/worksheets/sheet1.xml"), "Brien"));
  // The run's scratch folder is gone (the window's steps above used the fixed names).
  EXPECT_TRUE(fs::is_empty(root_ / "runtime"));
}

// ---- Long memos: every byte arrives, however long ----------------------------------------------

struct Memo {
  std::int64_t id;
  std::optional<std::string> text;  // nullopt: no value
};

// Whole units are added until `size` bytes are reached, so the result can be up to one unit less a
// byte longer, and a character of several bytes is not cut. The unit must not be empty, or the
// loop would not end.
std::string repeatedTo(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

// Memos of several megabytes, plain and beyond ASCII (in the answer table's code page, 1252),
// beside a short one and none.
std::vector<Memo> longMemos() {
  // The long texts have at least 6, 5 and 3 MiB, and each looks for a different loss: line breaks
  // and digits, characters whose byte count differs between UTF-8 and the code page, and a size of
  // 3145729 bytes that is not a round block. The fourth also ends in a space, which a reader that
  // trims would drop.
  return {{1, repeatedTo("plain line of a long memo 0123456789\r\n", 6 << 20)},
          {2, "short"},
          {3, std::nullopt},
          {4, repeatedTo("Grüße, Zoë – 12 € ", 5 << 20)},
          {5, repeatedTo("x", (3 << 20) + 1)}};
}

// A table (ID integer, NOTE memo or text) holding `memos`, values bound, never spelled as SQL.
void makeMemoTable(Source source, const std::filesystem::path& root, const std::string& name,
                   const std::vector<Memo>& memos) {
  switch (source) {
    case Source::folder: {
      using dbengine::dbase::DbaseFieldSpec;
      auto writer = dbengine::dbase::DbaseTableWriter::create(
          root / "dbf" / (name + ".dbf"), {DbaseFieldSpec{"ID", 'N', 6, 0}, {"NOTE", 'M', 10, 0}});
      for (const Memo& m : memos)
        writer->append({m.id, m.text ? dbengine::Value(*m.text) : dbengine::Null{}});
      writer->commit();
      return;
    }
    case Source::lite: {
      // runSqlite closes its own connection before it returns, so the table is complete before the
      // second connection opens the file.
      runSqlite(root / "lite.sqlite", "create table " + name + " (ID integer, NOTE text)");
      sqlite3* raw = nullptr;
      sqlite3_open((root / "lite.sqlite").c_str(), &raw);
      std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db.get(), ("insert into " + name + " values (?, ?)").c_str(), -1,
                         &statement, nullptr);
      // Owned after `db` and so finalized before it closes. The loop uses this one prepared
      // statement for all the memos.
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(statement, sqlite3_finalize);
      for (const Memo& m : memos) {
        sqlite3_bind_int64(statement, 1, m.id);
        // Bindings survive sqlite3_reset, so a missing text has to be bound as null. Otherwise ID
        // 3 would be stored with "short", the text of the record before it. SQLITE_STATIC makes
        // SQLite use the caller's bytes without a copy, which works because `memos` outlives the
        // step.
        if (m.text)
          sqlite3_bind_text(statement, 2, m.text->data(), static_cast<int>(m.text->size()),
                            SQLITE_STATIC);
        else
          sqlite3_bind_null(statement, 2);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(statement);
      }
      return;
    }
    case Source::pg: {
      runPg("drop table if exists " + name + "; create table " + name + " (ID integer, NOTE text)");
      const PgConnection conn = connectPg();
      for (const Memo& m : memos) {
        const std::string id = std::to_string(m.id);
        // libpq takes a null pointer as SQL null. The ID travels as text, and the server derives
        // the types of both parameters from the columns.
        const char* values[] = {id.c_str(), m.text ? m.text->c_str() : nullptr};
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(
            PQexecParams(conn.get(), ("insert into " + name + " values ($1, $2)").c_str(), 2,
                         nullptr, values, nullptr, nullptr, 0),
            PQclear);
        ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK)
            << PQresultErrorMessage(result.get());
      }
      return;
    }
  }
}

// The number is read through its text, so it does not matter which numeric type the engine chose
// for the field. A null gives -1, which is no ID used here.
std::int64_t wholeNumber(const dbengine::Value& value) {
  const auto text = dbengine::dbase::valueAsText(value);
  return text ? std::stoll(*text) : -1;
}

// Each memo of the written table as the engine reads it back, by ID.
std::map<std::int64_t, std::optional<std::string>> memosReadByTheEngine(const fs::path& file) {
  auto table = dbengine::dbase::DbaseTable::open(file);
  std::map<std::int64_t, std::optional<std::string>> memos;
  dbengine::Row row;
  // Record numbers start at 0 here, while the IDs stored in the records start at 1; the map is
  // keyed by the stored ID.
  for (std::int64_t i = 0; i < table->recordCount(); ++i) {
    table->readRecord(i, row);
    // get_if gives a null pointer when the value is not a string, so a null memo becomes nullopt
    // and stays distinct from an empty text.
    const auto* text = std::get_if<std::string>(&row.at(1));
    memos[wholeNumber(row.at(0))] =
        text ? std::optional<std::string>(*text) : std::optional<std::string>();
  }
  return memos;
}

// Each memo as dbfread reads it (in the code page the table names), by ID; no file: no value.
std::map<std::int64_t, std::optional<std::string>> memosReadByDbfread(const fs::path& file,
                                                                      const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path script = folder / "read_memos.py";
  // The stream is a temporary that closes at the end of this statement, so the script is
  // completely on disk before Python starts. It writes one file for each memo that has a value,
  // named by its ID, and an absent file thus stands for null.
  std::ofstream(script) << "import dbfread, os, sys\n"
                           "for record in dbfread.DBF(sys.argv[1]):\n"
                           "    if record['NOTE'] is not None:\n"
                           "        with open(os.path.join(sys.argv[2], '%d.memo' % "
                           "record['ID']), 'wb') as out:\n"
                           "            out.write(record['NOTE'].encode('utf-8'))\n";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + file.string() +
                              "' '" + folder.string() + "'";
  // GoogleTest allows its ASSERT macros only in functions that return void, so this check reports
  // a failure and goes on.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::int64_t, std::optional<std::string>> memos;
  for (const Memo& m : longMemos()) {
    const fs::path memo = folder / (std::to_string(m.id) + ".memo");
    // The loop runs over the expected IDs, so each of them gets an entry. If the script fails they
    // are all without a value, and the comparison then names the memos that should have had one.
    memos[m.id] = fs::exists(memo) ? std::optional<std::string>(readBytes(memo)) : std::nullopt;
  }
  return memos;
}

// Compares without printing megabytes: the first difference's place is enough.
void expectSameMemos(const std::map<std::int64_t, std::optional<std::string>>& read,
                     const std::string& reader) {
  SCOPED_TRACE(reader);
  const auto memos = longMemos();
  ASSERT_EQ(read.size(), memos.size());
  for (const Memo& m : memos) {
    SCOPED_TRACE("ID " + std::to_string(m.id));
    ASSERT_TRUE(read.count(m.id));
    const auto& got = read.at(m.id);
    ASSERT_EQ(got.has_value(), m.text.has_value());
    if (!m.text) continue;
    EXPECT_EQ(got->size(), m.text->size());
    // With both ends given, mismatch stops at the end of the shorter text. Testing both iterators
    // therefore also catches a memo that is a correct but shortened beginning of the expected one.
    const auto differ = std::mismatch(got->begin(), got->end(), m.text->begin(), m.text->end());
    EXPECT_TRUE(differ.first == got->end() && differ.second == m.text->end())
        << "first difference at byte " << (differ.first - got->begin());
  }
}

TEST_P(TransferSourceTest, ExportToDbfCarriesLongMemosByteForByte) {
  if (GetParam() == Source::pg && !pgAvailable()) GTEST_SKIP() << "KESTREL_PG_HOST is not set";
  // The memo table is made without makeTables, which would otherwise set this flag, so the test
  // sets it to have TearDown drop the table.
  if (GetParam() == Source::pg) pgMade_ = true;
  const std::string name = table(GetParam(), "memos");
  makeMemoTable(GetParam(), root_, name, longMemos());
  const fs::path target = root_ / "out" / "memos.dbf";
  const ToolRun run = tool({"export", aliasOf(GetParam()), name, "--to", target.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectSameMemos(memosReadByTheEngine(target), "engine");
  // The engine also wrote the file, so a mistake shared by its writer and reader would go unseen.
  // An independent reader has to agree.
  expectSameMemos(memosReadByDbfread(target, root_ / "dbfread"), "dbfread");
}

// ---- A text longer than a workbook cell
// ----------------------------------------------------------

// Rows of a table (ID integer, NOTE text) made by the test; nullopt: no value.
void makeNoteTable(Source source, const fs::path& root, const std::string& name,
                   const std::vector<std::optional<std::string>>& notes) {
  // IDs count from 1 in the order of the notes, so a record's ID is also its position, the number
  // used in the tool's error text.
  std::vector<Memo> memos;
  for (std::size_t i = 0; i < notes.size(); ++i)
    memos.push_back({static_cast<std::int64_t>(i + 1), notes[i]});
  makeMemoTable(source, root, name, memos);
}

// 32767 characters, some of two bytes in UTF-8: a cell counts characters, not bytes.
std::string fullCell() {
  // The first part is 200 bytes and 100 characters, the second 32667 of each. Together they have
  // 32767 characters but 32867 bytes, so a limit counted in bytes would wrongly refuse this text.
  return repeatedTo("é", 100 * 2) + std::string(32767 - 100, 'x');
}

TEST_P(TransferSourceTest, ExportToXlsxRefusesATextLongerThanACellNamingRecordAndField) {
  if (GetParam() == Source::pg && !pgAvailable()) GTEST_SKIP() << "KESTREL_PG_HOST is not set";
  if (GetParam() == Source::pg) pgMade_ = true;
  const std::string alias = aliasOf(GetParam());
  const std::string fits = table(GetParam(), "memos");  // dropped with the test's PG tables
  const std::string tooLong = table(GetParam(), "people");
  makeNoteTable(GetParam(), root_, fits, {"short", fullCell()});
  // Record 4 is one character over the limit. The full cell before it must pass, the null must
  // still count as a record, and the short note after it shows that the fault is not simply found
  // at the table's end.
  makeNoteTable(GetParam(), root_, tooLong,
                {"short", fullCell(), std::nullopt, std::string(32768, 'y'), "after"});

  // A text of exactly 32767 characters fits its cell.
  const fs::path fitting = root_ / "out" / "fits.xlsx";
  const ToolRun fine = tool({"export", alias, fits, "--to", fitting.string()});
  ASSERT_EQ(fine.exitCode, 0) << fine.err;
  std::string sheetText;
  // All parts are searched together, so the check does not depend on which part of the workbook
  // holds the text.
  for (const auto& [name, bytes] : xlsxParts(fitting)) sheetText += bytes;
  EXPECT_TRUE(contains(sheetText, std::string(32767 - 100, 'x')));

  const fs::path target = root_ / "out" / "long.xlsx";
  // The order matters: the first round expects no file, and the second puts one there and expects
  // its content back untouched.
  for (const bool earlierFile : {false, true}) {
    SCOPED_TRACE(earlierFile ? "an earlier file" : "no earlier file");
    if (earlierFile) std::ofstream(target, std::ios::binary) << "the earlier workbook";
    const ToolRun run = tool({"export", alias, tooLong, "--to", target.string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "Record 4, field NOTE")) << run.err;
    EXPECT_TRUE(contains(run.err, "32767")) << run.err;
    if (earlierFile)
      EXPECT_EQ(readBytes(target), "the earlier workbook");
    else
      EXPECT_FALSE(fs::exists(target));
    // Counting the folder's entries also reveals a partly written workbook left under some other
    // name.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()),
              earlierFile ? 2 : 1);  // fits.xlsx, and the earlier file
    EXPECT_TRUE(fs::is_empty(root_ / "runtime"));
  }
}

// The table's scans so far (sequential and by index) in the server's statistics.
long long pgTableScans(const std::string& table) {
  const PgConnection conn = connectPg();
  // A table without an index has a null idx_scan, and a sum with null would be null, hence
  // coalesce. The process prefix in the name lets relname alone find a single row.
  const char* sql =
      "select coalesce(seq_scan, 0) + coalesce(idx_scan, 0) from pg_stat_user_tables "
      "where relname = $1";
  const char* values[] = {table.c_str()};
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(
      PQexecParams(conn.get(), sql, 1, nullptr, values, nullptr, nullptr, 0), PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1)
    throw std::runtime_error(PQresultErrorMessage(result.get()));
  return std::stoll(PQgetvalue(result.get(), 0, 0));
}

// Without a progress display nothing counts the table's records: the export reads it once.
TEST_F(TransferTest, QuietExportReadsThePostgresTableOnceWithoutCountingIt) {
  makeTables(Source::pg);
  const std::string people = pg("people");
  // The counter keeps running over the table's life, so the test works with the difference across
  // the run.
  const long long before = pgTableScans(people);
  const ToolRun run =
      tool({"export", "PG", people, "-q", "--to", (root_ / "out" / "quiet.dbf").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The server's backend reports its scans when it ends, a moment after the tool has.
  long long after = before;
  // Waits at most 100 times 100 ms, about ten seconds, and stops as soon as the counter moves. If
  // it does not move, the difference is 0 and the check below fails.
  for (int wait = 0; wait < 100 && after == before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = pgTableScans(people);
  }
  // A separate count of the records would be a second scan and give 2.
  EXPECT_EQ(after - before, 1);
}

// ---- Import: the same records as the main window's batch move stores ---------------------------

TEST_P(TransferSourceTest, ImportStoresWhatTheBatchMoveStores) {
  makeTables(GetParam());
  const std::string alias = aliasOf(GetParam());
  const fs::path book = root_ / "out" / "people.xlsx";
  // The workbook is written once and imported twice, so a difference between the two destinations
  // can only come from the imports.
  guiExportXlsx(alias, table(GetParam(), "people"),
                "select ID,NAME,QTY,BORN from " + table(GetParam(), "people"), book);
  const qint64 guiMoved = guiImport(alias, table(GetParam(), "dest_gui"), book);

  const ToolRun run =
      tool({"import", book.string(), "--into", alias, table(GetParam(), "dest_cli")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "BatchMove complete. Number of records applied: " + std::to_string(guiMoved) + "\n");
  const auto cliRows = tableRows(alias, table(GetParam(), "dest_cli"));
  EXPECT_EQ(cliRows, tableRows(alias, table(GetParam(), "dest_gui")));
  // A keyed table updates record 2; the dBASE table (physical order) appends beside it.
  EXPECT_EQ(cliRows.size(), GetParam() == Source::folder ? 5u : 4u);
  EXPECT_TRUE(fs::is_empty(root_ / "runtime"));
}

// Runs each test of the suite once per driver, with the alias as the name's ending.
INSTANTIATE_TEST_SUITE_P(Drivers, TransferSourceTest,
                         testing::Values(Source::folder, Source::lite, Source::pg), sourceName);

TEST_F(TransferTest, ImportModeAppendAddsBesideTheKeyedRecord) {
  makeTables(Source::lite);
  const fs::path book = root_ / "out" / "people.xlsx";
  guiExportXlsx("LITE", "people", "select ID,NAME,QTY,BORN from people", book);
  // The "Old" record has ID 2, which a workbook record has too, so it must go before a pure append
  // can succeed.
  runSqlite(root_ / "lite.sqlite", "delete from dest_cli");
  const ToolRun run =
      tool({"import", book.string(), "--into", "LITE", "dest_cli", "--mode", "append"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(tableRows("LITE", "dest_cli").size(), std::size(kPeople));
  // A second append of the same keys violates the key: the move stops with the engine's error.
  const ToolRun again =
      tool({"import", book.string(), "--into", "LITE", "dest_cli", "--mode", "append"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_FALSE(again.err.empty());
}

// The dBASE table has no index. Without --mode the import falls back to appending, but an update
// asked for by name has to be refused before a record is stored, so "Old" is still alone at the
// end.
TEST_F(TransferTest, ImportModeUpdateNeedsAKeyIndex) {
  makeTables(Source::folder);
  const fs::path book = root_ / "out" / "people.xlsx";
  guiExportXlsx("FOLDER", "people", "select ID,NAME,QTY,BORN from people", book);
  const ToolRun run =
      tool({"import", book.string(), "--into", "FOLDER", "dest_cli", "--mode", "update"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "kestrel-transfer: Table 'dest_cli' has no key index to update records by.\n");
  EXPECT_EQ(tableRows("FOLDER", "dest_cli").size(), 1u);
}

// A workbook of two sheets of IDs and names; the first is the one it opens on.
void writeTwoSheetBook(const fs::path& file) {
  lxw_workbook* book = workbook_new(file.c_str());
  lxw_worksheet* first = workbook_add_worksheet(book, "First");
  lxw_worksheet* second = workbook_add_worksheet(book, "Second");
  const char* headers[] = {"ID", "NAME"};
  for (lxw_col_t c = 0; c < 2; ++c) {
    worksheet_write_string(first, 0, c, headers[c], nullptr);
    worksheet_write_string(second, 0, c, headers[c], nullptr);
  }
  // The sheets differ in their data and number of records: ID 7 alone on the first, IDs 11 to 13
  // on the second. Count and content each tell which sheet was read.
  worksheet_write_number(first, 1, 0, 7, nullptr);
  worksheet_write_string(first, 1, 1, "first sheet", nullptr);
  for (lxw_row_t r = 1; r <= 3; ++r) {
    worksheet_write_number(second, r, 0, 10 + r, nullptr);
    worksheet_write_string(second, r, 1, "second sheet", nullptr);
  }
  workbook_close(book);
}

TEST_F(TransferTest, ImportSheetOptionPicksTheSheet) {
  makeTables(Source::folder);
  const fs::path book = root_ / "out" / "two.xlsx";
  writeTwoSheetBook(book);
  // Sheets are counted from 1. The three records of the second sheet follow "Old", which makes
  // four.
  ToolRun run = tool({"import", book.string(), "--into", "FOLDER", "dest_cli", "--sheet", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "BatchMove complete. Number of records applied: 3\n");
  auto rows = tableRows("FOLDER", "dest_cli");
  ASSERT_EQ(rows.size(), 4u);
  // The comparison ends after the second bar, since the workbook has no QTY or BORN column. The
  // wanted text is 16 characters long.
  EXPECT_EQ(rows[1].substr(0, 16), "11|second sheet|");

  run = tool({"import", book.string(), "--into", "FOLDER", "dest_gui"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  rows = tableRows("FOLDER", "dest_gui");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].substr(0, 14), "7|first sheet|");

  // A sheet beyond the last is found out only when the workbook is read, so it ends with status 1;
  // sheet 0 is refused on the command line with status 2.
  run = tool({"import", book.string(), "--into", "FOLDER", "dest_gui", "--sheet", "3"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "kestrel-transfer: Unable to get the Sheets property of the Application class.\n");
}

// ---- Usage errors, failures, help ---------------------------------------------------------------

struct UsageCase {
  // Also the ending of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& usage, std::ostream* os) {
  *os << usage.name;
}

class UsageTest : public TransferTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, ExitsWithStatusTwoAndTouchesNothing) {
  makeTables(Source::folder);
  // The parameter is constant and shared, so the placeholder is replaced in a copy.
  std::vector<std::string> args = GetParam().args;
  for (auto& arg : args)
    if (arg == "OUT") arg = (root_ / "out" / "x").string();
  const ToolRun run = tool(args);
  // Status 2 marks a command line that was refused, in contrast to status 1 for a proper command
  // that failed in its work.
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_FALSE(run.err.empty());
  EXPECT_TRUE(fs::is_empty(root_ / "out"));
}

// Two column cases go beyond spelling: "ID,id" counts as the same column twice, so names are
// compared without regard to case, and the "union select" text has to be refused as a column name,
// not passed on into the query.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageTest,
    testing::Values(
        UsageCase{"NoSubcommand", {}}, UsageCase{"UnknownSubcommand", {"copy", "FOLDER"}},
        UsageCase{"TablesWithoutAlias", {"tables"}},
        UsageCase{"ExportWithoutTo", {"export", "FOLDER", "people"}},
        UsageCase{"ExportUnknownExtension", {"export", "FOLDER", "people", "--to", "OUT.csv"}},
        UsageCase{"ExportUnknownFormat",
                  {"export", "FOLDER", "people", "--to", "OUT", "--format", "csv"}},
        UsageCase{"ExportEmptyColumnName",
                  {"export", "FOLDER", "people", "--to", "OUT.dbf", "--columns", "ID,,NAME"}},
        UsageCase{"ExportUnknownColumn",
                  {"export", "FOLDER", "people", "--to", "OUT.dbf", "--columns", "ID,NOPE"}},
        UsageCase{"ExportColumnTwice",
                  {"export", "FOLDER", "people", "--to", "OUT.dbf", "--columns", "ID,id"}},
        UsageCase{"ExportColumnsThatAreSql",
                  {"export", "FOLDER", "people", "--to", "OUT.dbf", "--columns",
                   "ID from people union select NAME"}},
        UsageCase{"ImportWithoutInto", {"import", "OUT.xlsx"}},
        UsageCase{"ImportIntoWithoutTable", {"import", "OUT.xlsx", "--into", "FOLDER"}},
        UsageCase{"ImportUnknownMode",
                  {"import", "OUT.xlsx", "--into", "FOLDER", "people", "--mode", "merge"}},
        UsageCase{"ImportSheetZero",
                  {"import", "OUT.xlsx", "--into", "FOLDER", "people", "--sheet", "0"}},
        UsageCase{"PasswordOnTheCommandLine", {"--password", "secret", "tables", "FOLDER"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST_F(TransferTest, HelpOfASubcommandExitsZero) {
  const ToolRun run = tool({"export", "--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(contains(run.out, "--columns")) << run.out;
  EXPECT_TRUE(contains(run.out, "--format")) << run.out;
}

TEST_F(TransferTest, VersionPrintsTheProgramAndItsVersion) {
  const ToolRun run = tool({"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("kestrel-transfer ")) << run.out;
  // Only some digit is required, so the test does not have to change with each new version.
  EXPECT_NE(run.out.find_first_of("0123456789"), std::string::npos) << run.out;
}

// ---- Progress ---------------------------------------------------------------------------------

struct ProgressCase {
  const char* name;
  std::vector<std::string> args;    // BOOK: the workbook written first; OUT: a new file
  std::vector<std::string> phases;  // each shows on a terminal, in this order
};

void PrintTo(const ProgressCase& progress, std::ostream* os) {
  *os << progress.name;
}

class ProgressTest : public TransferTest, public testing::WithParamInterface<ProgressCase> {
 protected:
  // Call this once per test: makeTables creates the SQLite tables without dropping them, so a
  // second call would throw. The workbook lies directly in the root, which leaves "out" to the
  // tool's own files.
  std::vector<std::string> arguments() {
    makeTables(Source::lite);
    const fs::path book = root_ / "book.xlsx";
    if (!fs::exists(book))
      guiExportXlsx("LITE", "people", "select ID,NAME,QTY,BORN from people", book);
    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
      if (arg == "BOOK") arg = book.string();
      // What follows OUT is kept, so "OUT.xlsx" becomes out/x.xlsx and the extension still chooses
      // the format.
      if (arg.starts_with("OUT")) arg = (root_ / "out" / ("x" + arg.substr(3))).string();
    }
    return args;
  }
};

TEST_P(ProgressTest, EveryPhaseShowsOnATerminal) {
  const ToolRun run =
      runToolAndInterrupt(arguments(), root_, [](const std::string&) { return false; });
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::size_t from = 0;
  for (const std::string& phase : GetParam().phases) {
    // A phase's line is drawn from a carriage return, and the space after the label keeps a longer
    // label from matching. Each search begins where the previous phase was found, which is what
    // checks the order.
    const std::size_t at = run.err.find("\r" + phase + " ", from);
    ASSERT_NE(at, std::string::npos) << phase << " missing (or out of order) in: " << run.err;
    from = at;
  }
}

TEST_P(ProgressTest, NothingWithQuietOrWithoutATerminal) {
  const std::vector<std::string> args = arguments();
  std::vector<std::string> quietArgs = args;
  // Here -q stands before the subcommand, while the quiet PostgreSQL export gives it after, so
  // both places are covered.
  quietArgs.insert(quietArgs.begin(), "-q");
  const ToolRun quiet =
      runToolAndInterrupt(quietArgs, root_, [](const std::string&) { return false; });
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // The same arguments work a second time: an export replaces its file, and an import into a keyed
  // table updates the records stored before. Standard error is now a file and no terminal, which
  // alone has to silence the progress line.
  const ToolRun piped = tool(args);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

// The phases follow the way the data goes. A workbook export passes through a query and a staging
// table, a .dbf export writes its target directly, and an import reads the workbook into a staging
// table before it moves the records.
INSTANTIATE_TEST_SUITE_P(
    Transfers, ProgressTest,
    testing::Values(ProgressCase{"ExportXlsx",
                                 {"export", "LITE", "people", "--to", "OUT.xlsx"},
                                 {"query", "staging", "saving workbook"}},
                    ProgressCase{
                        "ExportDbf", {"export", "LITE", "people", "--to", "OUT.dbf"}, {"export"}},
                    ProgressCase{"Import",
                                 {"import", "BOOK", "--into", "LITE", "dest_cli"},
                                 {"reading workbook", "saving staging table", "import"}}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

TEST_F(TransferTest, FailedExportExitsOneWithTheEngineText) {
  makeTables(Source::lite);
  const ToolRun run =
      tool({"export", "LITE", "nosuchtable", "--to", (root_ / "out" / "x.dbf").string()});
  EXPECT_EQ(run.exitCode, 1);
  // The prefix is the tool's own and the table's name comes with the engine's text, whose exact
  // wording is left open.
  ASSERT_TRUE(run.err.starts_with("kestrel-transfer: ")) << run.err;
  EXPECT_TRUE(contains(run.err, "nosuchtable")) << run.err;
  EXPECT_TRUE(fs::is_empty(root_ / "out"));
}

TEST_F(TransferTest, FailedImportExitsOneWithTheWorkbookText) {
  makeTables(Source::folder);
  const fs::path missing = root_ / "out" / "missing.xlsx";
  const ToolRun run = tool({"import", missing.string(), "--into", "FOLDER", "dest_cli"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "kestrel-transfer: '" + missing.string() + "' could not be found.\n");
  EXPECT_EQ(tableRows("FOLDER", "dest_cli").size(), 1u);
}

TEST_F(TransferTest, AWrongLoginFailsWithoutShowingThePassword) {
  if (!pgAvailable()) GTEST_SKIP() << "KESTREL_PG_HOST is not set";
  // The configuration has put the real password into PGPASSWORD, so it is within the tool's reach
  // although the login is wrong. The message must not repeat it.
  const ToolRun run = tool({"tables", "PG", "--user", "kestrel_no_such_user", "--no-password"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(run.err.empty());
  EXPECT_FALSE(contains(run.err, env("KESTREL_PG_PASSWORD")));
}

// ---- Ctrl+C
// ---------------------------------------------------------------------------------------

constexpr int kBigRows = 2'000'000;

class InterruptedExportTest : public TransferTest,
                              public testing::WithParamInterface<const char*> {};

TEST_P(InterruptedExportTest, LeavesNoFileUnderTheTargetName) {
  // The recursive query counts from 1 and adds 1 while x is below kBigRows, so the last row is
  // 2000000 and one statement fills the table.
  runSqlite(root_ / "lite.sqlite",
            "create table big (ID integer, NAME varchar(30));"
            "with recursive n(x) as (select 1 union all select x + 1 from n where x < " +
                std::to_string(kBigRows) +
                ") insert into big select x, 'row number ' || x from n;");
  const fs::path target = root_ / "out" / (std::string("big.") + GetParam());
  const ToolRun run = runToolAndInterrupt(
      {"export", "LITE", "big", "--to", target.string()}, root_, [](const std::string& text) {
        // A workbook export counts rows under "query" and a .dbf export under "export". The
        // missing label gives 0, so the sum suits both, and waiting for it to pass 0 places the
        // signal in the middle of the work.
        return rowsShown(text, "query") + rowsShown(text, "export") > 0;
      });
  // If the export ended before the signal was sent, the test stops here instead of judging an
  // uninterrupted run.
  ASSERT_TRUE(run.interruptSent) << run.err;
  // 130 is 128 plus 2, the number of SIGINT. The tool has to catch the signal and exit by itself,
  // since a process ended by the signal would show as -1.
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_TRUE(contains(run.err, "Operation cancelled")) << run.err;
  EXPECT_TRUE(fs::is_empty(root_ / "out"));
  EXPECT_TRUE(fs::is_empty(root_ / "runtime"));  // the scratch folder goes on Ctrl+C too
}

INSTANTIATE_TEST_SUITE_P(Formats, InterruptedExportTest, testing::Values("dbf", "xlsx"));

TEST_F(TransferTest, InterruptedImportKeepsTheRecordsStoredAndSaysHowMany) {
  constexpr int kRows = 500'000;
  // Without a key the import appends, so each record moved adds one row and the count can be
  // compared directly.
  runSqlite(root_ / "lite.sqlite", "create table bigdest (ID integer, NAME varchar(30));");
  const fs::path text = root_ / "out" / "big.txt";
  {
    // The inner block closes the stream, so the whole file is written before the tool reads it.
    // The input is tab-separated text, which needs no workbook to be built for half a million
    // rows.
    std::ofstream out(text, std::ios::binary);
    out << "ID\tNAME\r\n";
    for (int i = 1; i <= kRows; ++i) out << i << "\trow number " << i << "\r\n";
  }
  const ToolRun run =
      runToolAndInterrupt({"import", text.string(), "--into", "LITE", "bigdest"}, root_,
                          [](const std::string& shown) { return rowsShown(shown, "import") > 0; });
  ASSERT_TRUE(run.interruptSent) << run.err;
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const std::string marker = "Records stored before the stop: ";
  const std::size_t at = run.err.find(marker);
  ASSERT_NE(at, std::string::npos) << run.err;
  // stoll reads the digits after the marker and stops at the first other character, so whatever
  // follows the number does no harm.
  const long long stored = std::stoll(run.err.substr(at + marker.size()));
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kRows);
  // The reported number must be what is really in the table, seen through a separate connection:
  // records counted but rolled back would show here.
  EXPECT_EQ(sqliteCount(root_ / "lite.sqlite", "bigdest"), stored);
  EXPECT_TRUE(fs::is_empty(root_ / "runtime"));
}

// Ctrl+C while a large workbook is being read: the reading ends, nothing reaches the table and
// the scratch folder goes. The workbook is large enough that reading it takes seconds.
TEST_F(TransferTest, InterruptedWorkbookReadingStoresNothing) {
  constexpr lxw_row_t kRows = 400'000;
  runSqlite(root_ / "lite.sqlite",
            "create table readdest (ID integer, NAME varchar(30), QTY double);"
            "insert into readdest values (0, 'kept', 1.5);");
  const fs::path book = root_ / "out" / "large.xlsx";
  {
    lxw_workbook_options options = {};
    // In this mode the library writes out each row once the next one begins, which keeps memory
    // small for 400,000 rows. Rows must then be written in ascending order, as the loop does.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(book.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
    worksheet_write_string(sheet, 0, 0, "ID", nullptr);
    worksheet_write_string(sheet, 0, 1, "NAME", nullptr);
    worksheet_write_string(sheet, 0, 2, "QTY", nullptr);
    for (lxw_row_t r = 1; r <= kRows; ++r) {
      worksheet_write_number(sheet, r, 0, r, nullptr);
      worksheet_write_string(sheet, r, 1, ("row number " + std::to_string(r)).c_str(), nullptr);
      worksheet_write_number(sheet, r, 2, r * 0.25, nullptr);
    }
    // The workbook file is put together on closing, so this has to succeed before the tool is
    // started.
    ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
  }
  const ToolRun run = runToolAndInterrupt(
      {"import", book.string(), "--into", "LITE", "readdest"}, root_,
      [](const std::string& shown) { return contains(shown, "reading workbook"); });
  ASSERT_TRUE(run.interruptSent) << run.err;
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_FALSE(contains(run.err, "\rimport ")) << run.err;  // stopped before the batch move
  // The one row is the "kept" record from before, so the import has neither added to the table nor
  // emptied it.
  EXPECT_EQ(sqliteCount(root_ / "lite.sqlite", "readdest"), 1);
  EXPECT_TRUE(fs::is_empty(root_ / "runtime"));
}

// Two runs of one user side by side, importing into different tables: each has its own scratch
// folder, so neither finds the other's staging table in its way. Each run is large enough that
// the two overlap.
TEST_F(TransferTest, ImportsSideBySideIntoDifferentTablesBothComplete) {
  constexpr int kRows = 20'000;
  makeTables(Source::folder);
  const fs::path text = root_ / "out" / "many.txt";
  {
    std::ofstream out(text, std::ios::binary);
    out << "ID\tNAME\r\n";
    for (int i = 1; i <= kRows; ++i) out << i << "\tname " << i << "\r\n";
  }
  // The second round repeats the imports in the same runtime folder, so it would meet anything the
  // first had left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each run needs its own folder for tool.out and tool.err, or the two would overwrite each
    // other's output. XDG_RUNTIME_DIR stays common to both, which is the situation under test.
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
    // The async policy forces real threads; otherwise the runs could follow one another. Each call
    // waits for its own child's process ID, so neither takes the other's exit status.
    auto first = std::async(std::launch::async, [&] {
      return runTool({"import", text.string(), "--into", "FOLDER", "dest_cli", "--mode", "append"},
                     root_ / "first");
    });
    auto second = std::async(std::launch::async, [&] {
      return runTool({"import", text.string(), "--into", "FOLDER", "dest_gui", "--mode", "append"},
                     root_ / "second");
    });
    // Both results are collected before the checks, so both tools have ended by then.
    const ToolRun a = first.get(), b = second.get();
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(b.exitCode, 0) << b.err;
    const std::string applied =
        "BatchMove complete. Number of records applied: " + std::to_string(kRows) + "\n";
    EXPECT_EQ(a.out, applied);
    EXPECT_EQ(b.out, applied);
  }
  // One "Old" record and two rounds of 20,000 make 40001.
  EXPECT_EQ(tableRows("FOLDER", "dest_cli").size(), 1u + 2 * kRows);
  EXPECT_EQ(tableRows("FOLDER", "dest_gui").size(), 1u + 2 * kRows);
  EXPECT_TRUE(fs::is_empty(root_ / "runtime"));
  // The fixed staging names used by the window's steps lie in this folder, so its being empty
  // shows that the tool kept its staging tables elsewhere.
  EXPECT_TRUE(fs::is_empty(root_ / "c" / "temp"));
}

}  // namespace
}  // namespace kestrel_test

int main(int argc, char** argv) {
  // The application object is made first and lives until the tests have finished, because Qt
  // classes used in this process may rely on it.
  QCoreApplication application(argc, argv);
  // The main window's export steps run here for comparison; nothing is shown on a desktop.
  automation::setDesktopShowingEnabled(false);
  // Takes GoogleTest's own options, such as a filter, out of the arguments before the tests run.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
