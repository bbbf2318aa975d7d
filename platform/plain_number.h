// Reading and writing the plainest decimal texts without the general parser and formatter.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// The value of `text` when it is at most 19 digits with at most one point among them ("12",
// "0.01", ".5", "7.", "0.00333333333333333") whose digits, without the fraction's trailing zeros,
// make a whole number up to 2^53: it and the power of ten are exact doubles, so one division
// gives the correctly rounded value, the very double std::from_chars gives. Nothing for any other
// text (a sign, an exponent, blanks, more digits), which the caller reads the general way.
std::optional<double> parsePlainDecimal(std::string_view text);

// Room for any text shortFixed writes.
constexpr std::size_t kShortFixedMax = 48;

// Writes `d` with `places` decimals ("-12.50", "3"), the text printf's "%.*f" writes, when `d` is
// the double nearest to a whole count of 10^-places below 10^15, as most numbers of a scaled
// column are: that count's digits need no rounding. Returns the text's length; 0, with nothing
// written, for any other double or `places` outside 0..22.
std::size_t shortFixed(double d, int places, char* out);

}  // namespace platform
