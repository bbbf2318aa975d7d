#include "dbengine/local_sql.h"

#include <sqlite3.h>

#include <cstring>
#include <set>

#include "dbengine/sql_common.h"
#include "dbengine/sqlite/sqlite_support.h"
#include "dbengine/status.h"

namespace dbengine {
namespace {

constexpr const char* kModuleName = "kestrel_table";
constexpr int kMaxTablesPerQuery = 64;

// The tables a query may reach and how to open them; lives as long as the connection.
struct ModuleContext {
  TableLister lister;
  TableOpener opener;
};

struct VirtualTable {
  sqlite3_vtab base{};
  std::string name;
  ModuleContext* context = nullptr;
  std::vector<FieldDesc> fields;
};

struct VirtualCursor {
  sqlite3_vtab_cursor base{};
  std::unique_ptr<TableCursor> table;
  std::int64_t position = 0;
  std::int64_t count = 0;
  Row row;
  bool rowLoaded = false;
};

void setError(sqlite3_vtab* vtab, const std::string& message) {
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
}

std::string unquote(const char* arg) {
  std::string text(arg);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    const char quote = text.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      out += text[i];
      if (text[i] == quote && i + 2 < text.size() && text[i + 1] == quote) ++i;
    }
    return out;
  }
  return text;
}

// xCreate and xConnect: argv[3] is the table's name as the database lists it.
int connectTable(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                 char** error) {
  auto* context = static_cast<ModuleContext*>(aux);
  if (argc < 4) {
    *error = sqlite3_mprintf("table name missing");
    return SQLITE_ERROR;
  }
  const std::string name = unquote(argv[3]);
  std::vector<FieldDesc> fields;
  try {
    fields = context->opener(name)->fields();
  } catch (const EngineError& e) {
    *error = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  }
  std::string ddl = "CREATE TABLE x(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) ddl += ", ";
    ddl += sqlite::quoteIdentifier(fields[i].name) + " " + sqliteDeclaredType(fields[i]);
  }
  ddl += ")";
  if (int rc = sqlite3_declare_vtab(db, ddl.c_str()); rc != SQLITE_OK) return rc;
  // Reachable only from our own top-level statements, never from a schema or trigger.
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  auto* vtab = new VirtualTable;
  vtab->name = name;
  vtab->context = context;
  vtab->fields = std::move(fields);
  *out = &vtab->base;
  return SQLITE_OK;
}

int bestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  // A full scan in the table's own order; SQLite filters and sorts what the query asks.
  info->estimatedCost = 1e6;
  return SQLITE_OK;
}

int disconnectTable(sqlite3_vtab* vtab) {
  delete reinterpret_cast<VirtualTable*>(vtab);
  return SQLITE_OK;
}

int openCursor(sqlite3_vtab* base, sqlite3_vtab_cursor** out) {
  auto* vtab = reinterpret_cast<VirtualTable*>(base);
  auto cursor = std::make_unique<VirtualCursor>();
  try {
    cursor->table = vtab->context->opener(vtab->name);
    if (cursor->table->fields().size() != vtab->fields.size()) {
      setError(base, "The structure of table " + vtab->name + " changed");
      return SQLITE_ERROR;
    }
  } catch (const EngineError& e) {
    setError(base, e.what());
    return SQLITE_ERROR;
  }
  *out = &cursor.release()->base;
  return SQLITE_OK;
}

