// Value texts by field type, over a table of values under two regional settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "dataaccess/field_value_text.h"

namespace {

using dbengine::Bytes;
using dbengine::Date;
using dbengine::DateTime;
using dbengine::Decimal;
using dbengine::FieldType;
using dbengine::Null;
using dbengine::Time;
using dbengine::Value;

// Fields not set here keep the defaults of RegionalSettings. The decimal separator also stands
// before the thousandths of a time, so Time{13, 5, 9, 999} is expected as "13:05:09,999", and the
// leading-zero flag makes midnight "00:00:00".
platform::RegionalSettings german() {
  platform::RegionalSettings s;
  s.decimalSeparator = ",";
  s.shortDateFormat = "dd.MM.yyyy";
  s.dateSeparator = ".";
  s.hourLeadingZero = true;
  s.twelveHour = false;
  return s;
}

// Differs from german() in every field the two set, so a formatter that ignored one of them would
// show up in the table. The single M and d give "3/7/2024" without padding. On the twelve-hour
// clock hour 13 becomes 1 with PM, and hour 0 becomes 12 with AM.
platform::RegionalSettings american() {
  platform::RegionalSettings s;
  s.decimalSeparator = ".";
  s.shortDateFormat = "M/d/yyyy";
  s.dateSeparator = "/";
  s.hourLeadingZero = false;
  s.twelveHour = true;
  s.amDesignator = "AM";
  s.pmDesignator = "PM";
  return s;
}

// The field type is given apart from the value because the same kind of value reads differently by
// type: a std::string stops at its first NUL as ftString but is kept whole as ftMemo. The expected
// texts are std::string and not const char*, since some contain NUL bytes and a C string would end
// there, hiding whatever follows.
struct ValueCase {
  const char* name;
  Value value;
  FieldType type;
  std::string germanText;
  std::string americanText;
};

// Each table row runs once per TEST_P below, so a row must state its text for both settings even
// where they agree.
class ValueText : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueText, UnderGermanSettings) {
  EXPECT_EQ(dataaccess::fieldValueText(GetParam().value, GetParam().type, german()),
            GetParam().germanText);
}

// Rows whose two texts are equal, such as the ISO dates before 1900, show here that the settings
// do not reach those values.
TEST_P(ValueText, UnderAmericanSettings) {
  EXPECT_EQ(dataaccess::fieldValueText(GetParam().value, GetParam().type, american()),
            GetParam().americanText);
}

using enum FieldType;

