#include "dbengine/dbase/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace dbengine::dbase {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Significant digits of a number's text as to_chars writes it ("-1.25e-07" has 3): the mantissa's
// digits without leading zeros (it has no trailing ones).
int significantDigitsOf(std::string_view text) {
  text = text.substr(0, std::min(text.find_first_of("eE"), text.size()));
  int count = 0;
  bool leading = true;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++count;
  }
  return count;
}

// Turns "1.5e+20" or "1e-07" into plain decimal text.
std::string expandExponent(const std::string& text) {
  const auto e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  const int exponent = std::stoi(text.substr(e + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  int pointPos;
  if (const auto dot = mantissa.find('.'); dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    pointPos = static_cast<int>(dot);
  } else {
    digits = mantissa;
    pointPos = static_cast<int>(mantissa.size());
  }
  pointPos += exponent;
  std::string out;
  if (pointPos <= 0) {
    out = "0." + std::string(-pointPos, '0') + digits;
  } else if (pointPos >= static_cast<int>(digits.size())) {
    out = digits + std::string(pointPos - digits.size(), '0');
  } else {
    out = digits.substr(0, pointPos) + "." + digits.substr(pointPos);
  }
  return negative ? "-" + out : out;
}

}  // namespace

bool splitDecimal(std::string_view text, DecimalParts& parts) {
  parts = {};
  // Blanks around the number are not part of a plain decimal here.
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  const auto views = splitDecimalViews(text);
  if (!views) return false;
  parts.negative = views->negative;
  parts.integer = views->integer;
  parts.fraction = views->fraction;
  return true;
}

namespace {

// The text of a number below 10^9 with at most six decimals (prices, quantities, rates), found
// without the general conversions: the fewest decimals whose value reads back as the same double.
// Below 10^9 two texts with the same number of (at most six) decimals lie more than a rounding
// step of the double apart, so that text is the shortest one that reads back, which is the one the
// general road writes. Nothing for any other number.
std::optional<std::string> fewDecimalsText(double value) {
  if (!(std::fabs(value) < 1e9)) return std::nullopt;
  double scale = 1;
  std::int64_t power = 1;
  for (int decimals = 1; decimals <= 6; ++decimals) {
    scale *= 10;
    power *= 10;
    const double scaled = std::round(value * scale);
    if (scaled == 0 || scaled / scale != value) continue;
    const auto digits = static_cast<std::int64_t>(std::fabs(scaled));
    char text[32];
    char* end = text;
    if (value < 0) *end++ = '-';
    end = std::to_chars(end, text + sizeof text, digits / power).ptr;
    *end++ = '.';
    std::int64_t fraction = digits % power;
    for (int i = decimals - 1; i >= 0; --i) {
      end[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return std::string(text, end + decimals);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> canonicalNumber(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) return std::nullopt;
    // A whole number below 10^15 shows all its digits at 15 significant digits.
    if (std::fabs(*d) < 1e15 && std::trunc(*d) == *d && !(*d == 0 && std::signbit(*d)))
      return std::to_string(static_cast<std::int64_t>(*d));
    if (auto text = fewDecimalsText(*d)) return text;
    char buffer[64];
    // The shortest text that reads back as a normal double is also its rounding to 15
    // significant digits when it has no more than 15: the double is nearer to it than half a
    // step of 15 digits. (Subnormal doubles are too coarse for that.)
    const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, *d);
    if (std::isnormal(*d) && shortest.ec == std::errc() &&
        significantDigitsOf(std::string_view(buffer, shortest.ptr - buffer)) <= 15)
      return expandExponent(std::string(buffer, shortest.ptr));
    const auto rounded =
        std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::general, 15);
    if (rounded.ec != std::errc()) return std::nullopt;
    return expandExponent(std::string(buffer, rounded.ptr));
  }
  const std::string* text = nullptr;
  if (const auto* dec = std::get_if<Decimal>(&value)) text = &dec->text;
  if (const auto* s = std::get_if<std::string>(&value)) text = s;
  if (!text) return std::nullopt;
  std::string_view trimmed = *text;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  DecimalParts parts;
  if (!splitDecimal(trimmed, parts)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> fitNumeric(const DecimalParts& parts, int width, int decimals) {
  if (static_cast<int>(parts.fraction.size()) > decimals) return std::nullopt;
  std::string text = parts.negative ? "-" : "";
  text += parts.integer.empty() ? "0" : parts.integer;
  if (decimals > 0)
    text += "." + parts.fraction + std::string(decimals - parts.fraction.size(), '0');
  if (static_cast<int>(text.size()) > width && parts.integer.empty() && decimals > 0) {
    // "0.50" may be written ".50" where the width is tight.
    text.erase(parts.negative ? 1 : 0, 1);
  }
  if (static_cast<int>(text.size()) > width) return std::nullopt;
  return std::string(width - text.size(), ' ') + text;
}

namespace {
// Writes `value` as exactly `width` digits (zero-padded); values are validated by callers.
char* putDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + (value % 10 + 10) % 10);
    value /= 10;
  }
  return out + width;
}

char* putDate(char* out, const Date& d) {
  out = putDigits(out, d.year, 4);
  *out++ = '-';
  out = putDigits(out, d.month, 2);
  *out++ = '-';
  return putDigits(out, d.day, 2);
}

char* putTime(char* out, const Time& t) {
  out = putDigits(out, t.hour, 2);
  *out++ = ':';
  out = putDigits(out, t.minute, 2);
  *out++ = ':';
  out = putDigits(out, t.second, 2);
  if (t.millisecond) {
    *out++ = '.';
    out = putDigits(out, t.millisecond, 3);
  }
  return out;
}
}  // namespace

std::string dateText(const Date& d) {
  char text[10];
  return std::string(text, putDate(text, d));
}

std::string timeText(const Time& t) {
  char text[12];
  return std::string(text, putTime(text, t));
}

std::size_t writeDateTimeText(const DateTime& dt, char* out) {
  char* end = putDate(out, dt.date);
  *end++ = ' ';
  return static_cast<std::size_t>(putTime(end, dt.time) - out);
}

std::string dateTimeText(const DateTime& dt) {
  char text[kDateTimeTextMax];
  return std::string(text, writeDateTimeText(dt, text));
}

std::optional<Date> parseDateText(std::string_view text) {
  std::string digits;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-')
    digits = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) +
             std::string(text.substr(8, 2));
  else if (text.size() == 8)
    digits = text;
  else
    return std::nullopt;
  if (!allDigits(digits)) return std::nullopt;
  Date d{std::stoi(digits.substr(0, 4)), std::stoi(digits.substr(4, 2)),
         std::stoi(digits.substr(6, 2))};
  if (!isValidDate(d)) return std::nullopt;
  return d;
}

