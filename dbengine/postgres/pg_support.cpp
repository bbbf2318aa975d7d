/*
 * Runs statements through libpq and converts values between the engine's Value and the forms
 * PostgreSQL sends and accepts. A Parameters list feeds run or runPrepared, which own the libpq
 * result and pass it to check; a failure becomes an EngineError whose status is derived from the
 * SQLSTATE. Returned text is read by readText according to a FieldDesc such as fieldFromType
 * builds, and text taken from COPY needs decodeCopyField first to remove its escapes. For writing,
 * appendCopyField produces COPY text, while appendBinaryCopyField produces the binary form for the
 * kind binaryCopyFor picks. A value the binary form refuses is refused before anything is
 * appended, so the buffer stays usable.
 */
#include "dbengine/postgres/pg_support.h"

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "dbengine/sql_common.h"

namespace dbengine::postgres {
namespace {

// Type oids of the catalog (pg_type.dat); stable across server versions.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                   kFloat4 = 700, kFloat8 = 701, kMoney = 790, kBpchar = 1042, kVarchar = 1043,
                   kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184,
                   kNumeric = 1700;

// Null is accepted because PQresultErrorField returns it for a field the server did not send;
// libpq's own messages end in a line feed, which is stripped here.
std::string trimmedMessage(const char* text) {
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// Whole codes are compared except for class 22 (data exceptions), which is matched by its first
// two characters, so 22001 and 22003 both count. An empty state, as when there is no result,
// matches nothing and gives the fallback.
Status statusForState(const std::string& state, Status fallback, Status readOnlyStatus) {
  if (state == "23505") return status::keyViolation;
  if (state == "23502" || state == "23514" || state == "23503" || state.rfind("22", 0) == 0)
    return status::valueNotStorable;
  // A write in a read-only transaction; the caller picks the status because the same code can mean
  // different things to different operations.
  if (state == "25006") return readOnlyStatus;
  // Lock not available, deadlock detected and serialization failure, in that order: conflicts with
  // other sessions.
  if (state == "55P03" || state == "40P01" || state == "40001") return status::tableInUse;
  if (state == "42501") return status::tableReadOnly;
  return fallback;
}

// Decodes bytea's hex output, so the six characters \x4a4B become the two bytes 4A 4B. Text
// without the \x prefix, or with a character that is not a hex digit, comes back unchanged.
std::string hexDecode(const char* text, int length) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (length < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text, length);
  out.reserve(static_cast<std::size_t>(length / 2));
  for (int i = 2; i + 1 < length; i += 2) {
    const int high = nibble(text[i]), low = nibble(text[i + 1]);
    // Returns the whole original text, not the bytes decoded so far, so a caller does not get a
    // half-converted value.
    if (high < 0 || low < 0) return std::string(text, length);
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// "2024-01-02 03:04:05.5+02" -> without the offset (the value is in the session's zone).
std::string_view withoutZone(std::string_view text) {
  const auto at = text.find_last_of("+-");
  // The date's own hyphens sit at positions 4 and 7, so only a sign after position 10, the blank
  // before the time, can start an offset. In the example above the plus is at 21; without an
  // offset the last hyphen is at 7 and nothing is cut.
  if (at != std::string_view::npos && at > 10) text = text.substr(0, at);
  return text;
}

FieldDesc described(const std::string& name, FieldType type, const std::string& nativeType,
                    int size = 0, int precision = 0) {
  FieldDesc field;
  field.name = name;
  field.type = type;
  field.size = size;
  field.precision = precision;
  field.nativeType = nativeType;
  return field;
}

// Null and an empty string both give empty text here, so callers must record or test null
// separately, as add and appendCopyField do. Bytes come out raw, not as hex, which is why add
// marks them as binary.
std::string paramText(const Value& value) {
  struct Visitor {
    std::string operator()(const Null&) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double f) const { return sql::formatDouble(f); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Date& d) const { return sql::formatDate(d); }
    std::string operator()(const Time& t) const { return sql::formatTime(t); }
    std::string operator()(const DateTime& dt) const { return sql::formatDateTime(dt); }
    std::string operator()(const Decimal& d) const { return d.text; }
    std::string operator()(const Bytes& b) const { return b.data; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

// The three lists grow together and are read by the same index. Format 1 tells libpq the value is
// binary, so it uses the given length and zero bytes survive; a text value is read up to its
// terminating zero instead.
void Parameters::add(const Value& value) {
  values_.push_back(paramText(value));
  isNull_.push_back(isNull(value));
  formats_.push_back(std::holds_alternative<Bytes>(value) ? 1 : 0);
  stale_ = true;
}

void Parameters::addText(const std::string& text) {
  values_.push_back(text);
  isNull_.push_back(false);
  formats_.push_back(0);
  stale_ = true;
}

void Parameters::clear() {
  values_.clear();
  isNull_.clear();
  formats_.clear();
  stale_ = true;
}

// Both values() and lengths() call this, and the second call returns at once because the flag is
// already down. The pointers handed out refer to strings owned by this object, so they hold only
// until the next add, addText or clear.
void Parameters::refresh() const {
  if (!stale_) return;
  stale_ = false;
  pointers_.clear();
  lengths_.clear();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // libpq takes a null pointer as SQL NULL, while an empty string keeps a valid pointer and is
    // sent as an empty value.
    pointers_.push_back(isNull_[i] ? nullptr : values_[i].c_str());
    lengths_.push_back(static_cast<int>(values_[i].size()));
  }
}

std::string quoteIdentifier(PGconn* conn, const std::string& name) {
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  // libpq leaves the reason on the connection, so it is read before any other call there can
  // replace it.
  if (!quoted)
    throw EngineError::fromStatus(status::invalidFieldName, {trimmedMessage(PQerrorMessage(conn))});
  std::string out(quoted);
  // The quoted text was allocated by libpq and must go back through PQfreemem, after it has been
  // copied.
  PQfreemem(quoted);
  return out;
}

// Only a finished command or a set of rows passes; other states, including the ones that open a
// COPY, throw. The result stays the caller's to free, also when this throws.
void check(PGconn* conn, const PGresult* result, Status fallback, std::vector<std::string> context,
           Status readOnlyStatus) {
  // libpq returns no result at all when it runs out of memory or cannot send the command, so a
  // null pointer is treated as a fatal error.
  const ExecStatusType state = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (state == PGRES_COMMAND_OK || state == PGRES_TUPLES_OK) return;
  std::string sqlState;
  std::vector<std::string> lines;
  if (result) {
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    sqlState = code ? code : "";
    lines.push_back(trimmedMessage(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)));
    if (const char* column = PQresultErrorField(result, PG_DIAG_COLUMN_NAME))
      lines.push_back(std::string("Field: ") + column);
  }
  // Without a result, or without a primary message in it, the connection's own error text is the
  // only explanation left.
  if (lines.empty() || lines[0].empty()) lines.push_back(trimmedMessage(PQerrorMessage(conn)));
  for (auto& line : context) lines.push_back(std::move(line));
  Status code = statusForState(sqlState, fallback, readOnlyStatus);
  // Tested last so that a lost connection overrides whatever the SQLSTATE suggested: once the
  // session is gone, the statement's own error matters less than the need to reconnect.
  if (PQstatus(conn) != CONNECTION_OK) code = status::notConnected;
  throw EngineError::fromStatus(code, std::move(lines));
}

ResultPtr run(PGconn* conn, const std::string& sql, const Parameters& params, Status fallback,
              std::vector<std::string> context, Status readOnlyStatus) {
  // The handle owns the result before check can throw, so the error path frees it too. The null
  // type list lets the server infer the parameter types, and the final 0 asks for text results,
  // the form readText parses.
  ResultPtr result(PQexecParams(conn, sql.c_str(), params.count(), nullptr, params.values(),
                                params.lengths(), params.formats(), 0));
  check(conn, result.get(), fallback, std::move(context), readOnlyStatus);
  return result;
}

ResultPtr runPrepared(PGconn* conn, const std::string& name, const Parameters& params,
                      Status fallback, std::vector<std::string> context) {
  // The name must already have been prepared on this same connection, since prepared statements
  // belong to one session. With no read-only status passed on, check uses its default,
  // tableReadOnly.
  ResultPtr result(PQexecPrepared(conn, name.c_str(), params.count(), params.values(),
                                  params.lengths(), params.formats(), 0));
  check(conn, result.get(), fallback, std::move(context));
  return result;
}

FieldDesc fieldFromType(const std::string& name, unsigned typeOid, int typeModifier,
                        const std::string& nativeType) {
  using enum FieldType;
  switch (typeOid) {
    case kInt2:
      return described(name, ftSmallint, nativeType);
    case kInt4:
      return described(name, ftInteger, nativeType);
    case kInt8:
      return described(name, ftLargeint, nativeType);
    case kFloat4:
    case kFloat8:
      return described(name, ftFloat, nativeType);
    case kMoney:
      return described(name, ftCurrency, nativeType);
    case kNumeric:
      // The modifier is 4 more than the packed precision and scale, and -1 when none was declared.
      // For numeric(10,2) it is 655366: less 4 that is 655362, whose upper half is 10 and lower
      // half 2.
      if (typeModifier >= 4) {
        const int packed = typeModifier - 4;
        const int precision = (packed >> 16) & 0xFFFF, scale = packed & 0xFFFF;
        // A scale above the precision, such as 4 against 2, does not fit the field's size and
        // precision, so the field is then described without them.
        if (scale <= precision) return described(name, ftBCD, nativeType, precision, scale);
      }
      return described(name, ftBCD, nativeType);
    case kVarchar:
      // The length is stored 4 too high: varchar(20) carries 24. A varchar with no limit carries
      // -1 and becomes a memo, as there is no size to report.
      if (typeModifier >= 4) return described(name, ftString, nativeType, typeModifier - 4);
      return described(name, ftMemo, nativeType);
    case kBpchar:
      return described(name, ftFixedChar, nativeType, typeModifier >= 4 ? typeModifier - 4 : 1);
    case kBool:
      return described(name, ftBoolean, nativeType);
    case kDate:
      return described(name, ftDate, nativeType);
    case kTime:
      return described(name, ftTime, nativeType);
    case kTimestamp:
    case kTimestampTz:
      return described(name, ftDateTime, nativeType);
    case kBytea:
      return described(name, ftBlob, nativeType);
    // Named for the reader only; text shares the result of every type not listed above.
    case kText:
    default:
      return described(name, ftMemo, nativeType);
  }
}

namespace {

bool fitsIntegerField(FieldType type, std::int64_t value) {
  using enum FieldType;
  if (type == ftSmallint) return value >= -32768 && value <= 32767;
  if (type == ftInteger || type == ftAutoInc)
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
  // The remaining integer type is 64 bits wide, and the number already fits in that.
  return true;
}

// The number the server printed, parsed as sql::coerce parses it (through its exact decimal, so
// that -0 reads as 0); false for anything else (NaN, Infinity, out of range), which then takes
// coerce's own road.
bool plainDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  // from_chars also accepts "inf" and "nan", so letters other than the exponent's are turned away
  // first. The plus is let through for exponents such as 1e+20.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return false;
  // Negative zero compares equal to 0, so this assignment replaces it with positive zero.
  if (out == 0) out = 0.0;
  return true;
}

// Whether `text` is a decimal exactly as normalizeDecimal writes it ("-12.50", "0.5", "7").
bool canonicalDecimal(std::string_view text) {
  std::size_t pos = text.starts_with('-') ? 1 : 0;
  const std::size_t integerStart = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  const std::size_t integerLength = pos - integerStart;
  // Needs at least one integer digit and no leading zero: "0.5" passes, while ".5" and "007" do
  // not.
  if (integerLength == 0 || (integerLength > 1 && text[integerStart] == '0')) return false;
  if (pos < text.size()) {
    if (text[pos] != '.') return false;
    const std::size_t fractionStart = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == fractionStart || pos != text.size()) return false;
  }
  // After a minus sign some character other than zero or the point must follow, so "-0.00" is not
  // canonical.
  return integerStart == 0 || text.find_first_not_of("0.", 1) != std::string_view::npos;
}

// A number column's text through sql::coerce; the text itself where coerce refuses it.
void coercedNumber(std::string_view text, const FieldDesc& field, Value& slot) {
  std::string value(text);
  try {
    slot = sql::coerce(value, field, {});
  } catch (const EngineError&) {
    // The slot then holds a string although the field is numeric, so code using the value must
    // check which alternative it holds and not infer it from the field type.
    slot = std::move(value);  // NaN, Infinity
  }
}

}  // namespace

// Null has no text form here, so the caller must deal with it first. Numbers are parsed directly
// where possible and go through coercedNumber otherwise; a decimal, date or time that cannot be
// parsed is kept as its text in a string.
void readText(std::string_view text, const FieldDesc& field, Value& slot) {
  using enum FieldType;
  switch (field.type) {
    case ftBoolean:
      // The server prints booleans as t or f, and any text other than t reads as false.
      holding<bool>(slot) = text == "t";
      return;
    case ftSmallint:
    case ftInteger:
    case ftLargeint:
    case ftAutoInc: {
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole text must be consumed and the number must fit the field: 40000 in a smallint
      // field fails the range test and goes to coercedNumber.
      if (ec == std::errc() && end == text.data() + text.size() &&
          fitsIntegerField(field.type, number)) {
        holding<std::int64_t>(slot) = number;
        return;
      }
      return coercedNumber(text, field, slot);
    }
    case ftFloat:
    case ftCurrency: {
      double number = 0;
      if (plainDouble(text, number)) {
        holding<double>(slot) = number;
        return;
      }
      return coercedNumber(text, field, slot);
    }
    case ftBCD:
      // Text already in canonical form is copied without being rebuilt; the rest is normalized,
      // and text that has no decimal form, such as NaN, stays a string.
      if (canonicalDecimal(text)) {
        holding<Decimal>(slot).text.assign(text);
      } else if (auto canonical = sql::normalizeDecimal(text)) {
        holding<Decimal>(slot).text = std::move(*canonical);
      } else {
        holding<std::string>(slot).assign(text);
      }
      return;
    case ftDate:
      if (auto d = sql::parseDate(text))
        slot = *d;
      else
        holding<std::string>(slot).assign(text);
      return;
    case ftTime:
      if (auto t = sql::parseTime(text))
        slot = *t;
      else
        holding<std::string>(slot).assign(text);
      return;
    case ftDateTime:
      // Timestamps with and without a zone share this field type; withoutZone leaves the latter as
      // they are.
      if (auto dt = sql::parseDateTime(withoutZone(text)))
        slot = *dt;
      else
        holding<std::string>(slot).assign(text);
      return;
    case ftBlob:
      holding<Bytes>(slot).data = hexDecode(text.data(), static_cast<int>(text.size()));
      return;
    default:
      holding<std::string>(slot).assign(text);
      return;
  }
}

Value readValue(const PGresult* result, int row, int column, const FieldDesc& field) {
  // PQgetvalue returns an empty string for a null, so without this test a null could not be told
  // from empty text.
  if (PQgetisnull(result, row, column)) return Null{};
  Value value;
  readText(std::string_view(PQgetvalue(result, row, column),
                            static_cast<std::size_t>(PQgetlength(result, row, column))),
           field, value);
  return value;
}

namespace {

// `text` with COPY's special characters escaped, in runs between them.
void appendCopyEscaped(std::string& out, std::string_view text) {
  // Each turn copies the run before the next special character, writes that character's escape and
  // drops both from the view. A raw tab would end the field and a raw line feed the row.
  while (!text.empty()) {
    const std::size_t special = text.find_first_of("\\\t\n\r");
    out.append(text.substr(0, special));
    if (special == std::string_view::npos) return;
    switch (text[special]) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += "\\r";
    }
    text.remove_prefix(special + 1);
  }
}

}  // namespace

void appendCopyField(std::string& out, const Value& value) {
  // The marker is written without escaping. A string that really consists of backslash and N goes
  // through the escaping below and gets a doubled backslash, so the two stay distinct.
  if (isNull(value)) {
    out += "\\N";
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    appendCopyEscaped(out, *text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    // The longest 64-bit integer, the minimum with its sign, takes 20 characters, so the
    // conversion cannot run out of room.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *number);
    out.append(buffer, end);
  } else if (const auto* decimal = std::get_if<Decimal>(&value)) {
    appendCopyEscaped(out, decimal->text);
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    // bytea's hex input form; its backslash escaped for COPY.
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\\\x";
    // Unsigned, so that a byte such as 9F gives the table indexes 9 and 15; a signed char would
    // shift to a negative index.
    for (unsigned char c : bytes->data) {
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  } else {
    // Booleans, doubles, dates, times and timestamps arrive here.
    appendCopyEscaped(out, paramText(value));
  }
}

BinaryCopy binaryCopyFor(unsigned typeOid) {
  switch (typeOid) {
    case kInt2:
      return BinaryCopy::int2;
    case kInt4:
      return BinaryCopy::int4;
    case kInt8:
      return BinaryCopy::int8;
    case kFloat8:
      return BinaryCopy::float8;
    case kNumeric:
      return BinaryCopy::numeric;
    // In binary form these three are just the characters of the string, so one kind serves them
    // all.
    case kText:
    case kVarchar:
    case kBpchar:
      return BinaryCopy::text;
    case kBool:
      return BinaryCopy::boolean;
    case kDate:
      return BinaryCopy::date;
    case kTime:
      return BinaryCopy::time;
    case kTimestamp:
      return BinaryCopy::timestamp;
    case kBytea:
      return BinaryCopy::bytea;
    default:
      // float4 would round twice (double, then float) where its text rounds once; timestamptz
      // text is read in the session's zone; the rest have no binary form of ours.
      return BinaryCopy::none;
  }
}

namespace {

// Fills the bytes from the last to the first, which gives network order whatever the host's own: a
// 16-bit 258 becomes 01 02. Working on the unsigned type makes negative numbers travel as their
// two's complement bits.
template <typename Integer>
void appendBigEndian(std::string& out, Integer value) {
  using Unsigned = std::make_unsigned_t<Integer>;
  auto bits = static_cast<Unsigned>(value);
  char bytes[sizeof(Integer)];
  for (std::size_t i = sizeof(Integer); i-- > 0;) {
    bytes[i] = static_cast<char>(bits & 0xFF);
    bits = static_cast<Unsigned>(bits >> 8);
  }
  out.append(bytes, sizeof bytes);
}

// A field of `size` bytes whose bytes `put` appends.
template <typename Put>
bool appendSized(std::string* out, std::size_t size, Put put) {
  // The length word is a signed 32-bit number. The limit is tested before the null check on the
  // buffer, so a mere query gets the same answer as a real append.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  if (!out) return true;
  // The length goes out before the content, so `put` must append exactly `size` bytes or the
  // reader loses its place in the stream.
  appendBigEndian(*out, static_cast<std::int32_t>(size));
  put(*out);
  return true;
}

// Days from 2000-01-01, the server's epoch, for a real calendar date of years 1 to 9999 (the
// ones the text format writes plainly).
std::optional<std::int64_t> serverDays(const Date& date) {
  if (date.year < 1 || date.year > 9999) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year{date.year},
                                        std::chrono::month{static_cast<unsigned>(date.month)},
                                        std::chrono::day{static_cast<unsigned>(date.day)}};
  // Separate range tests are not enough for days that a month lacks; ok() rejects 2023-02-29.
  if (date.month < 1 || date.month > 12 || date.day < 1 || !day.ok()) return std::nullopt;
  constexpr std::chrono::sys_days kEpoch = std::chrono::year{2000} / 1 / 1;
  // Dates before the epoch count negative: 1999-12-31 is -1 and 2000-01-31 is 30.
  return (std::chrono::sys_days{day} - kEpoch).count();
}

std::optional<std::int64_t> microseconds(const Time& time) {
  if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
      time.second > 59 || time.millisecond < 0 || time.millisecond > 999)
    return std::nullopt;
  // Widened before multiplying, because a day's microseconds exceed 32 bits. 01:02:03.004 is 3723
  // seconds and 4 milliseconds, so 3723004000.
  return ((static_cast<std::int64_t>(time.hour) * 60 + time.minute) * 60 + time.second) * 1000000 +
         static_cast<std::int64_t>(time.millisecond) * 1000;
}

// A canonical decimal ("-12.50", "0.5", "7") as numeric's binary form: base-10000 digits around
// the decimal point, the weight of the first, the sign and the scale (the digits written after the
// point, as the text form keeps them).
bool appendNumeric(std::string* out, std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return false;
  for (std::string_view part : {whole, fraction})
    for (char c : part)
      if (c < '0' || c > '9') return false;
  // The first limit keeps the scale, and the second the weight, within their 16-bit fields.
  if (fraction.size() > 0x3FFF || whole.size() > 4 * 0x7FFF) return false;
  // Every refusal lies above this line, so asking without a buffer gives the same answer as
  // appending.
  if (!out) return true;
  // Groups of four digits: the whole part's from the point leftwards, the fraction's rightwards;
  // on the stack for the usual sizes (a value of this driver's groups is encoded a million times).
  const std::size_t wholeGroups = (whole.size() + 3) / 4;
  const std::size_t groupCount = wholeGroups + (fraction.size() + 3) / 4;
  std::array<std::int16_t, 32> nearby;
  std::vector<std::int16_t> far;
  if (groupCount > nearby.size()) far.resize(groupCount);
  std::int16_t* groups = groupCount > nearby.size() ? far.data() : nearby.data();
  std::size_t filled = 0;
  for (std::size_t g = 0; g < wholeGroups; ++g) {
    // Counted back from the point, so only the first group can be short: "12345" gives 1 and 2345.
    const std::size_t end = whole.size() - 4 * (wholeGroups - 1 - g);
    const std::size_t begin = end >= 4 ? end - 4 : 0;
    int digit = 0;
    for (std::size_t i = begin; i < end; ++i) digit = digit * 10 + (whole[i] - '0');
    groups[filled++] = static_cast<std::int16_t>(digit);
  }
  for (std::size_t begin = 0; begin < fraction.size(); begin += 4) {
    int digit = 0;
    // The last group is padded with zeros on the right, since its digits count from the point: a
    // fraction of "5" is the group 5000.
    for (std::size_t i = begin; i < begin + 4; ++i)
      digit = digit * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    groups[filled++] = static_cast<std::int16_t>(digit);
  }
  // The weight is the power of 10000 of the first group: 12345.5 has the groups 1, 2345, 5000 and
  // weight 1.
  int weight = static_cast<int>(wholeGroups) - 1;
  std::size_t first = 0, last = filled;
  // Each leading zero group dropped lowers the weight. For "0.00005" the groups 0, 0, 5000 shrink
  // to 5000 with weight -2, which is 5000 / 10000^2.
  while (first < last && groups[first] == 0) {
    ++first;
    --weight;
  }
  while (last > first && groups[last - 1] == 0) --last;
  // Zero has no groups left, and its weight is set to 0 instead of what the loop counted down to.
  if (first == last) weight = 0;
  const std::size_t count = last - first;
  // Four 16-bit header words, then two bytes a group: "-12.50" takes 12 bytes, with count 2,
  // weight 0, the negative sign, scale 2 and the groups 12 and 5000. The scale comes from the
  // written fraction, so the final zero of 12.50 is kept although zero groups are trimmed.
  appendSized(out, 8 + 2 * count, [&](std::string& bytes) {
    appendBigEndian(bytes, static_cast<std::int16_t>(count));
    appendBigEndian(bytes, static_cast<std::int16_t>(weight));
    appendBigEndian(bytes, static_cast<std::uint16_t>(negative && count > 0 ? 0x4000 : 0));
    appendBigEndian(bytes, static_cast<std::int16_t>(fraction.size()));
    for (std::size_t i = first; i < last; ++i) appendBigEndian(bytes, groups[i]);
  });
  return true;
}

// `size` must be 2, 4 or 8, as the lambda writes nothing for another width. The range is tested
// first because the narrowing casts below would silently change the number.
bool appendInteger(std::string* out, const Value& value, std::size_t size) {
  const auto* number = std::get_if<std::int64_t>(&value);
  if (!number) return false;
  if (size == 2 && (*number < -32768 || *number > 32767)) return false;
  if (size == 4 && (*number < std::numeric_limits<std::int32_t>::min() ||
                    *number > std::numeric_limits<std::int32_t>::max()))
    return false;
  return appendSized(out, size, [&](std::string& bytes) {
    if (size == 2) appendBigEndian(bytes, static_cast<std::int16_t>(*number));
    if (size == 4) appendBigEndian(bytes, static_cast<std::int32_t>(*number));
    if (size == 8) appendBigEndian(bytes, *number);
  });
}

}  // namespace

bool appendBinaryCopyField(std::string* out, const Value& value, BinaryCopy kind) {
  // Null comes before the kind, so it is accepted even for `none`; the length word -1 has no bytes
  // after it.
  if (isNull(value)) {
    if (out) appendBigEndian(*out, std::int32_t{-1});
    return true;
  }
  switch (kind) {
    case BinaryCopy::none:
      return false;
    case BinaryCopy::int2:
      return appendInteger(out, value, 2);
    case BinaryCopy::int4:
      return appendInteger(out, value, 4);
    case BinaryCopy::int8:
      return appendInteger(out, value, 8);
    case BinaryCopy::float8: {
      const auto* number = std::get_if<double>(&value);
      // Infinities and NaN are refused, which leaves them to the text format.
      if (!number || !std::isfinite(*number)) return false;
      return appendSized(out, 8, [&](std::string& bytes) {
        appendBigEndian(bytes, std::bit_cast<std::uint64_t>(*number));
      });
    }
    case BinaryCopy::numeric: {
      const auto* decimal = std::get_if<Decimal>(&value);
      return decimal && appendNumeric(out, decimal->text);
    }
    case BinaryCopy::text: {
      const auto* text = std::get_if<std::string>(&value);
      if (!text) return false;
      return appendSized(out, text->size(), [&](std::string& bytes) { bytes += *text; });
    }
    case BinaryCopy::boolean: {
      const auto* truth = std::get_if<bool>(&value);
      if (!truth) return false;
      return appendSized(out, 1, [&](std::string& bytes) { bytes += *truth ? '\1' : '\0'; });
    }
    case BinaryCopy::date: {
      const auto* date = std::get_if<Date>(&value);
      const auto days = date ? serverDays(*date) : std::nullopt;
      if (!days) return false;
      return appendSized(out, 4, [&](std::string& bytes) {
        appendBigEndian(bytes, static_cast<std::int32_t>(*days));
      });
    }
    case BinaryCopy::time: {
      const auto* time = std::get_if<Time>(&value);
      const auto since = time ? microseconds(*time) : std::nullopt;
      if (!since) return false;
      return appendSized(out, 8, [&](std::string& bytes) { appendBigEndian(bytes, *since); });
    }
    case BinaryCopy::timestamp: {
      const auto* stamp = std::get_if<DateTime>(&value);
      const auto days = stamp ? serverDays(stamp->date) : std::nullopt;
      const auto since = stamp ? microseconds(stamp->time) : std::nullopt;
      if (!days || !since) return false;
      return appendSized(out, 8, [&](std::string& bytes) {
        // Days and time of day add up also before the epoch: 1999-12-31 23:00 is -86400000000 +
        // 82800000000, or -3600000000.
        appendBigEndian(bytes, *days * 86400 * std::int64_t{1000000} + *since);
      });
    }
    case BinaryCopy::bytea: {
      const auto* data = std::get_if<Bytes>(&value);
      if (!data) return false;
      return appendSized(out, data->data.size(), [&](std::string& bytes) { bytes += data->data; });
    }
  }
  return false;
}

std::optional<std::string_view> decodeCopyField(std::string_view field, std::string& scratch) {
  // Tested on the raw field, before any unescaping: a doubled backslash followed by N is not null
  // but the two-character text.
  if (field == "\\N") return std::nullopt;
  std::size_t at = field.find('\\');
  if (at == std::string_view::npos) return field;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The text before the first backslash is taken over whole and the loop goes on from there.
  // `field` must not be a view of `scratch`, which is overwritten here, and the returned view
  // lasts only until `scratch` changes.
  scratch.assign(field.substr(0, at));
  while (at < field.size()) {
    const char c = field[at];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || at + 1 >= field.size()) {
      scratch += c;
      ++at;
      continue;
    }
    const char e = field[at + 1];
    at += 2;
    switch (e) {
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'v':
        scratch += '\v';
        break;
      case 'x':
        // One or two hex digits are taken, so \x4Ag gives J and then g. With no digit after it,
        // the x stands for itself.
        if (at < field.size() && hex(field[at]) >= 0) {
          int value = hex(field[at++]);
          if (at < field.size() && hex(field[at]) >= 0) value = value * 16 + hex(field[at++]);
          scratch += static_cast<char>(value);
        } else {
          scratch += 'x';
        }
        break;
      default:
        if (octal(e)) {
          int value = e - '0';
          // At most two more digits after the first: \101 is 65, the letter A. The mask below
          // keeps the low byte, so \777, which is 511, becomes 255.
          for (int i = 0; i < 2 && at < field.size() && octal(field[at]); ++i)
            value = value * 8 + (field[at++] - '0');
          scratch += static_cast<char>(value & 0xFF);
        } else {
          scratch += e;  // a backslash before any other character stands for that character
        }
    }
  }
  return std::string_view(scratch);
}

}  // namespace dbengine::postgres
