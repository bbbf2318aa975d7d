// The general number format and the decimal (BCD) format, over tables of values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/regional.h"

namespace {

using platform::formatDecimal;
using platform::formatGeneral;
using platform::RegionalSettings;

// Leaves the other settings at their defaults.
RegionalSettings withSeparator(const std::string& separator) {
  RegionalSettings settings;
  settings.decimalSeparator = separator;
  return settings;
}

// Expected texts are written with "."; the comma run swaps it for ",".
std::string withComma(std::string text) {
  // Works on its own copy, so the table's text stays as it is. Texts without a point, such as
  // "1E15" or "NAN", come back unchanged.
  for (char& c : text)
    if (c == '.') c = ',';
  return text;
}

// The expected text is written once and serves both separator tests.
struct GeneralCase {
  const char* name;
  double value;
  const char* expected;
};

class GeneralFormat : public ::testing::TestWithParam<GeneralCase> {};

// Runs the same rows as the comma test below, so a row failing in just one of them points to the
// separator and not to the digits.
TEST_P(GeneralFormat, WithPointSeparator) {
  EXPECT_EQ(formatGeneral(GetParam().value, withSeparator(".")), GetParam().expected);
}

TEST_P(GeneralFormat, WithCommaSeparator) {
  EXPECT_EQ(formatGeneral(GetParam().value, withSeparator(",")), withComma(GetParam().expected));
}

// Not a number is unequal even to itself, which does not matter here because the tests compare
// texts.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, GeneralFormat,
    ::testing::Values(
        // The documented examples.
        GeneralCase{"OneHalf", 0.5, "0.5"}, GeneralCase{"FifteenHundred", 1500.0, "1500"},
        GeneralCase{"MinusTwoAndAQuarter", -2.25, "-2.25"},
        GeneralCase{"OneThird", 1.0 / 3.0, "0.333333333333333"},
        GeneralCase{"OneTenThousandth", 0.0001, "0.0001"},
        GeneralCase{"OneHundredThousandth", 0.00001, "1E-5"},
        GeneralCase{"TenToTheFifteenth", 1e15, "1E15"},
        GeneralCase{"OnePointFiveTimesTenToTheTwentieth", 1.5e20, "1.5E20"},
        // Zero of either sign.
        GeneralCase{"Zero", 0.0, "0"}, GeneralCase{"NegativeZero", -0.0, "0"},
        // Rounding at the fifteenth digit.
        GeneralCase{"PointOnePlusPointTwo", 0.1 + 0.2, "0.3"},
        GeneralCase{"TwoThirds", 2.0 / 3.0, "0.666666666666667"},
        GeneralCase{"RoundsUpIntoNextPower", 9.999999999999999e22, "1E23"},
        GeneralCase{"SixteenDigitsRoundToFifteen", 1234567890123456.0, "1.23456789012346E15"},
        GeneralCase{"FractionRoundsAtFifteenthDigit", 123456789012345.6, "123456789012346"},
        GeneralCase{"NegativeFraction", -0.125, "-0.125"},
        // Boundaries of fixed notation: e = -3 and 15 fixed, -4 and 16 scientific.
        GeneralCase{"ExponentMinusThree", 0.000123, "0.000123"},
        GeneralCase{"ExponentMinusFour", 0.0000123, "1.23E-5"},
        GeneralCase{"NegativeExponentMinusFour", -0.00001, "-1E-5"},
        GeneralCase{"ExponentFifteenAllNines", 999999999999999.0, "999999999999999"},
        GeneralCase{"ExponentFifteenPowerOfTen", 1e14, "100000000000000"},
        GeneralCase{"ExponentSixteen", 1.5e15, "1.5E15"},
        GeneralCase{"LargeNegative", -2.5e100, "-2.5E100"},
        // Extremes of the type.
        GeneralCase{"LargestDouble", std::numeric_limits<double>::max(), "1.79769313486232E308"},
        GeneralCase{"LargestNegativeDouble", -std::numeric_limits<double>::max(),
                    "-1.79769313486232E308"},
        GeneralCase{"SmallestNormalDouble", std::numeric_limits<double>::min(),
                    "2.2250738585072E-308"},
        GeneralCase{"SmallestDenormalDouble", std::numeric_limits<double>::denorm_min(),
                    "4.94065645841247E-324"},
        // Not a number and the infinities.
        GeneralCase{"NotANumber", kNan, "NAN"},
        GeneralCase{"NegativeNotANumber", std::copysign(kNan, -1.0), "-NAN"},
        GeneralCase{"Infinity", kInf, "INF"}, GeneralCase{"NegativeInfinity", -kInf, "-INF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Spells the comma out in the expected text, so it does not depend on withComma().
TEST(GeneralFormatSeparator, TwoAndAHalfWithCommaIsDigitCommaDigit) {
  EXPECT_EQ(formatGeneral(2.5, withSeparator(",")), "2,5");
}

struct DecimalCase {
  const char* name;
  // The input is text because a decimal can hold more digits than a double keeps, as the
  // NeverScientific row does.
  const char* text;
  const char* expected;
};

class DecimalFormat : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalFormat, WithPointSeparator) {
  EXPECT_EQ(formatDecimal(GetParam().text, withSeparator(".")), GetParam().expected);
}

// The input keeps its point here too; the separator setting affects the result alone.
TEST_P(DecimalFormat, WithCommaSeparator) {
  EXPECT_EQ(formatDecimal(GetParam().text, withSeparator(",")), withComma(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecimalFormat,
    ::testing::Values(DecimalCase{"TrailingZeroDropped", "12.50", "12.5"},
                      DecimalCase{"SeparatorDroppedWithoutFraction", "-12.00", "-12"},
                      DecimalCase{"Integer", "42", "42"},
                      DecimalCase{"FourDecimalsKept", "1.2345", "1.2345"},
                      DecimalCase{"HalfRoundsAwayFromZero", "1.23455", "1.2346"},
                      DecimalCase{"NegativeHalfRoundsAwayFromZero", "-1.23455", "-1.2346"},
                      DecimalCase{"BelowHalfRoundsDown", "1.234549", "1.2345"},
                      DecimalCase{"CarryIntoWholePart", "9.99995", "10"},
                      DecimalCase{"NegativeCarryIntoWholePart", "-99.99999", "-100"},
                      DecimalCase{"SmallestRoundingUp", "0.00005", "0.0001"},
                      DecimalCase{"RoundsToZeroWithoutSign", "-0.00004", "0"},
                      DecimalCase{"NegativeZero", "-0", "0"},
                      DecimalCase{"NeverScientific", "123456789012345678901234.5",
                                  "123456789012345678901234.5"},
                      DecimalCase{"TinyNeverScientific", "0.0001", "0.0001"},
                      DecimalCase{"LeadingZerosDropped", "007.10", "7.1"},
                      DecimalCase{"BareFraction", ".5", "0.5"}, DecimalCase{"BareWhole", "5.", "5"},
                      DecimalCase{"PlusSignDropped", "+3.25", "3.25"},
                      // Whole parts longer than the formatter's buffer on the stack.
                      DecimalCase{"LongWholePartCarries",
                                  "-9999999999999999999999999999999999999999999999999999999999999"
                                  "999999999.99995",
                                  "-1000000000000000000000000000000000000000000000000000000000000"
                                  "0000000000"},
                      DecimalCase{"LongWholePartWithLeadingZeros",
                                  "0000000000000000000000000000000000000000000000000000000000000"
                                  "0000000000000000000001.23450",
                                  "1.2345"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the text itself, without a name, so googletest numbers these tests in the order
// of the list.
class DecimalFormatRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(DecimalFormatRejects, TextThatIsNoDecimal) {
  // Bad input must end in this exception, not in an empty or partly formatted text.
  EXPECT_THROW(formatDecimal(GetParam(), RegionalSettings{}), std::invalid_argument);
}

// The first three have no digit at all, unlike ".5" and "5.", which the table above accepts.
// Exponents, a second point, letters and a leading space are refused as well. "1,5" is refused
// because the input's separator is the point.
INSTANTIATE_TEST_SUITE_P(Texts, DecimalFormatRejects,
                         ::testing::Values("", "-", ".", "1e5", "1.2.3", "abc", " 1", "1,5"));

}  // namespace
