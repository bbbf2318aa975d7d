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

// The plain shape's float and note: a third of the price, and no note in every 97th row.
double plainPrice(const Row& r) {
  return r.price / 3.0;
}
bool plainNoteIsNull(const Row& r) {
  return r.id % 97 == 0;
}

using Value = dbengine::Value;

// One column of a table shape: its dBASE field and SQL types, and a row's value in each. The SQL
// value goes to SQLite as it is and to PostgreSQL as COPY text; dates and date-times go as ISO
// text, which both read as such.
struct Column {
  DbaseFieldSpec field;
  const char* sqliteType;
  const char* postgresType;
  Value (*dbaseValue)(const Row&);
  Value (*sqlValue)(const Row&);
};

// A table shape: the same rows under one name per format.
struct Shape {
  const char* name;  // the dBASE file's and the SQLite table's
  int dbaseLevel;
  const char* postgresSuffix;  // behind the PostgreSQL table's name given on the command line
  const char* postgresDoubleFormat;
  std::vector<Column> columns;
};

Value id(const Row& r) {
  return static_cast<std::int64_t>(r.id);
}
Value name(const Row& r) {
  return std::string(r.name);
}
Value qty(const Row& r) {
  return static_cast<std::int64_t>(r.qty);
}
Value date(const Row& r) {
  return dbengine::Date{r.year, r.month, r.day};
}
Value dayText(const Row& r) {
  return dateText(r);
}
Value stamp(const Row& r) {
  return dbengine::DateTime{{r.year, r.month, r.day}, {r.hour, r.minute, r.second, 0}};
}
Value stampAsText(const Row& r) {
  return stampText(r);
}
Value flag(const Row& r) {
  return r.flag;
}
Value note(const Row& r) {
  return std::string(r.note);
}
Value sometimesNote(const Row& r) {
  return plainNoteIsNull(r) ? Value{dbengine::Null{}} : note(r);
}

// The benchmark's table: every column declared with its width.
const Shape kDeclared = {
    "bench",
    7,
    "",
    "%.2f",
    {
        {{"ID", 'N', 10, 0}, "integer primary key", "integer primary key", id, id},
        {{"NAME", 'C', 30, 0}, "varchar(30)", "varchar(30)", name, name},
        {{"QTY", 'N', 10, 0}, "integer", "integer", qty, qty},
        {{"PRICE", 'N', 12, 2},
         "numeric(12,2)",
         "numeric(12,2)",
         [](const Row& r) -> Value { return r.price; },
         [](const Row& r) -> Value { return r.price; }},
        {{"DAY", 'D', 8, 0}, "date", "date", date, dayText},
        {{"STAMP", '@', 8, 0}, "timestamp", "timestamp", stamp, stampAsText},
        {{"FLAG", 'L', 1, 0}, "boolean", "boolean", flag, flag},
        {{"NOTE", 'C', 60, 0}, "varchar(60)", "varchar(60)", note, note},
    }};

// The same rows as most tables are declared: no widths, a float, and nulls in the note (a dBASE
// IV table with an F field, date-times as text and a memo).
const Shape kPlain = {
    "plain",
    4,
    "_plain",
    "%.17g",
    {
        {{"ID", 'N', 10, 0}, "INTEGER PRIMARY KEY", "integer", id, id},
        {{"NAME", 'C', 30, 0}, "TEXT", "text", name, name},
        {{"QTY", 'N', 10, 0}, "INTEGER", "integer", qty, qty},
        {{"PRICE", 'F', 20, 13},
         "REAL",
         "double precision",
         // what F(20,13) holds
         [](const Row& r) -> Value { return std::round(plainPrice(r) * 1e13) / 1e13; },
         [](const Row& r) -> Value { return plainPrice(r); }},
        {{"DAY", 'D', 8, 0}, "DATE", "date", date, dayText},
        {{"STAMP", 'C', 19, 0}, "DATETIME", "timestamp", stampAsText, stampAsText},
        {{"FLAG", 'L', 1, 0}, "BOOLEAN", "boolean", flag, flag},
        {{"NOTE", 'M', 10, 0}, "TEXT", "text", sometimesNote, sometimesNote},
    }};

