#include "platform/regional.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

namespace platform {

namespace {

std::mutex overrideMutex;
std::optional<RegionalSettings>& overrideSlot() {
  static std::optional<RegionalSettings> slot;
  return slot;
}

// ---------------------------------------------------------------------------------------------
// Reading the locale

struct LocaleDeleter {
  void operator()(std::remove_pointer_t<locale_t>* loc) const { freelocale(loc); }
};
using LocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// The locale the environment names for `mask`'s category, or the "C" locale when that one cannot
// be loaded (not installed, misspelt).
LocalePtr environmentLocale(int mask) {
  if (locale_t loc = newlocale(mask, "", static_cast<locale_t>(nullptr))) return LocalePtr(loc);
  return LocalePtr(newlocale(mask, "C", static_cast<locale_t>(nullptr)));
}

std::string langInfo(nl_item item, const LocalePtr& loc) {
  if (!loc) return {};
  const char* text = nl_langinfo_l(item, loc.get());
  return text ? std::string(text) : std::string();
}

// Appends literal text of a strftime format to a short date pattern, quoting what the pattern
// would otherwise read as a field or as the date separator.
void appendDateLiteral(std::string& pattern, char c, const std::string& separator) {
  if (c == '/' && separator == "/") {
    pattern += '/';
  } else if (c == '\'' || c == '/' || std::isalpha(static_cast<unsigned char>(c))) {
    pattern += c == '\'' ? std::string("''''") : std::string("'") + c + "'";
  } else {
    pattern += c;
  }
}

// Expands the strftime composites that stand for whole dates.
std::string expandDateComposites(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char c = format[i + 1];
      if (c == 'D') {
        out += "%m/%d/%y";
        ++i;
        continue;
      }
      if (c == 'F') {
        out += "%Y-%m-%d";
        ++i;
        continue;
      }
      out += format[i];
      out += format[++i];
      continue;
    }
    out += format[i];
  }
  return out;
}

// The first run of literal characters between two conversions: the locale's date separator.
std::string firstSeparator(std::string_view format) {
  std::string run;
  bool afterField = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%') {
      if (afterField && !run.empty()) return run;
      afterField = true;
      run.clear();
      ++i;
      while (i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '_' ||
                                   format[i] == 'E' || format[i] == 'O'))
        ++i;
      continue;
    }
    if (afterField) run += format[i];
  }
  return {};
}

// "%d.%m.%Y" -> "dd.MM.yyyy". Weekday names are left out and month names become numbers, since
// the short date pattern has no names.
std::string datePatternFromStrftime(std::string_view rawFormat, const std::string& separator) {
  const std::string format = expandDateComposites(rawFormat);
  std::string pattern;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      appendDateLiteral(pattern, format[i++], separator);
      continue;
    }
    ++i;
    bool noPad = false;
    while (i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '_' ||
                                 format[i] == 'E' || format[i] == 'O')) {
      noPad = noPad || format[i] == '-';
      ++i;
    }
    if (i >= format.size()) break;
    switch (format[i++]) {
      case 'd':
        pattern += noPad ? "d" : "dd";
        break;
      case 'e':
        pattern += "d";
        break;
      case 'm':
      case 'b':
      case 'B':
      case 'h':
        pattern += noPad ? "M" : "MM";
        break;
      case 'y':
        pattern += "yy";
        break;
      case 'Y':
      case 'G':
        pattern += "yyyy";
        break;
      case '%':
        appendDateLiteral(pattern, '%', separator);
        break;
      default:
        break;  // weekday names and the like have no place in a short date
    }
  }
  // Separators that stood next to a dropped weekday stay; trim them at the ends.
  while (!pattern.empty() && (pattern.front() == ' ' || pattern.front() == ','))
    pattern.erase(0, 1);
  while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == ',')) pattern.pop_back();
  return pattern;
}

// Expands the strftime composites that stand for whole times.
std::string expandTimeComposites(std::string_view format, std::string_view ampmFormat) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char c = format[i + 1];
      ++i;
      if (c == 'T')
        out += "%H:%M:%S";
      else if (c == 'R')
        out += "%H:%M";
      else if (c == 'r')
        out += ampmFormat.empty() ? std::string("%I:%M:%S %p") : std::string(ampmFormat);
      else {
        out += '%';
        out += c;
      }
      continue;
    }
    out += format[i];
  }
  return out;
}

