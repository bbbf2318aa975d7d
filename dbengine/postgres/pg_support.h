// The PostgreSQL driver's shared pieces: owned handles, statements with bound parameters, error
// translation by SQLSTATE, the type mapping and value texts.
//
// Type -> field type: int2 ftSmallint, int4 ftInteger (ftAutoInc with a nextval default or as
// identity), int8 ftLargeint, float4/float8 ftFloat, money ftCurrency (read as numeric),
// numeric(p,s) ftBCD (size p, precision s), varchar(n) ftString, bpchar(n) ftFixedChar,
// text ftMemo, bool ftBoolean, date ftDate, time ftTime, timestamp[tz] ftDateTime (timestamptz
// in the session's time zone), bytea ftBlob; any other type reads as its text (ftMemo).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/status.h"
#include "dbengine/types.h"

namespace dbengine::postgres {

struct ConnectionCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// One server session, shared by the database object and what is opened through it.
struct Connection {
  ConnectionPtr conn;
  std::int64_t nextName = 0;  // for unique statement and cursor names
  std::string uniqueName(const char* prefix) { return prefix + std::to_string(nextName++); }
};

// Parameters of a statement: text values, or binary ones for bytea.
class Parameters {
 public:
  void add(const Value& value);
  void addText(const std::string& text);
  // Empties the list, keeping its storage for the next statement.
  void clear();
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const {
    refresh();
    return pointers_.data();
  }
  const int* lengths() const {
    refresh();
    return lengths_.data();
  }
  const int* formats() const { return formats_.data(); }

 private:
  void refresh() const;
  std::vector<std::string> values_;
  std::vector<bool> isNull_;
  std::vector<int> formats_;
  // Pointers into values_, rebuilt on use after a change (adding may move the strings).
  mutable std::vector<const char*> pointers_;
  mutable std::vector<int> lengths_;
  mutable bool stale_ = false;
};

// The quoted identifier (PQescapeIdentifier); throws invalidFieldName when libpq refuses it.
std::string quoteIdentifier(PGconn* conn, const std::string& name);

// Runs `sql` with `params` (text results). Throws the translated error: 23505 keyViolation,
// 22xxx/23502/23514 valueNotStorable (naming the column when the server does), 25006
// `readOnlyStatus`, lock failures tableInUse, everything else `fallback`; the server's message
// and `context` follow.
ResultPtr run(PGconn* conn, const std::string& sql, const Parameters& params, Status fallback,
              std::vector<std::string> context = {}, Status readOnlyStatus = status::tableReadOnly);
ResultPtr runPrepared(PGconn* conn, const std::string& name, const Parameters& params,
                      Status fallback, std::vector<std::string> context = {});
// Throws as run() does when `result` is not a success.
void check(PGconn* conn, const PGresult* result, Status fallback, std::vector<std::string> context,
           Status readOnlyStatus = status::tableReadOnly);

FieldDesc fieldFromType(const std::string& name, unsigned typeOid, int typeModifier,
                        const std::string& nativeType);
// The text of `column` in `row` read as a value of `field`.
Value readValue(const PGresult* result, int row, int column, const FieldDesc& field);
// The server's text of a value (not null) read as a value of `field` into `slot`, reusing what
// `slot` holds; readValue reads through it, so every way of reading gives the same values.
void readText(std::string_view text, const FieldDesc& field, Value& slot);

// Appends `value` as one field of COPY's text format: \N for null, otherwise the text a bound
// parameter would carry with backslash, tab, line feed and carriage return escaped.
void appendCopyField(std::string& out, const Value& value);
// How a column's values travel in COPY's binary format, by the column's type; `none` for types
// whose values go only as text (a group with such a column uses the text format).
enum class BinaryCopy {
  none,
  int2,
  int4,
  int8,
  float8,
  numeric,
  text,
  boolean,
  date,
  time,
  timestamp,
  bytea
};
BinaryCopy binaryCopyFor(unsigned typeOid);
// Appends `value` as one field of COPY's binary format (length word and bytes, or -1 for null)
// for a column of `kind`, and returns true; returns false, appending nothing, for a value that
// the binary format would not store exactly as the text format does (a kind other than the
// column's, a date outside years 1 to 9999, a decimal not in canonical form, ...). With `out`
// null it only answers.
bool appendBinaryCopyField(std::string* out, const Value& value, BinaryCopy kind);
// The signature and header that start COPY's binary data, and the word that ends it.
inline constexpr std::string_view kBinaryCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
inline constexpr std::string_view kBinaryCopyTrailer{"\377\377", 2};

// The text of one field of COPY's text format (what lies between tabs, without the line end):
// a view of `field` itself when it holds no escapes, else of `scratch`, which it fills; nullopt
// for \N (null). Handles every escape the format defines (\b \f \n \r \t \v \\, octal,
// hexadecimal, and a backslash before any other character).
std::optional<std::string_view> decodeCopyField(std::string_view field, std::string& scratch);

}  // namespace dbengine::postgres
