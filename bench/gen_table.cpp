// The benchmark table and the floors that run_benchmarks.sh times the transfers against.
//
//   gen_table make ROWS FOLDER [PGTABLE]  the 8-column table "bench" (integer key, 30-character
//                                         name, integer, float with 2 decimals, date, date-time,
//                                         boolean, 60-character note) as FOLDER/dbf/bench.dbf,
//                                         FOLDER/bench.sqlite, FOLDER/bench.xlsx and, given
//                                         PGTABLE, a PostgreSQL table (libpq's PG* environment)
//                                         and the same rows in the plain shape most tables have:
//                                         "plain" in bench.sqlite (INTEGER PRIMARY KEY, TEXT,
//                                         INTEGER, REAL, DATE, DATETIME, BOOLEAN, TEXT; a null in
//                                         every 97th note), FOLDER/dbf/plain.dbf (N C N F D C L M)
//                                         and PGTABLE_plain (integer, text, integer, double
//                                         precision, date, timestamp, boolean, text)
//   gen_table floor-xlsx SQLITE OUT.xlsx  a bare libxlsxwriter loop (constant memory) writing the
//                                         SQLite table's cells: the xlsx floor
//   gen_table floor-bytes SOURCE OUT      SOURCE's bytes written again with plain buffered writes:
//                                         the floor for a dBASE file of those bytes
#include <libpq-fe.h>
#include <sqlite3.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/dbase/table_writer.h"

namespace {

namespace fs = std::filesystem;
using dbengine::dbase::DbaseFieldSpec;

struct Row {
  long long id;
  char name[40];
  long long qty;
  double price;
  int year, month, day;
  int hour, minute, second;
  bool flag;
  char note[72];
};

// Row `i` (from 1): the same values whichever format they go to.
Row makeRow(long long i) {
  Row r{};
  r.id = i;
  std::snprintf(r.name, sizeof r.name, "Customer name number %09lld", i);  // 30 characters
  r.qty = (i * 7) % 1000;
  r.price = static_cast<double>(i % 100000) / 100.0;
  const std::chrono::sys_days start = std::chrono::year{2000} / 1 / 1;
  const std::chrono::year_month_day date{start + std::chrono::days{i % 9000}};
  r.year = static_cast<int>(date.year());
  r.month = static_cast<int>(static_cast<unsigned>(date.month()));
  r.day = static_cast<int>(static_cast<unsigned>(date.day()));
  r.hour = static_cast<int>(i % 24), r.minute = static_cast<int>(i % 60),
  r.second = static_cast<int>((i * 7) % 60);
  r.flag = i % 3 == 0;
  std::snprintf(r.note, sizeof r.note, "Note for row %09lld: %-36s", i, "sixty characters long");
  return r;
}

std::string dateText(const Row& r) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", r.year, r.month, r.day);
  return text;
}

std::string stampText(const Row& r) {
  char text[32];
  std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", dateText(r).c_str(), r.hour, r.minute,
                r.second);
  return text;
}

void makeDbf(long long rows, const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto writer = dbengine::dbase::DbaseTableWriter::create(
      file,
      {DbaseFieldSpec{"ID", 'N', 10, 0}, DbaseFieldSpec{"NAME", 'C', 30, 0},
       DbaseFieldSpec{"QTY", 'N', 10, 0}, DbaseFieldSpec{"PRICE", 'N', 12, 2},
       DbaseFieldSpec{"DAY", 'D', 8, 0}, DbaseFieldSpec{"STAMP", '@', 8, 0},
       DbaseFieldSpec{"FLAG", 'L', 1, 0}, DbaseFieldSpec{"NOTE", 'C', 60, 0}},
      {.level = 7, .codePage = 1252});
  dbengine::Row row(8);
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    dbengine::Date date{r.year, r.month, r.day};
    row[0] = static_cast<std::int64_t>(r.id);
    row[1] = std::string(r.name);
    row[2] = static_cast<std::int64_t>(r.qty);
    row[3] = r.price;
    row[4] = date;
    row[5] = dbengine::DateTime{date, dbengine::Time{r.hour, r.minute, r.second, 0}};
    row[6] = r.flag;
    row[7] = std::string(r.note);
    writer->append(row);
  }
  writer->commit();
}

