// The user's regional settings and the value texts built from them.
//
// The settings come from the process's locale environment (LC_ALL, LC_NUMERIC, LC_TIME, LANG),
// read afresh at every call of currentRegionalSettings(), so a changed locale is taken up by the
// next caller. Tests pin them with setRegionalSettingsOverride(). The formatting functions take
// the settings explicitly and never look at the global C or C++ locale.
//
//   const platform::RegionalSettings rs = platform::currentRegionalSettings();
//   std::string text = platform::formatGeneral(2.5, rs);   // "2,5" under a German locale
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct RegionalSettings {
  std::string decimalSeparator = ".";
  // Short date pattern: d, dd, M, MM, y, yy, yyyy; '/' stands for dateSeparator; text between
  // single quotes is literal; any other character is written as it is.
  std::string shortDateFormat = "M/d/yyyy";
  std::string dateSeparator = "/";
  std::string timeSeparator = ":";
  bool hourLeadingZero = false;
  bool twelveHour = true;
  std::string amDesignator = "AM";
  std::string pmDesignator = "PM";
  bool designatorBefore = false;  // "AM 9:05:00" instead of "9:05:00 AM"

  friend bool operator==(const RegionalSettings&, const RegionalSettings&) = default;
};

// The settings of the locale named by the environment now, or the test override when one is set.
// A locale that cannot be loaded falls back to the "C" locale's settings. Never throws.
RegionalSettings currentRegionalSettings();

// While set, currentRegionalSettings() returns `settings` instead of reading the locale.
void setRegionalSettingsOverride(std::optional<RegionalSettings> settings);

// Builds settings from a locale's nl_langinfo strings: the radix character, the strftime date
// format (D_FMT), the time formats (T_FMT, T_FMT_AMPM) and the AM/PM strings.
RegionalSettings regionalSettingsFromLangInfo(std::string_view radix, std::string_view dateFormat,
                                              std::string_view timeFormat,
                                              std::string_view timeFormatAmPm, std::string_view am,
                                              std::string_view pm);

// The general number format with 15 significant digits: fixed notation while the decimal
// exponent e (value = 0.d1d2... x 10^e) lies in [-3, 15], else scientific ("1E-5", "1.5E20");
// "0" for either zero; "NAN" and "INF" with "-" in front when the sign is negative.
std::string formatGeneral(double value, const RegionalSettings& settings);
// The same, appended to `out` (no allocation of its own). Values with a short decimal form take a
// quick path; the others are rounded from their exact binary value.
void appendGeneral(std::string& out, double value, const RegionalSettings& settings);
// The same text, always by rounding the exact binary value: the reference for the quick path.
void appendGeneralRounded(std::string& out, double value, const RegionalSettings& settings);

// A decimal number given as text ("-12.34567", optional sign, digits, optional '.' and digits)
// in plain notation with at most four decimals, rounded half away from zero; trailing fraction
// zeros and a bare separator are dropped. Throws std::invalid_argument on any other text.
std::string formatDecimal(std::string_view decimalText, const RegionalSettings& settings);
// The same, appended to `out`; nothing is appended when it throws.
void appendDecimal(std::string& out, std::string_view decimalText,
                   const RegionalSettings& settings);

// Calendar values as plain numbers so that this layer stays below the engine's value types.
struct DateParts {
  int year = 0, month = 0, day = 0;
};
struct TimeParts {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The date in the short date pattern of `settings`.
std::string formatShortDate(const DateParts& date, const RegionalSettings& settings);
// The long time: hour (leading zero as set; 12, 1 .. 11 on a 12-hour clock), separator, minutes,
// separator, seconds; the designator before or after with a blank on a 12-hour clock. No
// milliseconds.
std::string formatLongTime(const TimeParts& time, const RegionalSettings& settings);
// The short date, then a blank and the long time unless the time is exactly midnight
// (milliseconds are not looked at).
std::string formatDateTime(const DateParts& date, const TimeParts& time,
                           const RegionalSettings& settings);

}  // namespace platform