// Neighbouring rows mark where a rule switches. A DateTime at exactly midnight loses its time
// part, while 999 thousandths or one second later the full time appears. Decimal "-12.345650" lies
// halfway between two four-place values and goes away from zero to -12.3457, where rounding half
// to even would give -12.3456. The names become test name suffixes, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, ValueText,
    ::testing::Values(
        ValueCase{"NullString", Null{}, ftString, "", ""},
        ValueCase{"NullFloat", Null{}, ftFloat, "", ""},
        ValueCase{"NullBoolean", Null{}, ftBoolean, "", ""},
        ValueCase{"StringUpToFirstNul", std::string("ab\0cd", 5), ftString, "ab", "ab"},
        ValueCase{"FixedCharUpToFirstNul", std::string("x\0", 2), ftFixedChar, "x", "x"},
        ValueCase{"StringKeepsTabsQuotesAndBreaks", std::string("a\t\"b\"\r\n"), ftString,
                  "a\t\"b\"\r\n", "a\t\"b\"\r\n"},
        ValueCase{"MemoWholeEvenPastNul", std::string("m\0n", 3), ftMemo, std::string("m\0n", 3),
                  std::string("m\0n", 3)},
        ValueCase{"NegativeInteger", std::int64_t{-1234567}, ftInteger, "-1234567", "-1234567"},
        ValueCase{"LargeintExtreme", std::numeric_limits<std::int64_t>::min(), ftLargeint,
                  "-9223372036854775808", "-9223372036854775808"},
        ValueCase{"SmallintZero", std::int64_t{0}, ftSmallint, "0", "0"},
        ValueCase{"AutoInc", std::int64_t{7}, ftAutoInc, "7", "7"},
        ValueCase{"FloatTwoAndAHalf", 2.5, ftFloat, "2,5", "2.5"},
        ValueCase{"FloatScientific", 1.5e20, ftFloat, "1,5E20", "1.5E20"},
        ValueCase{"CurrencyLikeFloat", 1234.5, ftCurrency, "1234,5", "1234.5"},
        ValueCase{"FloatGivenAsInteger", std::int64_t{3}, ftFloat, "3", "3"},
        ValueCase{"BcdRoundedToFourPlaces", Decimal{"-12.345650"}, ftBCD, "-12,3457", "-12.3457"},
        ValueCase{"BcdWholeNumber", Decimal{"100.0000"}, ftBCD, "100", "100"},
        ValueCase{"BcdNeverScientific", Decimal{"100000000000000000000"}, ftBCD,
                  "100000000000000000000", "100000000000000000000"},
        ValueCase{"BcdGivenAsDouble", 0.00005, ftBCD, "0,0001", "0.0001"},
        ValueCase{"BooleanTrue", true, ftBoolean, "True", "True"},
        ValueCase{"BooleanFalse", false, ftBoolean, "False", "False"},
        ValueCase{"Date", Date{2024, 3, 7}, ftDate, "07.03.2024", "3/7/2024"},
        ValueCase{"DateGivenAsDateTime", DateTime{{2024, 3, 7}, {10, 0, 0, 0}}, ftDate,
                  "07.03.2024", "3/7/2024"},
        ValueCase{"TimeWithThousandths", Time{13, 5, 9, 999}, ftTime, "13:05:09,999",
                  "1:05:09.999 PM"},
        ValueCase{"TimeWithFewThousandths", Time{13, 5, 9, 5}, ftTime, "13:05:09,005",
                  "1:05:09.005 PM"},
        ValueCase{"TimeMidnight", Time{0, 0, 0, 0}, ftTime, "00:00:00", "12:00:00 AM"},
        ValueCase{"DateTimeAtMidnight", DateTime{{2024, 3, 7}, {0, 0, 0, 0}}, ftDateTime,
                  "07.03.2024", "3/7/2024"},
        ValueCase{"DateTimeThousandthsPastMidnightCount", DateTime{{2024, 3, 7}, {0, 0, 0, 999}},
                  ftDateTime, "07.03.2024 00:00:00,999", "3/7/2024 12:00:00.999 AM"},
        // The spreadsheet holds no date before 1900: ISO text, which the import reads back.
        ValueCase{"DateBefore1900IsIso", Date{1899, 12, 31}, ftDate, "1899-12-31", "1899-12-31"},
        ValueCase{"FirstDateIsIso", Date{1, 1, 1}, ftDate, "0001-01-01", "0001-01-01"},
        ValueCase{"DateTimeBefore1900IsIso", DateTime{{1899, 12, 31}, {23, 59, 59, 250}},
                  ftDateTime, "1899-12-31 23:59:59.250", "1899-12-31 23:59:59.250"},
        ValueCase{"DateTimeBefore1900AtMidnightIsIsoDate", DateTime{{1800, 1, 2}, {}}, ftDateTime,
                  "1800-01-02", "1800-01-02"},
        ValueCase{"LastDate", Date{9999, 12, 31}, ftDate, "31.12.9999", "12/31/9999"},
        ValueCase{"DateTimeOneSecondAfterMidnight", DateTime{{2024, 3, 7}, {0, 0, 1, 0}},
                  ftDateTime, "07.03.2024 00:00:01", "3/7/2024 12:00:01 AM"},
        ValueCase{"DateTimeNoon", DateTime{{2024, 3, 7}, {12, 0, 0, 0}}, ftDateTime,
                  "07.03.2024 12:00:00", "3/7/2024 12:00:00 PM"},
        ValueCase{"BlobBytesUnchanged", Bytes{std::string("\x00\xFF\r\n", 4)}, ftBlob,
                  std::string("\x00\xFF\r\n", 4), std::string("\x00\xFF\r\n", 4)},
        ValueCase{"VarBytes", Bytes{"\x01\x02"}, ftVarBytes, "\x01\x02", "\x01\x02"},
        ValueCase{"FmtMemoBytes", std::string("{\\rtf1}"), ftFmtMemo, "{\\rtf1}", "{\\rtf1}"},
        ValueCase{"GraphicBytes", Bytes{"GIF89a"}, ftGraphic, "GIF89a", "GIF89a"}),
    [](const auto& info) { return std::string(info.param.name); });

