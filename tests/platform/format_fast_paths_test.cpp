// The quick ways of the formatters against their reference ways, over large tables of values:
// the general number format's short-decimal path against rounding the exact binary value, and
// date and time patterns read once against reading them for every value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/compiled_formats.h"
#include "platform/regional.h"

namespace {

using platform::DateParts;
using platform::RegionalSettings;
using platform::TimeParts;

// --- The general number format -------------------------------------------------------------------

struct ValueFamily {
  const char* name;
  // A function rather than a ready list, so the values are built when a test runs and not when it
  // is registered. The test calls it once per separator, and the fixed seeds give the same values
  // each time.
  std::function<std::vector<double>()> values;
};

// Random bits reach the whole range of exponents, from denormals to the largest doubles, far
// beyond what evenly drawn numbers would cover.
std::vector<double> randomBitPatterns() {
  std::mt19937_64 random(20261216);
  std::vector<double> values;
  while (values.size() < 100000) {
    const std::uint64_t bits = random();
    double v = 0;
    // Copying the bytes is the defined way to read an integer's bits as a double.
    std::memcpy(&v, &bits, sizeof v);
    // About one pattern in 2048 has all exponent bits set and is an infinity or not a number.
    // Those are dropped, so the loop counts kept values rather than draws.
    if (std::isfinite(v)) values.push_back(v);
  }
  return values;
}

// Values in the quick path's range, spread evenly over the decades.
std::vector<double> randomMagnitudes() {
  std::mt19937_64 random(7);
  // Drawing the exponent instead of the value gives each of the 25 decades about 4000 values.
  // Evenly drawn values would nearly all fall into the top decade.
  std::uniform_real_distribution<double> exponent(-9.0, 16.0);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) values.push_back(std::pow(10.0, exponent(random)));
  return values;
}

// Decimals of 1 to 17 digits with 0 to 20 places, as a table's numeric field or a sum gives them.
std::vector<double> randomDecimals() {
  std::mt19937_64 random(42);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    // The remainder may have fewer digits than the limit allows. For example, 3 digits, m = 125
    // and 2 places give 1.25. Above 2^53 the conversion to double may round m, which does no harm
    // because both ways get the same double.
    std::uint64_t m = random() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    const int places = static_cast<int>(random() % 21);
    values.push_back(static_cast<double>(m) / std::pow(10.0, places));
  }
  return values;
}

// Money-like amounts and their sums and products, where the fifteenth digit rounds.
std::vector<double> amountsAndTheirArithmetic() {
  std::vector<double> values;
  // Runs from 0.00 to 199.99 with four values for each amount. Zero is among them, so the test's
  // change of sign also tries negative zero.
  for (int cents = 0; cents < 20000; ++cents) {
    const double amount = cents / 100.0;
    values.push_back(amount);
    values.push_back(amount * 1.19);
    values.push_back(amount + 0.1 + 0.2);
    values.push_back(amount / 3.0);
  }
  return values;
}

// Every power of ten in range and its neighbouring doubles, where the decade of the value is
// easy to misjudge; also the same around halves and nines.
std::vector<double> nearPowersOfTen() {
  std::vector<double> values;
  for (int k = -30; k <= 30; ++k) {
    // The sixteen-digit base ending in 5 sits where rounding to fifteen digits can carry up to 10
    // and change the exponent. The last base lies closer to 10 than to the double below it, so it
    // is stored as 10.0.
    for (const double base : {1.0, 5.0, 9.99999999999999, 9.999999999999995, 9.9999999999999995}) {
      double v = base * std::pow(10.0, k);
      // Steps back four doubles so that the nine values taken next have the base in the middle:
      // four below, the base itself and four above.
      for (int step = 0; step < 4; ++step) v = std::nextafter(v, 0.0);
      for (int step = 0; step < 9; ++step) {
        values.push_back(v);
        v = std::nextafter(v, std::numeric_limits<double>::infinity());
      }
    }
  }
  return values;
}

