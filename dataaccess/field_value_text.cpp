#include "dataaccess/field_value_text.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "dataaccess/dataaccess.h"

namespace dataaccess {

namespace {

using dbengine::FieldType;

bool isNumberType(FieldType type) {
  return type == FieldType::ftFloat || type == FieldType::ftCurrency;
}

bool isCharacterType(FieldType type) {
  return type == FieldType::ftString || type == FieldType::ftFixedChar;
}

platform::DateParts dateParts(const dbengine::Date& d) {
  return {d.year, d.month, d.day};
}

platform::TimeParts timeParts(const dbengine::Time& t) {
  return {t.hour, t.minute, t.second, t.millisecond};
}

// A double that a driver hands for an ftBCD field, as plain decimal text.
std::string plainDecimalText(double value) {
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

void appendDouble(std::string& out, double value, FieldType type,
                  const platform::RegionalSettings& settings) {
  if (type == FieldType::ftBCD && std::isfinite(value))
    out += platform::formatDecimal(plainDecimalText(value), settings);
  else
    platform::appendGeneral(out, value, settings);
}

void appendInteger(std::string& out, std::int64_t value, FieldType type,
                   const platform::RegionalSettings& settings) {
  if (isNumberType(type))
    platform::appendGeneral(out, static_cast<double>(value), settings);
  else {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
}

void appendText(std::string& out, const std::string& text, FieldType type) {
  if (isCharacterType(type))
    out.append(text, 0, text.find('\0'));
  else
    out += text;
}

void appendDateTime(std::string& out, const dbengine::DateTime& value, FieldType type,
                    const platform::RegionalSettings& settings) {
  if (type == FieldType::ftDate)
    out += platform::formatShortDate(dateParts(value.date), settings);
  else if (type == FieldType::ftTime)
    out += platform::formatLongTime(timeParts(value.time), settings);
  else
    out += platform::formatDateTime(dateParts(value.date), timeParts(value.time), settings);
}

}  // namespace

void appendFieldValueText(std::string& out, const dbengine::Value& value, FieldType type,
                          const platform::RegionalSettings& settings) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dbengine::Null>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInteger(out, v, type, settings);
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, v, type, settings);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, v, type);
        } else if constexpr (std::is_same_v<T, dbengine::Date>) {
          out += platform::formatShortDate(dateParts(v), settings);
        } else if constexpr (std::is_same_v<T, dbengine::Time>) {
          out += platform::formatLongTime(timeParts(v), settings);
        } else if constexpr (std::is_same_v<T, dbengine::DateTime>) {
          appendDateTime(out, v, type, settings);
        } else if constexpr (std::is_same_v<T, dbengine::Decimal>) {
          out += platform::formatDecimal(v.text, settings);
        } else if constexpr (std::is_same_v<T, dbengine::Bytes>) {
          out += v.data;
        }
      },
      value);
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
