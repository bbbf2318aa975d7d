/*
 * Serves one SQLite table as a cursor addressed by record position, translating reads and edits
 * into prepared statements. Reads go through a block cache, which calls back into fetch for rows
 * in key or rowid order. Edits convert the row to the field types, address an existing record by
 * its rowid or key, and then drop the cached rows and usually the count, so that later positions
 * are worked out afresh. The table's declaration must be read before the cache is built, because
 * the order of the rows follows from it. A batch is one SQLite transaction, with nested levels
 * merely counted. Cursors are obtained through openTable, which first resolves the name to its
 * stored spelling.
 */
#include "dbengine/sqlite/sqlite_table.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "dbengine/sql_common.h"
#include "dbengine/sqlite/table_lock.h"

namespace dbengine::sqlite {
namespace {

constexpr int kBlockSize = 512;

// An empty list gives an empty string, which callers use to tell that there is nothing to list.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// Placeholders carry their number, so a binding depends on that number and not on where the
// placeholder stands in the text: parameter(3) is "?3".
std::string parameter(std::size_t index) {
  return "?" + std::to_string(index);
}

// A row inside the cache is "wide": the fields in declaration order, followed by the rowid when
// the table has a reachable one. orderColumns, selectList, fetch and locatorAt all rely on that
// layout and must change together.
class SqliteTable final : public TableCursor {
 public:
  SqliteTable(std::shared_ptr<Connection> connection, std::string name, bool exclusive)
      : connection_(std::move(connection)),
        name_(std::move(name)),
        lock_(connection_->path, name_, exclusive) {
    // Must come before the cache is made: orderColumns reads keys_, rowidName_ and the number of
    // fields, which describe fills in. The callback below captures this, so the object must stay
    // at one address.
    describe();
    cache_.emplace(kBlockSize, orderColumns(),
                   [this](const std::vector<Value>* after, std::int64_t offset, int limit) {
                     return fetch(after, offset, limit);
                   });
  }