void applyTimeFormat(std::string_view rawFormat, std::string_view ampmFormat,
                     RegionalSettings& settings) {
  const std::string format = expandTimeComposites(rawFormat, ampmFormat);
  bool sawHour = false;
  settings.twelveHour = false;
  settings.hourLeadingZero = true;
  settings.designatorBefore = false;
  settings.timeSeparator = ":";
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) continue;
    ++i;
    char flag = 0;
    while (i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '_' ||
                                 format[i] == 'E' || format[i] == 'O')) {
      if (format[i] == '-' || format[i] == '0' || format[i] == '_') flag = format[i];
      ++i;
    }
    if (i >= format.size()) break;
    const char c = format[i];
    if (!sawHour && (c == 'H' || c == 'k' || c == 'I' || c == 'l')) {
      sawHour = true;
      settings.twelveHour = settings.twelveHour || c == 'I' || c == 'l';
      const bool padsWithZero = (c == 'H' || c == 'I') ? flag != '-' && flag != '_' : flag == '0';
      settings.hourLeadingZero = padsWithZero;
      std::string separator;
      for (std::size_t j = i + 1; j < format.size() && format[j] != '%'; ++j)
        separator += format[j];
      if (!separator.empty()) settings.timeSeparator = separator;
    } else if (c == 'p' || c == 'P') {
      settings.twelveHour = true;
      settings.designatorBefore = !sawHour;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Number texts

std::string twoDigits(int n) {
  n = std::abs(n) % 100;
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

std::string padded(int n, std::size_t width) {
  std::string s = std::to_string(std::abs(n));
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return n < 0 ? "-" + s : s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

RegionalSettings regionalSettingsFromLangInfo(std::string_view radix, std::string_view dateFormat,
                                              std::string_view timeFormat,
                                              std::string_view timeFormatAmPm, std::string_view am,
                                              std::string_view pm) {
  RegionalSettings settings;
  settings.decimalSeparator = radix.empty() ? std::string(".") : std::string(radix);
  const std::string expandedDate = expandDateComposites(dateFormat);
  const std::string separator = firstSeparator(expandedDate);
  settings.dateSeparator = separator.empty() ? std::string("/") : separator;
  settings.shortDateFormat = datePatternFromStrftime(expandedDate, settings.dateSeparator);
  if (settings.shortDateFormat.empty()) settings.shortDateFormat = "MM/dd/yy";
  applyTimeFormat(timeFormat.empty() ? std::string_view("%H:%M:%S") : timeFormat, timeFormatAmPm,
                  settings);
  settings.amDesignator = std::string(am);
  settings.pmDesignator = std::string(pm);
  return settings;
}

RegionalSettings currentRegionalSettings() {
  {
    std::lock_guard lock(overrideMutex);
    if (overrideSlot()) return *overrideSlot();
  }
  const LocalePtr numeric = environmentLocale(LC_NUMERIC_MASK);
  const LocalePtr time = environmentLocale(LC_TIME_MASK);
  return regionalSettingsFromLangInfo(langInfo(RADIXCHAR, numeric), langInfo(D_FMT, time),
                                      langInfo(T_FMT, time), langInfo(T_FMT_AMPM, time),
                                      langInfo(AM_STR, time), langInfo(PM_STR, time));
}

void setRegionalSettingsOverride(std::optional<RegionalSettings> settings) {
  std::lock_guard lock(overrideMutex);
  overrideSlot() = std::move(settings);
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

// The significant digits of a positive finite value rounded to 15 places, trailing zeros
// dropped, and the place e of the decimal point (value = 0.d1d2... x 10^e).
struct GeneralDigits {
  char digits[32];
  std::size_t count = 0;
  int e = 0;
};

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10^-24 .. 10^23, the negative ones as near as a double gets: only for comparisons.
constexpr double kNearPowersOfTen[] = {
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13,
    1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,
    1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23};

// floor(log10(value)) for a positive normal value, from its binary exponent; may be one too small
// or too large right at a power of ten, which only makes the caller take its slower way.
int decimalExponent(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int binary = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  int k = (binary * 78913) >> 18;  // floor(binary x log10(2)), at most one too small
  if (k >= -24 && k <= 22 && value >= kNearPowersOfTen[k + 1 + 24]) ++k;
  return k;
}

// The common case, without printing the binary value in full. With m the value scaled by 10^p
// to 15 whole digits and rounded: when m / 10^p == value exactly, the value is the double
// nearest to the decimal m x 10^-p. Any other decimal of 15 significant digits lies at least
// 10^-15 x value away from that decimal, while the double lies within half a unit in the last
// place (about 1.1 x 10^-16 x value) of it, so m x 10^-p is the value rounded to 15 digits.
// Returns false when the test fails (the value needs more than 15 digits) or the value lies
// outside [10^-8, 10^15), where 10^p would not be exact.
bool shortDecimalDigits(double value, GeneralDigits& out) {
  if (!(value >= 1e-8 && value < 1e15)) return false;
  const int p = 14 - decimalExponent(value);
  if (p < 0 || p > 22) return false;
  const double scaled = value * kPowersOfTen[p];
  // Below 10^16 a cast rounds as well as nearbyint, without a library call.
  const double whole = static_cast<double>(static_cast<std::int64_t>(scaled + 0.5));
  if (whole < 1.0 || whole > 1e15 || whole / kPowersOfTen[p] != value) return false;
  const auto m = static_cast<std::uint64_t>(whole);
  const auto end = std::to_chars(out.digits, out.digits + sizeof out.digits, m).ptr;
  std::size_t n = static_cast<std::size_t>(end - out.digits);
  out.e = static_cast<int>(n) - p;
  while (n > 1 && out.digits[n - 1] == '0') --n;
  out.count = n;
  return true;
}

// Every positive finite value: the value printed with 15 significant digits, rounded to
// nearest from its exact binary value, then read back.
void roundedDigits(double value, GeneralDigits& out) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t ePos = text.find('e');
  std::size_t k = 0;
  for (char c : text.substr(0, ePos))
    if (c >= '0' && c <= '9') out.digits[k++] = c;
  while (k > 1 && out.digits[k - 1] == '0') --k;
  out.count = k;
  int exponent = 0;
  std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  out.e = exponent + 1;
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putZeros(char* p, std::size_t n) {
  std::memset(p, '0', n);
  return p + n;
}

// Lays the digits out in fixed or scientific notation at `p`, which has room for 48 bytes plus
// the separator; returns the end.
char* layOutGeneral(char* p, const GeneralDigits& g, std::string_view separator) {
  const std::string_view digits(g.digits, g.count);
  const std::size_t k = g.count;
  const int e = g.e;
  if (e >= -3 && e <= 15) {
    const auto places = static_cast<std::size_t>(e > 0 ? e : 0);
    if (e <= 0) {
      *p++ = '0';
      p = put(p, separator);
      p = putZeros(p, static_cast<std::size_t>(-e));
      return put(p, digits);
    }
    if (k <= places) return putZeros(put(p, digits), places - k);
    p = put(p, digits.substr(0, places));
    p = put(p, separator);
    return put(p, digits.substr(places));
  }
  *p++ = digits[0];
  if (k > 1) {
    p = put(p, separator);
    p = put(p, digits.substr(1));
  }
  *p++ = 'E';
  const int power = e - 1;
  if (power < 0) *p++ = '-';
  return std::to_chars(p, p + 8, std::abs(power)).ptr;
}

void appendGeneralDigits(std::string& out, const GeneralDigits& g,
                         const RegionalSettings& settings) {
  const std::string_view separator = settings.decimalSeparator;
  constexpr std::size_t kRoom = 48;
  if (separator.size() <= 16) {
    char text[kRoom + 16];
    out.append(text, layOutGeneral(text, g, separator));
  } else {
    std::string text(kRoom + separator.size(), '\0');
    out.append(text.data(), layOutGeneral(text.data(), g, separator));
  }
}

}  // namespace

void appendGeneral(std::string& out, double value, const RegionalSettings& settings) {
  if (std::signbit(value) && value != 0.0) out += '-';
  if (std::isnan(value)) {
    out += "NAN";
    return;
  }
  if (std::isinf(value)) {
    out += "INF";
    return;
  }
  if (value == 0.0) {
    out += '0';
    return;
  }
  GeneralDigits digits;
  const double magnitude = std::fabs(value);
  if (!shortDecimalDigits(magnitude, digits)) roundedDigits(magnitude, digits);
  appendGeneralDigits(out, digits, settings);
}

void appendGeneralRounded(std::string& out, double value, const RegionalSettings& settings) {
  if (!std::isfinite(value) || value == 0.0) {
    appendGeneral(out, value, settings);
    return;
  }
  if (std::signbit(value)) out += '-';
  GeneralDigits digits;
  roundedDigits(std::fabs(value), digits);
  appendGeneralDigits(out, digits, settings);
}

std::string formatGeneral(double value, const RegionalSettings& settings) {
  std::string out;
  appendGeneral(out, value, settings);
  return out;
}

void appendDecimal(std::string& out, std::string_view decimalText,
                   const RegionalSettings& settings) {
  std::string_view rest = decimalText;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::size_t point = rest.find('.');
  const std::string_view whole = rest.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
  const auto allDigits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if ((whole.empty() && fraction.empty()) || !allDigits(whole) || !allDigits(fraction))
    throw std::invalid_argument("not a decimal number: " + std::string(decimalText));

  const bool roundUp = fraction.size() > 4 && fraction[4] >= '5';
  if (fraction.size() > 4) fraction = fraction.substr(0, 4);
  // A leading '0' takes the carry of a rounding that runs through the whole part ("9.99995").
  char small[64];
  std::string large;
  const std::size_t size = 1 + whole.size() + fraction.size();
  char* digits = small;
  if (size > sizeof small) {
    large.resize(size);
    digits = large.data();
  }
  digits[0] = '0';
  whole.copy(digits + 1, whole.size());
  fraction.copy(digits + 1 + whole.size(), fraction.size());
  if (roundUp) {
    std::size_t i = size - 1;
    for (; digits[i] == '9'; --i) digits[i] = '0';
    ++digits[i];
  }
  const std::size_t wholeEnd = 1 + whole.size();
  std::size_t fractionLength = fraction.size();
  while (fractionLength > 0 && digits[wholeEnd + fractionLength - 1] == '0') --fractionLength;
  std::size_t first = 0;
  while (first + 1 < wholeEnd && digits[first] == '0') ++first;

  const bool isZero = digits[first] == '0' && fractionLength == 0;
  if (negative && !isZero) out += '-';
  out.append(digits + first, wholeEnd - first);
  if (fractionLength > 0) {
    out += settings.decimalSeparator;
    out.append(digits + wholeEnd, fractionLength);
  }
}

std::string formatDecimal(std::string_view decimalText, const RegionalSettings& settings) {
  std::string out;
  appendDecimal(out, decimalText, settings);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Dates and times

std::string formatShortDate(const DateParts& date, const RegionalSettings& settings) {
  const std::string& pattern = settings.shortDateFormat;
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\'') {
      const std::size_t close = pattern.find('\'', i + 1);
      if (close == i + 1) {
        out += '\'';  // '' is a quote mark
      } else {
        out +=
            pattern.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      }
      i = close == std::string::npos ? pattern.size() : close + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'd':
        out += run == 1 ? std::to_string(date.day) : twoDigits(date.day);
        break;
      case 'M':
        out += run == 1 ? std::to_string(date.month) : twoDigits(date.month);
        break;
      case 'y':
        if (run == 1)
          out += std::to_string(std::abs(date.year) % 100);
        else if (run == 2)
          out += twoDigits(date.year);
        else
          out += padded(date.year, 4);
        break;
      case 'g':
        break;  // era: none on a Gregorian calendar
      case '/':
        for (std::size_t n = 0; n < run; ++n) out += settings.dateSeparator;
        break;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

std::string formatLongTime(const TimeParts& time, const RegionalSettings& settings) {
  int hour = time.hour;
  if (settings.twelveHour) {
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  std::string clock = settings.hourLeadingZero ? twoDigits(hour) : std::to_string(hour);
  clock += settings.timeSeparator + twoDigits(time.minute) + settings.timeSeparator +
           twoDigits(time.second);
  if (!settings.twelveHour) return clock;
  const std::string& designator = time.hour < 12 ? settings.amDesignator : settings.pmDesignator;
  if (designator.empty()) return clock;
  return settings.designatorBefore ? designator + " " + clock : clock + " " + designator;
}

std::string formatDateTime(const DateParts& date, const TimeParts& time,
                           const RegionalSettings& settings) {
  std::string out = formatShortDate(date, settings);
  if (time.hour != 0 || time.minute != 0 || time.second != 0)
    out += " " + formatLongTime(time, settings);
  return out;
}

}  // namespace platform
