#include "platform/regional.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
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

  // d.dddddddddddddde[+-]x: the value rounded to 15 significant digits, locale-free.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific, 14);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t ePos = text.find('e');
  char digitBuffer[16];
  std::size_t k = 0;
  for (char c : text.substr(0, ePos))
    if (c >= '0' && c <= '9') digitBuffer[k++] = c;
  while (k > 1 && digitBuffer[k - 1] == '0') --k;
  const std::string_view digits(digitBuffer, k);
  int exponent = 0;
  std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  const int e = exponent + 1;  // place of the decimal point: value = 0.d1d2... x 10^e

  if (e >= -3 && e <= 15) {
    const auto places = static_cast<std::size_t>(e > 0 ? e : 0);
    if (e <= 0) {
      out += '0';
      out += settings.decimalSeparator;
      out.append(static_cast<std::size_t>(-e), '0');
      out += digits;
    } else if (k <= places) {
      out += digits;
      out.append(places - k, '0');
    } else {
      out += digits.substr(0, places);
      out += settings.decimalSeparator;
      out += digits.substr(places);
    }
    return;
  }
  out += digits[0];
  if (k > 1) {
    out += settings.decimalSeparator;
    out += digits.substr(1);
  }
  out += 'E';
  const int power = e - 1;
  if (power < 0) out += '-';
  char powerBuffer[8];
  const auto powerEnd =
      std::to_chars(powerBuffer, powerBuffer + sizeof powerBuffer, std::abs(power));
  out.append(powerBuffer, powerEnd.ptr);
}

std::string formatGeneral(double value, const RegionalSettings& settings) {
  std::string out;
  appendGeneral(out, value, settings);
  return out;
}

std::string formatDecimal(std::string_view decimalText, const RegionalSettings& settings) {
  std::string_view rest = decimalText;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::size_t point = rest.find('.');
  std::string whole(rest.substr(0, point));
  std::string fraction(point == std::string_view::npos ? std::string_view()
                                                       : rest.substr(point + 1));
  const auto allDigits = [](const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
  };
  if ((whole.empty() && fraction.empty()) || !allDigits(whole) || !allDigits(fraction))
    throw std::invalid_argument("not a decimal number: " + std::string(decimalText));

  if (fraction.size() > 4) {
    const bool roundUp = fraction[4] >= '5';
    fraction.resize(4);
    if (roundUp) {
      std::string all = whole + fraction;
      int i = static_cast<int>(all.size()) - 1;
      for (; i >= 0 && all[static_cast<std::size_t>(i)] == '9'; --i)
        all[static_cast<std::size_t>(i)] = '0';
      if (i >= 0)
        ++all[static_cast<std::size_t>(i)];
      else
        all.insert(0, "1");
      whole = all.substr(0, all.size() - 4);
      fraction = all.substr(all.size() - 4);
    }
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const std::size_t firstNonZero = whole.find_first_not_of('0');
  whole = firstNonZero == std::string::npos ? std::string("0") : whole.substr(firstNonZero);

  const bool isZero = whole == "0" && fraction.empty();
  std::string out = negative && !isZero ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += settings.decimalSeparator + fraction;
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
