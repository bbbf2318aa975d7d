/*
 * Translates between SQLite's storage classes and the engine's typed values, and turns SQLite
 * result codes into engine errors. A declared column type, or the storage class of a result value,
 * first becomes a FieldDesc; its type, size, precision and nativeType then steer how each column
 * of a row is read. Reading tries a direct route that writes into the caller's value and falls
 * back to a general conversion, which hands back the stored value when it does not fit the field.
 * Binding goes the other way through one visitor that either lets SQLite copy the data or lends it
 * the caller's storage. The remaining functions prepare and run statements, quote names and help
 * to refuse SQL that does more than read.
 */
#include "dbengine/sqlite/sqlite_support.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "dbengine/sql_common.h"
#include "platform/plain_number.h"

namespace dbengine::sqlite {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Text made of blanks alone gives an empty string, which typeArguments treats as a missing number.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Collapses runs of blanks so "DOUBLE  PRECISION" compares as "DOUBLE PRECISION".
std::string collapseBlanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    // A blank is dropped at the start and after another blank, so at most one can trail; the
    // pop_back below removes that one.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The numbers inside "(...)" of a declared type; empty when there are none or they do not parse.
std::vector<int> typeArguments(const std::string& declared) {
  // "DECIMAL(10, 2)" gives {10, 2}; "VARCHAR(MAX)" and "CHAR()" give an empty list. One bad part
  // discards the numbers already read, so callers can choose by the count alone.
  std::vector<int> numbers;
  const auto open = declared.find('(');
  const auto close = declared.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return numbers;
  std::string inside = declared.substr(open + 1, close - open - 1);
  std::size_t pos = 0;
  // The comparison includes the end so that an empty part is still looked at: "10," reaches
  // position 3 of 3, finds nothing there and is rejected.
  while (pos <= inside.size()) {
    const auto comma = std::min(inside.find(',', pos), inside.size());
    const std::string part = trimmed(inside.substr(pos, comma - pos));
    // Six digits at most keep std::stoi within int, and the digit check keeps it from throwing on
    // signs or letters.
    if (part.empty() || part.size() > 6 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return {};
    numbers.push_back(std::stoi(part));
    pos = comma + 1;
  }
  return numbers;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

FieldDesc described(const std::string& name, FieldType type, const std::string& declared,
                    int size = 0, int precision = 0) {
  FieldDesc field;
  field.name = name;
  field.type = type;
  field.size = size;
  field.precision = precision;
  field.nativeType = declared;
  return field;
}

// Reads the value in the class SQLite stored it in, without regard to the field. The storage class
// is asked before any accessor runs, because an accessor may convert the value and leave its
// reported type undefined.
Value rawValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      // The text is fetched before its length, since sqlite3_column_bytes reports the size of the
      // form last produced. The explicit length keeps embedded zero bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(text ? text : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a blob of length zero, so an empty string stands in for
      // it.
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      return Bytes{std::string(data ? data : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))};
    }
    default:
      return Null{};
  }
}

// Decimal text for a REAL or INTEGER stored in a numeric column of `field`.
Value decimalFromNumber(const Value& raw, const FieldDesc& field) {
  // Stays empty when the value has no decimal form, such as a blob or a text that is not a number;
  // the stored value is then returned as it is.
  std::optional<std::string> canonical;
  if (auto* f = std::get_if<double>(&raw)) {
    if (!std::isfinite(*f)) return raw;
    // A size above zero means the declaration gave a usable precision, as in NUMERIC(10,2), where
    // 2.5 becomes "2.50". Without one the shortest text that reads back as the same double is
    // used.
    if (field.size > 0) {
      // Fixed notation rounded to the scale; to_chars gives printf's "%.*f" digits, faster.
      char buffer[400];
      // One byte of the buffer is held back for the terminator, which to_chars does not write and
      // normalizeDecimal needs to find the end.
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, *f,
                                           std::chars_format::fixed, field.precision);
      if (ec == std::errc())
        *end = '\0';
      else
        std::snprintf(buffer, sizeof buffer, "%.*f", field.precision, *f);
      canonical = sql::normalizeDecimal(buffer);
    } else {
      canonical = sql::normalizeDecimal(sql::formatDouble(*f));
    }
  } else if (auto* i = std::get_if<std::int64_t>(&raw)) {
    canonical = std::to_string(*i);
  } else if (auto* s = std::get_if<std::string>(&raw)) {
    canonical = sql::normalizeDecimal(*s);
  }
  if (!canonical) return raw;
  // An integer 5 at scale 2 becomes "5.00". A stored text "1.239" cannot take scale 2 without
  // losing a digit, so withScale refuses and the full digits are kept.
  if (field.size > 0)
    if (auto scaled = sql::withScale(*canonical, field.precision)) return Decimal{*scaled};
  return Decimal{*canonical};
}