  ~SqliteTable() override {
    // Autocommit is off only while a transaction is open, so one that SQLite has already ended is
    // left alone. The raw sqlite3_exec is used because execute throws, which a destructor must not
    // do. A failed COMMIT falls back to ROLLBACK so that the shared connection is not left inside
    // a transaction.
    if (batchDepth_ > 0 && !sqlite3_get_autocommit(db())) {
      // What was stored stays stored, as it does in a file table.
      if (sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  const std::vector<FieldDesc>& fields() const override { return fields_; }
  const std::string& tableName() const override { return name_; }
  std::vector<int> keyFields() const override { return keys_; }
  // SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name; only 1
  // counts as read-only here.
  bool isReadOnly() const override { return sqlite3_db_readonly(db(), "main") == 1; }

  std::int64_t recordCount() override {
    // The count is kept until changed() or endBatch drops it, so repeated position lookups do not
    // scan the table again.
    if (!count_) {
      sqlite3_stmt* stmt = statement(countStmt_, [&] { return "SELECT count(*) FROM " + table(); });
      StatementUse use(stmt);
      const int rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) raise(db(), rc, status::ioError, context());
      count_ = sqlite3_column_int64(stmt, 0);
    }
    return *count_;
  }

  void readRecord(std::int64_t position, Row& row) override {
    // Cuts off the rowid at the end of a wide row: with 3 fields the cached row may hold 4 values,
    // and the caller gets the first 3.
    const Row& wide = cache_->row(position, recordCount());
    row.assign(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(fields_.size()));
  }

  void appendRecord(const Row& row) override {
    requireWritable();
    // Conversion comes first, so a row with a wrong field count or an unstorable value throws
    // before anything is bound or the cache is dropped.
    const Row values = coerced(row);
    sqlite3_stmt* stmt = statement(insertStmt_, [&] { return insertSql(); });
    StatementUse use(stmt);
    bindAll(stmt, values, 1);
    step(stmt);
    changed();
  }

  // Appends reuse one statement and one row of converted values; SQLite undoes only the
  // statement that fails, so the rows before a refused one stay in the open transaction.
  void writeRecords(std::span<const Row> rows, const std::vector<bool>* assigned,
                    std::size_t& stored) override {
    stored = 0;
    // The mask matters only where a key can match an existing record, so that case goes to the
    // base class. Without a key each row is inserted whole, and the mask is ignored.
    if (assigned && !keys_.empty()) return TableCursor::writeRecords(rows, assigned, stored);
    requireWritable();
    sqlite3_stmt* stmt = statement(insertStmt_, [&] { return insertSql(); });
    // A known count stays known (counting a large table reads all of it).
    const std::optional<std::int64_t> before = count_;
    // One call covers the whole run, since nothing in the loop reads through the cache. It also
    // clears count_, which is why the old count is copied beforehand.
    changed();
    auto recount = [&] {
      if (before) count_ = *before + static_cast<std::int64_t>(stored);
    };
    try {
      // The buffers get their full size before the loop because bound_ will hold pointers into
      // scratch_ and SQLite will read texts inside formatted_; resizing them while a row is bound
      // would leave those pointers dangling.
      formatted_.resize(fields_.size());
      scratch_.resize(fields_.size());
      bound_.resize(fields_.size());
      for (const Row& row : rows) {
        makeReady(row);
        // Ends before scratch_ or the row changes, so SQLite may read their values in place.
        StatementUse use(stmt);
        for (std::size_t i = 0; i < bound_.size(); ++i)
          bindValueInPlace(stmt, static_cast<int>(i) + 1, *bound_[i], formatted_[i]);
        step(stmt);
        // Counted only after the step succeeded. If the count was 100 and the third row is
        // refused, stored is 2 and recount sets 102, which matches the rows still in the table
        // when a batch is open.
        ++stored;
      }
    } catch (...) {
      recount();
      throw;
    }
    recount();
  }

  void updateRecord(std::int64_t position, const Row& row) override {
    requireWritable();
    const Row values = coerced(row);
    // The locator holds the values as stored, not those of the new row, so an update may change
    // the key itself: SET writes the new key while WHERE still finds the old one. It is a copy, so
    // it does not depend on the cached row staying in place.
    const std::vector<Value> locator = locatorAt(position);
    sqlite3_stmt* stmt = statement(updateStmt_, [&] {
      std::vector<std::string> sets;
      // The fields take the first parameters and the locator follows: with 3 fields SET uses ?1 to
      // ?3 and WHERE starts at ?4.
      for (std::size_t i = 0; i < fields_.size(); ++i)
        sets.push_back(quoteIdentifier(fields_[i].name) + " = " + parameter(i + 1));
      return "UPDATE " + table() + " SET " + joined(sets, ", ") + " WHERE " +
             locatorCondition(fields_.size() + 1);
    });
    StatementUse use(stmt);
    bindAll(stmt, values, 1);
    bindAll(stmt, locator, static_cast<int>(fields_.size()) + 1);
    step(stmt);
    changed();
  }

  void deleteRecord(std::int64_t position) override {
    requireWritable();
    const std::vector<Value> locator = locatorAt(position);
    sqlite3_stmt* stmt = statement(
        deleteStmt_, [&] { return "DELETE FROM " + table() + " WHERE " + locatorCondition(1); });
    StatementUse use(stmt);
    bindAll(stmt, locator, 1);
    step(stmt);
    changed();
  }

  UpsertResult upsertRecord(const Row& row) override {
    if (keys_.empty()) {
      appendRecord(row);
      return UpsertResult::inserted;
    }
    requireWritable();
    const Row values = coerced(row);
    // Asked before the write, because afterwards the key exists in either case and the statement
    // does not tell an insert from an update.
    const bool exists = keyExists(values);
    sqlite3_stmt* stmt = statement(upsertStmt_, [&] { return upsertSql(); });
    StatementUse use(stmt);
    bindAll(stmt, values, 1);
    step(stmt);
    changed();
    return exists ? UpsertResult::updated : UpsertResult::inserted;
  }

  // An update that changes only the assigned fields; unassigned ones stay as they are.
  UpsertResult upsertRecordFields(const Row& row, const std::vector<bool>& assigned) override {
    // A mask without a false entry, including an empty one, means a full upsert. The mask kept
    // below is therefore never empty, so the initial empty partialMask_ cannot be mistaken for a
    // match.
    if (keys_.empty() || std::find(assigned.begin(), assigned.end(), false) == assigned.end())
      return upsertRecord(row);
    requireWritable();
    const Row values = coerced(row);
    const bool exists = keyExists(values);
    // The SQL text depends on the mask, so the slot holds the statement for one mask at a time. A
    // different mask must empty it first, or statement() would hand back the old text; runs of
    // rows with the same mask reuse it.
    if (assigned != partialMask_) {
      partialStmt_.reset();
      partialMask_ = assigned;
    }
    sqlite3_stmt* stmt = statement(partialStmt_, [&] { return upsertSql(&assigned); });
    StatementUse use(stmt);
    // All values are bound, even unassigned ones: the INSERT part stores the full row when the key
    // is new, and the mask limits only the update of an existing record.
    bindAll(stmt, values, 1);
    step(stmt);
    changed();
    return exists ? UpsertResult::updated : UpsertResult::inserted;
  }

  void beginBatch() override {
    // IMMEDIATE takes the write lock at once, so a busy database is reported here instead of at a
    // later write. The depth grows only after success, so a failed BEGIN leaves no batch open.
    if (batchDepth_ == 0) execute(db(), "BEGIN IMMEDIATE", status::ioError, context());
    ++batchDepth_;
  }

  void endBatch(bool commit) override {
    // An unmatched call is ignored, and an inner level only lowers the depth; its commit flag has
    // no effect. At depth 2 the first call leaves 1 and returns, and the second one decides
    // between COMMIT and ROLLBACK.
    if (batchDepth_ == 0 || --batchDepth_ > 0) return;
    cache_->invalidate();
    // What the batch counted holds only when it is committed.
    const bool alreadyEnded = sqlite3_get_autocommit(db());  // SQLite ended it after a failure
    if (alreadyEnded || !commit) count_.reset();
    // With no transaction left, COMMIT or ROLLBACK would itself fail.
    if (alreadyEnded) return;
    if (!commit) return execute(db(), "ROLLBACK", status::ioError, context());
    try {
      execute(db(), "COMMIT", status::ioError, context());
    } catch (const EngineError&) {
      // A COMMIT that fails, for instance on a busy database, can leave the transaction open.
      // Rolling back lets the next beginBatch start, and its result is ignored so that the caller
      // sees the error of the COMMIT.
      count_.reset();
      sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  sqlite3* db() const { return connection_->db.get(); }
  std::string table() const { return quoteIdentifier(name_); }
  std::vector<std::string> context() const { return {"Table: " + name_}; }
  bool hasRowid() const { return !rowidName_.empty(); }

  // Columns, key and row locator from the table's declaration.
  void describe() {
    StatementPtr info =
        prepare(db(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)",
                status::ioError, context());
    bindValue(info.get(), 1, name_);
    std::vector<std::pair<int, int>> keyOrder;  // (position in key, field index)
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
      const auto text = [&](int column) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), column));
        return std::string(value ? value : "");
      };
      FieldDesc field = fieldFromDeclaredType(text(0), text(1));
      field.required = sqlite3_column_int(info.get(), 2) != 0;
      // pk is 0 outside the key and otherwise the 1-based place within it, which may differ from
      // the column order. For columns a, b with PRIMARY KEY (b, a) the pairs are (2,0) and (1,1);
      // sorted, they make keys_ {1, 0}.
      if (const int pk = sqlite3_column_int(info.get(), 3); pk > 0)
        keyOrder.emplace_back(pk, static_cast<int>(fields_.size()));
      fields_.push_back(std::move(field));
    }
    if (rc != SQLITE_DONE) raise(db(), rc, status::ioError, context());
    if (fields_.empty()) throw EngineError::fromStatus(status::noSuchTable, context());
    std::sort(keyOrder.begin(), keyOrder.end());
    for (const auto& [position, index] : keyOrder) keys_.push_back(index);
    findRowidName();
  }

