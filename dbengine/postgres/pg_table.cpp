#include "dbengine/postgres/pg_table.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <span>

#include "dbengine/sql_common.h"

namespace dbengine::postgres {
namespace {

constexpr int kBlockSize = 512;
// Groups of at least this many rows go through COPY; smaller ones as one pipeline of single-row
// statements, which takes fewer round trips for them.
constexpr std::size_t kCopyMinimum = 16;
// COPY data goes out in pieces of about this size as it is encoded; the first piece of a group is
// smaller, so that the server starts storing the group early.
constexpr std::size_t kCopyPiece = std::size_t{256} << 10;
constexpr std::size_t kFirstCopyPiece = std::size_t{16} << 10;
constexpr const char* kLockClass = "1263752274";  // first advisory-lock key: "KSTR"

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

std::string parameter(std::size_t index) {
  return "$" + std::to_string(index);
}

struct TableIdentity {
  std::string oid;
  std::string schema;
  std::string name;
  // COPY FROM bypasses rewrite rules and is refused under row-level security: such tables take
  // INSERT statements only.
  bool copyable = true;
};

// The visible ordinary or partitioned table named `name` in any case, the exact case first.
std::optional<TableIdentity> resolve(PGconn* conn, const std::string& name) {
  Parameters params;
  params.add(name);
  ResultPtr result =
      run(conn,
          "SELECT c.oid, n.nspname, c.relname, NOT (c.relhasrules OR c.relrowsecurity) "
          "FROM pg_catalog.pg_class c "
          "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
          "WHERE c.relkind IN ('r', 'p') AND pg_catalog.pg_table_is_visible(c.oid) "
          "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
          "AND lower(c.relname) = lower($1) "
          "ORDER BY (c.relname = $1) DESC, c.relname LIMIT 1",
          params, status::ioError, {"Table: " + name});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return TableIdentity{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1),
                       PQgetvalue(result.get(), 0, 2),
                       std::string(PQgetvalue(result.get(), 0, 3)) == "t"};
}

class PostgresTable final : public TableCursor {
 public:
  PostgresTable(std::shared_ptr<Connection> connection, TableIdentity identity, bool exclusive)
      : connection_(std::move(connection)), identity_(std::move(identity)), exclusive_(exclusive) {
    table_ =
        quoteIdentifier(conn(), identity_.schema) + "." + quoteIdentifier(conn(), identity_.name);
    lock();
    try {
      describe();
    } catch (...) {
      unlock();
      throw;
    }
    cache_.emplace(kBlockSize, orderColumns(),
                   [this](const std::vector<Value>* after, std::int64_t offset, int limit) {
                     return fetch(after, offset, limit);
                   });
  }

  ~PostgresTable() override {
    if (batchDepth_ > 0 && PQtransactionStatus(conn()) != PQTRANS_IDLE) {
      // What was stored stays stored, as it does in a file table.
      ResultPtr(PQexec(conn(), "COMMIT"));
    }
    for (const auto& name : prepared_)
      ResultPtr(PQexec(conn(), ("DEALLOCATE " + quoteIdentifier(conn(), name)).c_str()));
    unlock();
  }

  const std::vector<FieldDesc>& fields() const override { return fields_; }
  const std::string& tableName() const override { return identity_.name; }
  std::vector<int> keyFields() const override { return keys_; }

  std::int64_t recordCount() override {
    if (!count_) {
      ResultPtr result =
          run(conn(), "SELECT count(*) FROM " + table_, {}, status::ioError, context());
      count_ = std::stoll(PQgetvalue(result.get(), 0, 0));
    }
    return *count_;
  }

  void readRecord(std::int64_t position, Row& row) override {
    const Row& wide = cache_->row(position, recordCount());
    row.assign(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(fields_.size()));
  }

  void appendRecord(const Row& row) override {
    const Row values = coerced(row);
    Parameters params;
    const std::string name = insertStatement(values, false, params);
    write(name, params);
    changed();
  }

  void updateRecord(std::int64_t position, const Row& row) override {
    const Row values = coerced(row);
    const std::vector<Value> locator = locatorAt(position);
    const std::string name = prepared("update", [&] {
      std::vector<std::string> sets;
      for (std::size_t i = 0; i < fields_.size(); ++i)
        sets.push_back(quoteIdentifier(conn(), fields_[i].name) + " = " + parameter(i + 1));
      return "UPDATE " + table_ + " SET " + joined(sets, ", ") + " WHERE " +
             locatorCondition(fields_.size() + 1);
    });
    Parameters params;
    for (const Value& value : values) params.add(value);
    for (const Value& value : locator) params.add(value);
    write(name, params);
    changed();
  }

  void deleteRecord(std::int64_t position) override {
    const std::vector<Value> locator = locatorAt(position);
    const std::string name = prepared(
        "delete", [&] { return "DELETE FROM " + table_ + " WHERE " + locatorCondition(1); });
    Parameters params;
    for (const Value& value : locator) params.add(value);
    write(name, params);
    changed();
  }