// A blob's bytes become the text unchanged, with no check of their encoding.
Value textFromRaw(const Value& raw) {
  if (auto* i = std::get_if<std::int64_t>(&raw)) return std::to_string(*i);
  if (auto* f = std::get_if<double>(&raw)) return sql::formatDouble(*f);
  if (auto* b = std::get_if<Bytes>(&raw)) return b->data;
  return raw;
}

Value integerFromRaw(const Value& raw) {
  if (std::holds_alternative<std::int64_t>(raw)) return raw;
  if (std::holds_alternative<double>(raw) || std::holds_alternative<std::string>(raw)) {
    try {
      // coerce refuses anything it would have to alter, so 3.5 in an integer column comes back as
      // the double 3.5 instead of being cut to 3. The error is caught here, which is why the field
      // can go without a name.
      return sql::coerce(raw, described("", FieldType::ftLargeint, "x"));
    } catch (const EngineError&) {
      return raw;
    }
  }
  return raw;
}

// Extended codes are compared first because they tell a duplicate key from other constraint
// failures. A connection without extended codes reports plain SQLITE_CONSTRAINT, which ends up as
// valueNotStorable.
Status statusForResult(int rc, Status fallback) {
  switch (rc) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_ROWID:
      return status::keyViolation;
    case SQLITE_CONSTRAINT_NOTNULL:
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_FOREIGNKEY:
    case SQLITE_CONSTRAINT_DATATYPE:
    case SQLITE_MISMATCH:
      return status::valueNotStorable;
    default:
      break;
  }
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xFF is 19, SQLITE_CONSTRAINT. Variants of busy, read-only and I/O errors are thus
  // caught without being listed.
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return status::tableInUse;
    case SQLITE_READONLY:
      return status::tableReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return status::corruptTable;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return status::ioError;
    case SQLITE_CONSTRAINT:
      return status::valueNotStorable;
    default:
      return fallback;
  }
}

}  // namespace

// Keeps the spelling in `written` when it can stand without quotes and differs from `name` at most
// in ASCII case. Otherwise the quoted text is made from `name`, so a keyword such as order becomes
// "order" in double quotes.
std::string nameInSql(const std::string& name, const std::string& written) {
  const bool bare = sql::isPlainIdentifier(written, false) &&
                    !sqlite3_keyword_check(written.data(), static_cast<int>(written.size())) &&
                    sql::equalsIgnoreCase(written, name);
  return bare ? written : quoteIdentifier(name);
}

// A double quote inside the name is doubled, so a"b is written as "a""b" and cannot end the
// identifier early.
std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Leaves by throwing on every path. The connection's message describes its latest failed call, so
// raise must run before another call on the same connection replaces it. With no connection, the
// general text for `rc` is used.
void raise(sqlite3* db, int rc, Status fallback, std::vector<std::string> context) {
  std::vector<std::string> lines;
  if (db)
    lines.push_back(sqlite3_errmsg(db));
  else
    lines.push_back(sqlite3_errstr(rc));
  for (auto& line : context) lines.push_back(std::move(line));
  throw EngineError::fromStatus(statusForResult(rc, fallback), std::move(lines));
}

// Memory statistics can only be configured before SQLite initializes, and opening a database
// initializes it, so the setting is made once ahead of the first open. A failed open may still
// leave a handle in `*db`, which the caller must close.
int openDatabase(const char* file, sqlite3** db, int flags) {
  static std::once_flag configured;
  // Fails harmlessly (SQLITE_MISUSE) when something else in the process started SQLite first.
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  return sqlite3_open_v2(file, db, flags, nullptr);
}

