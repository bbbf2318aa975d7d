// One fixture per SQL driver, so the same test bodies run over SQLite and PostgreSQL.
//
// Each fixture prepares its database through the native client (sqlite3, libpq), hands out
// connections through the engine's driver, and states what differs between the engines.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor.h"
#include "dbengine/database.h"
#include "dbengine/drivers.h"
#include "dbengine/sql_common.h"
#include "dbengine/status.h"

namespace sqltest {

using dbengine::FieldType;
using dbengine::Status;

// Refusals of executeQuery whose status differs by engine.
struct QueryRefusals {
  Status selectInto;  // SQLite has no SELECT INTO: its parser rejects it
  Status attach;      // PostgreSQL has no ATTACH
};

class DriverFixture {
 public:
  virtual ~DriverFixture() = default;
  // Empty when the engine can run here; else the reason to skip.
  virtual std::string unavailable() const { return {}; }
  virtual std::unique_ptr<dbengine::Database> connect() = 0;
  // Runs setup SQL through the native client; fails the test on error.
  virtual void exec(const std::string& sql) = 0;
  // A table with a column of each common type, keyed by the first.
  virtual std::string allTypesDdl(const std::string& quotedTable) const = 0;
  virtual std::vector<FieldType> allTypesExpected() const = 0;
  virtual QueryRefusals refusals() const = 0;
  // A name no other test (or parallel test process) uses.
  std::string uniqueName(const std::string& base) {
    static std::atomic<int> counter{0};
    return base + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  }
  static std::string quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
};

class SqliteFixture : public DriverFixture {
 public:
  SqliteFixture() {
    folder_ = std::filesystem::temp_directory_path() /
              ("kestrel-sql-" + std::to_string(::getpid()) + "-" + uniqueName("db"));
    std::filesystem::create_directories(folder_);
    path_ = folder_ / "test.sqlite";
    sqlite3_open(path_.c_str(), &db_);
  }
  ~SqliteFixture() override {
    sqlite3_close(db_);
    std::filesystem::remove_all(folder_);
  }
  std::unique_ptr<dbengine::Database> connect() override {
    return dbengine::makeSqliteDriver({})->connect({{"DATABASE NAME", path_.string()}}, {});
  }
  void exec(const std::string& sql) override {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  std::string allTypesDdl(const std::string& table) const override {
    return "CREATE TABLE " + table +
           " (id INTEGER PRIMARY KEY, small SMALLINT, num INT, big BIGINT, ratio REAL,"
           " price NUMERIC(10,2), name VARCHAR(20), notes TEXT, born DATE, wakes TIME,"
           " seen DATETIME, flag BOOLEAN, data BLOB)";
  }
  std::vector<FieldType> allTypesExpected() const override {
    using enum FieldType;
    return {ftLargeint, ftSmallint, ftInteger, ftLargeint, ftFloat,   ftBCD, ftString,
            ftMemo,     ftDate,     ftTime,    ftDateTime, ftBoolean, ftBlob};
  }
  QueryRefusals refusals() const override {
    return {dbengine::status::queryInvalid, dbengine::status::queryNotReadOnly};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_, path_;
  sqlite3* db_ = nullptr;
};

// The test cluster's connection parameters from KESTREL_PG_*.
inline dbengine::Params postgresParams() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  return {{"SERVER NAME", env("KESTREL_PG_HOST")},
          {"PORT", env("KESTREL_PG_PORT")},
          {"DATABASE NAME", env("KESTREL_PG_DATABASE")},
          {"USER NAME", env("KESTREL_PG_USER")}};
}

inline dbengine::Login postgresLogin() {
  const char* user = std::getenv("KESTREL_PG_USER");
  const char* password = std::getenv("KESTREL_PG_PASSWORD");
  return {user ? user : "", password ? password : ""};
}

class PostgresFixture : public DriverFixture {
 public:
  PostgresFixture() {
    if (!unavailable().empty()) return;
    const auto params = postgresParams();
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const std::string password = postgresLogin().password;
    const char* values[] = {params.at("SERVER NAME").c_str(),
                            params.at("PORT").c_str(),
                            params.at("DATABASE NAME").c_str(),
                            params.at("USER NAME").c_str(),
                            password.c_str(),
                            nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_);
    PQclear(PQexec(conn_, "SET client_min_messages = warning"));
  }
  ~PostgresFixture() override {
    if (!conn_) return;
    for (const auto& table : created_) exec("DROP TABLE IF EXISTS " + table);
    PQfinish(conn_);
  }
  std::string unavailable() const override {
    const char* host = std::getenv("KESTREL_PG_HOST");
    return host && *host ? "" : "KESTREL_PG_HOST is not set";
  }
  std::unique_ptr<dbengine::Database> connect() override {
    return dbengine::makePostgresDriver({})->connect(postgresParams(), postgresLogin());
  }
  void exec(const std::string& sql) override {
    // Remember created tables so that they are dropped again.
    const std::string create = "CREATE TABLE ";
    if (sql.rfind(create, 0) == 0) {
      std::string rest = sql.substr(create.size());
      std::string name;
      if (!rest.empty() && rest[0] == '"') {
        std::size_t i = 1;
        for (; i < rest.size(); ++i) {
          if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"')
            ++i;
          else if (rest[i] == '"')
            break;
        }
        name = rest.substr(0, i + 1);
      } else {
        name = rest.substr(0, rest.find_first_of(" ("));
      }
      created_.push_back(name);
    }
    PGresult* result = PQexec(conn_, sql.c_str());
    const auto state = PQresultStatus(result);
    EXPECT_TRUE(state == PGRES_COMMAND_OK || state == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn_);
    PQclear(result);
  }
  std::string allTypesDdl(const std::string& table) const override {
    return "CREATE TABLE " + table +
           " (id bigint PRIMARY KEY, small smallint, num integer, big bigint, ratio float8,"
           " price numeric(10,2), name varchar(20), notes text, born date, wakes time,"
           " seen timestamp, flag boolean, data bytea)";
  }
  std::vector<FieldType> allTypesExpected() const override {
    using enum FieldType;
    return {ftLargeint, ftSmallint, ftInteger, ftLargeint, ftFloat,   ftBCD, ftString,
            ftMemo,     ftDate,     ftTime,    ftDateTime, ftBoolean, ftBlob};
  }
  QueryRefusals refusals() const override {
    return {dbengine::status::queryNotReadOnly, dbengine::status::queryInvalid};
  }