  UpsertResult upsertRecord(const Row& row) override {
    if (keys_.empty()) {
      appendRecord(row);
      return UpsertResult::inserted;
    }
    const Row values = coerced(row);
    Parameters params;
    const std::string name = insertStatement(values, true, params);
    ResultPtr result = write(name, params);
    changed();
    const bool inserted =
        PQntuples(result.get()) == 1 && std::string(PQgetvalue(result.get(), 0, 0)) == "t";
    return inserted ? UpsertResult::inserted : UpsertResult::updated;
  }

  // An update that changes only the assigned fields; unassigned ones stay as they are.
  UpsertResult upsertRecordFields(const Row& row, const std::vector<bool>& assigned) override {
    if (keys_.empty() || std::find(assigned.begin(), assigned.end(), false) == assigned.end())
      return upsertRecord(row);
    const Row values = coerced(row);
    Parameters params;
    const std::string name = insertStatement(values, true, params, &assigned);
    ResultPtr result = write(name, params);
    changed();
    const bool inserted =
        PQntuples(result.get()) == 1 && std::string(PQgetvalue(result.get(), 0, 0)) == "t";
    return inserted ? UpsertResult::inserted : UpsertResult::updated;
  }

  // Inside a batch a group of rows goes through COPY under one savepoint: straight into the table
  // for an append, into a temporary staging table and from there with one INSERT ... ON CONFLICT
  // for an upsert. When the server refuses the group, the savepoint undoes it and the rows go
  // again in one pipeline of the single-row statements: the first refused row then gives the
  // error a single write gives, and the rows before it are stored (sent once more alone), so
  // that they stay and the batch's earlier groups are untouched.
  void writeRecords(std::span<const Row> rows, const std::vector<bool>* assigned,
                    std::size_t& stored) override {
    stored = 0;
    if (rows.size() < 2 || batchDepth_ == 0 || PQtransactionStatus(conn()) != PQTRANS_INTRANS)
      return TableCursor::writeRecords(rows, assigned, stored);
    if (coerced_.size() < rows.size()) coerced_.resize(rows.size());
    ready_.resize(rows.size());
    std::exception_ptr refusal;  // a value that does not fit; the rows before it go
    std::size_t count = 0;
    changed();
    Streamed streamed = Streamed::notTried;
    if (rows.size() >= kCopyMinimum && identity_.copyable && streamable())
      streamed = streamGroup(rows, assigned, count, refusal);
    if (streamed == Streamed::stored) {
      stored = count;
      if (refusal) std::rethrow_exception(refusal);
      return;
    }
    if (!refusal) {
      try {
        for (; count < rows.size(); ++count) makeReady(rows[count], count);
      } catch (const EngineError&) {
        refusal = std::current_exception();
      }
    }
    if (streamed != Streamed::refused && count >= kCopyMinimum && identity_.copyable &&
        sameDefaults(count) && copyGroup(count, assigned)) {
      stored = count;
      if (refusal) std::rethrow_exception(refusal);
      return;
    }
    if (pending_.size() < count) pending_.resize(count);
    pendingNames_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      pending_[i].clear();
      pendingNames_[i] = &writeStatement(*ready_[i], assigned, pending_[i]);
    }
    while (count > 0) {
      std::optional<Refused> refused = sendPipelined(count);
      if (!refused) break;
      run(conn(), "ROLLBACK TO SAVEPOINT kestrel_group", {}, status::ioError, context());
      run(conn(), "RELEASE SAVEPOINT kestrel_group", {}, status::ioError, context());
      count = refused->row;
      refusal = refused->error;
    }
    stored = count;
    if (refusal) std::rethrow_exception(refusal);
  }

  // A group costs three round trips (savepoint and COPY's start, its end, the release), and the
  // server reads a group while the next is made: large groups keep it busy.
  std::size_t writeGroupSize() const override { return 10000; }

  void beginBatch() override {
    if (batchDepth_ == 0 && PQtransactionStatus(conn()) == PQTRANS_IDLE)
      run(conn(), "BEGIN", {}, status::ioError, context());
    ++batchDepth_;
  }

  void endBatch(bool commit) override {
    if (batchDepth_ == 0 || --batchDepth_ > 0) return;
    changed();
    if (PQtransactionStatus(conn()) == PQTRANS_IDLE) return;
    run(conn(), commit ? "COMMIT" : "ROLLBACK", {}, status::ioError, context());
  }

 private:
  PGconn* conn() const { return connection_->conn.get(); }
  std::vector<std::string> context() const { return {"Table: " + identity_.name}; }
  bool hasCtid() const { return keys_.empty(); }

