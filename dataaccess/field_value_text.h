// The text that stands for a field's value in the staging text file.
//
// By field type: null -> empty; ftString/ftFixedChar up to the first NUL; integers in decimal;
// ftFloat/ftCurrency in the general number format (15 significant digits); ftBCD with at most
// four decimals, never scientific; ftBoolean "True"/"False"; ftDate the short date; ftTime the
// long time; ftDateTime the short date and, unless exactly midnight, a blank and the long time;
// ftMemo the whole text; binary types their bytes unchanged. Separators and date/time formats are
// those of the regional settings given (platform/regional.h), made lossless: years always have
// four digits, thousandths of a second follow the seconds when they are not zero, and dates
// before 1900 (which the spreadsheet cannot hold as dates) are ISO texts ("1899-12-31",
// "1899-12-31 13:05:09.250").
//
//   const auto rs = platform::currentRegionalSettings();
//   std::string text = dataaccess::fieldValueText(field->value(), field->dataType(), rs);
//   const dataaccess::ValueTextFormatter formatter(rs);   // for many values
//   formatter.append(line, field->value(), field->dataType());
#pragma once

#include <QString>
#include <string>

#include "dbengine/types.h"
#include "platform/compiled_formats.h"
#include "platform/regional.h"

namespace dataaccess {

class TField;

// Value texts under settings taken once, for writing many values (an export): the date and time
// patterns are read when it is made, and append() allocates nothing of its own.
class ValueTextFormatter {
 public:
  explicit ValueTextFormatter(const platform::RegionalSettings& settings);
  // Appends the value text to `out`. Throws std::invalid_argument for an ftBCD text that is no
  // decimal number; nothing is appended then.
  void append(std::string& out, const dbengine::Value& value, dbengine::FieldType type) const;
  const platform::RegionalSettings& settings() const { return settings_; }

 private:
  void appendDouble(std::string& out, double value, dbengine::FieldType type) const;
  void appendInteger(std::string& out, std::int64_t value, dbengine::FieldType type) const;
  void appendDateTime(std::string& out, const dbengine::DateTime& value,
                      dbengine::FieldType type) const;
  void appendDate(std::string& out, const dbengine::Date& value) const;

  platform::RegionalSettings settings_;
  platform::CompiledDateTimeFormats dateTime_;
};

// Appends the value text to `out`. Throws std::invalid_argument for an ftBCD text that is no
// decimal number.
void appendFieldValueText(std::string& out, const dbengine::Value& value, dbengine::FieldType type,
                          const platform::RegionalSettings& settings);

std::string fieldValueText(const dbengine::Value& value, dbengine::FieldType type,
                           const platform::RegionalSettings& settings);

// The value text of the field in its table's current record, as bytes. Reading the value may
// throw the engine's error.
std::string fieldValueText(const TField& field, const platform::RegionalSettings& settings);

// The same under the user's current regional settings, decoded as UTF-8 (binary values that are
// no UTF-8 do not survive this; the staging file uses the byte form).
QString FieldValueText(const TField& field);

}  // namespace dataaccess
