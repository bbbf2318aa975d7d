// The "EXCEL--> DB" import's last step alone: a batch move from a saved dBASE staging table into
// an empty SQLite table, PostgreSQL table and dBASE table, in append and append-update mode.
//
//   KESTREL_BENCH_DBF=/tmp/kb/data/dbf/bench.dbf build-rel/bench/batch_move_bench
//
// The staging table needs the benchmark table's 8 fields (ID, NAME, QTY, PRICE, DAY, STAMP, FLAG,
// NOTE). KESTREL_BENCH_ROWS limits the records moved (default: all). PostgreSQL runs when the
// KESTREL_PG_* variables are set; the table kestrel_move_bench is dropped afterwards.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dataaccess/batch_move.h"
#include "dataaccess/dataaccess.h"
#include "dbengine/session.h"

namespace {

namespace fs = std::filesystem;

// This is a printf format: createSql fills the %s after ID with the key clause or nothing, and the
// expanded list must fit its 256-byte buffer.
constexpr const char* kColumns =
    "(ID integer%s, NAME varchar(30), QTY integer, PRICE numeric(12,2), DAY date, "
    "STAMP timestamp, FLAG boolean, NOTE varchar(60))";

// The fallback applies only when the variable is unset; one set to an empty string comes back
// empty.
std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::string createSql(const std::string& table, bool keyed) {
  char columns[256];
  std::snprintf(columns, sizeof columns, kColumns, keyed ? " primary key" : "");
  return "create table " + table + " " + columns;
}

// Owns the temporary folder for the whole run: staging holds the copied source table, dbf receives
// the dBASE destination, and the SQLite file is made in the root.
struct Scratch {
  fs::path root;
  Scratch() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and root is taken
    // from it only afterwards.
    std::string templ = (fs::temp_directory_path() / "kestrel-move-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    fs::create_directories(root / "staging");
    fs::create_directories(root / "dbf");
    fs::copy_file(env("KESTREL_BENCH_DBF", "/tmp/kb/data/dbf/bench.dbf"),
                  root / "staging" / "tmp1.dbf");
  }
  ~Scratch() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  // Built on the first call and destroyed at program exit, so all cases share one copy of the
  // staging table.
  static Scratch s;
  return s;
}

bool havePostgres() {
  return !env("KESTREL_PG_HOST").empty();
}

void runPostgres(const std::string& sql) {
  const std::string info = "host=" + env("KESTREL_PG_HOST") + " port=" + env("KESTREL_PG_PORT") +
                           " dbname=" + env("KESTREL_PG_DATABASE") +
                           " user=" + env("KESTREL_PG_USER") +
                           " password=" + env("KESTREL_PG_PASSWORD");
  PGconn* conn = PQconnectdb(info.c_str());
  PQclear(PQexec(conn, sql.c_str()));
  PQfinish(conn);
}

// Registers one alias per destination and starts the engine session. BM_BatchMove calls it after
// freshDestination and pairs it with a stop in each iteration.
void startSession() {
  dbengine::Configuration config;
  config.aliases.push_back(
      {"MOVE_LITE", "SQLITE", {{"DATABASE NAME", (scratch().root / "dest.sqlite").string()}}});
  config.aliases.push_back({"MOVE_DBF", "DBASE", {{"PATH", (scratch().root / "dbf").string()}}});
  if (havePostgres())
    config.aliases.push_back({"MOVE_PG",
                              "POSTGRES",
                              {{"SERVER NAME", env("KESTREL_PG_HOST")},
                               {"PORT", env("KESTREL_PG_PORT")},
                               {"DATABASE NAME", env("KESTREL_PG_DATABASE")},
                               {"USER NAME", env("KESTREL_PG_USER")}}});
  dbengine::Session::instance().start(config);
  // The PostgreSQL alias carries no password; this handler supplies it, with the user name, from
  // the environment.
  dataaccess::setLoginHandler([](const QString&, QString& user, QString& password) {
    user = QString::fromStdString(env("KESTREL_PG_USER"));
    password = QString::fromStdString(env("KESTREL_PG_PASSWORD"));
    return true;
  });
}

// An empty copy of the staging table: its header with no records.
void emptyDbfLike(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  std::string header(32, '\0');
  in.read(header.data(), 32);
  // Bytes 8 and 9 hold the header length, low byte first. With 8 fields it is 32 + 8 * 32 + 1 =
  // 289, stored as 0x21 0x01. The unsigned casts keep a byte of 0x80 or more from turning negative
  // and spoiling the result.
  const std::size_t length =
      static_cast<unsigned char>(header[8]) | (static_cast<unsigned char>(header[9]) << 8);
  header.resize(length);
  in.read(header.data() + 32, static_cast<std::streamsize>(length - 32));
  // Bytes 4 to 7 are the record count; zeroing them makes the copied header describe an empty
  // table.
  for (int i = 4; i < 8; ++i) header[i] = 0;
  // The end-of-file mark directly follows the header, where the first record would otherwise
  // begin.
  header.push_back('\x1a');
  std::ofstream(target, std::ios::binary) << header;
}

// The values travel as the first benchmark argument and are cast back in BM_BatchMove.
enum Driver { kSqlite, kPostgres, kDbase };

// Replaces the destination with an empty table, so rows from an earlier iteration or case never
// meet the new ones. For dBASE, keyed has no effect: the structure is that of the staging table.
void freshDestination(Driver driver, bool keyed) {
  const fs::path root = scratch().root;
  if (driver == kSqlite) {
    // Removing a file that does not exist is no error, so the first run passes here too. An old
    // file would make the create table statement fail.
    fs::remove(root / "dest.sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((root / "dest.sqlite").c_str(), &db);
    sqlite3_exec(db, createSql("bench_in", keyed).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  } else if (driver == kPostgres) {
    // Both statements go in one PQexec call, which runs them in order as a single transaction.
    runPostgres("drop table if exists kestrel_move_bench; " +
                createSql("kestrel_move_bench", keyed));
  } else {
    emptyDbfLike(root / "staging" / "tmp1.dbf", root / "dbf" / "bench_in.dbf");
  }
}

void BM_BatchMove(benchmark::State& state) {
  const auto driver = static_cast<Driver>(state.range(0));
  const bool keyed = state.range(1) != 0;
  // This check comes before scratch() is touched, and the return is needed because SkipWithError
  // does not leave the function by itself.
  if (driver == kPostgres && !havePostgres()) {
    state.SkipWithError("KESTREL_PG_HOST is not set");
    return;
  }
  const qint64 limit = std::atoll(env("KESTREL_BENCH_ROWS", "0").c_str());
  qint64 moved = 0;
  for (auto _ : state) {
    // Making the destination and starting the session stay out of the measured time.
    state.PauseTiming();
    freshDestination(driver, keyed);
    startSession();
    state.ResumeTiming();
    {
      // The enclosing block destroys both tables and the move before the session stops below.
      // Opening the tables and destroying these objects therefore count in the measured time.
      dataaccess::TTable source(QStringLiteral("Table2"));
      source.setTableType(dataaccess::TTable::TableType::ttDBase);
      source.setDatabaseName(QString::fromStdString((scratch().root / "staging").string()));
      source.setTableName(QStringLiteral("tmp1.dbf"));
      source.open();
      dataaccess::TTable destination(QStringLiteral("Table1"));
      destination.setDatabaseName(driver == kSqlite     ? QStringLiteral("MOVE_LITE")
                                  : driver == kPostgres ? QStringLiteral("MOVE_PG")
                                                        : QStringLiteral("MOVE_DBF"));
      destination.setTableName(driver == kPostgres ? QStringLiteral("kestrel_move_bench")
                                                   : QStringLiteral("bench_in"));
      destination.setExclusive(true);
      destination.open();
      dataaccess::TBatchMove move(QStringLiteral("BatchMove1"));
      move.setSource(&source);
      move.setDestination(&destination);
      move.setMode(keyed ? dataaccess::TBatchMode::batAppendUpdate
                         : dataaccess::TBatchMode::batAppend);
      move.setRecordCount(limit);
      move.execute();
      // Each iteration overwrites the count, so the counters below use the last one.
      moved = move.movedCount();
    }
    state.PauseTiming();
    dbengine::Session::instance().stop();
    state.ResumeTiming();
  }
  if (driver == kPostgres) runPostgres("drop table if exists kestrel_move_bench");
  state.counters["rows"] = static_cast<double>(moved);
  // The invariant rate multiplies the per-iteration count by the iterations before dividing by
  // time: 100,000 rows moved once in 2 s give 50,000 rows/s.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kIsIterationInvariantRate);
}

// Each case makes a single move. Wall-clock time is used because work done in the PostgreSQL
// server process would not appear in this process's CPU time.
BENCHMARK(BM_BatchMove)
    ->ArgNames({"driver", "keyed"})
    ->Args({kSqlite, 0})
    ->Args({kSqlite, 1})
    ->Args({kPostgres, 0})
    ->Args({kPostgres, 1})
    ->Args({kDbase, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// sqlite3_config is accepted only before SQLite initialises, so it has to precede the benchmarks.
// The Qt application object is likewise created before them and outlives them.
int main(int argc, char** argv) {
  // The engine turns SQLite's memory statistics off on its first open; this program opens
  // SQLite itself first (to make the destinations), so it makes the same setting up front.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