 private:
  PGconn* conn_ = nullptr;
  std::vector<std::string> created_;
};

struct FixtureFactory {
  const char* name;
  std::function<std::unique_ptr<DriverFixture>()> make;
};

inline void PrintTo(const FixtureFactory& factory, std::ostream* out) {
  *out << factory.name;
}

inline std::string factoryName(const ::testing::TestParamInfo<FixtureFactory>& info) {
  return info.param.name;
}

// Tests that need the PostgreSQL test server, skipped where it is not set up. `Base` is the
// gtest base (::testing::TestWithParam<...> for a table of cases).
template <class Base = ::testing::Test>
class PostgresTest : public Base {
 protected:
  void SetUp() override {
    if (const std::string why = fixture_.unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  PostgresFixture fixture_;
};

// The value with its kind, so that texts of different kinds never coincide.
inline std::string valueText(const dbengine::Value& value) {
  namespace sql = dbengine::sql;
  using namespace dbengine;
  struct Visitor {
    std::string operator()(const Null&) const { return "<null>"; }
    std::string operator()(bool b) const { return b ? "<true>" : "<false>"; }
    std::string operator()(std::int64_t i) const { return "<int>" + std::to_string(i); }
    std::string operator()(double f) const {
      return "<double>" + (std::isnan(f) ? std::string("nan") : sql::formatDouble(f)) +
             (std::signbit(f) ? "(neg)" : "");
    }
    std::string operator()(const std::string& s) const { return "<text>" + s; }
    std::string operator()(const Date& d) const { return "<date>" + sql::formatDate(d); }
    std::string operator()(const Time& t) const { return "<time>" + sql::formatTime(t); }
    std::string operator()(const DateTime& dt) const {
      return "<datetime>" + sql::formatDateTime(dt);
    }
    std::string operator()(const Decimal& d) const { return "<decimal>" + d.text; }
    std::string operator()(const Bytes& b) const {
      std::string out = "<bytes>";
      for (unsigned char c : b.data) out += std::to_string(c) + ",";
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

inline std::string rowText(const dbengine::Row& row) {
  std::string out;
  for (const dbengine::Value& value : row) out += valueText(value) + "|";
  return out;
}

inline std::vector<std::string> rowTexts(const std::vector<dbengine::Row>& rows) {
  std::vector<std::string> out;
  for (const dbengine::Row& row : rows) out.push_back(rowText(row));
  return out;
}

// Every record of the table, read by position.
inline std::vector<dbengine::Row> readAll(dbengine::TableCursor& table) {
  std::vector<dbengine::Row> rows(static_cast<std::size_t>(table.recordCount()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    table.readRecord(static_cast<std::int64_t>(i), rows[i]);
  return rows;
}

inline std::vector<std::string> readTable(dbengine::Database& db, const std::string& name) {
  return rowTexts(readAll(*db.openTable(name, false)));
}

// Stores `rows` into `grouped` as one group of a batch and into `single` one record at a time,
// the two roads whose results the group-write tests compare.
inline void writeGroupedAndSingly(dbengine::Database& db, const std::string& grouped,
                                  const std::string& single,
                                  const std::vector<dbengine::Row>& rows) {
  {
    auto table = db.openTable(grouped, true);
    table->beginBatch();
    std::size_t stored = 0;
    table->writeRecords(rows, nullptr, stored);
    table->endBatch(true);
    EXPECT_EQ(stored, rows.size());
  }
  auto table = db.openTable(single, true);
  for (const dbengine::Row& row : rows) table->appendRecord(row);
}

}  // namespace sqltest