// Whole numbers around 2^53 and 10^15, where the quick path's range ends.
std::vector<double> largeWholeNumbers() {
  std::vector<double> values;
  // The distance between neighbours changes with the size: 0.125 around 10^15, 1 just below 2^53
  // and 2 from there on. The values near 10^15 therefore have fractions, despite the whole
  // centres.
  for (const double centre : {9007199254740992.0, 1e15, 999999999999999.0, 1e16}) {
    double v = centre;
    // Fifty steps down and a hundred values up cover the centre with 50 neighbours below and 49
    // above.
    for (int step = 0; step < 50; ++step) v = std::nextafter(v, 0.0);
    for (int step = 0; step < 100; ++step) {
      values.push_back(v);
      v = std::nextafter(v, std::numeric_limits<double>::infinity());
    }
  }
  return values;
}

class GeneralQuickPath : public ::testing::TestWithParam<ValueFamily> {};

// Runs each value with both signs through both ways and compares the texts. The separator "<sep>"
// shows that one longer than a character is copied whole.
TEST_P(GeneralQuickPath, GivesTheTextOfRoundingTheExactValue) {
  for (const std::string separator : {".", ",", "<sep>"}) {
    RegionalSettings settings;
    settings.decimalSeparator = separator;
    int mismatches = 0;
    for (const double value : GetParam().values()) {
      for (const double signedValue : {value, -value}) {
        // Both functions append, so the strings must start empty for each value.
        std::string quick, rounded;
        platform::appendGeneral(quick, signedValue, settings);
        platform::appendGeneralRounded(rounded, signedValue, settings);
        // The count rises only on a mismatch, and just the first five are printed so that a broken
        // path does not flood the log. Hexfloat names the exact double, which a rounded decimal
        // would not.
        if (quick != rounded && ++mismatches <= 5)
          ADD_FAILURE() << "value " << std::hexfloat << signedValue << ": quick " << quick
                        << ", rounded " << rounded;
      }
    }
    // Reports the full number of mismatches, including those not printed.
    EXPECT_EQ(mismatches, 0) << "separator " << separator;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, GeneralQuickPath,
                         ::testing::Values(ValueFamily{"RandomBitPatterns", randomBitPatterns},
                                           ValueFamily{"RandomMagnitudes", randomMagnitudes},
                                           ValueFamily{"RandomDecimals", randomDecimals},
                                           ValueFamily{"AmountsAndTheirArithmetic",
                                                       amountsAndTheirArithmetic},
                                           ValueFamily{"NearPowersOfTen", nearPowersOfTen},
                                           ValueFamily{"LargeWholeNumbers", largeWholeNumbers}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Dates and times ----------------------------------------------------------------------------

RegionalSettings settingsOf(const std::string& pattern, const std::string& dateSeparator,
                            bool leadingZero, bool twelveHour, bool designatorBefore,
                            const std::string& am, const std::string& pm,
                            const std::string& timeSeparator) {
  // Unlike make() in the date and time tests, this has no defaults, and the time separator comes
  // last. The decimal separator keeps its default.
  RegionalSettings s;
  s.shortDateFormat = pattern;
  s.dateSeparator = dateSeparator;
  s.hourLeadingZero = leadingZero;
  s.twelveHour = twelveHour;
  s.designatorBefore = designatorBefore;
  s.amDesignator = am;
  s.pmDesignator = pm;
  s.timeSeparator = timeSeparator;
  return s;
}

struct PatternCase {
  const char* name;
  RegionalSettings settings;
};

class CompiledFormats : public ::testing::TestWithParam<PatternCase> {};

std::vector<DateParts> tableOfDates() {
  // Holds the years where digit counts differ: one to five digits, zero and a negative one, plus a
  // leap day.
  std::vector<DateParts> dates = {{2024, 3, 7}, {1999, 12, 31}, {1, 1, 1},      {5, 6, 7},
                                  {99, 10, 10}, {100, 1, 31},   {9999, 12, 31}, {12345, 1, 1},
                                  {-44, 3, 15}, {0, 1, 1},      {2000, 2, 29}};
  // Adds 32 years with the months 1, 6 and 11. The day stays within 1 to 28 and so exists in any
  // month: 1890 % 28 is 14, which gives day 15.
  for (int year = 1890; year <= 2110; year += 7)
    for (int month = 1; month <= 12; month += 5) dates.push_back({year, month, 1 + year % 28});
  return dates;
}

std::vector<TimeParts> tableOfTimes() {
  // The second entry is midnight with 999 thousandths, which has to give the date alone just like
  // the first. The others sit at the edges of the 12-hour clock and of the day.
  std::vector<TimeParts> times = {{0, 0, 0, 0},   {0, 0, 0, 999},    {0, 0, 1, 0},
                                  {0, 1, 0, 0},   {11, 59, 59, 999}, {12, 0, 0, 0},
                                  {12, 30, 5, 0}, {23, 59, 59, 0}};
  // Visits each hour with changing minutes and seconds; hour 23 gives 23:46:09.
  for (int hour = 0; hour < 24; ++hour) times.push_back({hour, hour * 2 % 60, hour * 3 % 60, 0});
  return times;
}

TEST_P(CompiledFormats, GiveTheTextsOfThePatternReadForEveryValue) {
  const RegionalSettings& settings = GetParam().settings;
  // Built once, outside the loops: the same object must serve all dates and times without carrying
  // anything over from one call to the next.
  const platform::CompiledDateTimeFormats formats(settings);
  for (const DateParts& date : tableOfDates()) {
    // The text already in the string must survive, which shows that the date is appended and not
    // assigned.
    std::string text = "before|";
    formats.appendDate(text, date);
    EXPECT_EQ(text, "before|" + platform::formatShortDate(date, settings))
        << date.year << "-" << date.month << "-" << date.day;
    for (const TimeParts& time : tableOfTimes()) {
      std::string dateTime;
      formats.appendDateTime(dateTime, date, time);
      // Stops the test at the first difference, since about 3400 pairs run per pattern and one
      // fault would repeat in most of them.
      ASSERT_EQ(dateTime, platform::formatDateTime(date, time, settings))
          << date.year << "-" << date.month << "-" << date.day << " " << time.hour << ":"
          << time.minute << ":" << time.second;
    }
  }
  for (const TimeParts& time : tableOfTimes()) {
    std::string text;
    formats.appendTime(text, time);
    EXPECT_EQ(text, platform::formatLongTime(time, settings))
        << time.hour << ":" << time.minute << ":" << time.second;
  }
}

// The rows state no expected texts; the test asks that both ways agree, also on odd patterns such
// as an unclosed quote, runs longer than a field knows, or an empty pattern. The row with hundreds
// of literal characters makes the texts far longer than usual, so a fixed size assumed in one of
// the ways would show.
INSTANTIATE_TEST_SUITE_P(
    Patterns, CompiledFormats,
    ::testing::Values(
        PatternCase{"German", settingsOf("dd.MM.yyyy", ".", true, false, false, "", "", ":")},
        PatternCase{"American", settingsOf("M/d/yyyy", "/", false, true, false, "AM", "PM", ":")},
        PatternCase{"DesignatorBefore",
                    settingsOf("yyyy/MM/dd", "-", true, true, true, "vm", "nm", ".")},
        PatternCase{"OnlyOneDesignator",
                    settingsOf("yy/M/d", "/", false, true, false, "", "p.m.", ":")},
        PatternCase{"QuotedTextAndQuoteMarks",
                    settingsOf("d 'de' M ''yy'' 'it''s'", "/", true, false, false, "", "", ":")},
        PatternCase{"UnclosedQuote",
                    settingsOf("dd.MM.yyyy 'um", ".", true, false, false, "", "", ":")},
        PatternCase{"LongRunsAndEra",
                    settingsOf("ggg dddd/MMMM/yyyyy y", ".", true, false, false, "", "", ":")},
        PatternCase{"SeparatorRunsAndOtherLetters",
                    settingsOf("d//M//yy h", "<->", false, false, false, "", "", " h ")},
        PatternCase{"LongLiteralText",
                    settingsOf("'" + std::string(300, 'x') + "' dd" + std::string(100, '-') + "MM",
                               "/", true, true, false, std::string(200, 'A'), std::string(150, 'P'),
                               std::string(40, ':'))},
        PatternCase{"EmptyPattern", settingsOf("", "/", true, false, false, "", "", ":")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
