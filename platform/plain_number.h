// Reading the plainest decimal texts without the general parser.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

// The value of `text` when it is digits with at most one point among them ("12", "0.01", ".5",
// "7.", "0.00333333333333333") whose digits, without the leading zeros and the fraction's
// trailing ones, make a whole number up to 2^53 over a power of ten up to 10^22: both are exact
// doubles, so one division gives the correctly rounded value, the very double std::from_chars
// gives. Nothing for any other text (a sign, an exponent, blanks, more digits), which the caller
// reads the general way.
std::optional<double> parsePlainDecimal(std::string_view text);

}  // namespace platform