std::optional<std::string> valueAsText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>)
          return std::nullopt;
        else if constexpr (std::is_same_v<T, bool>)
          return std::string(v ? "true" : "false");
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) {
          if (auto text = canonicalNumber(v)) return text;
          return std::string(std::isnan(v) ? "NaN" : v < 0 ? "-Infinity" : "Infinity");
        } else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, Date>)
          return dateText(v);
        else if constexpr (std::is_same_v<T, Time>)
          return timeText(v);
        else if constexpr (std::is_same_v<T, DateTime>)
          return dateTimeText(v);
        else if constexpr (std::is_same_v<T, Decimal>)
          return v.text;
        else
          return v.data;  // Bytes
      },
      value);
}

std::optional<DecimalViews> splitDecimalViews(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  DecimalViews parts;
  if (text[0] == '-' || text[0] == '+') {
    parts.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  parts.integer = text.substr(0, dot);
  parts.fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (parts.integer.empty() && parts.fraction.empty()) return std::nullopt;
  if (!allDigits(parts.integer) || !allDigits(parts.fraction)) return std::nullopt;
  while (!parts.integer.empty() && parts.integer.front() == '0') parts.integer.remove_prefix(1);
  while (!parts.fraction.empty() && parts.fraction.back() == '0') parts.fraction.remove_suffix(1);
  if (parts.integer.empty() && parts.fraction.empty()) parts.negative = false;
  return parts;
}

}  // namespace dbengine::dbase
