#include "dbengine/local_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "dbengine/read_ahead.h"
#include "dbengine/sql_common.h"
#include "dbengine/sqlite/sqlite_support.h"
#include "dbengine/status.h"

namespace dbengine {
namespace {

constexpr const char* kModuleName = "kestrel_table";
constexpr int kMaxTablesPerQuery = 64;
std::atomic<bool> directScansEnabled{true};
std::atomic<std::int64_t> directScansStarted{0};

// The tables a query may reach and how to open them; lives as long as the connection.
struct ModuleContext {
  TableLister lister;
  TableOpener opener;
  std::map<std::string, std::vector<std::string>> declaredFields;  // by listed name
  std::map<std::string, std::vector<FieldDesc>> tableFields;       // by listed name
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
  auto& declared = context->declaredFields[name];
  declared.clear();
  for (const auto& f : fields) declared.push_back(f.name);
  context->tableFields[name] = fields;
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

// The value SQLite hands back for what `column` gave it as a result (see resultValue).
Value asSqliteReturns(Value&& value) {
  if (const auto* b = std::get_if<bool>(&value)) return std::int64_t{*b ? 1 : 0};
  if (const auto* d = std::get_if<double>(&value); d && std::isnan(*d)) return Null{};
  if (const auto* d = std::get_if<Date>(&value)) return sql::formatDate(*d);
  if (const auto* t = std::get_if<Time>(&value)) return sql::formatTime(*t);
  if (const auto* dt = std::get_if<DateTime>(&value)) return sql::formatDateTime(*dt);
  if (auto* dec = std::get_if<Decimal>(&value)) return std::move(dec->text);
  return std::move(value);
}

bool timeRoundTrips(const Time& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59 && t.millisecond >= 0 && t.millisecond <= 999;
}
bool dateRoundTrips(const Date& d) {
  return d.year >= 1 && d.year <= 9999 && isValidDate(d);
}

// True when the value comes back from its text form unchanged, so it need not make the trip.
bool keepsItself(const Value& value, const FieldDesc& field) {
  if (std::holds_alternative<std::string>(value)) {
    // SQLite hands a text back as text, and a text field takes it as it is.
    switch (field.type) {
      case FieldType::ftString:
      case FieldType::ftFixedChar:
      case FieldType::ftMemo:
      case FieldType::ftFmtMemo:
        return !field.nativeType.empty();
      default:
        return false;
    }
  }
  if (field.nativeType.empty()) return false;
  // Numbers and truth values in a field of their own kind come back as they went.
  if (std::holds_alternative<std::int64_t>(value)) {
    switch (field.type) {
      case FieldType::ftSmallint:
      case FieldType::ftInteger:
      case FieldType::ftWord:
      case FieldType::ftLargeint:
      case FieldType::ftAutoInc:
        return true;
      default:
        return false;
    }
  }
  if (const auto* d = std::get_if<double>(&value))
    return !std::isnan(*d) &&
           (field.type == FieldType::ftFloat || field.type == FieldType::ftCurrency);
  if (std::holds_alternative<bool>(value)) return field.type == FieldType::ftBoolean;
  if (const auto* d = std::get_if<Date>(&value)) {
    return field.type == FieldType::ftDate && dateRoundTrips(*d);
  }
  if (const auto* dt = std::get_if<DateTime>(&value)) {
    return field.type == FieldType::ftDateTime && dateRoundTrips(dt->date) &&
           timeRoundTrips(dt->time);
  }
  if (const auto* t = std::get_if<Time>(&value)) {
    return field.type == FieldType::ftTime && timeRoundTrips(*t);
  }
  return false;
}

bool isWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isWordChar(char c) {
  return isWordStart(c) || (c >= '0' && c <= '9');
}

// "select A,B from T": names only (bare, or quoted as identifiers the way the column selection
// quotes a name that is not plain), nothing before, between or after.
struct PlainSelect {
  std::vector<std::string> columns;
  std::string table;
};

std::optional<PlainSelect> parsePlainSelect(std::string_view text) {
  std::size_t pos = 0;
  auto blanks = [&] {
    while (pos < text.size() && std::strchr(" \t\r\n", text[pos]) && text[pos] != '\0') ++pos;
  };
  auto word = [&]() -> std::string {
    if (pos >= text.size() || !isWordStart(text[pos])) return {};
    const std::size_t start = pos;
    while (pos < text.size() && isWordChar(text[pos])) ++pos;
    return std::string(text.substr(start, pos - start));
  };
  // A bare word, or a "quoted" name with "" for a quote; empty when neither stands at pos.
  auto name = [&]() -> std::string {
    if (pos >= text.size() || text[pos] != '"') return word();
    std::string unquoted;
    for (std::size_t at = pos + 1; at < text.size(); ++at) {
      if (text[at] != '"') {
        unquoted += text[at];
      } else if (at + 1 < text.size() && text[at + 1] == '"') {
        unquoted += '"';
        ++at;
      } else {
        pos = at + 1;
        return unquoted;
      }
    }
    return {};  // no closing quote
  };
  PlainSelect select;
  blanks();
  if (!sql::equalsIgnoreCase(word(), "select")) return std::nullopt;
  for (;;) {
    blanks();
    std::string column = name();
    if (column.empty()) return std::nullopt;
    select.columns.push_back(std::move(column));
    blanks();
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  if (!sql::equalsIgnoreCase(word(), "from")) return std::nullopt;
  blanks();
  select.table = name();
  blanks();
  if (select.table.empty() || pos != text.size()) return std::nullopt;
  return select;
}

// Where a prepared plain select reads its columns straight from one table: the table's listed
// name and, per answer column, the name of the table field it shows.
struct DirectScan {
  std::string table;
  std::vector<std::string> fieldNames;
};

// A plain select whose every answer column SQLite resolved to a field of the one table the
// query names can be read without SQLite in between; nullopt for anything else.
std::optional<DirectScan> planDirectScan(const std::string& sqlText, sqlite3_stmt* stmt,
                                         const std::map<std::string, std::string>& created,
                                         const ModuleContext& context) {
  const auto select = parsePlainSelect(sqlText);
  if (!select || created.size() != 1) return std::nullopt;
  const auto& [wanted, listed] = *created.begin();
  if (!sql::equalsIgnoreCase(select->table, wanted)) return std::nullopt;
  const int count = sqlite3_column_count(stmt);
  if (count != static_cast<int>(select->columns.size())) return std::nullopt;
  const auto declared = context.declaredFields.find(listed);
  if (declared == context.declaredFields.end()) return std::nullopt;
  DirectScan scan{listed, {}};
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) {
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* origin = sqlite3_column_origin_name(stmt, i);
    if (!table || !origin || !sql::equalsIgnoreCase(table, wanted) ||
        !sql::equalsIgnoreCase(origin, select->columns[static_cast<std::size_t>(i)]))
      return std::nullopt;
    if (!seen.insert(origin).second) return std::nullopt;  // a column shown twice
    // Not the rowid or anything else the table does not declare.
    if (std::none_of(declared->second.begin(), declared->second.end(),
                     [&](const std::string& name) { return sql::equalsIgnoreCase(name, origin); }))
      return std::nullopt;
    scan.fieldNames.emplace_back(origin);
  }
  return scan;
}

class LocalAnswer final : public RowSource {
 public:
  LocalAnswer(std::unique_ptr<ModuleContext> context, sqlite::ConnectionPtr db,
              sqlite::StatementPtr stmt, const std::map<std::string, std::string>& created)
      : context_(std::move(context)), db_(std::move(db)), stmt_(std::move(stmt)) {
    const int count = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < count; ++i) {
      const char* declared = sqlite3_column_decltype(stmt_.get(), i);
      const char* name = sqlite3_column_name(stmt_.get(), i);
      fields_.push_back(sqlite::fieldFromDeclaredType(name ? name : "", declared ? declared : ""));
      if (declared)
        if (const FieldDesc* source = shownField(i, created))
          fields_.back().nativeType = source->nativeType;
    }
  }

