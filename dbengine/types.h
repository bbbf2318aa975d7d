// Field descriptions and values as the engine hands them to its callers.
//
// Field types use the names of the data-access layer's field-type set, so the layers above can
// show and format them without a second mapping. Text values are UTF-8; drivers convert from and
// to the table's own character set at their edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dbengine {

enum class FieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftFixedChar,
  ftLargeint,
};

// The enumerator's own name, "ftString" for ftString.
const char* fieldTypeName(FieldType type);

struct FieldDesc {
  std::string name;
  FieldType type = FieldType::ftUnknown;
  int size = 0;       // characters for strings, bytes for fixed binary, digits for BCD; else 0
  int precision = 0;  // decimal places for numbers that carry them
  bool required = false;
  std::string nativeType;  // the driver's own type text ("N(10,2)", "numeric(12,2)"), for messages
  // The source declares no type at all (a SQLite expression or untyped column): `type` is only
  // what a value showed, and a copy of the data takes its layout from the values.
  bool undeclared = false;
};

struct Date {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
struct Time {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};
struct DateTime {
  Date date;
  Time time;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// An exact decimal number as canonical text: optional '-', digits, optional '.' and digits
// ("-12.50" keeps its scale). Used for ftBCD so that numeric(p,s) loses nothing.
struct Decimal {
  std::string text;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

struct Bytes {
  std::string data;  // raw bytes
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

// One field value. Null is distinct from an empty string. Integers of every width travel as
// int64_t, floats and currency as double, ftBCD as Decimal, memos as std::string, binary as Bytes.
using Value = std::variant<Null, bool, std::int64_t, double, std::string, Date, Time, DateTime,
                           Decimal, Bytes>;

inline bool isNull(const Value& v) {
  return std::holds_alternative<Null>(v);
}

// Makes `slot` hold a T, keeping the one already there (a text keeps its storage), for code that
// fills the same values row after row.
template <typename T>
T& holding(Value& slot) {
  if (auto* v = std::get_if<T>(&slot)) return *v;
  return slot.template emplace<T>();
}

using Row = std::vector<Value>;

// Days since 0001-01-01 style helpers shared by drivers and formatters.
bool isValidDate(const Date& d);
std::int64_t toJulianDay(const Date& d);  // Julian day number (noon-based, integral)
Date fromJulianDay(std::int64_t julianDay);

}  // namespace dbengine