// Compiles only the first statement in `sql`, as the tail is not asked for. SQL that is empty or
// only a comment succeeds with a null statement.
StatementPtr prepare(sqlite3* db, const std::string& sql, Status fallback,
                     std::vector<std::string> context) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  StatementPtr owned(stmt);
  if (rc != SQLITE_OK) raise(db, rc, fallback, std::move(context));
  return owned;
}

void execute(sqlite3* db, const std::string& sql, Status fallback,
             std::vector<std::string> context) {
  // `context` is copied here because it is needed again if the step fails.
  StatementPtr stmt = prepare(db, sql, fallback, context);
  const int rc = sqlite3_step(stmt.get());
  // The statement is stepped once: a first row counts as success, and further rows are not
  // fetched.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) raise(db, rc, fallback, std::move(context));
}

// Exact names are tried before substrings, because SMALLINT and INT also contain "INT" and would
// otherwise become 64-bit fields. " varchar ( 20 )" is reduced to the base "VARCHAR" with
// arguments {20} and gives an ftString of size 20; nativeType keeps the trimmed original spelling.
FieldDesc fieldFromDeclaredType(const std::string& name, const std::string& declaredType) {
  const std::string declared = trimmed(declaredType);
  const std::string full = collapseBlanks(upper(declared));
  const std::string base = collapseBlanks(full.substr(0, std::min(full.find('('), full.size())));
  const std::vector<int> args = typeArguments(full);
  using enum FieldType;
  if (base.empty()) {
    FieldDesc field = described(name, ftMemo, "");
    // Along with the empty nativeType this makes the column untyped: readers pass its values
    // through in whatever class each row stores.
    field.undeclared = true;
    return field;
  }
  if (base == "INTEGER" || base == "BIGINT" || base == "INT8" || base == "UNSIGNED BIG INT")
    return described(name, ftLargeint, declared);
  if (base == "INT" || base == "MEDIUMINT" || base == "INT4")
    return described(name, ftInteger, declared);
  if (base == "SMALLINT" || base == "TINYINT" || base == "INT2")
    return described(name, ftSmallint, declared);
  if (base == "REAL" || base == "DOUBLE" || base == "DOUBLE PRECISION" || base == "FLOAT")
    return described(name, ftFloat, declared);
  if (base == "NUMERIC" || base == "DECIMAL") {
    // NUMERIC(10,2) gives size 10 and precision 2. A scale above the precision, as in
    // NUMERIC(2,5), is ignored and leaves size 0, which readers take as "no fixed scale".
    if (args.size() == 2 && args[0] > 0 && args[1] <= args[0])
      return described(name, ftBCD, declared, args[0], args[1]);
    if (args.size() == 1 && args[0] > 0) return described(name, ftBCD, declared, args[0], 0);
    return described(name, ftBCD, declared);
  }
  if (base == "DATE") return described(name, ftDate, declared);
  if (base == "TIME") return described(name, ftTime, declared);
  if (base == "DATETIME" || base == "TIMESTAMP") return described(name, ftDateTime, declared);
  if (base == "BOOLEAN" || base == "BOOL") return described(name, ftBoolean, declared);
  if (base == "BLOB") return described(name, ftBlob, declared);
  // SQLite's own affinity rules, in its order.
  if (contains(base, "INT")) return described(name, ftLargeint, declared);
  // The "INT" test comes first, so "FLOATING POINT" is an integer type here, as it is to SQLite.
  // Among text types only a sized character type becomes ftString; TEXT(20) and an unsized VARCHAR
  // become memos.
  if (contains(base, "CHAR") || contains(base, "CLOB") || contains(base, "TEXT")) {
    if (args.size() == 1 && args[0] > 0 && !contains(base, "CLOB") && !contains(base, "TEXT"))
      return described(name, ftString, declared, args[0]);
    return described(name, ftMemo, declared);
  }
  if (contains(base, "BLOB")) return described(name, ftBlob, declared);
  if (contains(base, "REAL") || contains(base, "FLOA") || contains(base, "DOUB"))
    return described(name, ftFloat, declared);
  // Names that match nothing above get SQLite's numeric affinity, represented as a decimal without
  // a fixed scale.
  return described(name, ftBCD, declared);
}

