// Pieces shared by the SQL drivers (SQLite, PostgreSQL): value texts, value coercion to a
// field's type, and the block cache through which a table cursor reads rows by position.
//
//   sql::BlockCache cache(512, {0}, [&](const std::vector<Value>* after, std::int64_t offset,
//                                        int limit) { return fetchRows(after, offset, limit); });
//   const Row& wide = cache.row(position, recordCount);
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/status.h"
#include "dbengine/types.h"

namespace dbengine::sql {

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Whether `name` is an ASCII letter or underscore followed by letters, digits and underscores
// (and dollar signs where `dollarAfterFirst`): a name SQL can write without quotes unless it is
// a keyword or, where the database folds case, holds letters of the other case.
bool isPlainIdentifier(std::string_view name, bool dollarAfterFirst);

// ISO texts: "YYYY-MM-DD", "HH:MM:SS[.fff]", "YYYY-MM-DD HH:MM:SS[.fff]".
std::string formatDate(const Date& date);
std::string formatTime(const Time& time);
std::string formatDateTime(const DateTime& value);
// Parsers accept what the formatters write; a date-time also takes 'T' as separator, a date
// alone (midnight) and up to six fraction digits (rounded down to milliseconds). nullopt when the
// text is not such a value or names no real date or time.
std::optional<Date> parseDate(std::string_view text);
std::optional<Time> parseTime(std::string_view text);
std::optional<DateTime> parseDateTime(std::string_view text);

// The shortest text that reads back as the same double ("0.1", "12", "1e+300").
std::string formatDouble(double value);
// Canonical decimal text of `text` ("+012.50" -> "12.50", "-0" -> "0", "1e2" -> "100"); nullopt
// when it is not a finite decimal number.
std::optional<std::string> normalizeDecimal(std::string_view text);
// `canonical` (from normalizeDecimal) with exactly `scale` fraction digits; nullopt when that
// would drop a non-zero digit.
std::optional<std::string> withScale(const std::string& canonical, int scale);
// Digits before and after the point of a canonical decimal.
int integerDigits(std::string_view canonical);
int fractionDigits(std::string_view canonical);

// Limits a driver imposes while coercing; SQLite keeps 64-bit integers in every integer column.
struct CoercionRules {
  bool integerRanges = true;    // ftSmallint/ftInteger/ftWord hold 16/32 bits
  int maxDecimalDigits = 1000;  // significant digits a decimal may carry unchanged
};

// `value` converted to what `field` stores, without loss; throws EngineError(valueNotStorable)
// naming the field when the value cannot be held unchanged (too long, out of range, not a number,
// not a date).
Value coerce(const Value& value, const FieldDesc& field, const CoercionRules& rules = {});
// What coerce() gives, written into `out`: a text for a character field reuses the storage `out`
// already holds. Throws as coerce().
void coerceInto(const Value& value, const FieldDesc& field, Value& out,
                const CoercionRules& rules = {});

// Whether coerce() gives `value` back unchanged: it already has the field's type and form and is
// within the field's limits, so that a driver may store it as it is. False says nothing of
// whether coerce() converts or refuses it.
bool isCoerced(const Value& value, const FieldDesc& field, const CoercionRules& rules = {});
// coerceInto() that may take `value`'s storage (a text moves into `out` instead of being
// copied); `value` then holds some other value of its type. Throws as coerce(), before `value`
// changes.
void coerceTaking(Value& value, const FieldDesc& field, Value& out,
                  const CoercionRules& rules = {});

// Row cache for reading a table by position. Rows are "wide": the table's fields followed by
// whatever the driver appends (a row locator). `orderColumns` index the wide row and give the
// values of the table's order; after a block, the next block is fetched by keyset (rows after
// those values), other positions by OFFSET. Blocks are aligned to the block size.
class BlockCache {
 public:
  // Returns up to `limit` wide rows in order: after `after` when given, else from `offset`.
  using Fetch = std::function<std::vector<Row>(const std::vector<Value>* after, std::int64_t offset,
                                               int limit)>;

  BlockCache(int blockSize, std::vector<int> orderColumns, Fetch fetch);
  // The wide row at `position`; throws recordOutOfRange when position is not below `count` or
  // the table has fewer rows than expected.
  const Row& row(std::int64_t position, std::int64_t count);
  void invalidate() { blocks_.clear(); }

 private:
  struct Block {
    std::int64_t index;
    std::vector<Row> rows;
  };
  Block& load(std::int64_t index);
  std::vector<Value> orderValues(const Row& row) const;

  int blockSize_;
  std::vector<int> orderColumns_;
  Fetch fetch_;
  std::list<Block> blocks_;  // most recently used first
};

// A 64-bit key for a table name, stable across processes and runs (FNV-1a over the lower-cased
// name), used to place locks.
std::uint64_t tableLockKey(std::string_view tableName);

}  // namespace dbengine::sql
