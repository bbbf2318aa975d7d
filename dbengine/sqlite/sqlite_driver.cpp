// The SQLite driver: an alias names one database file ("DATABASE NAME"), which must exist; it is
// opened for reading and writing (read only when the file is write-protected) and never created.
//
// Queries run as exactly one statement that only reads: a second statement, a statement that
// would write, ATTACH/DETACH, transaction control and PRAGMA are refused before anything runs.
// Answers stream row by row.
#include <filesystem>

#include "dbengine/drivers.h"
#include "dbengine/sql_common.h"
#include "dbengine/sqlite/sqlite_support.h"
#include "dbengine/sqlite/sqlite_table.h"
#include "platform/paths.h"

namespace dbengine {
namespace sqlite {
namespace {

const std::string kDriverName = "SQLITE";

class SqliteAnswer final : public RowSource {
 public:
  SqliteAnswer(std::shared_ptr<Connection> connection, StatementPtr stmt)
      : connection_(std::move(connection)), stmt_(std::move(stmt)) {
    // The first row decides the types of columns that have no declared type.
    stepNext();
    const int columns = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt_.get(), i);
      const char* declared = sqlite3_column_decltype(stmt_.get(), i);
      if (declared && *declared) {
        fields_.push_back(fieldFromDeclaredType(name ? name : "", declared));
      } else {
        const int storage = hasRow_ ? sqlite3_column_type(stmt_.get(), i) : SQLITE_NULL;
        fields_.push_back(fieldFromStorageClass(name ? name : "", storage));
      }
    }
  }

  const std::vector<FieldDesc>& fields() const override { return fields_; }

  bool next(Row& row) override {
    if (!pending_) stepNext();
    pending_ = false;
    if (!hasRow_) return false;
    // The row's values are overwritten in place, so texts reuse the storage they had.
    row.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i)
      readColumnInto(stmt_.get(), static_cast<int>(i), fields_[i], row[i]);
    return true;
  }

 private:
  void stepNext() {
    if (finished_) {
      hasRow_ = false;
      return;
    }
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      hasRow_ = true;
      return;
    }
    hasRow_ = false;
    finished_ = true;
    if (rc != SQLITE_DONE) raise(connection_->db.get(), rc, status::queryFailed, {});
  }

  std::shared_ptr<Connection> connection_;
  StatementPtr stmt_;
  std::vector<FieldDesc> fields_;
  bool hasRow_ = false;
  bool pending_ = true;  // the row stepped to in the constructor is not handed out yet
  bool finished_ = false;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  const std::string& driverName() const override { return kDriverName; }
  Capabilities capabilities() const override {
    Capabilities caps;
    caps.transactions = true;
    caps.nativeUpsert = true;
    return caps;
  }

  std::vector<std::string> tableNames() override {
    StatementPtr stmt = prepare(db(),
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                "NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                                status::ioError, {"Database: " + connection_->path});
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
      names.emplace_back(name ? name : "");
    }
    if (rc != SQLITE_DONE) raise(db(), rc, status::ioError, {"Database: " + connection_->path});
    return names;
  }

  std::unique_ptr<TableCursor> openTable(const std::string& name, bool exclusive) override {
    return sqlite::openTable(connection_, name, exclusive);
  }

  std::string columnInSql(const std::string& column) override { return nameInSql(column, column); }
  std::string tableInSql(const TableCursor& table, const std::string& written) override {
    return nameInSql(table.tableName(), written);
  }

  std::unique_ptr<RowSource> executeQuery(const std::string& sql) override {
    bool denied = false;
    sqlite3_set_authorizer(db(), readOnlyAuthorizer, &denied);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db(), sql.c_str(), static_cast<int>(sql.size()), 0, &raw, &tail);
    sqlite3_set_authorizer(db(), nullptr, nullptr);
    StatementPtr stmt(raw);
    if (rc != SQLITE_OK) {
      if (denied) throw EngineError::fromStatus(status::queryNotReadOnly, {sqlite3_errmsg(db())});
      throw EngineError::fromStatus(status::queryInvalid, {sqlite3_errmsg(db())});
    }
    if (!stmt) throw EngineError::fromStatus(status::queryInvalid, {"The query is empty"});
    if (!onlyBlanksAndComments(tail))
      throw EngineError::fromStatus(status::queryMultipleStatements);
    if (!sqlite3_stmt_readonly(stmt.get()) || sqlite3_column_count(stmt.get()) == 0)
      throw EngineError::fromStatus(status::queryNotReadOnly);
    return std::make_unique<SqliteAnswer>(connection_, std::move(stmt));
  }

 private:
  sqlite3* db() const { return connection_->db.get(); }
  std::shared_ptr<Connection> connection_;
};

class SqliteDriver final : public Driver {
 public:
  const std::string& name() const override { return kDriverName; }

  std::unique_ptr<Database> connect(const Params& params, const Login&) override {
    auto it = params.find("DATABASE NAME");
    if (it == params.end() || it->second.empty())
      throw EngineError::fromStatus(status::connectFailed, {"DATABASE NAME is not set"});
    // An absolute path never reads as a "file:" URI.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(platform::toNativePath(it->second), ec);
    if (ec) path = platform::toNativePath(it->second);
    const std::string file = path.string();
    if (!std::filesystem::is_regular_file(path, ec))
      throw EngineError::fromStatus(status::connectFailed,
                                    {"The database file does not exist", "File: " + file});
    sqlite3* raw = nullptr;
    const int rc = openDatabase(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    auto connection = std::make_shared<Connection>(Connection{ConnectionPtr(raw), file});
    if (rc != SQLITE_OK) raise(raw, rc, status::connectFailed, {"File: " + file});
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    // Reading the schema tells a database from any other file now rather than later.
    const int check =
        sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (check != SQLITE_OK)
      throw EngineError::fromStatus(status::connectFailed, {sqlite3_errmsg(raw), "File: " + file});
    return std::make_unique<SqliteDatabase>(std::move(connection));
  }
};

}  // namespace
}  // namespace sqlite

std::unique_ptr<Driver> makeSqliteDriver(const Params&) {
  return std::make_unique<sqlite::SqliteDriver>();
}

}  // namespace dbengine