// A numeric field's decimal text comes out as the general decimal rules give it, whether it
// takes the short way (most texts) or the long one, under either separator.
TEST(ValueTextDecimal, EveryTextAsTheGeneralRulesGiveIt) {
  platform::RegionalSettings comma;
  comma.decimalSeparator = ",";
  // The braced list holds copies that live until the loop ends, so the settings outlast the
  // formatter built from them.
  for (const platform::RegionalSettings& settings : {platform::RegionalSettings{}, comma}) {
    // One formatter serves all the texts, so a refused text must not disturb the ones after it.
    // The list mixes signs, zeros and leading zeros with rounding edges: 9.99995 is halfway
    // between 9.9999 and 10.0000, so rounding it up carries through every digit.
    const dataaccess::ValueTextFormatter formatter(settings);
    for (const char* text : {"0",
                             "-0",
                             "7",
                             "-7",
                             "007",
                             "-007",
                             "12.50",
                             "0.01",
                             "-0.01",
                             "0.0001",
                             "0.00005",
                             "1.23456",
                             "-0.00",
                             "0.0",
                             "+5",
                             "1.",
                             ".5",
                             "-.5",
                             "123.4567",
                             "123.45678",
                             "9.99995",
                             "-9.99995",
                             "99999.99999",
                             "1234.5",
                             "100000000000000000000",
                             "-",
                             "",
                             "1e5",
                             "1.2.3",
                             "12a",
                             "0.1000",
                             "-1234567890123456789012345.0625"}) {
      SCOPED_TRACE(text);
      // Fresh for each text, because both calls append and leftovers would spoil the comparison.
      std::string expected, got;
      bool refused = false;
      try {
        // The expected result is computed here, not listed, and a refusal counts as a result too.
        // Only std::invalid_argument is taken as one; any other exception escapes and fails the
        // test.
        platform::appendDecimal(expected, text, settings);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      if (refused) {
        EXPECT_THROW(formatter.append(got, Decimal{text}, FieldType::ftBCD), std::invalid_argument);
        // A refusal must come before anything is appended. Digits already accepted from a text
        // like "12a" would otherwise stay in the caller's line.
        EXPECT_EQ(got, "");
      } else {
        formatter.append(got, Decimal{text}, FieldType::ftBCD);
        EXPECT_EQ(got, expected);
      }
    }
  }
}

// A two-digit year pattern (the C locale's "%m/%d/%y") would move 1925 to 2025 on the way back.
TEST(ValueTextYears, TwoDigitYearPatternsAreWrittenWithFourDigits) {
  platform::RegionalSettings c;
  // With two digits 9999 would shrink to "99", just as 1925 would to "25", so the dates below
  // cover both ends as well as a current year.
  c.shortDateFormat = "MM/dd/yy";
  for (const auto& [date, text] :
       {std::pair{Date{1925, 6, 1}, "06/01/1925"}, std::pair{Date{9999, 12, 31}, "12/31/9999"},
        std::pair{Date{2024, 1, 2}, "01/02/2024"}})
    EXPECT_EQ(dataaccess::fieldValueText(date, ftDate, c), text);
  // A single y is widened to four digits too, while the single d and M still write no leading
  // zero.
  c.shortDateFormat = "d.M.y";
  EXPECT_EQ(dataaccess::fieldValueText(Date{1925, 6, 1}, ftDate, c), "1.6.1925");
}

// The table tests only look at a returned string; this one checks that the appending form keeps
// the text already in the line, here a field and its tab.
TEST(ValueTextAppend, AppendsBehindWhatIsThere) {
  std::string line = "a\t";
  dataaccess::appendFieldValueText(line, 2.5, ftFloat, german());
  EXPECT_EQ(line, "a\t2,5");
}

}  // namespace
