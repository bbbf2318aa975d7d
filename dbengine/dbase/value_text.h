// Text forms of values shared by the record codec, the writer and its planner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dbengine/types.h"

namespace dbengine::dbase {

// A number as plain decimal text without exponent ("-12.5", "300"): integers exactly, doubles
// with 15 significant digits, decimals as given; nullopt for values that are not numbers (text
// counts when it reads as a plain decimal number).
std::optional<std::string> canonicalNumber(const Value& value);

// A double's text at 15 significant digits, exactly as to_chars(general, 15) writes it
// ("0.333333333333333", "1e+300"), into `buffer`; empty for a value without one (not finite).
// Several times cheaper than to_chars's own rounding of the exact binary value: the double is
// scaled by an exact power of ten or its shortest text is rounded, and to_chars decides only
// where neither can tell (near ties, subnormal doubles).
std::string_view fifteenDigitText(double d, char (&buffer)[64]);

// The shape of that text for a non-zero double: how many significant digits it keeps (trailing
// zeros dropped) and the power of ten of the first ("0.0123": 3 and -2). False where only the
// text itself tells (subnormal doubles, ties, zero).
bool fifteenDigitShape(double d, int& count, int& exponent);

// Splits plain decimal text into sign, integer digits (leading zeros dropped) and fraction
// digits (trailing zeros dropped); false when the text is not a plain decimal number.
struct DecimalParts {
  bool negative = false;
  std::string integer;   // "" for zero
  std::string fraction;  // "" when none
};
bool splitDecimal(std::string_view text, DecimalParts& parts);

// As splitDecimal, without building strings and ignoring blanks around the number: the parts
// are views into `text`, which must outlive them; nullopt when it is not a plain decimal.
struct DecimalViews {
  bool negative = false;
  std::string_view integer;
  std::string_view fraction;
};
std::optional<DecimalViews> splitDecimalViews(std::string_view text);

// Writes plain decimal text (" -12.50 ") right-aligned into `width` bytes with `decimals` places,
// as fitNumeric does with the parts splitDecimal makes of it, without building strings. False,
// with nothing written, when it is not a plain number, has too many places or is too wide.
bool fitPlainDecimal(std::string_view text, int width, int decimals, unsigned char* p);

// As fitPlainDecimal for a double's 15-digit text (fifteenDigitText), found without writing that
// text. False, with nothing written, where the text is not plain (an exponent, not finite) or
// does not fit.
bool fitFifteenDigits(double d, int width, int decimals, unsigned char* p);

// Fits a number into N(width, decimals): right-aligned text or nullopt when it does not fit
// without rounding.
std::optional<std::string> fitNumeric(const DecimalParts& parts, int width, int decimals);

// "YYYY-MM-DD", "HH:MM:SS[.mmm]", "YYYY-MM-DD HH:MM:SS[.mmm]".
std::string dateText(const Date& d);
std::string timeText(const Time& t);
std::string dateTimeText(const DateTime& dt);
// dateTimeText written into `out`, which holds kDateTimeTextMax characters; returns its length.
constexpr std::size_t kDateTimeTextMax = 23;
std::size_t writeDateTimeText(const DateTime& dt, char* out);
// Reads "YYYY-MM-DD" or "YYYYMMDD" (nullopt when it is not a valid date).
std::optional<Date> parseDateText(std::string_view text);

// Any value as text for a character field; nullopt for Null.
std::optional<std::string> valueAsText(const Value& value);

}  // namespace dbengine::dbase
