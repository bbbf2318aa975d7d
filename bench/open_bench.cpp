// From "open" to the first rows a grid shows, on a 1,000,000-row table of each driver: the
// table opens through the data-access components and the grid model reads its first screen of
// rows (30) and every column. Peak memory is reported as the max_rss_mb counter.
//
// PostgreSQL runs when KESTREL_PG_HOST (and the other KESTREL_PG_* variables) name a server.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dataaccess/dataaccess.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/session.h"
#include "widgets/db_grid.h"

namespace {

namespace fs = std::filesystem;
// The SQLite and PostgreSQL statements below spell out the same 1000000 in their text, so a change
// here must be made there too.
constexpr std::int64_t kRows = 1000000;
constexpr int kScreenRows = 30;

// The first call makes the directory and later calls return the same path. The process id in the
// name keeps simultaneous runs apart.
const fs::path& folder() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / ("kestrel-open-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(folder()); });
    return p;
  }();
  return path;
}

// An unset variable and an empty one both give "", so callers test with empty(). A std::string
// must not be built from getenv's null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void makeDbase() {
  using dbengine::dbase::DbaseFieldSpec;
  auto writer = dbengine::dbase::DbaseTableWriter::create(
      folder() / "big.dbf",
      {{"ID", 'N', 9, 0}, {"NAME", 'C', 30, 0}, {"QTY", 'N', 9, 0}, {"PRICE", 'N', 12, 2},
       {"DAY", 'D', 8, 0}, {"STAMP", 'C', 19, 0}, {"FLAG", 'L', 1, 0}, {"NOTE", 'C', 60, 0}});
  dbengine::Row row(8);
  for (std::int64_t i = 1; i <= kRows; ++i) {
    // Month stays within 1 to 12 and day within 1 to 28, so the date is valid in any month. Row
    // 100 gets quantity 100, price 1.00, 2024-05-17 and a true flag.
    row = {i, std::string("name ") + std::to_string(i), i % 1000, (i % 100000) / 100.0,
           dbengine::Date{2024, 1 + static_cast<int>(i % 12), 1 + static_cast<int>(i % 28)},
           std::string("2024-05-06 07:08:09"), (i % 2) == 0,
           std::string("a note of some sixty characters for the benchmark table ....")};
    writer->append(row);
  }
  writer->commit();
}

void makeSqlite() {
  sqlite3* db = nullptr;
  sqlite3_open((folder() / "big.sqlite").c_str(), &db);
  // The recursive query counts from 1 to 1000000 inside SQLite, so one INSERT fills the table in a
  // single transaction. Dividing by 100.0 rather than 100 keeps the decimals: i = 123456 gives
  // 23456 / 100.0 = 234.56.
  sqlite3_exec(db,
               "CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(30), qty INT,"
               " price NUMERIC(12,2), day DATE, stamp DATETIME, flag BOOLEAN, note VARCHAR(60));"
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000000)"
               " INSERT INTO big SELECT i, 'name ' || i, i % 1000, (i % 100000) / 100.0,"
               " '2024-05-06', '2024-05-06 07:08:09', i % 2,"
               " 'a note of some sixty characters for the benchmark table ....' FROM s;",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Returns false without a host or a connection; main then registers neither the alias nor the
// benchmark for PostgreSQL.
bool makePostgres() {
  if (env("KESTREL_PG_HOST").empty()) return false;
  const std::string host = env("KESTREL_PG_HOST"), port = env("KESTREL_PG_PORT"),
                    db = env("KESTREL_PG_DATABASE"), user = env("KESTREL_PG_USER"),
                    password = env("KESTREL_PG_PASSWORD");
  // libpq pairs the two arrays by index and stops at the null key. The strings above stay alive
  // through the call because the arrays hold just their pointers.
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), db.c_str(), user.c_str(), password.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq hands back a connection object even when connecting failed, and it has to be released
    // as well.
    PQfinish(conn);
    return false;
  }
  // Dropping the table first lets a later run start on the same server, where the table stays
  // after the benchmark. The flag is written as i % 2 = 0 because PostgreSQL does not assign an
  // integer to a boolean column.
  PQclear(PQexec(conn,
                 "DROP TABLE IF EXISTS open_bench_big;"
                 "CREATE TABLE open_bench_big (id integer PRIMARY KEY, name varchar(30), qty int,"
                 " price numeric(12,2), day date, stamp timestamp, flag boolean, note varchar(60));"
                 "INSERT INTO open_bench_big SELECT i, 'name ' || i, i % 1000,"
                 " (i % 100000) / 100.0, '2024-05-06', '2024-05-06 07:08:09', i % 2 = 0,"
                 " 'a note of some sixty characters for the benchmark table ....'"
                 " FROM generate_series(1, 1000000) i"));
  PQfinish(conn);
  return true;
}

double maxRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes: 204800 becomes 200 MB. It is the peak of the whole
  // process, so it includes building the tables and any benchmark that ran earlier.
  return usage.ru_maxrss / 1024.0;
}

// The database is opened once, before the timed loop, so connecting is not measured. Each
// iteration then builds the components, opens the table, reads the screen and closes again.
void openToFirstRows(benchmark::State& state, const char* alias, const char* tableName) {
  dataaccess::setLoginHandler([](const QString&, QString& user, QString& password) {
    user = QString::fromStdString(env("KESTREL_PG_USER"));
    password = QString::fromStdString(env("KESTREL_PG_PASSWORD"));
    return true;
  });
  dataaccess::TDatabase database(QStringLiteral("Database1"));
  database.setDatabaseName(QStringLiteral("db"));
  database.setAliasName(QString::fromLatin1(alias));
  database.open();
  for (auto _ : state) {
    // Table, source and model are destroyed in reverse order, so each goes before the object it
    // was given a pointer to.
    dataaccess::TTable table(QStringLiteral("Table1"));
    dataaccess::TDataSource source;
    source.setDataSet(&table);
    widgets::DBGridModel model;
    model.setDataSource(&source);
    table.setDatabaseName(QStringLiteral("db"));
    table.setTableName(QString::fromLatin1(tableName));
    table.setExclusive(true);
    table.open();
    const int columns = model.columnCount();
    // A table shorter than the screen ends the loop early. With 8 columns and 30 rows the model is
    // asked for 240 values.
    for (int r = 0; r < kScreenRows && r < model.rowCount(); ++r)
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(model.data(model.index(r, c)));
    table.close();
  }
  state.counters["max_rss_mb"] = maxRssMegabytes();
}

}  // namespace

int main(int argc, char** argv) {
  // Qt chooses its platform plugin while QApplication is constructed, so this has to come first.
  // It lets the benchmark run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  makeDbase();
  makeSqlite();
  const bool postgres = makePostgres();

  dbengine::Configuration config;
  config.aliases.push_back({"BIG_DBF", "DBASE", {{"PATH", folder().string()}}});
  config.aliases.push_back({"BIG_SQLITE", "SQLITE", {{"DATABASE NAME", (folder() / "big.sqlite").string()}}});
  if (postgres)
    config.aliases.push_back({"BIG_PG", "POSTGRES",
                              {{"SERVER NAME", env("KESTREL_PG_HOST")},
                               {"PORT", env("KESTREL_PG_PORT")},
                               {"DATABASE NAME", env("KESTREL_PG_DATABASE")},
                               {"USER NAME", env("KESTREL_PG_USER")}}});
  dbengine::Session::instance().start(config);

  // The arguments after the function are passed on to openToFirstRows as its alias and table name,
  // so they must match an alias configured above and a table made for it.
  benchmark::RegisterBenchmark("open_to_first_rows/dBASE", openToFirstRows, "BIG_DBF", "big")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("open_to_first_rows/SQLite", openToFirstRows, "BIG_SQLITE", "big")
      ->Unit(benchmark::kMillisecond);
  if (postgres)
    benchmark::RegisterBenchmark("open_to_first_rows/PostgreSQL", openToFirstRows, "BIG_PG",
                                 "open_bench_big")
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
