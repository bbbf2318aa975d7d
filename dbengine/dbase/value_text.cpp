#include "dbengine/dbase/value_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/plain_number.h"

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

// The significant digits of a positive number at 15 digits, trailing zeros dropped, and the
// power of ten of the first: 0.0123 -> "123", -2.
struct FifteenDigits {
  char digits[17];
  int count = 0;
  int exponent = 0;
};

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Keeps a 15-digit mantissa rounded at `exponent`; rounding 999...9 up gave 10^15, one digit more.
void keepDigitsOf(std::uint64_t mantissa, int exponent, FifteenDigits& out) {
  if (mantissa == 1'000'000'000'000'000) {
    mantissa /= 10;
    ++exponent;
  }
  out.count =
      static_cast<int>(std::to_chars(out.digits, out.digits + 17, mantissa).ptr - out.digits);
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  out.exponent = exponent;
}

// Scales the double to 15 integer digits with one exact power of ten: the product is off by at
// most a sixteenth, so unless it lies that near a half the integer it rounds to is the exact
// value's. False where that cannot be told or the power is not exact.
bool scaledDigits(double a, FifteenDigits& out) {
  // log10(2) times the binary exponent (read from the bits: `a` is normal and positive): the
  // decimal one or one below it.
  const int binary = static_cast<int>(std::bit_cast<std::uint64_t>(a) >> 52) - 1022;
  int exponent = ((binary - 1) * 78913) >> 18;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int k = 14 - exponent;
    if (k < -22 || k > 22) return false;
    const double scaled = k >= 0 ? a * kExactPowersOfTen[k] : a / kExactPowersOfTen[-k];
    if (scaled < 1e14) {
      --exponent;
      continue;
    }
    if (scaled >= 1e15) {
      ++exponent;
      continue;
    }
    const auto whole = static_cast<std::uint64_t>(scaled);        // its floor: it is positive
    const double fraction = scaled - static_cast<double>(whole);  // exact below 2^53
    if (std::fabs(fraction - 0.5) < 0.125) return false;
    keepDigitsOf(whole + (fraction > 0.5 ? 1 : 0), exponent, out);
    return true;
  }
  return false;
}

// Rounds the shortest text that reads back as the double, at most 17 digits: no 15-digit
// rounding boundary lies between it and a normal double, so only an exact tie needs the
// double's own digits. False for such a tie.
bool shortestDigits(double a, FifteenDigits& out) {
  char text[48];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  char digits[20];
  int count = 0;
  const char* p = text;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  std::uint64_t mantissa = 0;
  for (int i = 0; i < std::min(count, 15); ++i) mantissa = mantissa * 10 + (digits[i] - '0');
  for (int i = count; i < 15; ++i) mantissa *= 10;
  if (count > 15) {
    bool half = digits[15] == '5';
    for (int i = 16; half && i < count; ++i) half = digits[i] == '0';
    if (half) return false;
    if (digits[15] >= '5') ++mantissa;  // past the half: a tie was ruled out above
  }
  keepDigitsOf(mantissa, exponent, out);
  return true;
}

// Writes the digits in to_chars's general notation: fixed for powers from -4 to 14, else
// scientific with at least two exponent digits.
char* writeGeneral(const FifteenDigits& d, bool negative, char* out) {
  if (negative) *out++ = '-';
  if (d.exponent < -4 || d.exponent >= 15) {
    *out++ = d.digits[0];
    if (d.count > 1) {
      *out++ = '.';
      for (int i = 1; i < d.count; ++i) *out++ = d.digits[i];
    }
    *out++ = 'e';
    *out++ = d.exponent < 0 ? '-' : '+';
    const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (d.exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > d.exponent; --i) *out++ = '0';
    for (int i = 0; i < d.count; ++i) *out++ = d.digits[i];
    return out;
  }
  for (int i = 0; i <= d.exponent; ++i) *out++ = i < d.count ? d.digits[i] : '0';
  if (d.count > d.exponent + 1) {
    *out++ = '.';
    for (int i = d.exponent + 1; i < d.count; ++i) *out++ = d.digits[i];
  }
  return out;
}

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

bool fifteenDigitShape(double d, int& count, int& exponent) {
  FifteenDigits digits;
  const double a = std::fabs(d);
  if (!std::isnormal(d) || !(scaledDigits(a, digits) || shortestDigits(a, digits))) return false;
  count = digits.count;
  exponent = digits.exponent;
  return true;
}

std::string_view fifteenDigitText(double d, char (&buffer)[64]) {
  FifteenDigits digits;
  const double a = std::fabs(d);
  // A subnormal double is too coarse for either shortcut.
  if (d == 0 || (std::isnormal(d) && (scaledDigits(a, digits) || shortestDigits(a, digits)))) {
    if (d == 0) digits.digits[0] = '0', digits.count = 1, digits.exponent = 0;
    const char* end = writeGeneral(digits, std::signbit(d), buffer);
    return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
  }
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 15);
  return std::string_view(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
}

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
  if (value >= 0) {  // all but the odd negative part: unsigned digits divide in fewer steps
    auto rest = static_cast<unsigned>(value);
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    return out + width;
  }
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

