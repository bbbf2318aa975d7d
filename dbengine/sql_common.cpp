#include "dbengine/sql_common.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <type_traits>
#include <variant>

namespace dbengine::sql {
namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

template <typename T, typename Variant>
struct AlternativeIndex;
template <typename T, typename... Alternatives>
struct AlternativeIndex<T, std::variant<Alternatives...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<T, Alternatives>...};
    std::size_t index = 0;
    while (!matches[index]) ++index;
    return index;
  }();
};
// The index of alternative T in Value, for switching on a value's type.
template <typename T>
constexpr std::size_t variantIndex() {
  return AlternativeIndex<T, Value>::value;
}

std::string textOf(const Value& value);

// At most 40 characters of `text` (whole UTF-8 sequences), "..." behind a cut one.
std::string shownValue(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::size_t characters = 0, end = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (characters == kShown) break;
    ++characters;
  }
  if (end == text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "...";
}

// The error for a value the field cannot hold unchanged: the field, the value as text (cut to
// 40 characters) and why.
[[noreturn]] void notStorable(const FieldDesc& field, const Value& value, const std::string& why) {
  throw EngineError::fromStatus(
      status::valueNotStorable,
      {"Field: " + field.name, "Value: " + shownValue(textOf(value)), why});
}

// Reads exactly `width` digits at `pos`, advancing it; nullopt when they are not all digits.
std::optional<int> readDigits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool isValidTime(const Time& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59 && t.millisecond >= 0 && t.millisecond <= 999;
}

// A date at the start of `text`; `pos` ends after it.
std::optional<Date> readDate(std::string_view text, std::size_t& pos) {
  Date d;
  auto year = readDigits(text, pos, 4);
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = readDigits(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = readDigits(text, pos, 2);
  if (!day) return std::nullopt;
  d = Date{*year, *month, *day};
  if (!isValidDate(d)) return std::nullopt;
  return d;
}

std::optional<Time> readTime(std::string_view text, std::size_t& pos) {
  Time t;
  auto hour = readDigits(text, pos, 2);
  if (!hour || pos >= text.size() || text[pos++] != ':') return std::nullopt;
  auto minute = readDigits(text, pos, 2);
  if (!minute) return std::nullopt;
  t.hour = *hour;
  t.minute = *minute;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    auto second = readDigits(text, pos, 2);
    if (!second) return std::nullopt;
    t.second = *second;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int digits = 0, fraction = 0;
      while (pos < text.size() && isDigit(text[pos]) && digits < 6) {
        if (digits < 3) fraction = fraction * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 3; ++i) fraction *= 10;
      t.millisecond = fraction;
    }
  }
  if (!isValidTime(t)) return std::nullopt;
  return t;
}

std::string integerText(std::int64_t value) {
  return std::to_string(value);
}

std::optional<std::int64_t> parseInt64(std::string_view digits, bool negative) {
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative && magnitude > maxPositive) return std::nullopt;
  if (negative && magnitude > maxPositive + 1) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The integer a canonical decimal names exactly; nullopt with a non-zero fraction or overflow.
std::optional<std::int64_t> decimalToInteger(const std::string& canonical) {
  auto scaled = withScale(canonical, 0);
  if (!scaled) return std::nullopt;
  const bool negative = !scaled->empty() && scaled->front() == '-';
  return parseInt64(std::string_view(*scaled).substr(negative ? 1 : 0), negative);
}

std::size_t utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::optional<std::string> decimalOf(const Value& value) {
  if (auto* d = std::get_if<Decimal>(&value)) return normalizeDecimal(d->text);
  if (auto* s = std::get_if<std::string>(&value)) return normalizeDecimal(*s);
  if (auto* i = std::get_if<std::int64_t>(&value)) return integerText(*i);
  if (auto* b = std::get_if<bool>(&value)) return std::string(*b ? "1" : "0");
  if (auto* f = std::get_if<double>(&value)) {
    if (!std::isfinite(*f)) return std::nullopt;
    return normalizeDecimal(formatDouble(*f));
  }
  return std::nullopt;
}