// Describes a result column without a declared type, such as an expression. The type comes from a
// single value and is a description only: the empty nativeType lets later rows deliver other
// classes. NULL gives no hint and falls to ftMemo.
FieldDesc fieldFromStorageClass(const std::string& name, int storageClass) {
  using enum FieldType;
  FieldDesc field;
  switch (storageClass) {
    case SQLITE_INTEGER:
      field = described(name, ftLargeint, "");
      break;
    case SQLITE_FLOAT:
      field = described(name, ftFloat, "");
      break;
    case SQLITE_BLOB:
      field = described(name, ftBlob, "");
      break;
    default:
      field = described(name, ftMemo, "");
      break;
  }
  field.undeclared = true;
  return field;
}

Value readColumn(sqlite3_stmt* stmt, int column, const FieldDesc& field) {
  return valueFromRaw(rawValue(stmt, column), field);
}

namespace {

// The view points into memory owned by the statement and ends with the next step, reset or
// finalize, so callers copy or parse it at once.
std::string_view columnText(sqlite3_stmt* stmt, int column) {
  // The text first: asking its length before may convert it twice.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
  return text ? std::string_view(text, size) : std::string_view();
}

// A REAL in a numeric column with a declared scale, as decimalFromNumber writes it; false when
// the number needs the general road.
// Puts a parsed value into `out`; false (nothing changed) when the text did not parse.
template <typename T>
bool assignParsed(Value& out, const std::optional<T>& parsed) {
  if (!parsed) return false;
  out = *parsed;
  return true;
}

// With scale 2, 2.5 becomes "2.50", while -0.001 is first written as "-0.00" and then loses its
// sign. Infinities, NaN and fields without a declared size are left to decimalFromNumber.
bool scaledDecimalInto(double number, const FieldDesc& field, Value& out) {
  if (!std::isfinite(number) || field.size <= 0) return false;
  char buffer[400];
  std::string_view text;
  if (const auto length = platform::shortFixed(number, field.precision, buffer)) {
    text = std::string_view(buffer, length);
  } else {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, number,
                                         std::chars_format::fixed, field.precision);
    if (ec != std::errc()) return false;
    text = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
  }
  // A negative number that rounds to zero is plain zero.
  if (text.front() == '-' && text.find_first_not_of("0.", 1) == std::string_view::npos)
    text.remove_prefix(1);
  // `text` views the local buffer, so its characters are copied into `out` before returning.
  holding<Decimal>(out).text.assign(text);
  return true;
}