// The plain shape's float and note: a third of the price, and no note in every 97th row.
double plainPrice(const Row& r) {
  return r.price / 3.0;
}
bool plainNoteIsNull(const Row& r) {
  return r.id % 97 == 0;
}

void makePlainDbf(long long rows, const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto writer = dbengine::dbase::DbaseTableWriter::create(
      file,
      {DbaseFieldSpec{"ID", 'N', 10, 0}, DbaseFieldSpec{"NAME", 'C', 30, 0},
       DbaseFieldSpec{"QTY", 'N', 10, 0}, DbaseFieldSpec{"PRICE", 'F', 20, 13},
       DbaseFieldSpec{"DAY", 'D', 8, 0}, DbaseFieldSpec{"STAMP", 'C', 19, 0},
       DbaseFieldSpec{"FLAG", 'L', 1, 0}, DbaseFieldSpec{"NOTE", 'M', 10, 0}},
      {.level = 4, .codePage = 1252});
  dbengine::Row row(8);
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    row[0] = static_cast<std::int64_t>(r.id);
    row[1] = std::string(r.name);
    row[2] = static_cast<std::int64_t>(r.qty);
    row[3] = std::round(plainPrice(r) * 1e13) / 1e13;  // what F(20,13) holds
    row[4] = dbengine::Date{r.year, r.month, r.day};
    row[5] = stampText(r);
    row[6] = r.flag;
    row[7] = plainNoteIsNull(r) ? dbengine::Value{dbengine::Null{}} : dbengine::Value{r.note};
    writer->append(row);
  }
  writer->commit();
}

constexpr const char* kColumns =
    "(ID integer primary key, NAME varchar(30), QTY integer, PRICE numeric(12,2), DAY date, "
    "STAMP timestamp, FLAG boolean, NOTE varchar(60))";