std::optional<std::int64_t> integerOf(const Value& value) {
  if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  if (auto* f = std::get_if<double>(&value)) {
    // 2^63 itself is out of range; every double below it in magnitude converts exactly.
    if (!std::isfinite(*f) || std::trunc(*f) != *f || std::fabs(*f) >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(*f);
  }
  if (auto canonical = decimalOf(value)) return decimalToInteger(*canonical);
  return std::nullopt;
}

std::optional<double> doubleOf(const Value& value) {
  if (auto* f = std::get_if<double>(&value)) {
    if (!std::isfinite(*f)) return std::nullopt;
    return *f;
  }
  if (auto* i = std::get_if<std::int64_t>(&value)) {
    const double converted = static_cast<double>(*i);
    // Above 2^53 not every integer has a double; refuse rather than change the value.
    if (std::fabs(converted) >= 9223372036854775808.0 || static_cast<std::int64_t>(converted) != *i)
      return std::nullopt;
    return converted;
  }
  if (auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (auto canonical = decimalOf(value)) {
    double out = 0;
    auto [end, ec] = std::from_chars(canonical->data(), canonical->data() + canonical->size(), out);
    if (ec != std::errc() || !std::isfinite(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<bool> boolOf(const Value& value) {
  if (auto* b = std::get_if<bool>(&value)) return *b;
  if (auto i = std::get_if<std::int64_t>(&value)) {
    if (*i == 0 || *i == 1) return *i == 1;
    return std::nullopt;
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    std::string text;
    for (char c : *s)
      if (c != ' ') text += lower(c);
    if (text == "true" || text == "t" || text == "1" || text == "yes" || text == "y") return true;
    if (text == "false" || text == "f" || text == "0" || text == "no" || text == "n") return false;
    return std::nullopt;
  }
  if (std::holds_alternative<Decimal>(value) || std::holds_alternative<double>(value)) {
    auto i = integerOf(value);
    if (i && (*i == 0 || *i == 1)) return *i == 1;
  }
  return std::nullopt;
}

std::string textOf(const Value& value) {
  struct Visitor {
    std::string operator()(const Null&) const { return {}; }
    // As a spreadsheet shows a truth value, so that TRUE comes back into a text field as TRUE.
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
    std::string operator()(std::int64_t i) const { return integerText(i); }
    std::string operator()(double f) const { return formatDouble(f); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Date& d) const { return formatDate(d); }
    std::string operator()(const Time& t) const { return formatTime(t); }
    std::string operator()(const DateTime& dt) const { return formatDateTime(dt); }
    std::string operator()(const Decimal& d) const { return d.text; }
    std::string operator()(const Bytes& b) const { return b.data; }
  };
  return std::visit(Visitor{}, value);
}

std::string tooLong(std::size_t length, std::size_t size) {
  return "The text has " + std::to_string(length) + " characters; the field holds " +
         std::to_string(size);
}

// Text for a character field of `size` characters (0: unlimited). Blanks past the size are
// dropped as SQL servers do; any other excess is refused.
Value coerceText(const Value& value, const FieldDesc& field, bool limited) {
  std::string text = textOf(value);
  if (!limited || field.size <= 0) return text;
  const std::size_t size = static_cast<std::size_t>(field.size);
  std::size_t length = utf8Length(text);
  while (length > size && !text.empty() && text.back() == ' ') {
    text.pop_back();
    --length;
  }
  if (length > size) notStorable(field, value, tooLong(length, size));
  return text;
}

struct IntegerRange {
  std::int64_t low = std::numeric_limits<std::int64_t>::min();
  std::int64_t high = std::numeric_limits<std::int64_t>::max();
};

// The whole numbers an integer field holds under `rules`.
IntegerRange integerRange(const FieldDesc& field, const CoercionRules& rules) {
  if (!rules.integerRanges) return {};
  switch (field.type) {
    case FieldType::ftSmallint:
      return {-32768, 32767};
    case FieldType::ftWord:
      return {0, 65535};
    case FieldType::ftInteger:
    case FieldType::ftAutoInc:
      return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    default:
      return {};
  }
}

Value coerceInteger(const Value& value, const FieldDesc& field, const CoercionRules& rules) {
  auto i = integerOf(value);
  if (!i) notStorable(field, value, "Not a whole number within -2^63 to 2^63-1");
  const IntegerRange range = integerRange(field, rules);
  if (*i < range.low || *i > range.high)
    notStorable(field, value,
                "Outside the field's range " + std::to_string(range.low) + " to " +
                    std::to_string(range.high));
  return *i;
}

int significantDigits(std::string_view canonical) {
  int index = 0;  // position among the digits only
  int first = -1, afterLastNonZero = 0;
  for (char c : canonical) {
    if (!isDigit(c)) continue;
    if (c != '0') {
      if (first < 0) first = index;
      afterLastNonZero = index + 1;
    }
    ++index;
  }
  if (first < 0) return 0;
  // Trailing zeros of the integer part count; those of the fraction do not.
  const int intDigits = index - fractionDigits(canonical);
  return std::max(afterLastNonZero, intDigits) - first;
}

std::string tooManyIntegerDigits(const FieldDesc& field) {
  return "More than the field's " + std::to_string(field.size - field.precision) +
         " digits before the decimal point";
}
std::string tooManyDecimals(const FieldDesc& field) {
  return "More than the field's " + std::to_string(field.precision) +
         " decimal places; it would be rounded";
}
std::string tooManySignificantDigits(const CoercionRules& rules) {
  return "More than the " + std::to_string(rules.maxDecimalDigits) +
         " significant digits the field holds; it would be rounded";
}

Value coerceDecimal(const Value& value, const FieldDesc& field, const CoercionRules& rules) {
  auto canonical = decimalOf(value);
  if (!canonical) notStorable(field, value, "Not a number");
  if (field.size > 0) {
    if (integerDigits(*canonical) > field.size - field.precision)
      notStorable(field, value, tooManyIntegerDigits(field));
    canonical = withScale(*canonical, field.precision);
    if (!canonical) notStorable(field, value, tooManyDecimals(field));
  }
  if (significantDigits(*canonical) > rules.maxDecimalDigits)
    notStorable(field, value, tooManySignificantDigits(rules));
  return Decimal{*canonical};
}

Value coerceDate(const Value& value, const FieldDesc& field) {
  constexpr const char* kTimeOfDay = "It has a time of day, which a date field does not hold";
  if (auto* d = std::get_if<Date>(&value); d && isValidDate(*d)) return *d;
  if (auto* dt = std::get_if<DateTime>(&value); dt && isValidDate(dt->date)) {
    if (dt->time == Time{}) return dt->date;
    notStorable(field, value, kTimeOfDay);
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    // ISO dates, and ISO date-times at midnight (a spreadsheet's date-time cell in a date column)
    if (auto dt = parseDateTime(*s)) {
      if (dt->time == Time{}) return dt->date;
      notStorable(field, value, kTimeOfDay);
    }
  }
  notStorable(field, value, "Not a date (YYYY-MM-DD) from 0001-01-01 to 9999-12-31");
}

Value coerceTime(const Value& value, const FieldDesc& field) {
  if (auto* t = std::get_if<Time>(&value); t && isValidTime(*t)) return *t;
  if (auto* s = std::get_if<std::string>(&value))
    if (auto t = parseTime(*s)) return *t;
  notStorable(field, value, "Not a time of day (HH:MM:SS.fff)");
}

Value coerceDateTime(const Value& value, const FieldDesc& field) {
  if (auto* dt = std::get_if<DateTime>(&value);
      dt && isValidDate(dt->date) && isValidTime(dt->time))
    return *dt;
  if (auto* d = std::get_if<Date>(&value); d && isValidDate(*d)) return DateTime{*d, {}};
  if (auto* s = std::get_if<std::string>(&value))
    if (auto dt = parseDateTime(*s)) return *dt;
  notStorable(field, value, "Not a date-time (YYYY-MM-DD HH:MM:SS.fff)");
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// Writes `value` as exactly `width` digits at `out`; false when it does not fit.
bool putDigits(char* out, int value, int width) {
  if (value < 0) return false;
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return value == 0;
}

// "YYYY-MM-DD" into `out` (10 characters); false outside the plain ranges.
bool putDate(char* out, const Date& date) {
  out[4] = out[7] = '-';
  return putDigits(out, date.year, 4) && putDigits(out + 5, date.month, 2) &&
         putDigits(out + 8, date.day, 2);
}

// "HH:MM:SS" or "HH:MM:SS.fff" into `out`; returns the length, 0 outside the plain ranges.
std::size_t putTime(char* out, const Time& time) {
  out[2] = out[5] = ':';
  if (!putDigits(out, time.hour, 2) || !putDigits(out + 3, time.minute, 2) ||
      !putDigits(out + 6, time.second, 2))
    return 0;
  if (time.millisecond == 0) return 8;
  out[8] = '.';
  return putDigits(out + 9, time.millisecond, 3) ? 12 : 0;
}

std::string printfDate(const Date& date) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buffer;
}

std::string printfTime(const Time& time) {
  char buffer[48];
  if (time.millisecond != 0)
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", time.hour, time.minute, time.second,
                  time.millisecond);
  else
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
  return buffer;
}

}  // namespace

// Digits are written by hand (every date and time of a batch move passes here); values outside
// the usual ranges keep printf's text.
std::string formatDate(const Date& date) {
  char buffer[10];
  if (!putDate(buffer, date)) return printfDate(date);
  return std::string(buffer, sizeof buffer);
}

std::string formatTime(const Time& time) {
  char buffer[12];
  const std::size_t length = putTime(buffer, time);
  if (length == 0) return printfTime(time);
  return std::string(buffer, length);
}

std::string formatDateTime(const DateTime& value) {
  char buffer[23];
  const std::size_t length = putDate(buffer, value.date) ? putTime(buffer + 11, value.time) : 0;
  if (length == 0) return formatDate(value.date) + ' ' + formatTime(value.time);
  buffer[10] = ' ';
  return std::string(buffer, 11 + length);
}

std::optional<Date> parseDate(std::string_view text) {
  std::size_t pos = 0;
  auto date = readDate(text, pos);
  if (!date || pos != text.size()) return std::nullopt;
  return date;
}

std::optional<Time> parseTime(std::string_view text) {
  std::size_t pos = 0;
  auto time = readTime(text, pos);
  if (!time || pos != text.size()) return std::nullopt;
  return time;
}

std::optional<DateTime> parseDateTime(std::string_view text) {
  std::size_t pos = 0;
  auto date = readDate(text, pos);
  if (!date) return std::nullopt;
  if (pos == text.size()) return DateTime{*date, {}};
  if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
  ++pos;
  auto time = readTime(text, pos);
  if (!time || pos != text.size()) return std::nullopt;
  return DateTime{*date, *time};
}

std::string formatDouble(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

std::optional<std::string> normalizeDecimal(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  std::string digits;
  long point = -1;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (isDigit(c)) {
      digits += c;
    } else if (c == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (point < 0) point = static_cast<long>(digits.size());
  if (pos < text.size()) {
    if (lower(text[pos]) != 'e') return std::nullopt;
    ++pos;
    bool expNegative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
      expNegative = text[pos++] == '-';
    if (pos >= text.size()) return std::nullopt;
    long exponent = 0;
    for (; pos < text.size(); ++pos) {
      if (!isDigit(text[pos]) || exponent > 100000) return std::nullopt;
      exponent = exponent * 10 + (text[pos] - '0');
    }
    if (exponent > 4000) return std::nullopt;
    point += expNegative ? -exponent : exponent;
  }
  if (point < 0) {
    digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<long>(digits.size())) digits.append(point - digits.size(), '0');
  std::string integer = digits.substr(0, static_cast<std::size_t>(point));
  const std::string fraction = digits.substr(static_cast<std::size_t>(point));
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  if (integer.empty()) integer = "0";
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  std::string out = (negative && !zero) ? "-" : "";
  out += integer;
  if (!fraction.empty()) out += '.' + fraction;
  return out;
}

std::optional<std::string> withScale(const std::string& canonical, int scale) {
  const auto point = canonical.find('.');
  std::string integer = canonical.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : canonical.substr(point + 1);
  const std::size_t wanted = static_cast<std::size_t>(std::max(scale, 0));
  if (fraction.size() > wanted) {
    if (fraction.find_first_not_of('0', wanted) != std::string::npos) return std::nullopt;
    fraction.resize(wanted);
  }
  fraction.append(wanted - fraction.size(), '0');
  return fraction.empty() ? integer : integer + '.' + fraction;
}

int integerDigits(std::string_view canonical) {
  const std::size_t start = canonical.starts_with('-') ? 1 : 0;
  const std::size_t point = std::min(canonical.find('.'), canonical.size());
  const std::string_view integer = canonical.substr(start, point - start);
  return integer == "0" ? 0 : static_cast<int>(integer.size());
}

int fractionDigits(std::string_view canonical) {
  const auto point = canonical.find('.');
  return point == std::string::npos ? 0 : static_cast<int>(canonical.size() - point - 1);
}

namespace {

bool isCharacterField(FieldType type) {
  return type == FieldType::ftString || type == FieldType::ftFixedChar ||
         type == FieldType::ftMemo || type == FieldType::ftFmtMemo;
}

// An empty or blank text (a blank spreadsheet cell, a blank dBASE character field) stands for no
// value in a field of any other type.
bool isBlankText(const Value& value) {
  const auto* s = std::get_if<std::string>(&value);
  return s && s->find_first_not_of(' ') == std::string::npos;
}

}  // namespace

Value coerce(const Value& value, const FieldDesc& field, const CoercionRules& rules) {
  if (isNull(value)) return value;
  if (!isCharacterField(field.type) && isBlankText(value)) return Null{};
  switch (field.type) {
    case FieldType::ftString:
    case FieldType::ftFixedChar:
      return coerceText(value, field, true);
    case FieldType::ftMemo:
    case FieldType::ftFmtMemo:
      return coerceText(value, field, false);
    case FieldType::ftSmallint:
    case FieldType::ftInteger:
    case FieldType::ftWord:
    case FieldType::ftLargeint:
    case FieldType::ftAutoInc:
      return coerceInteger(value, field, rules);
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
      if (auto f = doubleOf(value)) return *f;
      notStorable(field, value,
                  std::holds_alternative<std::int64_t>(value)
                      ? "A floating-point field holds this integer only rounded"
                      : "Not a finite number");
    case FieldType::ftBCD:
      return coerceDecimal(value, field, rules);
    case FieldType::ftBoolean:
      if (auto b = boolOf(value)) return *b;
      notStorable(field, value, "Not a truth value (TRUE or FALSE)");
    case FieldType::ftDate:
      return coerceDate(value, field);
    case FieldType::ftTime:
      return coerceTime(value, field);
    case FieldType::ftDateTime:
      return coerceDateTime(value, field);
    case FieldType::ftBytes:
    case FieldType::ftVarBytes:
    case FieldType::ftBlob:
    case FieldType::ftGraphic:
    case FieldType::ftParadoxOle:
    case FieldType::ftDBaseOle:
    case FieldType::ftTypedBinary:
      if (auto* b = std::get_if<Bytes>(&value)) return *b;
      if (auto* s = std::get_if<std::string>(&value)) return Bytes{*s};
      notStorable(field, value, "Not binary data");
    case FieldType::ftUnknown:
      return value;
  }
  return value;
}

namespace {

// The digits of a canonical decimal, as integerDigits, fractionDigits and significantDigits
// count them.
struct DecimalShape {
  int integerDigits = 0, fractionDigits = 0, significantDigits = 0;
};

// The shape of `text` when it is as normalizeDecimal writes it: an optional '-' (not on zero),
// "0" or digits without a leading zero, and an optional '.' with at least one digit; nullopt for
// any other text. One pass, for the values every row of a move carries.
std::optional<DecimalShape> canonicalShape(std::string_view text) {
  std::size_t pos = text.starts_with('-') ? 1 : 0;
  const std::size_t integerStart = pos;
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  const std::size_t integerLength = pos - integerStart;
  if (integerLength == 0 || (integerLength > 1 && text[integerStart] == '0')) return std::nullopt;
  const bool integerZero = text[integerStart] == '0';
  DecimalShape shape;
  shape.integerDigits = integerZero ? 0 : static_cast<int>(integerLength);
  // Fraction digits from the first non-zero one (of a zero integer part) to the last non-zero.
  int firstNonZero = -1, lastNonZero = -1;
  if (pos < text.size()) {
    if (text[pos] != '.') return std::nullopt;
    const std::size_t fractionStart = ++pos;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
      if (text[pos] == '0') continue;
      lastNonZero = static_cast<int>(pos - fractionStart);
      if (firstNonZero < 0) firstNonZero = lastNonZero;
    }
    if (pos == fractionStart || pos != text.size()) return std::nullopt;
    shape.fractionDigits = static_cast<int>(pos - fractionStart);
  }
  if (!integerZero)
    shape.significantDigits = shape.integerDigits + lastNonZero + 1;
  else if (firstNonZero >= 0)
    shape.significantDigits = lastNonZero - firstNonZero + 1;
  // "-0" and "-0.00" normalize to the unsigned zero.
  if (integerStart == 1 && integerZero && firstNonZero < 0) return std::nullopt;
  return shape;
}

bool isCanonicalDecimal(std::string_view text) {
  return canonicalShape(text).has_value();
}

// coerceDecimal for a text already in canonical form with the field's scale, written into
// `out` without building intermediate texts; false (nothing done) for any other text.
bool coerceCanonicalDecimal(std::string_view text, const FieldDesc& field, Value& out,
                            const CoercionRules& rules) {
  const auto shape = canonicalShape(text);
  if (!shape) return false;
  if (field.size > 0) {
    if (shape->fractionDigits != std::max(field.precision, 0)) return false;
    if (shape->integerDigits > field.size - field.precision)
      notStorable(field, Decimal{std::string(text)}, tooManyIntegerDigits(field));
  }
  if (shape->significantDigits > rules.maxDecimalDigits)
    notStorable(field, Decimal{std::string(text)}, tooManySignificantDigits(rules));
  holding<Decimal>(out).text.assign(text);
  return true;
}

// coerceDecimal for a double (a dBASE N field with decimals is read as one) whose shortest text
// is a plain canonical decimal of no more decimals than the field's scale and that the field
// holds: the text, padded to the scale, written into `out` without the general road's
// intermediate texts. False (nothing done) for every other double, refusals included, which the
// general road then gives with its own words.
bool coerceDoubleToDecimal(double value, const FieldDesc& field, Value& out,
                           const CoercionRules& rules) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return false;
  const std::string_view shortest(buffer, static_cast<std::size_t>(end - buffer));
  if (!isCanonicalDecimal(shortest)) return false;  // exponents, infinities, -0 and NaN
  const int scale = std::max(field.precision, 0);
  const int decimals = fractionDigits(shortest);
  if (field.size > 0) {
    if (decimals > scale || integerDigits(shortest) > field.size - field.precision) return false;
  }
  if (significantDigits(shortest) > rules.maxDecimalDigits) return false;
  std::string& text = holding<Decimal>(out).text;
  text.assign(shortest);
  if (field.size > 0 && decimals < scale) {
    if (decimals == 0) text += '.';
    text.append(static_cast<std::size_t>(scale - decimals), '0');
  }
  return true;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// coerceDoubleToDecimal for a field with a precision, without the shortest text of the double:
// `value` times 10^scale rounded to a whole number gives the one number of `scale` decimals that
// can read back as `value` (below 2^51 neighbouring doubles lie less than 10^-scale apart), and
// when it does read back as `value` it is the double's shortest text padded to the scale, which
// is what the general road stores. False (nothing done) for every other double.
bool coerceDoubleByScale(double value, const FieldDesc& field, Value& out,
                         const CoercionRules& rules) {
  constexpr int kMaxScale = static_cast<int>(std::size(kPowersOfTen)) - 1;
  if (field.size <= 0 || field.precision < 0 || field.precision > kMaxScale) return false;
  const double power = kPowersOfTen[field.precision];
  const double scaled = value * power;
  if (!(std::fabs(scaled) < 2251799813685248.0)) return false;  // 2^51; NaN fails too
  const std::int64_t units = std::llround(scaled);
  // Both are exact, so the quotient is the double that the decimal text reads back as.
  if (static_cast<double>(units) / power != value) return false;
  char digits[24];
  const std::uint64_t magnitude =
      units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  const auto [digitsEnd, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  if (ec != std::errc()) return false;
  const auto digitCount = static_cast<std::size_t>(digitsEnd - digits);
  const auto scale = static_cast<std::size_t>(field.precision);
  const std::size_t integerCount = digitCount > scale ? digitCount - scale : 0;
  // "0.05": a zero before the point, zeros between it and the digits.
  char text[48];
  std::size_t length = 0;
  if (units < 0) text[length++] = '-';
  if (integerCount == 0) {
    text[length++] = '0';
  } else {
    std::copy(digits, digits + integerCount, text + length);
    length += integerCount;
  }
  if (scale > 0) {
    text[length++] = '.';
    const std::size_t zeros = scale - (digitCount - integerCount);
    std::fill(text + length, text + length + zeros, '0');
    length += zeros;
    std::copy(digits + integerCount, digitsEnd, text + length);
    length += digitCount - integerCount;
  }
  const std::string_view canonical(text, length);
  const auto shape = canonicalShape(canonical);
  if (!shape || shape->integerDigits > field.size - field.precision ||
      shape->significantDigits > rules.maxDecimalDigits)
    return false;
  holding<Decimal>(out).text.assign(canonical);
  return true;
}

// Two digits at `at`; -1 when they are not both digits.
int twoDigits(const char* at) {
  if (!isDigit(at[0]) || !isDigit(at[1])) return -1;
  return (at[0] - '0') * 10 + (at[1] - '0');
}

// A text of exactly "YYYY-MM-DD HH:MM:SS" (or 'T' between), as a dBASE character field holds a
// date-time, read without the general parser: what parseDateTime gives for such a text.
std::optional<DateTime> parsePlainDateTime(std::string_view text) {
  constexpr std::size_t kLength = 19;
  if (text.size() != kLength) return std::nullopt;
  const char* p = text.data();
  if (p[4] != '-' || p[7] != '-' || (p[10] != ' ' && p[10] != 'T') || p[13] != ':' || p[16] != ':')
    return std::nullopt;
  const int century = twoDigits(p), year = twoDigits(p + 2), month = twoDigits(p + 5),
            day = twoDigits(p + 8), hour = twoDigits(p + 11), minute = twoDigits(p + 14),
            second = twoDigits(p + 17);
  if (std::min({century, year, month, day, hour, minute, second}) < 0) return std::nullopt;
  const DateTime value{Date{century * 100 + year, month, day}, Time{hour, minute, second, 0}};
  if (!isValidDate(value.date) || !isValidTime(value.time)) return std::nullopt;
  return value;
}

bool isLimitedText(FieldType type) {
  return type == FieldType::ftString || type == FieldType::ftFixedChar;
}

// Whether a limited character field holds `text` as it is.
bool fitsText(std::string_view text, const FieldDesc& field) {
  // A text of no more bytes than the size has no more characters either.
  return field.size <= 0 || text.size() <= static_cast<std::size_t>(field.size) ||
         utf8Length(text) <= static_cast<std::size_t>(field.size);
}

// The part of `value`'s text that a character field keeps (coerceText's checks on a view):
// blanks past a limited field's size are dropped, any other excess is refused.
std::string_view keptText(const std::string& text, const Value& value, const FieldDesc& field) {
  std::string_view kept = text;
  if (isLimitedText(field.type) && !fitsText(kept, field)) {
    const std::size_t size = static_cast<std::size_t>(field.size);
    std::size_t length = utf8Length(kept);
    while (length > size && !kept.empty() && kept.back() == ' ') {
      kept.remove_suffix(1);
      --length;
    }
    if (length > size) notStorable(field, value, tooLong(length, size));
  }
  return kept;
}

// `value` into `out`, reusing the texts' storage `out` holds.
void assignReusing(const Value& value, Value& out) {
  if (const auto* text = std::get_if<std::string>(&value))
    holding<std::string>(out).assign(*text);
  else if (const auto* decimal = std::get_if<Decimal>(&value))
    holding<Decimal>(out).text.assign(decimal->text);
  else if (const auto* bytes = std::get_if<Bytes>(&value))
    holding<Bytes>(out).data.assign(bytes->data);
  else if (const auto* integer = std::get_if<std::int64_t>(&value))
    holding<std::int64_t>(out) = *integer;
  else if (const auto* date = std::get_if<Date>(&value))
    holding<Date>(out) = *date;
  else if (const auto* dateTime = std::get_if<DateTime>(&value))
    holding<DateTime>(out) = *dateTime;
  else
    out = value;
}

// The conversions that need no general road, done into `out` (which is not `value`): values
// already in the field's form, numbers into decimals, date-time texts. False (nothing done) for
// the rest, which the general road converts or refuses; a canonical decimal the field cannot
// hold is refused here with the general road's words.
bool coerceDirect(const Value& value, const FieldDesc& field, Value& out,
                  const CoercionRules& rules) {
  if (isCoerced(value, field, rules)) {
    assignReusing(value, out);
    return true;
  }
  if (field.type == FieldType::ftBCD) {
    if (const auto* decimal = std::get_if<Decimal>(&value))
      return coerceCanonicalDecimal(decimal->text, field, out, rules);
    if (const auto* number = std::get_if<double>(&value))
      return coerceDoubleByScale(*number, field, out, rules) ||
             coerceDoubleToDecimal(*number, field, out, rules);
  }
  if (field.type == FieldType::ftDateTime) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      const auto parsed = parsePlainDateTime(*text);
      if (parsed) out = *parsed;
      return parsed.has_value();
    }
  }
  return false;
}

}  // namespace

bool isCoerced(const Value& value, const FieldDesc& field, const CoercionRules& rules) {
  switch (value.index()) {
    case variantIndex<Null>():
      return true;
    case variantIndex<std::string>():
      if (isLimitedText(field.type)) return fitsText(std::get<std::string>(value), field);
      if (field.type == FieldType::ftUnknown) return !isBlankText(value);
      return field.type == FieldType::ftMemo || field.type == FieldType::ftFmtMemo;
    case variantIndex<std::int64_t>(): {
      switch (field.type) {
        case FieldType::ftSmallint:
        case FieldType::ftInteger:
        case FieldType::ftWord:
        case FieldType::ftLargeint:
        case FieldType::ftAutoInc: {
          const std::int64_t i = std::get<std::int64_t>(value);
          const IntegerRange range = integerRange(field, rules);
          return i >= range.low && i <= range.high;
        }
        default:
          return field.type == FieldType::ftUnknown;
      }
    }
    case variantIndex<double>():
      if (field.type == FieldType::ftFloat || field.type == FieldType::ftCurrency)
        return std::isfinite(std::get<double>(value));
      return field.type == FieldType::ftUnknown;
    case variantIndex<Decimal>(): {
      if (field.type != FieldType::ftBCD) return field.type == FieldType::ftUnknown;
      const auto shape = canonicalShape(std::get<Decimal>(value).text);
      if (!shape) return false;
      if (field.size > 0 && (shape->fractionDigits != std::max(field.precision, 0) ||
                             shape->integerDigits > field.size - field.precision))
        return false;
      return shape->significantDigits <= rules.maxDecimalDigits;
    }
    case variantIndex<bool>():
      return field.type == FieldType::ftBoolean || field.type == FieldType::ftUnknown;
    case variantIndex<Date>():
      if (field.type == FieldType::ftDate) return isValidDate(std::get<Date>(value));
      return field.type == FieldType::ftUnknown;
    case variantIndex<Time>():
      if (field.type == FieldType::ftTime) return isValidTime(std::get<Time>(value));
      return field.type == FieldType::ftUnknown;
    case variantIndex<DateTime>(): {
      if (field.type != FieldType::ftDateTime) return field.type == FieldType::ftUnknown;
      const DateTime& dt = std::get<DateTime>(value);
      return isValidDate(dt.date) && isValidTime(dt.time);
    }
    case variantIndex<Bytes>():
      switch (field.type) {
        case FieldType::ftBytes:
        case FieldType::ftVarBytes:
        case FieldType::ftBlob:
        case FieldType::ftGraphic:
        case FieldType::ftParadoxOle:
        case FieldType::ftDBaseOle:
        case FieldType::ftTypedBinary:
        case FieldType::ftUnknown:
          return true;
        default:
          return false;
      }
  }
  return false;
}

void coerceInto(const Value& value, const FieldDesc& field, Value& out,
                const CoercionRules& rules) {
  if (&value == &out) {
    if (!isCoerced(value, field, rules)) out = coerce(value, field, rules);
    return;
  }
  if (coerceDirect(value, field, out, rules)) return;
  const auto* text = std::get_if<std::string>(&value);
  if (!text || !isCharacterField(field.type)) {
    out = coerce(value, field, rules);
    return;
  }
  holding<std::string>(out).assign(keptText(*text, value, field));
}

void coerceTaking(Value& value, const FieldDesc& field, Value& out, const CoercionRules& rules) {
  auto* text = std::get_if<std::string>(&value);
  if (!text || !isCharacterField(field.type) || &value == &out) {
    coerceInto(value, field, out, rules);
    return;
  }
  const std::size_t kept = keptText(*text, value, field).size();
  std::string& target = holding<std::string>(out);
  // The text's storage moves to `out`; `value` keeps out's old storage for its next text.
  target.swap(*text);
  target.resize(kept);
}

BlockCache::BlockCache(int blockSize, std::vector<int> orderColumns, Fetch fetch)
    : blockSize_(blockSize), orderColumns_(std::move(orderColumns)), fetch_(std::move(fetch)) {}

const Row& BlockCache::row(std::int64_t position, std::int64_t count) {
  if (position < 0 || position >= count) throw EngineError::fromStatus(status::recordOutOfRange);
  const std::int64_t index = position / blockSize_;
  auto it = std::find_if(blocks_.begin(), blocks_.end(),
                         [&](const Block& block) { return block.index == index; });
  if (it != blocks_.end()) {
    blocks_.splice(blocks_.begin(), blocks_, it);
  } else {
    load(index);
  }
  const Block& block = blocks_.front();
  const std::size_t offset = static_cast<std::size_t>(position - index * blockSize_);
  if (offset >= block.rows.size()) throw EngineError::fromStatus(status::recordOutOfRange);
  return block.rows[offset];
}

BlockCache::Block& BlockCache::load(std::int64_t index) {
  constexpr std::size_t kMaxBlocks = 4;
  std::vector<Row> rows;
  auto previous = std::find_if(blocks_.begin(), blocks_.end(),
                               [&](const Block& block) { return block.index == index - 1; });
  std::optional<std::vector<Value>> after;
  if (!orderColumns_.empty() && previous != blocks_.end() &&
      static_cast<int>(previous->rows.size()) == blockSize_) {
    after = orderValues(previous->rows.back());
    // NULL keys do not compare; fall back to the offset for such a block.
    if (std::any_of(after->begin(), after->end(), isNull)) after.reset();
  }
  rows = after ? fetch_(&*after, 0, blockSize_) : fetch_(nullptr, index * blockSize_, blockSize_);
  blocks_.push_front(Block{index, std::move(rows)});
  while (blocks_.size() > kMaxBlocks) blocks_.pop_back();
  return blocks_.front();
}

std::vector<Value> BlockCache::orderValues(const Row& row) const {
  std::vector<Value> values;
  values.reserve(orderColumns_.size());
  for (int column : orderColumns_) values.push_back(row.at(static_cast<std::size_t>(column)));
  return values;
}

bool isPlainIdentifier(std::string_view name, bool dollarAfterFirst) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || (dollarAfterFirst && c == '$');
  });
}

std::uint64_t tableLockKey(std::string_view tableName) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : tableName) {
    hash ^= static_cast<unsigned char>(lower(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace dbengine::sql