  void lock() {
    Parameters params;
    params.addText(kLockClass);
    params.addText(std::to_string(static_cast<std::int32_t>(std::stoul(identity_.oid))));
    const std::string function =
        exclusive_ ? "pg_try_advisory_lock" : "pg_try_advisory_lock_shared";
    ResultPtr result = run(conn(), "SELECT pg_catalog." + function + "($1::int4, $2::int4)", params,
                           status::ioError, context());
    if (std::string(PQgetvalue(result.get(), 0, 0)) != "t")
      throw EngineError::fromStatus(status::tableInUse, context());
    locked_ = true;
  }

  void unlock() {
    if (!locked_ || PQstatus(conn()) != CONNECTION_OK) return;
    locked_ = false;
    Parameters params;
    params.addText(kLockClass);
    params.addText(std::to_string(static_cast<std::int32_t>(std::stoul(identity_.oid))));
    const std::string function = exclusive_ ? "pg_advisory_unlock" : "pg_advisory_unlock_shared";
    ResultPtr(PQexecParams(
        conn(), ("SELECT pg_catalog." + function + "($1::int4, $2::int4)").c_str(), params.count(),
        nullptr, params.values(), params.lengths(), params.formats(), 0));
  }

  void describe() {
    Parameters params;
    params.addText(identity_.oid);
    ResultPtr columns =
        run(conn(),
            "SELECT a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
            "pg_catalog.format_type(a.atttypid, a.atttypmod), "
            "(a.attidentity <> '' OR coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') "
            "LIKE 'nextval(%'), a.attidentity = 'a' "
            "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d "
            "ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
            "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
            params, status::ioError, context());
    for (int i = 0; i < PQntuples(columns.get()); ++i) {
      FieldDesc field = fieldFromType(
          PQgetvalue(columns.get(), i, 0),
          static_cast<unsigned>(std::stoul(PQgetvalue(columns.get(), i, 1))),
          std::stoi(PQgetvalue(columns.get(), i, 2)), PQgetvalue(columns.get(), i, 4));
      field.required = std::string(PQgetvalue(columns.get(), i, 3)) == "t";
      const bool serial = std::string(PQgetvalue(columns.get(), i, 5)) == "t";
      if (serial && field.type == FieldType::ftInteger) field.type = FieldType::ftAutoInc;
      autoIncrement_.push_back(serial);
      binaryCopy_.push_back(
          binaryCopyFor(static_cast<unsigned>(std::stoul(PQgetvalue(columns.get(), i, 1)))));
      generatedAlways_.push_back(std::string(PQgetvalue(columns.get(), i, 6)) == "t");
      fields_.push_back(std::move(field));
    }
    if (fields_.empty()) throw EngineError::fromStatus(status::noSuchTable, context());
    ResultPtr key = run(conn(),
                        "SELECT k.ord, a.attnum FROM pg_catalog.pg_index i "
                        "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
                        "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid "
                        "AND a.attnum = k.attnum "
                        "WHERE i.indrelid = $1::oid AND i.indisprimary ORDER BY k.ord",
                        params, status::ioError, context());
    ResultPtr attnums = run(conn(),
                            "SELECT attnum FROM pg_catalog.pg_attribute WHERE attrelid = $1::oid "
                            "AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
                            params, status::ioError, context());
    for (int i = 0; i < PQntuples(key.get()); ++i) {
      const std::string attnum = PQgetvalue(key.get(), i, 1);
      for (int f = 0; f < PQntuples(attnums.get()); ++f)
        if (attnum == PQgetvalue(attnums.get(), f, 0)) keys_.push_back(f);
    }
  }

  std::vector<int> orderColumns() const {
    if (!keys_.empty()) return keys_;
    return {static_cast<int>(fields_.size())};
  }

  std::string orderList() const {
    if (keys_.empty()) return "ctid";
    std::vector<std::string> names;
    for (int key : keys_) names.push_back(quoteIdentifier(conn(), fields_[key].name));
    return joined(names, ", ");
  }

  std::string selectList() const {
    std::vector<std::string> names;
    for (const FieldDesc& field : fields_) {
      const std::string name = quoteIdentifier(conn(), field.name);
      // money prints in the server's locale; numeric text is exact and plain.
      names.push_back(field.type == FieldType::ftCurrency ? name + "::numeric" : name);
    }
    if (hasCtid()) names.push_back("ctid");
    return joined(names, ", ");
  }