  // The name under which the rowid is reachable (a column may take "rowid" for itself); none in
  // WITHOUT ROWID tables.
  void findRowidName() {
    // The three names are aliases of the same rowid, so the first one not used by a column settles
    // the matter. The probe is only prepared, never run; if it does not compile, rowidName_ stays
    // empty, as it does when columns take all three names.
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
      const bool taken = std::any_of(fields_.begin(), fields_.end(), [&](const FieldDesc& f) {
        return sql::equalsIgnoreCase(f.name, candidate);
      });
      if (taken) continue;
      const std::string probe =
          std::string("SELECT ") + candidate + " FROM " + table() + " LIMIT 0";
      sqlite3_stmt* stmt = nullptr;
      const int rc = sqlite3_prepare_v2(db(), probe.c_str(), -1, &stmt, nullptr);
      StatementPtr owned(stmt);
      if (rc == SQLITE_OK) rowidName_ = candidate;
      return;
    }
  }

  std::vector<int> orderColumns() const {
    // Indexes into a wide row, with the key preferred over the rowid; fields_.size() is the slot
    // just past the fields, where fetch puts the rowid. An empty result means that rows have no
    // defined order and requireWritable refuses edits.
    if (!keys_.empty()) return keys_;
    if (hasRowid()) return {static_cast<int>(fields_.size())};
    return {};
  }