// The value of a column stored in the class its field expects, or of a date/time text; false
// for everything the general conversion has to look at.
bool readUsualInto(sqlite3_stmt* stmt, int column, int storage, const FieldDesc& field,
                   Value& out) {
  using enum FieldType;
  switch (field.type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftLargeint:
    case ftAutoInc:
      // SQLite lets a column hold values of another class, so an integer field may meet a text or
      // a REAL here; those go on to valueFromRaw.
      if (storage != SQLITE_INTEGER) return false;
      out = static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
      return true;
    case ftFloat:
    case ftCurrency:
      if (storage == SQLITE_FLOAT)
        out = sqlite3_column_double(stmt, column);
      else if (storage == SQLITE_INTEGER)
        out = static_cast<double>(sqlite3_column_int64(stmt, column));
      else
        return false;
      return true;
    case ftBCD:
      // Integers take the general route too: numeric affinity stores 12.0 as the integer 12, and
      // decimalFromNumber restores it to "12.00" at scale 2.
      return storage == SQLITE_FLOAT &&
             scaledDecimalInto(sqlite3_column_double(stmt, column), field, out);
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftFmtMemo:
      if (storage != SQLITE_TEXT) return false;
      holding<std::string>(out).assign(columnText(stmt, column));
      return true;
    case ftDate:
      // A date column holding a full date-time text fails to parse here and gets its second chance
      // in valueFromRaw.
      return storage == SQLITE_TEXT && assignParsed(out, sql::parseDate(columnText(stmt, column)));
    case ftTime:
      return storage == SQLITE_TEXT && assignParsed(out, sql::parseTime(columnText(stmt, column)));
    case ftDateTime:
      return storage == SQLITE_TEXT &&
             assignParsed(out, sql::parseDateTime(columnText(stmt, column)));
    case ftBoolean:
      if (storage != SQLITE_INTEGER) return false;
      out = sqlite3_column_int64(stmt, column) != 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

void readColumnInto(sqlite3_stmt* stmt, int column, const FieldDesc& field, Value& out) {
  // Must come before any value is fetched, because a conversion makes the reported type
  // unreliable.
  const int storage = sqlite3_column_type(stmt, column);
  if (storage == SQLITE_NULL) {
    out = Null{};
    return;
  }
  if (field.nativeType.empty()) {
    // Values pass through in their storage class.
    if (storage == SQLITE_TEXT)
      holding<std::string>(out).assign(columnText(stmt, column));
    else
      out = rawValue(stmt, column);
    return;
  }
  // A refused attempt has at most fetched a TEXT value as text, which does not change its storage
  // class, so readColumn can start again from the statement.
  if (!readUsualInto(stmt, column, storage, field, out)) out = readColumn(stmt, column, field);
}

// A value that cannot be converted is returned in its stored form instead of raising an error, so
// a field of type ftInteger can yield a string. Callers must check which alternative they hold.
Value valueFromRaw(Value raw, const FieldDesc& field) {
  if (isNull(raw) || field.nativeType.empty()) return raw;
  // Points into the parameter `raw`, so it stays valid only while `raw` is unchanged.
  const auto* text = std::get_if<std::string>(&raw);
  using enum FieldType;
  switch (field.type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftLargeint:
    case ftAutoInc:
      return integerFromRaw(raw);
    case ftFloat:
    case ftCurrency:
      if (auto* i = std::get_if<std::int64_t>(&raw)) return static_cast<double>(*i);
      if (text) {
        try {
          return sql::coerce(raw, field);
        } catch (const EngineError&) {
          return raw;
        }
      }
      return raw;
    case ftBCD:
      return decimalFromNumber(raw, field);
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftFmtMemo:
      if (text) return raw;
      return textFromRaw(raw);
    case ftDate:
      if (text) {
        if (auto d = sql::parseDate(*text)) return *d;
        // A date-time is taken as a date only at midnight: "2024-05-01 00:00:00" gives the date,
        // while "2024-05-01 13:00:00" stays text so that the hour is not lost.
        if (auto dt = sql::parseDateTime(*text); dt && dt->time == Time{}) return dt->date;
      }
      return raw;
    case ftTime:
      if (text)
        if (auto t = sql::parseTime(*text)) return *t;
      return raw;
    case ftDateTime:
      if (text)
        if (auto dt = sql::parseDateTime(*text)) return *dt;
      return raw;
    case ftBoolean:
      if (auto* i = std::get_if<std::int64_t>(&raw)) return *i != 0;
      if (text) {
        try {
          return sql::coerce(raw, field);
        } catch (const EngineError&) {
          return raw;
        }
      }
      return raw;
    case ftBlob:
    case ftBytes:
    case ftVarBytes:
    case ftGraphic:
    case ftTypedBinary:
      // Text stored in a binary column keeps its bytes and only changes its type.
      if (text) return Bytes{*text};
      return raw;
    default:
      return raw;
  }
}

namespace {

// The 64-bit integer a decimal text names when its fraction (if any) is all zeros: blanks before
// it, a sign, and digits up to the point; nullopt otherwise or out of range.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // "12.00" gives 12, "12.5" and "1e2" give nullopt. Without a point the position is the text's
  // length, which makes the fraction empty and lets the check below pass.
  const std::size_t point = std::min(text.find('.'), text.size());
  if (text.find_first_not_of('0', std::min(point + 1, text.size())) != std::string_view::npos)
    return std::nullopt;
  std::string_view integer = text.substr(0, point);
  while (!integer.empty() && std::isspace(static_cast<unsigned char>(integer.front())))
    integer.remove_prefix(1);
  const bool negative = integer.starts_with('-');
  // The plus sign has to go because std::from_chars does not accept one.
  if (negative || integer.starts_with('+')) integer.remove_prefix(1);
  if (integer.empty() || integer.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // Parsed with its sign so that the most negative integer fits.
  std::string digits = negative ? "-" : "";
  digits.append(integer);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 9223372036854775808 is one above the largest value and gives nullopt, so the Binder sends it
  // as text; -9223372036854775808 still fits.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Binds one value; with `formatted`, texts and bytes are bound in place and a date's or time's
// text goes into `formatted`, otherwise SQLite copies them.
struct Binder {
  sqlite3_stmt* stmt;
  // SQLite numbers parameters from 1.
  int index;
  // Null selects copying. Otherwise it must outlive the binding and serve one parameter only: a
  // second date formatted into the same string would overwrite the text SQLite still points to.
  std::string* formatted;

  int operator()(const Null&) const { return sqlite3_bind_null(stmt, index); }
  int operator()(bool b) const { return sqlite3_bind_int(stmt, index, b ? 1 : 0); }
  int operator()(std::int64_t i) const { return sqlite3_bind_int64(stmt, index, i); }
  int operator()(double f) const { return sqlite3_bind_double(stmt, index, f); }
  int operator()(const std::string& s) const { return text(s); }
  int operator()(const Date& d) const { return madeText(sql::formatDate(d)); }
  int operator()(const Time& t) const { return madeText(sql::formatTime(t)); }
  int operator()(const DateTime& dt) const { return madeText(sql::formatDateTime(dt)); }
  int operator()(const Decimal& d) const {
    // A whole number goes as an integer so that it keeps every digit.
    if (auto whole = wholeNumber(d.text)) return sqlite3_bind_int64(stmt, index, *whole);
    // Fractions and whole numbers beyond 64 bits go as text, leaving the column's affinity to
    // decide how they are stored.
    return text(d.text);
  }
  int operator()(const Bytes& b) const {
    // Binding a blob through a null pointer would store NULL; a zeroblob of length 0 is an empty
    // blob without depending on the pointer.
    if (b.data.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
    return sqlite3_bind_blob64(stmt, index, b.data.data(), b.data.size(), destructor());
  }
  int madeText(std::string&& s) const {
    // The made text is a temporary. SQLite copies it during the call in copying mode; in place it
    // has to move into `formatted` first, or the bound pointer would dangle.
    if (!formatted) return text(s);
    *formatted = std::move(s);
    return text(*formatted);
  }
  int text(const std::string& s) const {
    // The length is passed explicitly, so zero bytes inside the text do not cut it short.
    return sqlite3_bind_text64(stmt, index, s.data(), s.size(), destructor(), SQLITE_UTF8);
  }
  sqlite3_destructor_type destructor() const {
    return formatted ? SQLITE_STATIC : SQLITE_TRANSIENT;
  }
};

void bindOne(sqlite3_stmt* stmt, int index, const Value& value, std::string* formatted) {
  const int rc = std::visit(Binder{stmt, index, formatted}, value);
  if (rc != SQLITE_OK) raise(sqlite3_db_handle(stmt), rc, status::valueNotStorable, {});
}

}  // namespace

// SQLite holds its own copy afterwards, so `value` may change or go away before the statement
// runs.
void bindValue(sqlite3_stmt* stmt, int index, const Value& value) {
  bindOne(stmt, index, value, nullptr);
}

// Saves the copy at a price: `value` and `formatted` must stay alive and unchanged until the
// parameter is bound again or the statement is finalized.
void bindValueInPlace(sqlite3_stmt* stmt, int index, const Value& value, std::string& formatted) {
  bindOne(stmt, index, value, &formatted);
}

// Skips blanks, stray semicolons and comments; true when nothing else is left.
bool onlyBlanksAndComments(const char* text) {
  // A null pointer counts as nothing left.
  while (text && *text) {
    const char c = *text;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ';') {
      ++text;
    } else if (c == '-' && text[1] == '-') {
      while (*text && *text != '\n') ++text;
    } else if (c == '/' && text[1] == '*') {
      text += 2;
      while (*text && !(text[0] == '*' && text[1] == '/')) ++text;
      // An unclosed comment stops at the terminator, and stepping two further would leave the
      // string; such a comment counts as running to the end.
      if (*text) text += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Lets a statement being prepared only select and read; anything else is denied and remembered.
int readOnlyAuthorizer(void* denied, int action, const char*, const char*, const char*,
                       const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      *static_cast<bool*>(denied) = true;
      // SQLITE_DENY makes the whole prepare fail, whereas SQLITE_IGNORE would let compilation
      // continue.
      return SQLITE_DENY;
  }
}

}  // namespace dbengine::sqlite