  const std::vector<FieldDesc>& fields() const override { return fields_; }

  // Reads the rows from the table's cursor instead of stepping the statement; the values are
  // those SQLite would have handed back.
  void readDirectly(DirectScan scan) { direct_ = std::move(scan); }

  bool next(Row& row) override {
    if (done_) return false;
    if (direct_) return nextDirect(row);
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
  // Failures read as they do when SQLite reports them from the virtual table.
  // The table field that answer column `i` shows as it is, so that the answer describes it as
  // the table does (an "N(6)" stays one); null for anything computed.
  const FieldDesc* shownField(int i, const std::map<std::string, std::string>& created) const {
    const char* table = sqlite3_column_table_name(stmt_.get(), i);
    const char* origin = sqlite3_column_origin_name(stmt_.get(), i);
    if (!table || !origin) return nullptr;
    const auto listed = std::find_if(created.begin(), created.end(), [&](const auto& entry) {
      return sql::equalsIgnoreCase(entry.first, table);
    });
    if (listed == created.end()) return nullptr;
    const auto fields = context_->tableFields.find(listed->second);
    if (fields == context_->tableFields.end()) return nullptr;
    for (const auto& field : fields->second)
      if (sql::equalsIgnoreCase(field.name, origin) && !field.nativeType.empty()) return &field;
    return nullptr;
  }

  [[noreturn]] static void failed(const std::string& message) {
    throw EngineError::fromStatus(status::queryFailed, {message});
  }

  void openDirect() {
    try {
      table_ = context_->opener(direct_->table);
    } catch (const EngineError& e) {
      failed(e.what());
    }
    const auto& fields = table_->fields();
    const auto declared = context_->declaredFields.find(direct_->table);
    if (declared == context_->declaredFields.end() || declared->second.size() != fields.size())
      failed("The structure of table " + direct_->table + " changed");
    for (const auto& name : direct_->fieldNames) {
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDesc& f) {
        return sql::equalsIgnoreCase(f.name, name);
      });
      if (it == fields.end()) failed("The structure of table " + direct_->table + " changed");
      sourceIndex_.push_back(static_cast<std::size_t>(it - fields.begin()));
    }
    try {
      count_ = table_->recordCount();
    } catch (const EngineError& e) {
      failed(e.what());
    }
  }

