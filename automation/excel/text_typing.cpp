#include "automation/excel/text_typing.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace automation::excel {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads between `least` and `most` digits at `pos`; false when fewer are there.
bool readDigits(std::string_view text, std::size_t& pos, int least, int most, int& value,
                int* count = nullptr) {
  int n = 0;
  value = 0;
  while (pos < text.size() && n < most && isDigit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  if (count) *count = n;
  return n >= least;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case folds ASCII letters only, as the C library does for single bytes in a UTF-8 locale, but
// without a call per character: it runs for every time and date-time value.
bool startsWithNoCase(std::string_view text, std::size_t pos, std::string_view prefix) {
  if (prefix.empty() || text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (asciiLower(text[pos + i]) != asciiLower(prefix[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kWholePowersOfTen[] = {1,
                                               10,
                                               100,
                                               1000,
                                               10000,
                                               100000,
                                               1000000,
                                               10000000,
                                               100000000,
                                               1000000000,
                                               10000000000,
                                               100000000000,
                                               1000000000000,
                                               10000000000000,
                                               100000000000000,
                                               1000000000000000};

// The number that eight digit values make, the first (lowest) byte the most significant digit.
std::uint64_t eightDigitsValue(std::uint64_t values) {
  values = (values * 10 + (values >> 8)) & 0x00FF00FF00FF00FFULL;
  values = (values * 100 + (values >> 16)) & 0x0000FFFF0000FFFFULL;
  return (values * 10000 + (values >> 32)) & 0xFFFFFFFFULL;
}

// The most significant digits a number may have; more would not survive as a double.
constexpr int kMostDigits = 15;

// significand x 10^power as the nearest double, in one rounding, where both factors are doubles
// exactly: the same value as the library's reading of the decimal text, without it. The
// significand has at most 15 digits (below 2^53); a power above 22 moves into the significand
// while it stays below 10^15. False when the number is outside that range.
bool exactDecimal(std::uint64_t significand, int digits, int power, double& value) {
  if (power > 22 && power - 22 + digits <= kMostDigits) {
    significand *= kWholePowersOfTen[power - 22];
    power = 22;
  }
  if (power < -22 || power > 22) return false;
  const auto mantissa = static_cast<double>(significand);
  value = power < 0 ? mantissa / kPowersOfTen[-power] : mantissa * kPowersOfTen[power];
  return true;
}

// The library's reading of a number beyond the exact range, in C notation: no '+' before it, a
// '.' for the regional separator at `separatorAt`. Kept out of the common way, whose frame it
// would widen.
[[gnu::noinline]] bool libraryNumber(std::string_view text, std::size_t separatorAt,
                                     std::size_t separatorSize, double& value) {
  // Never longer than the text, so a short one is built on the stack.
  char local[64];
  std::string spill;
  char* plain = local;
  if (text.size() > sizeof local) {
    spill.resize(text.size());
    plain = spill.data();
  }
  std::size_t length = 0;
  for (std::size_t i = text[0] == '+' ? 1 : 0; i < text.size(); ++i) {
    if (i == separatorAt) {
      plain[length++] = '.';
      i += separatorSize - 1;
    } else {
      plain[length++] = text[i];
    }
  }
  const auto [end, error] = std::from_chars(plain, plain + length, value);
  if (error != std::errc() || end != plain + length || !std::isfinite(value)) return false;
  if (value == 0) value = 0;  // no negative zero
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
long daysFromCivil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Two-digit years as the application reads them: 00-29 this century, 30-99 the last.
int fullYear(int year, int digits) {
  if (digits == 4) return year;
  return year < 30 ? 2000 + year : 1900 + year;
}

}  // namespace

TextTyping::TextTyping(const platform::RegionalSettings& settings)
    : decimalSeparator_(settings.decimalSeparator.empty() ? "." : settings.decimalSeparator),
      timeSeparator_(settings.timeSeparator.empty() ? ":" : settings.timeSeparator),
      am_(settings.amDesignator),
      pm_(settings.pmDesignator) {
  // The short date pattern: d/dd, M/MM, y/yy/yyyy, '/' for the date separator, quoted literals.
  const std::string& pattern = settings.shortDateFormat;
  bool seen[3] = {false, false, false};
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    auto addField = [&](Field field, std::size_t maxRun) {
      const int index = static_cast<int>(field);
      if (run > maxRun || seen[index]) {
        datePattern_.clear();
        i = pattern.size();
        return;
      }
      seen[index] = true;
      datePattern_.push_back({field, {}});
      i += run;
    };
    if (c == 'd') {
      addField(Field::day, 2);
    } else if (c == 'M') {
      addField(Field::month, 2);
    } else if (c == 'y') {
      addField(Field::year, 4);
    } else if (c == '\'') {
      const std::size_t close = pattern.find('\'', i + 1);
      const std::size_t end = close == std::string::npos ? pattern.size() : close;
      datePattern_.push_back({Field::literal, pattern.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else {
      datePattern_.push_back(
          {Field::literal, c == '/' ? settings.dateSeparator : std::string(1, c)});
      ++i;
    }
  }
  if (!(seen[0] && seen[1] && seen[2])) datePattern_.clear();
}

double TextTyping::dateSerial(int year, int month, int day) {
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month))
    return -1;
  long serial = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                daysFromCivil(1899, 12, 30);
  // Serial 60 is the fictitious 29 February 1900, so earlier dates count from 31 December 1899.
  if (serial < 61) serial -= 1;
  return static_cast<double>(serial);
}

bool TextTyping::parseNumber(std::string_view text, double& value, bool& shortest) const {
  shortest = false;
  std::size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  const bool signedText = negative || (!text.empty() && text[0] == '+');
  if (signedText) ++pos;
  // The significant digits (the first non-zero one to the last) as one whole number, and where
  // they stand among the integer and fraction digits.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t digits = 0, firstNonZero = kNone, lastNonZero = 0;
  std::uint64_t significand = 0;
  // Inlined: its counters then stay in registers.
  const auto takeDigits = [&]() __attribute__((always_inline)) {
    // Eight digits at a time while eight are there: a float's fraction has up to 15.
    for (std::uint64_t word; text.size() - pos >= 8; pos += 8, digits += 8) {
      std::memcpy(&word, text.data() + pos, 8);
      const std::uint64_t values = word - 0x3030303030303030ULL;
      if (((values | (values + 0x0606060606060606ULL)) & 0xF0F0F0F0F0F0F0F0ULL) != 0) break;
      const std::uint64_t nonZero = (values + 0x7F7F7F7F7F7F7F7FULL) & 0x8080808080808080ULL;
      if (nonZero == 0) continue;
      const auto first = static_cast<std::size_t>(std::countr_zero(nonZero) / 8);
      const auto last = static_cast<std::size_t>((56 - std::countl_zero(nonZero)) / 8);
      if (firstNonZero == kNone) firstNonZero = digits + first;
      if (digits + last - firstNonZero >= static_cast<std::size_t>(kMostDigits)) return false;
      const std::uint64_t chunk = eightDigitsValue(values << (8 * (7 - last)));
      significand = significand == 0
                        ? chunk
                        : significand * kWholePowersOfTen[digits + last - lastNonZero] + chunk;
      lastNonZero = digits + last;
    }
    for (; pos < text.size() && isDigit(text[pos]); ++pos, ++digits) {
      const unsigned digit = static_cast<unsigned>(text[pos] - '0');
      if (digit == 0) continue;
      if (firstNonZero == kNone) {
        firstNonZero = digits;
        significand = digit;
      } else {
        if (digits - firstNonZero >= static_cast<std::size_t>(kMostDigits)) return false;
        significand = significand * kWholePowersOfTen[digits - lastNonZero] + digit;
      }
      lastNonZero = digits;
    }
    return true;
  };
  const std::size_t integerStart = pos;
  // More than 15 significant digits make a text whatever follows them.
  if (!takeDigits()) return false;
  const std::size_t integerDigits = pos - integerStart;
  std::size_t separatorAt = kNone;
  if (pos < text.size() && text[pos] == decimalSeparator_[0] &&
      text.substr(pos).starts_with(decimalSeparator_)) {
    separatorAt = pos;
    pos += decimalSeparator_.size();
    if (!takeDigits()) return false;
  }
  if (digits == 0) return false;
  int exponent = 0;
  bool smallExponent = true, hasExponent = false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    hasExponent = true;
    ++pos;
    const bool negativeExponent = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    const std::size_t exponentStart = pos;
    while (pos < text.size() && isDigit(text[pos])) {
      if (pos - exponentStart < 4) exponent = exponent * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == exponentStart) return false;
    smallExponent = pos - exponentStart <= 4;
    if (negativeExponent) exponent = -exponent;
  }
  if (pos != text.size()) return false;
  // A leading zero (a code such as "0123") would be lost as a number.
  if (integerDigits > 1 && text[integerStart] == '0') return false;
  if (firstNonZero == kNone) {
    value = 0;  // no negative zero
    shortest = !signedText && integerDigits == 1 && digits == 1 && !hasExponent;
    return true;
  }
  const int significantDigits = static_cast<int>(lastNonZero - firstNonZero + 1);
  // The power of ten of the last significant digit.
  const int power = static_cast<int>(integerDigits) - 1 - static_cast<int>(lastNonZero) + exponent;
  if (smallExponent && exactDecimal(significand, significantDigits, power, value)) {
    if (negative) value = -value;
    shortest = isShortestFixed(text, integerDigits, digits, firstNonZero, lastNonZero, separatorAt,
                               hasExponent);
    return true;
  }
  return libraryNumber(text, separatorAt, decimalSeparator_.size(), value);
}

bool TextTyping::isShortestFixed(std::string_view text, std::size_t integerDigits,
                                 std::size_t digits, std::size_t firstNonZero,
                                 std::size_t lastNonZero, std::size_t separatorAt,
                                 bool hasExponent) const {
  // The form std::to_chars gives a double: no '+', at least one integer digit, a '.' only
  // before fraction digits that end in a non-zero one, and no exponent.
  if (hasExponent || text[0] == '+' || integerDigits == 0) return false;
  if (separatorAt != static_cast<std::size_t>(-1) &&
      (text[separatorAt] != '.' || decimalSeparator_.size() != 1 || digits == integerDigits ||
       lastNonZero + 1 != digits))
    return false;
  // Up to 15 significant digits, no shorter text reads back as the same double, so these digits
  // are the shortest ones. std::to_chars writes them in fixed notation unless the scientific one
  // ("1e+05", "1.5e-07") is shorter.
  const int significant = static_cast<int>(lastNonZero - firstNonZero + 1);
  const int decimalExponent = static_cast<int>(integerDigits) - 1 - static_cast<int>(firstNonZero);
  const int exponentDigits = decimalExponent >= 100 || decimalExponent <= -100 ? 3 : 2;
  const std::size_t scientificLength =
      (text[0] == '-' ? 1 : 0) + significant + (significant > 1 ? 1 : 0) + 2 + exponentDigits;
  return text.size() <= scientificLength;
}

bool TextTyping::parseShortDate(std::string_view text, std::size_t& used, double& serial) const {
  if (datePattern_.empty()) return false;
  std::size_t pos = 0;
  int day = 0, month = 0, year = 0, yearDigits = 0;
  for (const Token& token : datePattern_) {
    switch (token.field) {
      case Field::literal:
        if (!text.substr(pos).starts_with(token.literal)) return false;
        pos += token.literal.size();
        break;
      case Field::day:
        if (!readDigits(text, pos, 1, 2, day)) return false;
        break;
      case Field::month:
        if (!readDigits(text, pos, 1, 2, month)) return false;
        break;
      case Field::year:
        if (!readDigits(text, pos, 2, 4, year, &yearDigits) || yearDigits == 3) return false;
        break;
    }
  }
  year = fullYear(year, yearDigits);
  serial = dateSerial(year, month, day);
  used = pos;
  return serial >= 0;
}

bool TextTyping::parseTime(std::string_view text, double& fraction) const {
  std::size_t pos = 0;
  int designator = 0;  // 1 am, 2 pm
  auto readDesignator = [&] {
    for (const std::string_view am : {std::string_view(am_), std::string_view("AM")})
      if (startsWithNoCase(text, pos, am)) {
        pos += am.size();
        return 1;
      }
    for (const std::string_view pm : {std::string_view(pm_), std::string_view("PM")})
      if (startsWithNoCase(text, pos, pm)) {
        pos += pm.size();
        return 2;
      }
    return 0;
  };
  if ((designator = readDesignator()) != 0) {
    if (pos >= text.size() || text[pos] != ' ') return false;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  int hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 1, 2, hour)) return false;
  if (!text.substr(pos).starts_with(timeSeparator_)) return false;
  pos += timeSeparator_.size();
  if (!readDigits(text, pos, 2, 2, minute)) return false;
  double milliseconds = 0;
  if (text.substr(pos).starts_with(timeSeparator_)) {
    pos += timeSeparator_.size();
    if (!readDigits(text, pos, 2, 2, second)) return false;
    if (pos < text.size() &&
        (text[pos] == '.' || text.substr(pos).starts_with(decimalSeparator_))) {
      pos += text[pos] == '.' ? 1 : decimalSeparator_.size();
      double scale = 100;
      const std::size_t start = pos;
      while (pos < text.size() && isDigit(text[pos])) {
        milliseconds += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return false;
    }
  }
  if (designator == 0 && pos < text.size()) {
    if (text[pos] != ' ') return false;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if ((designator = readDesignator()) == 0) return false;
  }
  if (pos != text.size() || minute > 59 || second > 59) return false;
  if (designator != 0) {
    if (hour < 1 || hour > 12) return false;
    hour = hour % 12 + (designator == 2 ? 12 : 0);
  } else if (hour > 23) {
    return false;
  }
  fraction = (hour * 3600.0 + minute * 60.0 + second + milliseconds / 1000.0) / 86400.0;
  return true;
}

bool TextTyping::parseIso(std::string_view text, Cell& cell) const {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!readDigits(text, pos, 4, 4, year) || pos >= text.size() || text[pos++] != '-') return false;
  if (!readDigits(text, pos, 2, 2, month) || pos >= text.size() || text[pos++] != '-') return false;
  if (!readDigits(text, pos, 2, 2, day)) return false;
  const double serial = dateSerial(year, month, day);
  if (serial < 0) return false;
  if (pos == text.size()) {
    cell.kind = CellKind::date;
    cell.number = serial;
    return true;
  }
  if (text[pos] != 'T' && text[pos] != ' ') return false;
  std::string_view rest = text.substr(pos + 1);
  // ISO times are always written with ':' and a 24-hour clock.
  int hour = 0, minute = 0, second = 0;
  std::size_t t = 0;
  if (!readDigits(rest, t, 2, 2, hour) || t >= rest.size() || rest[t++] != ':') return false;
  if (!readDigits(rest, t, 2, 2, minute)) return false;
  double milliseconds = 0;
  if (t < rest.size() && rest[t] == ':') {
    ++t;
    if (!readDigits(rest, t, 2, 2, second)) return false;
    if (t < rest.size() && rest[t] == '.') {
      ++t;
      double scale = 100;
      const std::size_t start = t;
      while (t < rest.size() && isDigit(rest[t])) {
        milliseconds += (rest[t++] - '0') * scale;
        scale /= 10;
      }
      if (t == start) return false;
    }
  }
  if (t != rest.size() || hour > 23 || minute > 59 || second > 59) return false;
  cell.kind = CellKind::dateTime;
  cell.number = serial + (hour * 3600.0 + minute * 60.0 + second + milliseconds / 1000.0) / 86400.0;
  return true;
}

bool TextTyping::parseTruthValue(std::string_view trimmed, bool& value) {
  // ASCII case folding, as for the time designators: it runs for every value of four or five
  // characters, and no other byte folds to these letters.
  if (trimmed.size() == 4 && startsWithNoCase(trimmed, 0, "TRUE"))
    value = true;
  else if (trimmed.size() == 5 && startsWithNoCase(trimmed, 0, "FALSE"))
    value = false;
  else
    return false;
  return true;
}

Cell TextTyping::shown(std::string_view text) {
  Cell cell = TextTyping::text(text);
  if (cell.kind == CellKind::text && parseTruthValue(trimBlanks(text), cell.boolean))
    cell.kind = CellKind::boolean;
  return cell;
}

Cell TextTyping::text(std::string_view text) {
  Cell cell;
  cell.text = text;
  if (!text.empty()) cell.kind = CellKind::text;
  return cell;
}

Cell TextTyping::classify(std::string_view text) const {
  Cell cell;
  cell.text = text;
  if (text.empty()) return cell;
  cell.kind = CellKind::text;
  const std::string_view value = trimBlanks(text);
  if (value.empty()) return cell;
  if (parseTruthValue(value, cell.boolean)) {
    cell.kind = CellKind::boolean;
    return cell;
  }
  double number = 0;
  bool shortest = false;
  if (parseNumber(value, number, shortest)) {
    cell.kind = CellKind::number;
    cell.number = number;
    // Blanks around the number are no part of its shortest text.
    cell.textIsShortest = shortest && value.size() == text.size();
    return cell;
  }
  if (parseIso(value, cell)) return cell;
  std::size_t used = 0;
  double serial = 0, fraction = 0;
  if (parseShortDate(value, used, serial)) {
    if (used == value.size()) {
      cell.kind = CellKind::date;
      cell.number = serial;
      return cell;
    }
    if (value[used] == ' ' && parseTime(trimBlanks(value.substr(used)), fraction)) {
      cell.kind = CellKind::dateTime;
      cell.number = serial + fraction;
      return cell;
    }
    return cell;
  }
  if (parseTime(value, fraction)) {
    cell.kind = CellKind::time;
    cell.number = fraction;
  }
  return cell;
}

}  // namespace automation::excel