void makeDbf(const Shape& shape, long long rows, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<DbaseFieldSpec> fields;
  for (const Column& column : shape.columns) fields.push_back(column.field);
  auto writer =
      dbengine::dbase::DbaseTableWriter::create(folder / (std::string(shape.name) + ".dbf"), fields,
                                                {.level = shape.dbaseLevel, .codePage = 1252});
  dbengine::Row row(shape.columns.size());
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    for (std::size_t c = 0; c < shape.columns.size(); ++c) row[c] = shape.columns[c].dbaseValue(r);
    writer->append(row);
  }
  writer->commit();
}

// "(NAME type, ...)" with the SQLite or the PostgreSQL types.
std::string columnList(const Shape& shape, bool postgres) {
  std::string list = "(";
  for (const Column& column : shape.columns)
    list += std::string(list.size() > 1 ? ", " : "") + column.field.name + " " +
            (postgres ? column.postgresType : column.sqliteType);
  return list + ")";
}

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

void bind(sqlite3_stmt* statement, int at, const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value))
    sqlite3_bind_int64(statement, at, *i);
  else if (const auto* d = std::get_if<double>(&value))
    sqlite3_bind_double(statement, at, *d);
  else if (const auto* b = std::get_if<bool>(&value))
    sqlite3_bind_int(statement, at, *b ? 1 : 0);
  else if (const auto* s = std::get_if<std::string>(&value))
    sqlite3_bind_text(statement, at, s->c_str(), -1, SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(statement, at);
}

void makeSqlite(const Shape& shape, long long rows, const fs::path& file) {
  Sqlite db = openSqlite(file);
  exec(db.get(),
       std::string("create table ") + shape.name + " " + columnList(shape, false) + "; begin");
  std::string insert = std::string("insert into ") + shape.name + " values (";
  for (std::size_t c = 0; c < shape.columns.size(); ++c) insert += c ? ",?" : "?";
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db.get(), (insert + ")").c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    for (std::size_t c = 0; c < shape.columns.size(); ++c)
      bind(raw, static_cast<int>(c) + 1, shape.columns[c].sqlValue(r));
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

// A value as COPY's text (the generated texts hold no tab, line break or backslash).
std::string copyText(const Value& value, const char* doubleFormat) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char text[64];
    std::snprintf(text, sizeof text, doubleFormat, *d);
    return text;
  }
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "t" : "f";
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return "\\N";
}

void makePostgres(const Shape& shape, long long rows, const std::string& baseName) {
  const std::string table = baseName + shape.postgresSuffix;
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(""), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  auto run = [&](const std::string& sql, ExecStatusType expected) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) != expected)
      throw std::runtime_error(PQerrorMessage(conn.get()));
  };
  run("drop table if exists " + quoted(table), PGRES_COMMAND_OK);
  run("create table " + quoted(table) + " " + columnList(shape, true), PGRES_COMMAND_OK);
  run("copy " + quoted(table) + " from stdin", PGRES_COPY_IN);
  std::string chunk;
  for (long long i = 1; i <= rows; ++i) {
    const Row r = makeRow(i);
    for (std::size_t c = 0; c < shape.columns.size(); ++c)
      chunk += (c ? "\t" : "") + copyText(shape.columns[c].sqlValue(r), shape.postgresDoubleFormat);
    chunk += '\n';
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
      fs::remove(folder / "bench.sqlite");
      for (const Shape* shape : {&kDeclared, &kPlain}) {
        makeDbf(*shape, rows, folder / "dbf");
        makeSqlite(*shape, rows, folder / "bench.sqlite");
        if (args.size() >= 4) makePostgres(*shape, rows, args[3]);
      }
      makeXlsx(rows, folder / "bench.xlsx");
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