using Sqlite = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Sqlite openSqlite(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(file.c_str(), &raw);
  Sqlite db(raw, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
}

void makeSqlite(long long rows, const fs::path& file) {
  fs::remove(file);
  Sqlite db = openSqlite(file);
  exec(db.get(), std::string("create table bench ") + kColumns + "; begin");
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db.get(), "insert into bench values (?,?,?,?,?,?,?,?)", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(raw, sqlite3_finalize);
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    const std::string day = dateText(r), stamp = stampText(r);
    sqlite3_bind_int64(raw, 1, r.id);
    sqlite3_bind_text(raw, 2, r.name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(raw, 3, r.qty);
    sqlite3_bind_double(raw, 4, r.price);
    sqlite3_bind_text(raw, 5, day.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(raw, 6, stamp.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(raw, 7, r.flag ? 1 : 0);
    sqlite3_bind_text(raw, 8, r.note, -1, SQLITE_STATIC);
    if (sqlite3_step(raw) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
    sqlite3_reset(raw);
  }
  exec(db.get(), "commit");
}

void makePlainSqlite(long long rows, const fs::path& file) {
  Sqlite db = openSqlite(file);
  exec(db.get(),
       "create table plain (ID INTEGER PRIMARY KEY, NAME TEXT, QTY INTEGER, PRICE REAL, DAY "
       "DATE, STAMP DATETIME, FLAG BOOLEAN, NOTE TEXT); begin");
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db.get(), "insert into plain values (?,?,?,?,?,?,?,?)", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(raw, sqlite3_finalize);
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    const std::string day = dateText(r), stamp = stampText(r);
    sqlite3_bind_int64(raw, 1, r.id);
    sqlite3_bind_text(raw, 2, r.name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(raw, 3, r.qty);
    sqlite3_bind_double(raw, 4, plainPrice(r));
    sqlite3_bind_text(raw, 5, day.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(raw, 6, stamp.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(raw, 7, r.flag ? 1 : 0);
    if (plainNoteIsNull(r))
      sqlite3_bind_null(raw, 8);
    else
      sqlite3_bind_text(raw, 8, r.note, -1, SQLITE_STATIC);
    if (sqlite3_step(raw) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
    sqlite3_reset(raw);
  }
  exec(db.get(), "commit");
}

// Quotes a PostgreSQL identifier.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void makePostgres(long long rows, const std::string& table, bool plain) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(""), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  auto run = [&](const std::string& sql, ExecStatusType expected) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) != expected)
      throw std::runtime_error(PQerrorMessage(conn.get()));
  };
  run("drop table if exists " + quoted(table), PGRES_COMMAND_OK);
  run("create table " + quoted(table) + " " +
          (plain ? "(ID integer, NAME text, QTY integer, PRICE double precision, DAY date, "
                   "STAMP timestamp, FLAG boolean, NOTE text)"
                 : kColumns),
      PGRES_COMMAND_OK);
  run("copy " + quoted(table) + " from stdin", PGRES_COPY_IN);
  std::string chunk;
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    char line[256];
    if (plain)
      std::snprintf(line, sizeof line, "%lld\t%s\t%lld\t%.17g\t%s\t%s\t%s\t%s\n", r.id, r.name,
                    r.qty, plainPrice(r), dateText(r).c_str(), stampText(r).c_str(),
                    r.flag ? "t" : "f", plainNoteIsNull(r) ? "\\N" : r.note);
    else
      std::snprintf(line, sizeof line, "%lld\t%s\t%lld\t%.2f\t%s\t%s\t%s\t%s\n", r.id, r.name,
                    r.qty, r.price, dateText(r).c_str(), stampText(r).c_str(), r.flag ? "t" : "f",
                    r.note);
    chunk += line;
    if (chunk.size() > (1 << 20) || i == rows) {
      if (PQputCopyData(conn.get(), chunk.data(), static_cast<int>(chunk.size())) != 1)
        throw std::runtime_error(PQerrorMessage(conn.get()));
      chunk.clear();
    }
  }
  if (PQputCopyEnd(conn.get(), nullptr) != 1) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, void (*)(PGresult*)> done(PQgetResult(conn.get()), PQclear);
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(PQerrorMessage(conn.get()));
}

class XlsxWriter {
 public:
  explicit XlsxWriter(const fs::path& file) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    book_ = workbook_new_opt(file.c_str(), &options);
    if (!book_) throw std::runtime_error("cannot create " + file.string());
    sheet_ = workbook_add_worksheet(book_, nullptr);
    date_ = workbook_add_format(book_);
    format_set_num_format(date_, "yyyy-mm-dd");
    stamp_ = workbook_add_format(book_);
    format_set_num_format(stamp_, "yyyy-mm-dd hh:mm:ss");
  }
  ~XlsxWriter() {
    if (book_) workbook_close(book_);
  }
  XlsxWriter(const XlsxWriter&) = delete;
  XlsxWriter& operator=(const XlsxWriter&) = delete;

  void header() {
    const char* names[] = {"ID", "NAME", "QTY", "PRICE", "DAY", "STAMP", "FLAG", "NOTE"};
    for (lxw_col_t c = 0; c < 8; ++c) worksheet_write_string(sheet_, 0, c, names[c], nullptr);
  }
  void row(lxw_row_t at, const Row& r) {
    lxw_datetime day{r.year, r.month, r.day, 0, 0, 0};
    lxw_datetime stamp{r.year, r.month, r.day, r.hour, r.minute, static_cast<double>(r.second)};
    worksheet_write_number(sheet_, at, 0, static_cast<double>(r.id), nullptr);
    worksheet_write_string(sheet_, at, 1, r.name, nullptr);
    worksheet_write_number(sheet_, at, 2, static_cast<double>(r.qty), nullptr);
    worksheet_write_number(sheet_, at, 3, r.price, nullptr);
    worksheet_write_datetime(sheet_, at, 4, &day, date_);
    worksheet_write_datetime(sheet_, at, 5, &stamp, stamp_);
    worksheet_write_boolean(sheet_, at, 6, r.flag, nullptr);
    worksheet_write_string(sheet_, at, 7, r.note, nullptr);
  }
  // Writes the file; throws when libxlsxwriter cannot.
  void close() {
    const lxw_error error = workbook_close(std::exchange(book_, nullptr));
    if (error != LXW_NO_ERROR) throw std::runtime_error(lxw_strerror(error));
  }

 private:
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* date_ = nullptr;
  lxw_format* stamp_ = nullptr;
};

void makeXlsx(long long rows, const fs::path& file) {
  XlsxWriter book(file);
  book.header();
  for (long long i = 1; i <= rows; ++i) book.row(static_cast<lxw_row_t>(i), makeRow(i));
  book.close();
}

// The floor for an xlsx export: read the SQLite table and write its cells, nothing else.
void floorXlsx(const fs::path& database, const fs::path& file) {
  Sqlite db = openSqlite(database);
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db.get(), "select ID,NAME,QTY,PRICE,DAY,STAMP,FLAG,NOTE from bench", -1, &raw,
                     nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> select(raw, sqlite3_finalize);
  XlsxWriter book(file);
  book.header();
  lxw_row_t at = 0;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    Row r{};
    r.id = sqlite3_column_int64(raw, 0);
    std::snprintf(r.name, sizeof r.name, "%s", sqlite3_column_text(raw, 1));
    r.qty = sqlite3_column_int64(raw, 2);
    r.price = sqlite3_column_double(raw, 3);
    std::sscanf(reinterpret_cast<const char*>(sqlite3_column_text(raw, 5)), "%d-%d-%d %d:%d:%d",
                &r.year, &r.month, &r.day, &r.hour, &r.minute, &r.second);
    r.flag = sqlite3_column_int(raw, 6) != 0;
    std::snprintf(r.note, sizeof r.note, "%s", sqlite3_column_text(raw, 7));
    book.row(++at, r);
  }
  book.close();
}

// The floor for a dBASE export: the finished file's bytes, written again in 64 KiB writes.
void floorBytes(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(target.c_str(), "wb"),
                                                      std::fclose);
  if (!out) throw std::runtime_error("cannot create " + target.string());
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    std::fwrite(bytes.data() + at, 1, std::min(kChunk, bytes.size() - at), out.get());
  if (std::fflush(out.get()) != 0) throw std::runtime_error("cannot write " + target.string());
}

int usage() {
  std::fprintf(stderr,
               "usage: gen_table make ROWS FOLDER [PGTABLE]\n"
               "       gen_table floor-xlsx SQLITE OUT.xlsx\n"
               "       gen_table floor-bytes SOURCE OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args[0] == "make") {
      const long long rows = std::stoll(args[1]);
      const fs::path folder = args[2];
      fs::create_directories(folder);
      makeDbf(rows, folder / "dbf" / "bench.dbf");
      makePlainDbf(rows, folder / "dbf" / "plain.dbf");
      makeSqlite(rows, folder / "bench.sqlite");
      makePlainSqlite(rows, folder / "bench.sqlite");
      makeXlsx(rows, folder / "bench.xlsx");
      if (args.size() >= 4) {
        makePostgres(rows, args[3], false);
        makePostgres(rows, args[3] + "_plain", true);
      }
      return 0;
    }
    if (args.size() == 3 && args[0] == "floor-xlsx") {
      floorXlsx(args[1], args[2]);
      return 0;
    }
    if (args.size() == 3 && args[0] == "floor-bytes") {
      floorBytes(args[1], args[2]);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gen_table: %s\n", error.what());
    return 1;
  }
  return usage();
}