int closeCursor(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<VirtualCursor*>(base);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
  auto* cursor = reinterpret_cast<VirtualCursor*>(base);
  try {
    cursor->position = 0;
    cursor->count = cursor->table->recordCount();
    cursor->rowLoaded = false;
  } catch (const EngineError& e) {
    setError(base->pVtab, e.what());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  auto* cursor = reinterpret_cast<VirtualCursor*>(base);
  ++cursor->position;
  cursor->rowLoaded = false;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  auto* cursor = reinterpret_cast<VirtualCursor*>(base);
  return cursor->position >= cursor->count ? 1 : 0;
}

void resultValue(sqlite3_context* ctx, const Value& value) {
  std::visit(
      [ctx](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          sqlite3_result_null(ctx);
        } else if constexpr (std::is_same_v<T, bool>) {
          sqlite3_result_int(ctx, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_result_int64(ctx, v);
        } else if constexpr (std::is_same_v<T, double>) {
          sqlite3_result_double(ctx, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          sqlite3_result_text(ctx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, Date>) {
          const std::string text = sql::formatDate(v);
          sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, Time>) {
          const std::string text = sql::formatTime(v);
          sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          const std::string text = sql::formatDateTime(v);
          sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          // As text, so the scale survives to the answer.
          sqlite3_result_text(ctx, v.text.data(), static_cast<int>(v.text.size()),
                              SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          sqlite3_result_blob(ctx, v.data.data(), static_cast<int>(v.data.size()),
                              SQLITE_TRANSIENT);
        }
      },
      value);
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int index) {
  auto* cursor = reinterpret_cast<VirtualCursor*>(base);
  try {
    if (!cursor->rowLoaded) {
      cursor->table->readRecord(cursor->position, cursor->row);
      cursor->rowLoaded = true;
    }
  } catch (const EngineError& e) {
    sqlite3_result_error(ctx, e.what(), -1);
    return SQLITE_ERROR;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= cursor->row.size()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  resultValue(ctx, cursor->row[static_cast<std::size_t>(index)]);
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = reinterpret_cast<VirtualCursor*>(base)->position + 1;
  return SQLITE_OK;
}

const sqlite3_module kModule = {
    /* iVersion */ 0,
    /* xCreate */ connectTable,
    /* xConnect */ connectTable,
    /* xBestIndex */ bestIndex,
    /* xDisconnect */ disconnectTable,
    /* xDestroy */ disconnectTable,
    /* xOpen */ openCursor,
    /* xClose */ closeCursor,
    /* xFilter */ filter,
    /* xNext */ next,
    /* xEof */ eof,
    /* xColumn */ column,
    /* xRowid */ rowid,
    /* xUpdate */ nullptr,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
};

// "no such table: orders" -> "orders"; empty when the message is about something else.
std::string missingTable(const char* message) {
  static constexpr const char prefix[] = "no such table: ";
  if (!message || std::strncmp(message, prefix, sizeof prefix - 1) != 0) return {};
  std::string name = message + sizeof prefix - 1;
  if (auto dot = name.find('.'); dot != std::string::npos) return {};  // schema-qualified
  return name;
}

// The listed table whose name equals `wanted` ignoring case; empty when none.
std::string findListed(const std::vector<std::string>& listed, const std::string& wanted) {
  for (const auto& name : listed)
    if (sql::equalsIgnoreCase(name, wanted)) return name;
  return {};
}

class LocalAnswer final : public RowSource {
 public:
  LocalAnswer(std::unique_ptr<ModuleContext> context, sqlite::ConnectionPtr db,
              sqlite::StatementPtr stmt)
      : context_(std::move(context)), db_(std::move(db)), stmt_(std::move(stmt)) {
    const int count = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < count; ++i) {
      const char* declared = sqlite3_column_decltype(stmt_.get(), i);
      const char* name = sqlite3_column_name(stmt_.get(), i);
      fields_.push_back(sqlite::fieldFromDeclaredType(name ? name : "", declared ? declared : ""));
    }
  }

  const std::vector<FieldDesc>& fields() const override { return fields_; }

  bool next(Row& row) override {
    if (done_) return false;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) sqlite::raise(db_.get(), rc, status::queryFailed, {});
    row.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i)
      row[i] = sqlite::readColumn(stmt_.get(), static_cast<int>(i), fields_[i]);
    return true;
  }

 private:
  std::unique_ptr<ModuleContext> context_;  // outlives the connection's virtual tables
  sqlite::ConnectionPtr db_;
  sqlite::StatementPtr stmt_;
  std::vector<FieldDesc> fields_;
  bool done_ = false;
};

}  // namespace

std::string sqliteDeclaredType(const FieldDesc& field) {
  switch (field.type) {
    case FieldType::ftString:
    case FieldType::ftFixedChar:
      return field.size > 0 ? "VARCHAR(" + std::to_string(field.size) + ")" : "TEXT";
    case FieldType::ftSmallint:
    case FieldType::ftWord:
      return "SMALLINT";
    case FieldType::ftInteger:
    case FieldType::ftAutoInc:
      return "INT";
    case FieldType::ftLargeint:
      return "BIGINT";
    case FieldType::ftBoolean:
      return "BOOLEAN";
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
      return "DOUBLE";
    case FieldType::ftBCD:
      return field.size > 0 ? "NUMERIC(" + std::to_string(field.size) + "," +
                                  std::to_string(field.precision) + ")"
                            : "NUMERIC";
    case FieldType::ftDate:
      return "DATE";
    case FieldType::ftTime:
      return "TIME";
    case FieldType::ftDateTime:
      return "DATETIME";
    case FieldType::ftMemo:
    case FieldType::ftFmtMemo:
      return "TEXT";
    default:
      return "BLOB";
  }
}

std::unique_ptr<RowSource> executeLocalSql(const std::string& sqlText, TableLister lister,
                                           TableOpener opener) {
  sqlite3* raw = nullptr;
  const int openRc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY,
                                     nullptr);
  sqlite::ConnectionPtr db(raw);
  if (openRc != SQLITE_OK) throw EngineError::fromStatus(status::queryFailed, {"Local SQL"});
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

  auto context = std::make_unique<ModuleContext>(ModuleContext{std::move(lister), std::move(opener)});
  if (sqlite3_create_module_v2(db.get(), kModuleName, &kModule, context.get(), nullptr) != SQLITE_OK)
    throw EngineError::fromStatus(status::queryFailed, {"Local SQL"});

  std::vector<std::string> listed;
  bool listedLoaded = false;
  std::set<std::string> created;
  for (int attempt = 0; attempt <= kMaxTablesPerQuery; ++attempt) {
    bool denied = false;
    sqlite3_set_authorizer(db.get(), sqlite::readOnlyAuthorizer, &denied);
    sqlite3_stmt* rawStmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db.get(), sqlText.c_str(), static_cast<int>(sqlText.size()),
                                      0, &rawStmt, &tail);
    sqlite::StatementPtr stmt(rawStmt);
    sqlite3_set_authorizer(db.get(), nullptr, nullptr);
    if (rc == SQLITE_OK) {
      if (!stmt) throw EngineError::fromStatus(status::queryInvalid, {"The query is empty"});
      if (!sqlite::onlyBlanksAndComments(tail))
        throw EngineError::fromStatus(status::queryMultipleStatements);
      if (!sqlite3_stmt_readonly(stmt.get())) throw EngineError::fromStatus(status::queryNotReadOnly);
      return std::make_unique<LocalAnswer>(std::move(context), std::move(db), std::move(stmt));
    }
    const std::string message = sqlite3_errmsg(db.get());
    const std::string wanted = missingTable(message.c_str());
    if (rc == SQLITE_AUTH || denied) throw EngineError::fromStatus(status::queryNotReadOnly, {message});
    if (wanted.empty()) throw EngineError::fromStatus(status::queryInvalid, {message});
    if (!listedLoaded) {
      listed = context->lister();
      listedLoaded = true;
    }
    const std::string name = findListed(listed, wanted);
    if (name.empty() || !created.insert(wanted).second)
      throw EngineError::fromStatus(status::noSuchTable, {"Table: " + wanted});
    // The table is known to the query under the name it was written with.
    const std::string ddl = "CREATE VIRTUAL TABLE temp." + sqlite::quoteIdentifier(wanted) +
                            " USING " + kModuleName + "(" + sqlite::quoteIdentifier(name) + ")";
    char* error = nullptr;
    if (sqlite3_exec(db.get(), ddl.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "";
      sqlite3_free(error);
      throw EngineError::fromStatus(status::queryInvalid, {text});
    }
  }
  throw EngineError::fromStatus(status::queryInvalid, {"The query names too many tables"});
}

}  // namespace dbengine
