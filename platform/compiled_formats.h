// Date and time texts for long runs of values: the regional patterns are read once, when an
// export starts, and every value is then appended straight to an output buffer.
//
// The texts are exactly those of formatShortDate, formatLongTime and formatDateTime
// (platform/regional.h) under the same settings; those stay the reference for single values.
//
//   const platform::CompiledDateTimeFormats formats(platform::currentRegionalSettings());
//   std::string line;
//   formats.appendDate(line, {2024, 3, 7});     // "07.03.2024" under a German locale
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regional.h"

namespace platform {

class CompiledDateTimeFormats {
 public:
  // `regional` writes exactly the regional texts. `lossless` writes texts that read back to the
  // same value: years always with four digits (a two-digit year pattern would move 1925 to 2025),
  // and thousandths of a second behind the seconds (decimal separator and three digits) when
  // they are not zero, so that a date-time only thousandths past midnight still has its time.
  enum class Precision { regional, lossless };
  explicit CompiledDateTimeFormats(const RegionalSettings& settings,
                                   Precision precision = Precision::regional);

  // The short date.
  void appendDate(std::string& out, const DateParts& date) const;
  // The long time: no milliseconds unless lossless.
  void appendTime(std::string& out, const TimeParts& time) const;
  // The short date, then a blank and the long time unless the time is exactly midnight.
  void appendDateTime(std::string& out, const DateParts& date, const TimeParts& time) const;

 private:
  enum class Piece : std::uint8_t { text, day, day2, month, month2, year, year2, year4 };
  struct Step {
    Piece piece;
    std::uint32_t offset = 0;  // into texts_, for Piece::text
    std::uint32_t length = 0;
  };
  void addText(std::string_view text);
  void addPiece(Piece piece);
  // Write at `p`, which has room for dateRoom_ / timeRoom_ bytes; return the end.
  char* putDate(char* p, const DateParts& date) const;
  char* putTime(char* p, const TimeParts& time) const;

  std::vector<Step> dateSteps_;
  std::string texts_;  // the literal runs of the date pattern, one after the other
  std::string timeSeparator_;
  std::string decimalSeparator_;
  bool lossless_;
  bool hourLeadingZero_;
  bool twelveHour_;
  std::string amBefore_, amAfter_;  // "AM " in front of the clock, or " AM" behind it
  std::string pmBefore_, pmAfter_;
  std::size_t timeRoom_;      // the longest time text
  std::size_t dateRoom_ = 0;  // the longest date text
};

}  // namespace platform