  std::string locatorCondition(std::size_t firstParameter) const {
    if (hasCtid()) return "ctid = " + parameter(firstParameter) + "::tid";
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < keys_.size(); ++i)
      terms.push_back(quoteIdentifier(conn(), fields_[keys_[i]].name) + " = " +
                      parameter(firstParameter + i));
    return joined(terms, " AND ");
  }

  std::vector<Row> fetch(const std::vector<Value>* after, std::int64_t offset, int limit) {
    Parameters params;
    std::string sql = "SELECT " + selectList() + " FROM " + table_;
    if (after) {
      std::vector<std::string> places;
      for (const Value& value : *after) {
        params.add(value);
        places.push_back(parameter(places.size() + 1) + (hasCtid() ? "::tid" : ""));
      }
      const bool single = places.size() == 1;
      sql += " WHERE " + (single ? orderList() : "(" + orderList() + ")") + " > " +
             (single ? places[0] : "(" + joined(places, ", ") + ")");
      sql += " ORDER BY " + orderList() + " LIMIT " + parameter(places.size() + 1);
      params.addText(std::to_string(limit));
    } else {
      sql += " ORDER BY " + orderList() + " LIMIT $1 OFFSET $2";
      params.addText(std::to_string(limit));
      params.addText(std::to_string(offset));
    }
    ResultPtr result = run(conn(), sql, params, status::ioError, context());
    std::vector<Row> rows;
    const int count = PQntuples(result.get());
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
      Row row;
      row.reserve(fields_.size() + 1);
      for (std::size_t c = 0; c < fields_.size(); ++c)
        row.push_back(readValue(result.get(), r, static_cast<int>(c), fields_[c]));
      if (hasCtid())
        row.push_back(std::string(PQgetvalue(result.get(), r, static_cast<int>(fields_.size()))));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::vector<Value> locatorAt(std::int64_t position) {
    const Row& wide = cache_->row(position, recordCount());
    if (hasCtid()) return {wide[fields_.size()]};
    std::vector<Value> key;
    for (int index : keys_) key.push_back(wide[static_cast<std::size_t>(index)]);
    return key;
  }

  // The prepared INSERT (or upsert) for this pattern of defaulted serial columns; fills `params`.
  // `assigned`, when given, limits an upsert's update to the marked fields.
  const std::string& insertStatement(const Row& values, bool upsert, Parameters& params,
                                     const std::vector<bool>* assigned = nullptr) {
    std::string& pattern = pattern_;
    pattern = upsert ? "upsert:" : "insert:";
    if (assigned)
      for (bool a : *assigned) pattern += a ? 'a' : 'u';
    pattern += ':';
    const std::size_t defaults = pattern.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const bool defaulted = autoIncrement_[i] && isNull(values[i]);
      pattern += defaulted ? 'D' : 'v';
      if (!defaulted) params.add(values[i]);
    }
    return prepared(pattern, [&] { return insertSql(pattern, defaults, upsert, assigned, 1); });
  }

  // INSERT of `rowCount` rows (an upsert with ON CONFLICT on the key when `upsert`) whose serial
  // columns marked 'D' in `pattern` from `defaults` on take their default. A single row reports
  // whether it was inserted.
  std::string insertSql(const std::string& pattern, std::size_t defaults, bool upsert,
                        const std::vector<bool>* assigned, std::size_t rowCount) const {
    std::vector<std::string> names;
    for (const FieldDesc& field : fields_) names.push_back(quoteIdentifier(conn(), field.name));
    std::string sql = "INSERT INTO " + table_ + " (" + joined(names, ", ") + ") VALUES ";
    std::size_t bound = 0;
    for (std::size_t r = 0; r < rowCount; ++r) {
      std::vector<std::string> places;
      for (std::size_t i = 0; i < names.size(); ++i)
        places.push_back(pattern[defaults + i] == 'D' ? std::string("DEFAULT")
                                                      : parameter(++bound));
      sql += (r ? ", (" : "(") + joined(places, ", ") + ")";
    }
    if (!upsert) return sql;
    sql += conflictClause(assigned);
    // xmax is zero only in a row version that this statement inserted.
    return rowCount == 1 ? sql + " RETURNING (xmax = 0)" : sql;
  }

  // ON CONFLICT on the key: updates the non-key fields (only those marked in `assigned` when
  // given), or does nothing when none is left.
  std::string conflictClause(const std::vector<bool>* assigned) const {
    std::vector<std::string> names;
    for (const FieldDesc& field : fields_) names.push_back(quoteIdentifier(conn(), field.name));
    std::vector<std::string> keyNames, sets;
    for (int key : keys_) keyNames.push_back(names[static_cast<std::size_t>(key)]);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (std::find(keys_.begin(), keys_.end(), static_cast<int>(i)) == keys_.end() &&
          (!assigned || i >= assigned->size() || (*assigned)[i]))
        sets.push_back(names[i] + " = EXCLUDED." + names[i]);
    return " ON CONFLICT (" + joined(keyNames, ", ") + ") DO " +
           (sets.empty() ? "NOTHING" : "UPDATE SET " + joined(sets, ", "));
  }

  // The server-side name of the statement for `purpose`, prepared from `sql()` on first use.
  template <typename Sql>
  const std::string& prepared(const std::string& purpose, Sql sql) {
    if (auto it = statements_.find(purpose); it != statements_.end()) return it->second;
    const std::string name = connection_->uniqueName("kestrel_statement_");
    ResultPtr result(PQprepare(conn(), name.c_str(), sql().c_str(), 0, nullptr));
    check(conn(), result.get(), status::ioError, context());
    prepared_.push_back(name);
    return statements_[purpose] = name;
  }

  // The statement that stores `values` (coerced) as appendRecord (no `assigned`) or
  // upsertRecordFields would; fills `params`.
  const std::string& writeStatement(const Row& values, const std::vector<bool>* assigned,
                                    Parameters& params) {
    if (!assigned || keys_.empty()) return insertStatement(values, false, params);
    const bool all = std::find(assigned->begin(), assigned->end(), false) == assigned->end();
    return insertStatement(values, true, params, all ? nullptr : assigned);
  }

  enum class Streamed { notTried, stored, refused, textNeeded };

  // Whether every group goes to COPY with every column, whatever its values: no column the
  // server fills when it is left out.
  bool streamable() const {
    return std::find(autoIncrement_.begin(), autoIncrement_.end(), true) == autoIncrement_.end() &&
           std::find(generatedAlways_.begin(), generatedAlways_.end(), true) ==
               generatedAlways_.end();
  }

  // Stores `rows` through one COPY under a savepoint as copyGroup does, but coerces each row just
  // before it is encoded and sent, so that the server stores the group while the client still
  // converts it. `count` ends as the number of rows made ready (see makeReady): up to the first
  // that does not fit (its error in `refusal`; the rows before it are stored), or all. Returns
  // `refused` when the server refused the group or the copy could not start (nothing of the
  // group is stored), and `textNeeded` when a value has no binary form: the group was undone, to
  // go again through copyGroup in text. Throws when the connection fails.
  Streamed streamGroup(std::span<const Row> rows, const std::vector<bool>* assigned,
                       std::size_t& count, std::exception_ptr& refusal) {
    copyColumns_.assign(fields_.size(), true);
    const bool upsert = assigned && !keys_.empty();
    const bool binary =
        std::find(binaryCopy_.begin(), binaryCopy_.end(), BinaryCopy::none) == binaryCopy_.end();
    const std::string columns = copyColumnList();
    const std::string target = upsert ? stagingTable() : table_;
    const std::string before =
        upsert ? "SAVEPOINT kestrel_group; " + stagingDefinition() + "; TRUNCATE " + target + "; "
               : std::string("SAVEPOINT kestrel_group; ");
    bool textNeeded = false;
    try {
      startCopy(before, target, columns, binary);
      copyData_.clear();
      if (binary) copyData_.append(kBinaryCopyHeader);
      // A small first piece, so that the server starts reading early.
      std::size_t piece = kFirstCopyPiece;
      bool sent = true;
      while (sent && count < rows.size()) {
        try {
          makeReady(rows[count], count);
        } catch (const EngineError&) {
          refusal = std::current_exception();
          break;
        }
        if (binary && !appendBinaryRow(count)) {
          textNeeded = true;
          ++count;
          break;
        }
        if (!binary) appendCopyRow(count, false);
        ++count;
        if (copyData_.size() >= piece) {
          sent = sendPiece();
          piece = kCopyPiece;
        }
      }
      if (textNeeded) {
        // The server refuses the copy and the savepoint undoes it; the error is expected.
        try {
          finishCopy(sent, "a value has no binary form");
        } catch (const EngineError&) {
          if (PQstatus(conn()) != CONNECTION_OK) throw;
        }
      } else {
        if (sent && binary) copyData_.append(kBinaryCopyTrailer);
        if (sent && !copyData_.empty()) sent = sendPiece();
        finishCopy(sent, nullptr);
        releaseGroup(upsert, columns, assigned);
        return Streamed::stored;
      }
    } catch (const EngineError&) {
      if (PQstatus(conn()) != CONNECTION_OK) throw;
    }
    if (PQtransactionStatus(conn()) == PQTRANS_INERROR) {
      run(conn(), "ROLLBACK TO SAVEPOINT kestrel_group", {}, status::ioError, context());
      run(conn(), "RELEASE SAVEPOINT kestrel_group", {}, status::ioError, context());
    }
    if (!textNeeded) {
      // The rows the stream did not reach are coerced by the caller, which replays the group.
      return Streamed::refused;
    }
    return Streamed::textNeeded;
  }

  // After a group's COPY: an upsert's move from the staging table, and the savepoint's release.
  void releaseGroup(bool upsert, const std::string& columns, const std::vector<bool>* assigned) {
    if (upsert) {
      const bool all = std::find(assigned->begin(), assigned->end(), false) == assigned->end();
      runScript("INSERT INTO " + table_ + " (" + columns + ") SELECT " + columns + " FROM " +
                stagingTable() + conflictClause(all ? nullptr : assigned) +
                "; RELEASE SAVEPOINT kestrel_group");
    } else {
      run(conn(), "RELEASE SAVEPOINT kestrel_group", {}, status::ioError, context());
    }
  }

  // Appends coerced row `r` in COPY's binary format; false, with part of the row appended, when
  // one of its values has no binary form.
  bool appendBinaryRow(std::size_t r) {
    const Row& row = *ready_[r];
    const auto columns = static_cast<std::uint16_t>(fields_.size());
    copyData_ += static_cast<char>((columns >> 8) & 0xFF);
    copyData_ += static_cast<char>(columns & 0xFF);
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!appendBinaryCopyField(&copyData_, row[i], binaryCopy_[i])) return false;
    return true;
  }

  // Whether the first `count` coerced rows can go through one COPY: they leave the same serial
  // columns to their defaults, so that one column list serves them all (its columns marked in
  // copyColumns_), and give no value to an identity column that refuses one.
  bool sameDefaults(std::size_t count) {
    copyColumns_.assign(fields_.size(), true);
    for (std::size_t i = 0; i < fields_.size(); ++i)
      copyColumns_[i] = !(autoIncrement_[i] && isNull((*ready_[0])[i]));
    for (std::size_t r = 1; r < count; ++r)
      for (std::size_t i = 0; i < fields_.size(); ++i)
        if (autoIncrement_[i] && isNull((*ready_[r])[i]) == copyColumns_[i]) return false;
    // COPY stores a value given for an identity column GENERATED ALWAYS, which INSERT refuses.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (copyColumns_[i] && generatedAlways_[i]) return false;
    return std::find(copyColumns_.begin(), copyColumns_.end(), true) != copyColumns_.end();
  }

  std::string copyColumnList() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (copyColumns_[i]) names.push_back(quoteIdentifier(conn(), fields_[i].name));
    return joined(names, ", ");
  }

  // Stores the first `count` coerced rows through COPY under a savepoint (see writeRecords).
  // Returns false, with nothing of the group stored, when the server refuses it; throws when the
  // connection fails.
  bool copyGroup(std::size_t count, const std::vector<bool>* assigned) {
    const bool upsert = assigned && !keys_.empty();
    const std::string columns = copyColumnList();
    try {
      if (upsert) {
        const std::string stage = stagingTable();
        // One round trip: the savepoint, the staging table of this transaction, emptied, and
        // the COPY into it.
        copyIn("SAVEPOINT kestrel_group; " + stagingDefinition() + "; TRUNCATE " + stage + "; ",
               stage, columns, count);
      } else {
        copyIn("SAVEPOINT kestrel_group; ", table_, columns, count);
      }
      releaseGroup(upsert, columns, assigned);
      return true;
    } catch (const EngineError&) {
      if (PQstatus(conn()) != CONNECTION_OK) throw;
    }
    // The savepoint exists unless the script that sets it failed before it; then the
    // transaction is not in error either.
    if (PQtransactionStatus(conn()) == PQTRANS_INERROR) {
      run(conn(), "ROLLBACK TO SAVEPOINT kestrel_group", {}, status::ioError, context());
      run(conn(), "RELEASE SAVEPOINT kestrel_group", {}, status::ioError, context());
    }
    return false;
  }

  // Statements run in one round trip (simple protocol, no values in them); throws the first
  // failure, after which the rest did not run.
  void runScript(const std::string& sql) {
    if (PQsendQuery(conn(), sql.c_str()) != 1) check(conn(), nullptr, status::ioError, context());
    std::exception_ptr failure;
    while (ResultPtr result{PQgetResult(conn())}) {
      if (failure) continue;
      try {
        check(conn(), result.get(), status::ioError, context());
      } catch (const EngineError&) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // The temporary table of this table's columns that upserts stage their groups in: made when a
  // transaction first needs it, gone when the transaction ends.
  std::string stagingTable() {
    if (stagingName_.empty()) stagingName_ = connection_->uniqueName("kestrel_staging_");
    return "pg_temp." + stagingName_;
  }

  std::string stagingDefinition() const {
    std::vector<std::string> names;
    for (const FieldDesc& field : fields_) names.push_back(quoteIdentifier(conn(), field.name));
    return "CREATE TEMPORARY TABLE IF NOT EXISTS " + stagingName_ + " ON COMMIT DROP AS SELECT " +
           joined(names, ", ") + " FROM " + table_ + " WITH NO DATA";
  }

  // Whether the first `count` coerced rows can all go in COPY's binary format, which the server
  // reads with less work than text; a group with a column or value it does not carry goes as text.
  bool binaryGroup(std::size_t count) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (copyColumns_[i] && binaryCopy_[i] == BinaryCopy::none) return false;
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t i = 0; i < fields_.size(); ++i)
        if (copyColumns_[i] && !appendBinaryCopyField(nullptr, (*ready_[r])[i], binaryCopy_[i]))
          return false;
    return true;
  }

  // Appends coerced row `r` to copyData_ in COPY's binary or text format.
  void appendCopyRow(std::size_t r, bool binary) {
    const Row& row = *ready_[r];
    if (binary) {
      const auto columns = std::count(copyColumns_.begin(), copyColumns_.end(), true);
      copyData_ += static_cast<char>((columns >> 8) & 0xFF);
      copyData_ += static_cast<char>(columns & 0xFF);
      for (std::size_t i = 0; i < fields_.size(); ++i)
        if (copyColumns_[i]) appendBinaryCopyField(&copyData_, row[i], binaryCopy_[i]);
      return;
    }
    bool first = true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!copyColumns_[i]) continue;
      if (!first) copyData_ += '\t';
      first = false;
      appendCopyField(copyData_, row[i]);
    }
    copyData_ += '\n';
  }

  // Runs the statements `before` (each ended by "; ", no values in them) and then COPY of the
  // first `count` coerced rows into `target`'s `columns`, the statements and the COPY's start in
  // one round trip; throws the first refusal, after which nothing more ran. The rows go out in
  // pieces as they are encoded, so that the server reads one piece while the next is made.
  void copyIn(const std::string& before, const std::string& target, const std::string& columns,
              std::size_t count) {
    const bool binary = binaryGroup(count);
    startCopy(before, target, columns, binary);
    bool sent = true;
    copyData_.clear();
    if (binary) copyData_.append(kBinaryCopyHeader);
    for (std::size_t r = 0; sent && r < count; ++r) {
      appendCopyRow(r, binary);
      if (copyData_.size() >= kCopyPiece) sent = sendPiece();
    }
    if (sent && binary) copyData_.append(kBinaryCopyTrailer);
    if (sent && !copyData_.empty()) sent = sendPiece();
    finishCopy(sent, nullptr);
  }

  // Runs the statements `before` and starts COPY into `target`'s `columns`, in one round trip;
  // throws the first refusal, after which nothing more ran.
  void startCopy(const std::string& before, const std::string& target, const std::string& columns,
                 bool binary) {
    const std::string sql = before + "COPY " + target + " (" + columns + ") FROM STDIN" +
                            (binary ? " (FORMAT binary)" : "");
    if (PQsendQuery(conn(), sql.c_str()) != 1) check(conn(), nullptr, status::ioError, context());
    for (;;) {
      ResultPtr result(PQgetResult(conn()));
      const ExecStatusType state = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
      if (state == PGRES_COPY_IN) break;
      if (state == PGRES_COMMAND_OK) continue;
      while (ResultPtr rest{PQgetResult(conn())}) {
      }
      check(conn(), result.get(), status::ioError, context());
      throw EngineError::fromStatus(status::ioError, {"The server did not start the copy"});
    }
  }

  // Sends copyData_ as a piece of the open COPY and empties it; false when it could not be sent.
  bool sendPiece() {
    const bool sent =
        PQputCopyData(conn(), copyData_.data(), static_cast<int>(copyData_.size())) == 1;
    copyData_.clear();
    return sent;
  }

  // Ends the open COPY (abandoned with `abandon` as the reason, or when data could not be `sent`)
  // and reads the server's answer; throws its refusal or the connection's failure.
  void finishCopy(bool sent, const char* abandon) {
    const char* reason = abandon ? abandon : sent ? nullptr : "the data could not be sent";
    // When the server refused the data while it came, the copy is over already: its answer,
    // read below, is the refusal.
    const bool ended = PQputCopyEnd(conn(), reason) == 1;
    std::exception_ptr failure;
    while (ResultPtr result{PQgetResult(conn())}) {
      if (failure) continue;
      try {
        check(conn(), result.get(), status::ioError, context());
      } catch (const EngineError&) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (!sent || !ended) check(conn(), nullptr, status::ioError, context());
  }

  struct Refused {
    std::size_t row;
    std::exception_ptr error;
  };

  // Sends SAVEPOINT, the first `count` pending writes and RELEASE as one pipeline and reads every
  // answer. Returns the first refused row with its error (the transaction then needs the rollback
  // to the savepoint), or nullopt when all were stored. Throws ioError/notConnected when the
  // pipeline itself fails.
  std::optional<Refused> sendPipelined(std::size_t count) {
    PGconn* c = conn();
    if (PQenterPipelineMode(c) != 1) check(c, nullptr, status::ioError, context());
    bool sent = PQsendQueryParams(c, "SAVEPOINT kestrel_group", 0, nullptr, nullptr, nullptr,
                                  nullptr, 0) == 1;
    for (std::size_t i = 0; sent && i < count; ++i) {
      const Parameters& params = pending_[i];
      sent = PQsendQueryPrepared(c, pendingNames_[i]->c_str(), params.count(), params.values(),
                                 params.lengths(), params.formats(), 0) == 1;
    }
    sent = sent &&
           PQsendQueryParams(c, "RELEASE SAVEPOINT kestrel_group", 0, nullptr, nullptr, nullptr,
                             nullptr, 0) == 1 &&
           PQpipelineSync(c) == 1;
    if (!sent) {
      const std::string message = PQerrorMessage(c);
      PQexitPipelineMode(c);
      throw EngineError::fromStatus(
          PQstatus(c) == CONNECTION_OK ? status::ioError : status::notConnected,
          {message.empty() ? std::string("The pipeline could not be sent") : message,
           context().front()});
    }

    // Answers: each query's results end with a null; aborted ones come as PIPELINE_ABORTED.
    const std::size_t queries = count + 2;
    std::size_t query = 0;
    std::optional<std::size_t> failedQuery;
    std::exception_ptr failure;
    bool synced = false;
    while (!synced && query <= queries) {
      ResultPtr result(PQgetResult(c));
      if (!result) {
        ++query;
        continue;
      }
      const ExecStatusType state = PQresultStatus(result.get());
      if (state == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else if (state == PGRES_FATAL_ERROR && !failedQuery) {
        failedQuery = query;
        try {
          check(c, result.get(), status::ioError, context());
        } catch (const EngineError&) {
          failure = std::current_exception();
        }
      }
    }
    const bool left = PQexitPipelineMode(c) == 1;
    if (!synced || !left)
      check(c, nullptr, PQstatus(c) == CONNECTION_OK ? status::ioError : status::notConnected,
            context());
    if (!failedQuery) return std::nullopt;
    if (*failedQuery == 0 || *failedQuery > count) std::rethrow_exception(failure);
    return Refused{*failedQuery - 1, failure};
  }

  // Runs a prepared write; inside a batch under a savepoint, so that a refused record does not
  // take the batch's earlier records with it.
  ResultPtr write(const std::string& name, const Parameters& params) {
    if (batchDepth_ == 0 || PQtransactionStatus(conn()) != PQTRANS_INTRANS)
      return runPrepared(conn(), name, params, status::ioError, context());
    run(conn(), "SAVEPOINT kestrel_write", {}, status::ioError, context());
    try {
      ResultPtr result = runPrepared(conn(), name, params, status::ioError, context());
      run(conn(), "RELEASE SAVEPOINT kestrel_write", {}, status::ioError, context());
      return result;
    } catch (const EngineError&) {
      ResultPtr(PQexec(conn(), "ROLLBACK TO SAVEPOINT kestrel_write"));
      ResultPtr(PQexec(conn(), "RELEASE SAVEPOINT kestrel_write"));
      throw;
    }
  }

  Row coerced(const Row& row) const {
    if (row.size() != fields_.size())
      throw EngineError::fromStatus(status::fieldCountMismatch, context());
    Row out;
    out.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) out.push_back(sql::coerce(row[i], fields_[i]));
    return out;
  }

  // coerced() into `out`, reusing its values' storage.
  void coerceInto(const Row& row, Row& out) const {
    if (row.size() != fields_.size())
      throw EngineError::fromStatus(status::fieldCountMismatch, context());
    out.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) sql::coerceInto(row[i], fields_[i], out[i]);
  }

  // Points ready_[r], the row writeRecords stores as its r-th, at `row` itself when its values
  // are already what the fields store (as the batch move gives them), without copying them, and
  // else at coerced_[r] holding them coerced. Throws as coerceInto.
  void makeReady(const Row& row, std::size_t r) {
    const bool asStored =
        row.size() == fields_.size() && std::equal(row.begin(), row.end(), fields_.begin(),
                                                   [](const Value& value, const FieldDesc& field) {
                                                     return sql::isCoerced(value, field);
                                                   });
    if (asStored) {
      ready_[r] = &row;
      return;
    }
    coerceInto(row, coerced_[r]);
    ready_[r] = &coerced_[r];
  }

  void changed() {
    count_.reset();
    cache_->invalidate();
  }

  std::shared_ptr<Connection> connection_;
  TableIdentity identity_;
  bool exclusive_;
  bool locked_ = false;
  std::string table_;  // schema-qualified, quoted
  std::vector<FieldDesc> fields_;
  std::vector<bool> autoIncrement_;
  std::vector<bool> generatedAlways_;   // identity columns that refuse a given value
  std::vector<BinaryCopy> binaryCopy_;  // how each column's values go in COPY's binary format
  std::vector<int> keys_;
  std::optional<sql::BlockCache> cache_;
  std::optional<std::int64_t> count_;
  int batchDepth_ = 0;
  std::map<std::string, std::string> statements_;  // purpose -> prepared statement name
  std::vector<std::string> prepared_;
  std::string pattern_;                           // scratch for insertStatement
  std::vector<Row> coerced_;                      // writeRecords' converted rows, reused
  std::vector<const Row*> ready_;                 // writeRecords' rows as stored (see makeReady)
  std::vector<bool> copyColumns_;                 // the columns a group's COPY carries
  std::string copyData_;                          // a piece of a group's COPY data, reused
  std::string stagingName_;                       // the upserts' staging table, once named
  std::vector<Parameters> pending_;               // writeRecords' parameters, reused
  std::vector<const std::string*> pendingNames_;  // and statement names
};

}  // namespace

std::unique_ptr<TableCursor> openTable(std::shared_ptr<Connection> connection,
                                       const std::string& name, bool exclusive) {
  auto identity = resolve(connection->conn.get(), name);
  if (!identity) throw EngineError::fromStatus(status::noSuchTable, {"Table: " + name});
  return std::make_unique<PostgresTable>(std::move(connection), std::move(*identity), exclusive);
}

}  // namespace dbengine::postgres