  std::string orderList() const {
    // Names the same columns as orderColumns, in the same sequence; fetch pairs the two when it
    // compares against the last row.
    if (keys_.empty()) return rowidName_;
    std::vector<std::string> names;
    for (int key : keys_) names.push_back(quoteIdentifier(fields_[key].name));
    return joined(names, ", ");
  }

  std::string selectList() const {
    std::vector<std::string> names;
    for (const FieldDesc& field : fields_) names.push_back(quoteIdentifier(field.name));
    // The rowid comes last so that column i of the result is always field i.
    if (hasRowid()) names.push_back(rowidName_);
    return joined(names, ", ");
  }

  std::string insertSql() const {
    std::vector<std::string> names, params;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      names.push_back(quoteIdentifier(fields_[i].name));
      // Parameter i + 1 belongs to field i, which is what bindAll with a first parameter of 1
      // supplies.
      params.push_back(parameter(i + 1));
    }
    return "INSERT INTO " + table() + " (" + joined(names, ", ") + ") VALUES (" +
           joined(params, ", ") + ")";
  }

  // `assigned`, when given, limits the update to the marked fields.
  std::string upsertSql(const std::vector<bool>* assigned = nullptr) const {
    std::vector<std::string> keyNames, sets;
    for (int key : keys_) keyNames.push_back(quoteIdentifier(fields_[key].name));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (std::find(keys_.begin(), keys_.end(), static_cast<int>(i)) != keys_.end()) continue;
      // Fields beyond the end of a short mask count as assigned.
      if (assigned && i < assigned->size() && !(*assigned)[i]) continue;
      const std::string name = quoteIdentifier(fields_[i].name);
      // "excluded" is SQLite's name for the row the INSERT tried to store, so the new values need
      // not be bound a second time.
      sets.push_back(name + " = excluded." + name);
    }
    // With nothing to set, as in a table made up of key columns only, DO NOTHING is used because
    // an empty SET list is not valid SQL. For a key id and a field name the ending is ON CONFLICT
    // ("id") DO UPDATE SET "name" = excluded."name".
    return insertSql() + " ON CONFLICT (" + joined(keyNames, ", ") + ") DO " +
           (sets.empty() ? "NOTHING" : "UPDATE SET " + joined(sets, ", "));
  }

  // "rowid = ?n" or "k1 = ?n AND k2 = ?n+1".
  std::string locatorCondition(std::size_t firstParameter) const {
    // The rowid is preferred even when there is a key. SQLite allows NULL in many primary keys,
    // and "= NULL" matches no row, whereas the rowid still finds it. The choice must agree with
    // locatorAt, which supplies the values.
    if (hasRowid()) return rowidName_ + " = " + parameter(firstParameter);
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < keys_.size(); ++i)
      terms.push_back(quoteIdentifier(fields_[keys_[i]].name) + " = " +
                      parameter(firstParameter + i));
    return joined(terms, " AND ");
  }

  std::vector<Row> fetch(const std::vector<Value>* after, std::int64_t offset, int limit) {
    const std::vector<int> order = orderColumns();
    // With the order values of a preceding row, the query continues after them and ignores
    // `offset`, which lets SQLite seek instead of stepping over the skipped rows. Without them, or
    // in a table with no order, it skips `offset` rows.
    const bool keyset = after && !order.empty();
    sqlite3_stmt* stmt;
    if (keyset) {
      stmt = statement(afterStmt_, [&] {
        std::vector<std::string> params;
        for (std::size_t i = 0; i < order.size(); ++i) params.push_back(parameter(i + 1));
        // Several key columns are compared as a row value, column by column from the left: after
        // (1, 9) comes (2, 0). Testing each column separately would lose such rows. With two keys
        // the limit is ?3.
        const std::string left = order.size() == 1 ? orderList() : "(" + orderList() + ")";
        const std::string right = order.size() == 1 ? params[0] : "(" + joined(params, ", ") + ")";
        return "SELECT " + selectList() + " FROM " + table() + " WHERE " + left + " > " + right +
               " ORDER BY " + orderList() + " LIMIT " + parameter(order.size() + 1);
      });
    } else {
      stmt = statement(firstStmt_, [&] {
        const std::string orderBy = order.empty() ? "" : " ORDER BY " + orderList();
        return "SELECT " + selectList() + " FROM " + table() + orderBy + " LIMIT ?1 OFFSET ?2";
      });
    }
    StatementUse use(stmt);
    if (keyset) {
      bindAll(stmt, *after, 1);
      // The limit's number is taken from `after`, so `after` must hold exactly one value per order
      // column to agree with the SQL above.
      sqlite3_bind_int(stmt, static_cast<int>(after->size()) + 1, limit);
    } else {
      sqlite3_bind_int(stmt, 1, limit);
      sqlite3_bind_int64(stmt, 2, offset);
    }
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(limit));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row(fields_.size(), Value{});
      // Makes room for the rowid, so that adding it does not reallocate the row.
      row.reserve(fields_.size() + 1);
      for (std::size_t i = 0; i < fields_.size(); ++i)
        readColumnInto(stmt, static_cast<int>(i), fields_[i], row[i]);
      if (hasRowid())
        row.push_back(static_cast<std::int64_t>(
            sqlite3_column_int64(stmt, static_cast<int>(fields_.size()))));
      rows.push_back(std::move(row));
    }
    // The loop also ends on an error, so rows read up to then are discarded by the throw and a
    // partial block is not mistaken for the end of the table.
    if (rc != SQLITE_DONE) raise(db(), rc, status::ioError, context());
    return rows;
  }

  // The values that address the record at `position`: its rowid, or its key.
  std::vector<Value> locatorAt(std::int64_t position) {
    const Row& wide = cache_->row(position, recordCount());
    // Makes the same choice as locatorCondition, and returns copies because `wide` refers to a row
    // inside the cache.
    if (hasRowid()) return {wide[fields_.size()]};
    std::vector<Value> key;
    for (int index : keys_) key.push_back(wide[static_cast<std::size_t>(index)]);
    return key;
  }

  bool keyExists(const Row& values) {
    sqlite3_stmt* stmt = statement(existsStmt_, [&] {
      std::vector<std::string> terms;
      for (std::size_t i = 0; i < keys_.size(); ++i)
        terms.push_back(quoteIdentifier(fields_[keys_[i]].name) + " = " + parameter(i + 1));
      return "SELECT 1 FROM " + table() + " WHERE " + joined(terms, " AND ");
    });
    StatementUse use(stmt);
    // Parameters run in key order while the values are picked by field index; with keys_ {1, 0},
    // ?1 gets values[1]. A NULL key value matches nothing, so the key counts as absent.
    for (std::size_t i = 0; i < keys_.size(); ++i)
      bindValue(stmt, static_cast<int>(i) + 1, values[static_cast<std::size_t>(keys_[i])]);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) raise(db(), rc, status::ioError, context());
    return rc == SQLITE_ROW;
  }

  Row coerced(const Row& row) const {
    Row out;
    coerceInto(row, out);
    return out;
  }

  // Shared by coerceInto and makeReady, so single edits and bulk writes convert values alike.
  static sql::CoercionRules coercionRules() {
    sql::CoercionRules rules;
    rules.integerRanges = false;  // every SQLite integer column holds 64 bits
    rules.maxDecimalDigits = 15;  // NUMERIC affinity keeps 15 significant digits of a fraction
    return rules;
  }

  // `row` converted to the fields into `out`; throws fieldCountMismatch or valueNotStorable.
  void coerceInto(const Row& row, Row& out) const {
    if (row.size() != fields_.size())
      throw EngineError::fromStatus(status::fieldCountMismatch, context());
    const sql::CoercionRules rules = coercionRules();
    out.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      // A field without a native type takes the value as it is, in whatever storage class it has.
      if (fields_[i].nativeType.empty())
        out[i] = row[i];
      else
        sql::coerceInto(row[i], fields_[i], out[i], rules);
    }
  }

  // Points bound_ at the values that store `row`: its own where they are already what the fields
  // store (as the batch move gives them), without copying them, the others coerced into
  // scratch_. Throws as coerceInto.
  void makeReady(const Row& row) {
    if (row.size() != fields_.size())
      throw EngineError::fromStatus(status::fieldCountMismatch, context());
    const sql::CoercionRules rules = coercionRules();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (fields_[i].nativeType.empty() || sql::isCoerced(row[i], fields_[i], rules)) {
        // The pointer lasts only until the row or scratch_[i] changes. writeRecords must have
        // sized bound_ and scratch_ before this runs, since the elements are assigned without
        // growing them.
        bound_[i] = &row[i];
      } else {
        sql::coerceInto(row[i], fields_[i], scratch_[i], rules);
        bound_[i] = &scratch_[i];
      }
    }
  }

  void bindAll(sqlite3_stmt* stmt, const std::vector<Value>& values, int first) {
    // `first` is the parameter number of values[0]: with first 4, two values go to ?4 and ?5.
    for (std::size_t i = 0; i < values.size(); ++i)
      bindValue(stmt, first + static_cast<int>(i), values[i]);
  }

  void step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) raise(db(), rc, status::ioError, context());
  }

  void requireWritable() const {
    if (isReadOnly()) throw EngineError::fromStatus(status::tableReadOnly, context());
    // Without a key or a rowid no record can be addressed, so every edit is refused, appends
    // included. Read-only is tested first and therefore is the error reported when both apply.
    if (orderColumns().empty()) throw EngineError::fromStatus(status::notEditable, context());
  }

  void changed() {
    // Positions and the count both depend on the table's contents, so they are dropped together;
    // the prepared statements stay usable.
    count_.reset();
    cache_->invalidate();
  }

  // The statement in `slot`, prepared from `sql()` on first use.
  sqlite3_stmt* statement(StatementPtr& slot, const std::function<std::string()>& sql) {
    // The SQL text is built only while the slot is empty, so a slot must stand for one fixed text
    // unless it is reset first, as partialStmt_ is. If preparing throws, the slot stays empty and
    // the next call tries again.
    if (!slot) slot = prepare(db(), sql(), status::ioError, context());
    return slot.get();
  }

  // Members are destroyed in reverse order, so the statements are finalized before lock_ and the
  // connection go. lock_ is also built from the two members above it, which must stay in front.
  std::shared_ptr<Connection> connection_;
  std::string name_;
  TableLock lock_;
  std::vector<FieldDesc> fields_;
  std::vector<int> keys_;
  Row scratch_;                         // writeRecords' converted values, reused
  std::vector<const Value*> bound_;     // writeRecords' values as stored (see makeReady)
  std::vector<std::string> formatted_;  // date and time texts bound in place by writeRecords
  // Empty when the rowid cannot be reached; hasRowid tests exactly this.
  std::string rowidName_;
  std::optional<sql::BlockCache> cache_;
  std::optional<std::int64_t> count_;
  int batchDepth_ = 0;
  StatementPtr firstStmt_, afterStmt_, countStmt_, insertStmt_, updateStmt_, deleteStmt_,
      existsStmt_, upsertStmt_, partialStmt_;
  std::vector<bool> partialMask_;
};

}  // namespace

// Looks the name up without regard to ASCII case, with an exact match sorted first because the
// comparison yields 1 and the order is descending. Views are not found, and no match gives an
// empty string.
std::string findTableName(sqlite3* db, const std::string& name) {
  StatementPtr stmt = prepare(db,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                              "name = ?1 COLLATE NOCASE ORDER BY name = ?1 DESC, rowid LIMIT 1",
                              status::ioError);
  bindValue(stmt.get(), 1, name);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    const auto* found = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    return found ? found : "";
  }
  if (rc != SQLITE_DONE) raise(db, rc, status::ioError, {"Table: " + name});
  return {};
}

std::unique_ptr<TableCursor> openTable(std::shared_ptr<Connection> connection,
                                       const std::string& name, bool exclusive) {
  // The cursor is opened under the stored spelling, so "ORDERS" and "orders" reach the lock and
  // the messages as one name. The lookup must precede the move of `connection` below.
  const std::string stored = findTableName(connection->db.get(), name);
  if (stored.empty()) throw EngineError::fromStatus(status::noSuchTable, {"Table: " + name});
  return std::make_unique<SqliteTable>(std::move(connection), stored, exclusive);
}

}  // namespace dbengine::sqlite