namespace {

// Writes sign, integer digits (no leading zeros) and fraction digits (no trailing zeros)
// right-aligned into `width` bytes with `decimals` places; false, with nothing written, when they
// do not fit.
bool placeDecimal(bool negative, std::string_view integer, std::string_view fraction, int width,
                  int decimals, unsigned char* p) {
  if (static_cast<int>(fraction.size()) > decimals) return false;
  const bool leadingZero = integer.empty();
  std::size_t length = (negative ? 1 : 0) + (leadingZero ? 1 : integer.size()) +
                       (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0);
  bool dropZero = false;
  if (static_cast<int>(length) > width && leadingZero && decimals > 0) {
    dropZero = true;  // "0.50" may be written ".50" where the width is tight
    --length;
  }
  if (static_cast<int>(length) > width) return false;
  unsigned char* out = p;
  const std::size_t pad = static_cast<std::size_t>(width) - length;
  std::memset(out, ' ', pad);
  out += pad;
  if (negative) *out++ = '-';
  if (!leadingZero) {
    std::copy(integer.begin(), integer.end(), out);
    out += integer.size();
  } else if (!dropZero) {
    *out++ = '0';
  }
  if (decimals > 0) {
    *out++ = '.';
    std::copy(fraction.begin(), fraction.end(), out);  // may be an empty view without data
    out += fraction.size();
    std::memset(out, '0', static_cast<std::size_t>(decimals) - fraction.size());
  }
  return true;
}

// Most numbers of a field with `decimals` places have no more places than that. Where `d` is the
// double nearest to such a decimal of at most 15 digits, that decimal is also its fifteen-digit
// text (a decimal of at most 15 significant digits comes back from its nearest double), and its
// fixed text is written without the general rounding. Nullopt where `d` is not such a double.
std::optional<bool> fitWholeScaled(double d, int width, int decimals, unsigned char* p) {
  // Below 1e-4 the fifteen-digit text has an exponent.
  if (!(std::fabs(d) >= 1e-4)) return std::nullopt;
  char text[platform::kShortFixedMax];
  const std::size_t length = platform::shortFixed(d, decimals, text);
  if (length == 0) return std::nullopt;
  const auto parts = splitDecimalViews(std::string_view(text, length));
  return parts &&
         placeDecimal(parts->negative, parts->integer, parts->fraction, width, decimals, p);
}

}  // namespace

bool fitPlainDecimal(std::string_view text, int width, int decimals, unsigned char* p) {
  const auto parts = splitDecimalViews(text);
  if (!parts) return false;
  return placeDecimal(parts->negative, parts->integer, parts->fraction, width, decimals, p);
}

bool fitFifteenDigits(double d, int width, int decimals, unsigned char* p) {
  if (!std::isfinite(d)) return false;
  // Zero of either sign reads as a plain, unsigned zero.
  if (d == 0) return placeDecimal(false, {}, {}, width, decimals, p);
  if (const auto placed = fitWholeScaled(d, width, decimals, p)) return *placed;
  FifteenDigits digits;
  const double a = std::fabs(d);
  if (!std::isnormal(d) || !(scaledDigits(a, digits) || shortestDigits(a, digits))) {
    char buffer[64];
    const std::string_view text = fifteenDigitText(d, buffer);
    if (text.empty() || text.find('e') != std::string_view::npos) return false;
    return fitPlainDecimal(text, width, decimals, p);
  }
  // The general notation writes these with an exponent: no plain decimal.
  if (digits.exponent < -4 || digits.exponent >= 15) return false;
  const std::string_view significant(digits.digits, static_cast<std::size_t>(digits.count));
  if (digits.exponent < 0) {
    char fraction[24];
    const auto zeros = static_cast<std::size_t>(-digits.exponent - 1);
    std::memset(fraction, '0', zeros);
    std::memcpy(fraction + zeros, significant.data(), significant.size());
    return placeDecimal(d < 0, {}, std::string_view(fraction, zeros + significant.size()), width,
                        decimals, p);
  }
  const auto integerDigits = static_cast<std::size_t>(digits.exponent) + 1;
  if (significant.size() > integerDigits)
    return placeDecimal(d < 0, significant.substr(0, integerDigits),
                        significant.substr(integerDigits), width, decimals, p);
  char integer[16];
  std::memcpy(integer, significant.data(), significant.size());
  std::memset(integer + significant.size(), '0', integerDigits - significant.size());
  return placeDecimal(d < 0, std::string_view(integer, integerDigits), {}, width, decimals, p);
}

}  // namespace dbengine::dbase
