// How the spreadsheet application types the texts of a loaded text file (General columns).
//
//   "12", "-2.5", "1E5"            -> numbers (the regional decimal separator, no grouping)
//   "0123", "1234567890123456"     -> text: a leading zero or more than 15 significant digits
//                                     would not survive as a number
//   "True", "FALSE"                -> booleans
//   short dates, "date time", ISO 8601 dates and date-times, times -> serials of the 1900 date
//                                     system (dates before 1900 stay text)
//   everything else                -> text, unchanged
//
// Blanks around a value are ignored for the typing; a text cell keeps them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "automation/excel/sheet.h"
#include "platform/regional.h"

namespace automation::excel {

class TextTyping {
 public:
  explicit TextTyping(const platform::RegionalSettings& settings);
  // The typed cell; its `text` views `text`. An empty text gives an empty cell.
  Cell classify(std::string_view text) const;
  // `text` as a text cell, untyped and untrimmed; an empty text gives an empty cell.
  static Cell text(std::string_view text);
  // The cell as wide as classify(text) shows: a number, date or time in the General format shows
  // the text it was typed from, so only a truth value (shown as TRUE or FALSE) is told apart and
  // everything else is a text cell. Measuring column widths this way skips the parsing.
  static Cell shown(std::string_view text);

  // The serial of a calendar date in the 1900 date system; -1 when it has none (before 1900,
  // after 9999 or not a date).
  static double dateSerial(int year, int month, int day);

 private:
  enum class Field { day, month, year, literal };
  struct Token {
    Field field;
    std::string literal;
  };
  static bool parseTruthValue(std::string_view trimmed, bool& value);
  // `shortest`: the text is exactly the shortest text of `value` (Cell::textIsShortest).
  bool parseNumber(std::string_view text, double& value, bool& shortest) const;
  bool isShortestFixed(std::string_view text, std::size_t integerDigits, std::size_t digits,
                       std::size_t firstNonZero, std::size_t lastNonZero, std::size_t separatorAt,
                       bool hasExponent) const;
  bool parseShortDate(std::string_view text, std::size_t& used, double& serial) const;
  bool parseTime(std::string_view text, double& fraction) const;
  bool parseIso(std::string_view text, Cell& cell) const;

  std::string decimalSeparator_;
  std::vector<Token> datePattern_;  // empty when the short date cannot be parsed back
  std::string timeSeparator_;
  std::string am_, pm_;
};

}  // namespace automation::excel
