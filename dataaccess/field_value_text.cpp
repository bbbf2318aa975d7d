/*
 * Turns engine values into the bytes written to a text file, following regional settings.
 * ValueTextFormatter::append() first branches on the kind of value actually held and then lets the
 * field type refine the form, because a driver may hand over a double for an ftBCD field or a date
 * with time for an ftDate one. Dates before 1900 leave the regional patterns and go out as ISO
 * text. The free functions at the end build a formatter for a single value, so a loop over many
 * values should keep one formatter instead.
 */
#include "dataaccess/field_value_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "dataaccess/dataaccess.h"
#include "dbengine/sql_common.h"

namespace dataaccess {

namespace {

using dbengine::FieldType;

// Fields whose numbers go through the general number format even when the engine delivers an
// integer.
bool isNumberType(FieldType type) {
  return type == FieldType::ftFloat || type == FieldType::ftCurrency;
}

// Fields whose text ends at the first NUL. Memo text is left out on purpose in append() and keeps
// its whole length.
bool isCharacterType(FieldType type) {
  return type == FieldType::ftString || type == FieldType::ftFixedChar;
}

platform::DateParts dateParts(const dbengine::Date& d) {
  return {d.year, d.month, d.day};
}

platform::TimeParts timeParts(const dbengine::Time& t) {
  return {t.hour, t.minute, t.second, t.millisecond};
}

// The spreadsheet's dates begin with 1900; an earlier date would be typed as text in whatever
// form the regional pattern gives, so it goes as ISO text, which the import reads back.
bool beforeSheetDates(const dbengine::Date& d) {
  return d.year < 1900;
}

// A double that a driver hands for an ftBCD field, as plain decimal text.
void appendPlainDecimal(std::string& out, double value,
                        const platform::RegionalSettings& settings) {
  // Fixed notation can be long: the largest double has 309 digits and the smallest takes 326
  // characters ("0.", 323 zeros and a 5). Both fit, so the result's error code is not looked at.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // Fixed notation matters because the result is treated as decimal text: 1e-7 arrives as
  // "0.0000001", not with an exponent.
  platform::appendDecimal(out, std::string_view(buffer, result.ptr), settings);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal text that platform::appendDecimal gives back unchanged but for the separator: an
// optional '-', a whole part without leading zeros, and up to four fraction digits that end in
// a non-zero one ("-12", "0.01", "1234.5"). Most values of a numeric field look so; they skip
// its checks and copies. False, with nothing appended, for any other text.
bool appendPlainDecimalText(std::string& out, std::string_view text, std::string_view separator) {
  // Skips a leading minus, so wholeStart is 1 for a negative number and 0 otherwise.
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t wholeStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  const std::size_t wholeEnd = i;
  // Refuses ".5" (no whole part) and "007" (leading zeros), but lets "0" and "0.5" through.
  if (wholeEnd == wholeStart || (text[wholeStart] == '0' && wholeEnd - wholeStart > 1))
    return false;
  if (i == text.size()) {
    // Leading zeros are already excluded, so a '0' after the minus is the entire whole part.
    if (wholeStart == 1 && text[1] == '0') return false;  // "-0" is written "0"
    out += text;
    return true;
  }
  if (text[i] != '.') return false;
  const std::size_t fractionStart = ++i;
  while (i < text.size() && isDigit(text[i])) ++i;
  const std::size_t fractionDigits = i - fractionStart;
  // "1.23456" has too many decimals and "1.50" ends in a zero, so both need the full conversion.
  // Nothing has been appended up to here, which the caller relies on when it falls back.
  if (i != text.size() || fractionDigits == 0 || fractionDigits > 4 || text.back() == '0')
    return false;
  // Copied in two pieces around the point, so that "1234.5" with the separator "," becomes
  // "1234,5".
  out.append(text.data(), wholeEnd);
  out += separator;
  out.append(text.data() + fractionStart, fractionDigits);
  return true;
}

}  // namespace

// The settings are copied, so a formatter goes on with the same separators and patterns for its
// whole life.
ValueTextFormatter::ValueTextFormatter(const platform::RegionalSettings& settings)
    : settings_(settings),
      dateTime_(settings, platform::CompiledDateTimeFormats::Precision::lossless) {}

void ValueTextFormatter::appendDate(std::string& out, const dbengine::Date& value) const {
  if (beforeSheetDates(value))
    out += dbengine::sql::formatDate(value);
  else
    dateTime_.appendDate(out, dateParts(value));
}

void ValueTextFormatter::appendDouble(std::string& out, double value, FieldType type) const {
  // Infinity and NaN have no plain decimal digits, so even for ftBCD they take the general format.
  if (type == FieldType::ftBCD && std::isfinite(value))
    appendPlainDecimal(out, value, settings_);
  else
    platform::appendGeneral(out, value, settings_);
}

void ValueTextFormatter::appendInteger(std::string& out, std::int64_t value, FieldType type) const {
  // An integer held for a floating-point field must look like that field's other numbers, so it is
  // converted to double first. For other types the exact digits are written.
  if (isNumberType(type)) {
    platform::appendGeneral(out, static_cast<double>(value), settings_);
  } else {
    // The longest 64-bit integer, "-9223372036854775808", has 20 characters.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
}

void ValueTextFormatter::appendDateTime(std::string& out, const dbengine::DateTime& value,
                                        FieldType type) const {
  // The field type decides which half counts: an ftDate field drops the time and an ftTime field
  // drops the date, so a date before 1900 does not matter there.
  if (type == FieldType::ftDate)
    appendDate(out, value.date);
  else if (type == FieldType::ftTime)
    dateTime_.appendTime(out, timeParts(value.time));
  else if (beforeSheetDates(value.date))
    out += value.time == dbengine::Time{} ? dbengine::sql::formatDate(value.date)
                                          : dbengine::sql::formatDateTime(value);
  else
    dateTime_.appendDateTime(out, dateParts(value.date), timeParts(value.time));
}

// Each alternative of the value has its own branch, and `out` is only added to, so a caller can
// build a whole line in one string.
void ValueTextFormatter::append(std::string& out, const dbengine::Value& value,
                                FieldType type) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Null adds nothing, so the caller's column simply stays empty.
        if constexpr (std::is_same_v<T, dbengine::Null>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? std::string_view("True") : std::string_view("False");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInteger(out, v, type);
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, v, type);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Without a NUL, find() gives npos and append() takes the whole string; "ab" followed by
          // NUL padding gives "ab".
          if (isCharacterType(type))
            out.append(v, 0, v.find('\0'));
          else
            out += v;
        } else if constexpr (std::is_same_v<T, dbengine::Date>) {
          appendDate(out, v);
        } else if constexpr (std::is_same_v<T, dbengine::Time>) {
          dateTime_.appendTime(out, timeParts(v));
        } else if constexpr (std::is_same_v<T, dbengine::DateTime>) {
          appendDateTime(out, v, type);
        } else if constexpr (std::is_same_v<T, dbengine::Decimal>) {
          // The quick path reports false without having touched `out`, so the full conversion can
          // start from the same state.
          if (!appendPlainDecimalText(out, v.text, settings_.decimalSeparator))
            platform::appendDecimal(out, v.text, settings_);
        } else if constexpr (std::is_same_v<T, dbengine::Bytes>) {
          // Bytes go out unconverted and may contain separators, line ends or NULs.
          out += v.data;
        }
      },
      value);
}

// Compiles the date and time patterns anew on each call.
void appendFieldValueText(std::string& out, const dbengine::Value& value, FieldType type,
                          const platform::RegionalSettings& settings) {
  ValueTextFormatter(settings).append(out, value, type);
}

std::string fieldValueText(const dbengine::Value& value, FieldType type,
                           const platform::RegionalSettings& settings) {
  std::string out;
  appendFieldValueText(out, value, type, settings);
  return out;
}

std::string fieldValueText(const TField& field, const platform::RegionalSettings& settings) {
  return fieldValueText(field.value(), field.dataType(), settings);
}

QString FieldValueText(const TField& field) {
  return QString::fromStdString(fieldValueText(field, platform::currentRegionalSettings()));
}

}  // namespace dataaccess