  bool nextDirect(Row& row) {
    if (!table_) openDirect();
    if (position_ >= count_) {
      done_ = true;
      table_.reset();
      return false;
    }
    if (blockNext_ >= blockFilled_) fillBlock();
    Row& record = block_[blockNext_++];
    ++position_;
    row.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::size_t source = sourceIndex_[i];
      if (source >= record.size()) {
        row[i] = Null{};
        continue;
      }
      Value& value = record[source];
      // Swapped, so that the block gets the row's old texts back to read the next record into.
      if (keepsItself(value, fields_[i]))
        row[i].swap(value);
      else
        row[i] = sqlite::valueFromRaw(asSqliteReturns(std::move(value)), fields_[i]);
    }
    return true;
  }

  // Reads the records from position_ on as one run. A run that fails is read again record by
  // record, so the rows before the faulty record are handed out before its error.
  void fillBlock() {
    blockNext_ = 0;
    blockFilled_ = 0;
    if (position_ >= singleUntil_) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(blockRows_.next()), count_ - position_));
      block_.resize(kDirectBlockRows);
      // Values handed out were moved away; long ones left in fields not asked for go now.
      for (std::size_t i = 0; i < n; ++i) releaseLargeValues(block_[i]);
      try {
        table_->readRecords(position_, std::span<Row>(block_.data(), n));
        blockRows_.measured(block_.data(), n);
        blockFilled_ = n;
        return;
      } catch (const EngineError&) {
        singleUntil_ = position_ + static_cast<std::int64_t>(n);
      }
    }
    block_.resize(1);
    try {
      table_->readRecord(position_, block_[0]);
    } catch (const EngineError& e) {
      ++position_;  // the next call goes on after the faulty record
      failed(e.what());
    }
    blockFilled_ = 1;
  }

  static constexpr std::size_t kDirectBlockRows = 64;
  // Records with long memos make short runs: a run holds about this much.
  static constexpr std::size_t kDirectBlockBytes = std::size_t{1} << 20;

  std::unique_ptr<ModuleContext> context_;  // outlives the connection's virtual tables
  sqlite::ConnectionPtr db_;
  sqlite::StatementPtr stmt_;
  std::vector<FieldDesc> fields_;
  bool done_ = false;
  std::optional<DirectScan> direct_;
  std::unique_ptr<TableCursor> table_;  // the direct scan's cursor
  std::vector<std::size_t> sourceIndex_;
  std::int64_t position_ = 0;
  std::int64_t count_ = 0;
  std::vector<Row> block_;  // records read ahead; [blockNext_, blockFilled_) not yet handed out
  std::size_t blockNext_ = 0;
  std::size_t blockFilled_ = 0;
  std::int64_t singleUntil_ = 0;  // positions before it are read one record at a time
  BlockRows blockRows_{kDirectBlockRows, kDirectBlockBytes};
};

}  // namespace

void setLocalSqlDirectScans(bool enabled) {
  directScansEnabled = enabled;
}

std::int64_t localSqlDirectScanCount() {
  return directScansStarted.load();
}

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
  const int openRc =
      sqlite::openDatabase(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  sqlite::ConnectionPtr db(raw);
  if (openRc != SQLITE_OK) throw EngineError::fromStatus(status::queryFailed, {"Local SQL"});
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

  auto context =
      std::make_unique<ModuleContext>(ModuleContext{std::move(lister), std::move(opener), {}});
  if (sqlite3_create_module_v2(db.get(), kModuleName, &kModule, context.get(), nullptr) !=
      SQLITE_OK)
    throw EngineError::fromStatus(status::queryFailed, {"Local SQL"});

  std::vector<std::string> listed;
  bool listedLoaded = false;
  std::map<std::string, std::string> created;  // name in the query -> name as listed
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
      if (!sqlite3_stmt_readonly(stmt.get()))
        throw EngineError::fromStatus(status::queryNotReadOnly);
      auto direct = planDirectScan(sqlText, stmt.get(), created, *context);
      auto answer = std::make_unique<LocalAnswer>(std::move(context), std::move(db),
                                                  std::move(stmt), created);
      if (direct && directScansEnabled) {
        answer->readDirectly(std::move(*direct));
        ++directScansStarted;
      }
      return answer;
    }
    const std::string message = sqlite3_errmsg(db.get());
    const std::string wanted = missingTable(message.c_str());
    if (rc == SQLITE_AUTH || denied)
      throw EngineError::fromStatus(status::queryNotReadOnly, {message});
    if (wanted.empty()) throw EngineError::fromStatus(status::queryInvalid, {message});
    if (!listedLoaded) {
      listed = context->lister();
      listedLoaded = true;
    }
    const std::string name = findListed(listed, wanted);
    if (name.empty() || !created.emplace(wanted, name).second)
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
