// The 15-significant-digit text of doubles and its shape, found without the library's rounding,
// against that rounding of the exact binary value.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/dbase/value_text.h"

using dbengine::dbase::fifteenDigitShape;
using dbengine::dbase::fifteenDigitText;
using dbengine::dbase::fitFifteenDigits;
using dbengine::dbase::fitPlainDecimal;

namespace {

std::string expected(double d) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 15);
  return std::string(buffer, end);
}

// Significant digits and the power of ten of the first, read from the library's text.
std::pair<int, int> shapeOf(std::string text) {
  if (text[0] == '-') text.erase(0, 1);
  int power = 0;
  if (const auto e = text.find('e'); e != std::string::npos) {
    power = std::stoi(text.substr(e + 1));
    text.resize(e);
  }
  const auto point = std::min(text.find('.'), text.size());
  std::string digits = text.substr(0, point) + (point < text.size() ? text.substr(point + 1) : "");
  const auto first = digits.find_first_not_of('0');
  const auto last = digits.find_last_not_of('0');
  return {static_cast<int>(last - first + 1),
          static_cast<int>(point) - 1 - static_cast<int>(first) + power};
}

void check(double d) {
  char buffer[64];
  ASSERT_EQ(std::string(fifteenDigitText(d, buffer)), expected(d))
      << "bits " << std::bit_cast<std::uint64_t>(d);
  int count = 0, power = 0;
  if (fifteenDigitShape(d, count, power))
    ASSERT_EQ(std::make_pair(count, power), shapeOf(expected(d))) << expected(d);
  // Placed into a number field, the digits read as that text would: the same bytes, the same
  // refusals (too many places, too wide, an exponent).
  for (const auto [width, decimals] :
       {std::pair{20, 15}, {20, 18}, {20, 4}, {12, 2}, {19, 0}, {4, 3}}) {
    unsigned char direct[32], viaText[32];
    std::memset(direct, '#', sizeof direct);
    std::memset(viaText, '#', sizeof viaText);
    const bool fitted = fitFifteenDigits(d, width, decimals, direct);
    ASSERT_EQ(fitted, fitPlainDecimal(expected(d), width, decimals, viaText))
        << expected(d) << " in " << width << "," << decimals;
    ASSERT_EQ(std::string(direct, direct + sizeof direct),
              std::string(viaText, viaText + sizeof viaText))
        << expected(d) << " in " << width << "," << decimals;
  }
}

TEST(FifteenDigitText, EqualsTheLibrarysRoundingOfTheExactValue) {
  const double min = std::numeric_limits<double>::denorm_min();
  const double max = std::numeric_limits<double>::max();
  // Edges: zeros, the ends of the range, subnormals, where notation and digit count change,
  // carries through nines, ties at the sixteenth digit, and values of every magnitude.
  for (double d : {0.0,
                   -0.0,
                   min,
                   -min,
                   max,
                   -max,
                   std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::epsilon(),
                   1e-5,
                   1e-4,
                   9.99999999999999e-5,
                   0.0001,
                   1e14,
                   1e15,
                   999999999999999.0,
                   9999999999999995.0,
                   999999999999999.5,
                   0.9999999999999995,
                   0.99999999999999994,
                   9.999999999999999e22,
                   1.0 / 3,
                   2.0 / 3,
                   0.1,
                   0.2 + 0.1,
                   12345.678901234,
                   1.0000000000000005,
                   1.0000000000000015,
                   1.0000000000000025,
                   5e-324,
                   1e300,
                   1e-300,
                   123456789012345678.0,
                   0.5,
                   2.5,
                   4503599627370497.5,
                   9007199254740993.0,
                   9999999999999.99,
                   99999999999999.99,
                   0.00015,
                   0.000999,
                   1234567.5,
                   -0.05})
    for (double v : {d, -d}) check(v);
  for (int e = -320; e <= 308; ++e)
    for (double m : {1.0, 1.5, 3.0 / 7, 9.999999999999999}) check(m * std::pow(10.0, e));
  // Doubles of random bits (every magnitude) and of random decimals (the common shapes).
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 300000; ++i) {
    const double bits = std::bit_cast<double>(random());
    if (std::isfinite(bits)) check(bits);
    check(static_cast<double>(random() % 100000000) / std::pow(10.0, random() % 12));
    check(static_cast<double>(random() % 1000000) / 3.0);
    // Whole numbers of units of up to 15 digits at every scale: the common shape, placed directly.
    check(static_cast<double>(random() % 1000000000000000) / std::pow(10.0, random() % 19));
  }
  // Sixteen- and seventeen-digit values whose sixteenth digit is a five: ties and near-ties.
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t head = random() % 900000000000000 + 100000000000000;
    const double tie = static_cast<double>(head * 10 + 5) / std::pow(10.0, random() % 20);
    check(tie);
    check(std::nextafter(tie, 0.0));
    check(std::nextafter(tie, 1e308));
  }
}

TEST(FifteenDigitText, IsEmptyWithoutADigit) {
  char buffer[64];
  for (double d :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(std::string(fifteenDigitText(d, buffer)), expected(d));
    unsigned char field[20];
    EXPECT_FALSE(fitFifteenDigits(d, sizeof field, 4, field));
  }
}

}  // namespace
