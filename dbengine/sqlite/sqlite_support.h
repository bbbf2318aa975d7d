// The SQLite driver's shared pieces: owned handles, error translation, the declared-type mapping
// and the conversion of values between SQLite storage and engine values.
//
// Declared type -> field type (upper-cased, the base name before any "(...)"):
//   INTEGER BIGINT INT8 "UNSIGNED BIG INT"       ftLargeint
//   INT MEDIUMINT INT4                           ftInteger
//   SMALLINT TINYINT INT2                        ftSmallint
//   REAL DOUBLE "DOUBLE PRECISION" FLOAT         ftFloat
//   NUMERIC(p,s) DECIMAL(p,s)                    ftBCD, size p, precision s (Decimal keeps scale)
//   VARCHAR(n) CHAR(n) CHARACTER(n) NVARCHAR(n)  ftString, size n (without n: ftMemo)
//   TEXT CLOB                                    ftMemo
//   DATE / TIME / DATETIME TIMESTAMP             ftDate / ftTime / ftDateTime, ISO texts
//   BOOLEAN BOOL                                 ftBoolean, stored 0/1
//   BLOB                                         ftBlob
// Other names follow SQLite's affinity rules (INT -> ftLargeint, CHAR/CLOB/TEXT -> ftMemo,
// BLOB -> ftBlob, REAL/FLOA/DOUB -> ftFloat, else ftBCD without size). A column without a
// declared type is ftMemo and passes values through in their storage class. A stored value that
// does not read as its column's type (text in an INTEGER column) also passes through as stored.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "dbengine/status.h"
#include "dbengine/types.h"

namespace dbengine::sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One open database file, shared by the database object and the cursors and answers opened on
// it, so that it closes after the last of them.
struct Connection {
  ConnectionPtr db;
  std::string path;  // native path of the database file
};

// Resets a statement and clears its bindings when a use of it ends.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// "name" with double quotes doubled, so no name can change the statement around it.
std::string quoteIdentifier(const std::string& name);

// How SQLite's SQL writes the table or column `name`: `written` where that bare text denotes
// exactly `name` (a plain ASCII identifier, not one of SQLite's keywords, the same name but for
// ASCII case, which SQLite ignores in names), else `name` quoted.
std::string nameInSql(const std::string& name, const std::string& written);

// Throws the engine error for SQLite result `rc` on `db`: constraint failures become
// keyViolation or valueNotStorable, busy databases tableInUse, read-only ones tableReadOnly,
// damaged files corruptTable; everything else `fallback`. SQLite's message and `context` follow.
[[noreturn]] void raise(sqlite3* db, int rc, Status fallback, std::vector<std::string> context);

// sqlite3_open_v2 after the library's process-wide settings are made (once, before SQLite
// starts): no memory statistics, which would take a global lock on every allocation.
int openDatabase(const char* file, sqlite3** db, int flags);

// Prepares `sql`; throws via raise() with `fallback` on failure.
StatementPtr prepare(sqlite3* db, const std::string& sql, Status fallback,
                     std::vector<std::string> context = {});
// Runs a statement without results; throws via raise() on failure.
void execute(sqlite3* db, const std::string& sql, Status fallback,
             std::vector<std::string> context = {});

FieldDesc fieldFromDeclaredType(const std::string& name, const std::string& declaredType);
// For answer columns without a declared type: the storage class of the first value.
FieldDesc fieldFromStorageClass(const std::string& name, int storageClass);

// Column `column` of the current row of `stmt` as a value of `field`.
Value readColumn(sqlite3_stmt* stmt, int column, const FieldDesc& field);
// What readColumn gives, written into `out` so that a text reuses the storage `out` already
// holds; dates, times and numbers stored as usual are read without a text in between.
void readColumnInto(sqlite3_stmt* stmt, int column, const FieldDesc& field, Value& out);
// What readColumn makes of a value SQLite hands back as `raw` (Null, int64, double, text or
// Bytes for its five storage classes).
Value valueFromRaw(Value raw, const FieldDesc& field);
// Binds `value` (already coerced to its field) to parameter `index` (1-based); SQLite keeps its
// own copy of a text or bytes.
void bindValue(sqlite3_stmt* stmt, int index, const Value& value);
// The same binding without copies: SQLite reads texts and bytes where they are, so `value` and
// `formatted` (which receives a date's or time's text) must stay unchanged until the statement's
// use ends (StatementUse clears the bindings).
void bindValueInPlace(sqlite3_stmt* stmt, int index, const Value& value, std::string& formatted);

// Skips blanks, stray semicolons and comments; true when nothing else is left (the tail after a
// prepared statement holds no second one).
bool onlyBlanksAndComments(const char* text);
// An authorizer that lets a statement being prepared only select and read; anything else is
// denied, and *denied (a bool) set.
int readOnlyAuthorizer(void* denied, int action, const char*, const char*, const char*,
                       const char*);

}  // namespace dbengine::sqlite
