// Reading the plainest decimal texts without the general parser.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

// The value of `text` when it is at most 19 digits with at most one point among them ("12",
// "0.01", ".5", "7.", "0.00333333333333333") whose digits, without the fraction's trailing zeros,
// make a whole number up to 2^53: it and the power of ten are exact doubles, so one division
// gives the correctly rounded value, the very double std::from_chars gives. Nothing for any other
// text (a sign, an exponent, blanks, more digits), which the caller reads the general way.
std::optional<double> parsePlainDecimal(std::string_view text);

}  // namespace platform
