// A binary number's canonical text is the value rounded to 15 significant digits, in plain
// notation without trailing zeros, whatever road the conversion takes (whole numbers, short
// texts, the general rounding). The reference here is printf's "%.14e".
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/dbase/value_text.h"

namespace {

using dbengine::dbase::canonicalNumber;

// The value at 15 significant digits from printf's scientific notation, written out plainly.
std::string reference(double value) {
  char buffer[64];
  // One digit before the point and fourteen after it make fifteen significant digits, so printf
  // does the rounding: 12.34 becomes "1.23400000000000e+01".
  std::snprintf(buffer, sizeof buffer, "%.14e", value);
  std::string text = buffer;
  // The sign comes off first so that the leading digit sits at index 0 and the point at index 1
  // for the cuts below. It is put back at the end even for zero, so -0.0 must give "-0".
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const auto e = text.find('e');
  // std::stoi accepts the sign that printf writes, so "+01" gives 1 and "-05" gives -5.
  const int exponent = std::stoi(text.substr(e + 1));
  // Joins the digits around the point. For 12.34 that is "123400000000000", which the next loop
  // trims to "1234"; at least one digit stays, so zero ends as "0".
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (digits == "0") {
    out = "0";
  } else if (exponent < 0) {
    // For 1.5e-5 the digits are "15" and the exponent is -5, so four zeros go between the point
    // and the digits: "0.000015".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // The digits end at or before the point. 1.5e20 has the digits "15" and needs 21 places, so 19
    // zeros follow.
    out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: "1234" with exponent 1 splits into "12" and "34".
    out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return negative ? "-" + out : out;
}

// The ASSERT leaves only this helper, not the calling test, and keeps an empty optional from being
// dereferenced. Loops that call it therefore check HasFailure() themselves.
void expectReference(double value) {
  const auto text = canonicalNumber(value);
  ASSERT_TRUE(text.has_value());
  char shown[40];
  // Seventeen significant digits identify a double exactly, so a failure message is enough to
  // reproduce the value.
  std::snprintf(shown, sizeof shown, "%.17g", value);
  EXPECT_EQ(*text, reference(value)) << shown;
}

TEST(CanonicalNumber, ChosenValuesMatchTheFifteenDigitRounding) {
  // Several values round with a carry: 1e15 - 0.5 has fifteen nines before the point and must
  // become 1 followed by fifteen zeros. Others exceed fifteen digits, so 9007199254740992 must
  // read "9007199254740990". The extremes need hundreds of zeros or digits in plain notation.
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      12.34,
                                      -0.5,
                                      0.1 + 0.2,
                                      1.0 / 3.0,
                                      2.0 / 3.0,
                                      999999999999999.0,
                                      1e15,
                                      1e15 - 0.5,
                                      -1e15,
                                      123456789012345.6,
                                      9007199254740992.0,
                                      9007199254740993.0,
                                      1e20,
                                      1.5e20,
                                      1e-5,
                                      1.5e-5,
                                      0.0001,
                                      123456.5,
                                      5e-324,
                                      DBL_MIN,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      9.999999999999999e22,
                                      0.30000000000000004,
                                      2.675,
                                      1.005};
  for (double v : values) expectReference(v);
}

TEST(CanonicalNumber, RandomValuesMatchTheFifteenDigitRounding) {
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<std::int64_t> cents(-100000000, 100000000);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  // Without bounds the distribution covers all 64-bit patterns, so the copied doubles reach every
  // exponent, subnormals included.
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    expectReference(static_cast<double>(cents(random)) / 100.0);
    expectReference(mantissa(random) * std::pow(10.0, exponent(random)));
    double any;
    const std::uint64_t raw = bits(random);
    std::memcpy(&any, &raw, sizeof any);
    // About one pattern in 2048 is an infinity or a NaN. Those have no canonical text, and
    // reference() could not parse printf's "inf" or "nan".
    if (std::isfinite(any)) expectReference(any);
    if (HasFailure()) return;
  }
}

// Numbers of a few decimals, as prices and quantities are, at every magnitude up to and past the
// bound of their short road (10^9) and its six decimals.
TEST(CanonicalNumber, FewDecimalsMatchTheFifteenDigitRounding) {
  // Values on both sides of each bound: 0.000001 has six decimals and 0.0000015 seven, while
  // 999999999.999999 lies just below 10^9 and 1e9 + 0.5 just above.
  for (const double v :
       {0.000001, -0.000001, 0.0000015, 1e-7, 0.5, 999999999.999999, -999999999.999999, 999999999.5,
        1e9 + 0.5, 123456789.123456, 0.1 * 3, 36527.04244212963, 1.0 / 1024, 0.015625})
    expectReference(v);
  std::mt19937_64 random(16122026);
  std::uniform_int_distribution<int> decimals(1, 8);
  std::uniform_int_distribution<int> magnitude(0, 10);
  for (int i = 0; i < 50000; ++i) {
    const int places = decimals(random);
    // Each bound draws its own magnitude, so the range is often lopsided, but the lower one is
    // negative and the upper one positive, as the distribution requires. The largest bound is
    // 10^(10+8) = 10^18, which still fits in 64 bits.
    std::uniform_int_distribution<std::int64_t> units(
        -static_cast<std::int64_t>(std::pow(10.0, magnitude(random) + places)),
        static_cast<std::int64_t>(std::pow(10.0, magnitude(random) + places)));
    // Units of 12345 with two places give 123.45.
    expectReference(static_cast<double>(units(random)) / std::pow(10.0, places));
    if (HasFailure()) return;
  }
}

TEST(CanonicalNumber, NotFiniteHasNone) {
  EXPECT_FALSE(canonicalNumber(std::nan("")).has_value());
  EXPECT_FALSE(canonicalNumber(HUGE_VAL).has_value());
  EXPECT_FALSE(canonicalNumber(-HUGE_VAL).has_value());
}

}  // namespace
