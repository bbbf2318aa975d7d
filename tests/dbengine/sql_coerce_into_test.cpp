// Converting into a reused value gives what the plain conversion gives, and refuses what it
// refuses, whatever the value held before: texts into character fields (trailing blanks past the
// size, multi-byte characters) and every other kind through the general road.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/sql_common.h"

namespace {

using namespace dbengine;

// Runs each named conversion through coerce, coerceInto and coerceTaking and expects the same
// value, or the same refusal, from all of them. A Conversion holds one source value and the field
// it goes into; the table further down feeds it to the parameterized tests. outcomeOf turns a
// return or an EngineError into a comparable Outcome, and formerValues supplies what the target
// held beforehand. A second group of plain tests calls coerce directly and pins exact results and
// refusal texts.
struct Conversion {
  const char* name;
  FieldType type;
  int size;
  int precision;
  Value value;
};
// GoogleTest finds this overload through the argument's namespace, so a failing case shows its
// name instead of a dump of the struct's bytes.
void PrintTo(const Conversion& c, std::ostream* os) {
  *os << c.name;
}

// What the target holds before each conversion. The short and the 500-character text make a string
// target start with little and with ample storage to reuse, and the other kinds force the target
// to change its alternative.
std::vector<Value> formerValues() {
  return {Null{},
          std::string("short"),
          std::string(500, 'q'),
          Decimal{"1.50"},
          Bytes{"ab"},
          std::int64_t{9},
          1.25,
          false,
          Date{2020, 1, 1}};
}

// The outcome of one conversion: the value, or the status and words it was refused with.
struct Outcome {
  // outcomeOf sets exactly one of value and refused; message stays empty when the conversion went
  // through.
  std::optional<Value> value;
  std::optional<Status> refused;
  std::string message;
  // Compares value, status and words together, so two refusals are equal only when their messages
  // agree too.
  bool operator==(const Outcome&) const = default;
};

// Runs the conversion and records how it ended. Only EngineError counts as a refusal; another
// exception passes through and fails the test.
template <typename Convert>
Outcome outcomeOf(Convert convert) {
  try {
    return {convert(), std::nullopt, {}};
  } catch (const EngineError& e) {
    // The words are copied into a string here, because the exception object does not outlive the
    // handler.
    return {std::nullopt, e.status(), e.what()};
  }
}

// Joins count copies of the text, which need not be single bytes: thirty copies of a two-byte
// character give 60 bytes but 30 characters. A count of zero gives an empty text.
std::string repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The field name is the same for each case, so a refusal that names the field reads the same on
// each road.
FieldDesc fieldOf(const Conversion& c) {
  FieldDesc field;
  field.name = "F";
  field.type = c.type;
  field.size = c.size;
  field.precision = c.precision;
  return field;
}

// Carries no state of its own; it ties the tests below to one parameter type, so each runs once
// for each case in the table.
class CoerceInto : public ::testing::TestWithParam<Conversion> {};

// The target's former content must not show in the result: no leftover text, no kept alternative,
// no different refusal.
TEST_P(CoerceInto, MatchesThePlainConversion) {
  const auto& c = GetParam();
  FieldDesc field;
  field.name = "F";
  field.type = c.type;
  field.size = c.size;
  field.precision = c.precision;
  sql::CoercionRules rules;
  // The cases lie on both sides of this limit: 123456789012345 has 15 digits, 1234567890.123456
  // has 16.
  rules.maxDecimalDigits = 15;
  // Worked out once, before the loop, since the plain conversion has no target whose earlier
  // content could matter.
  const Outcome expected = outcomeOf([&] { return sql::coerce(c.value, field, rules); });
  for (const Value& former : formerValues()) {
    // A fresh copy for each round; otherwise the second round would start from the first one's
    // result instead of the listed value.
    Value out = former;
    const Outcome got = outcomeOf([&] {
      // Returning out afterwards gives the lambda the same shape as the plain conversion. When
      // coerceInto throws, the return is not reached and the outcome holds the refusal alone.
      sql::coerceInto(c.value, field, out, rules);
      return out;
    });
    // Value, status and words are compared one by one, so a failure shows which of them differs.
    // The index tells which alternative the target held.
    EXPECT_EQ(got.value, expected.value) << "held before: variant index " << former.index();
    EXPECT_EQ(got.refused, expected.refused) << "held before: variant index " << former.index();
    EXPECT_EQ(got.message, expected.message) << "held before: variant index " << former.index();
  }
}

// Taking the value's storage gives the same value and refusal; a refused value is left as it was.
TEST_P(CoerceInto, TakingTheValueMatchesThePlainConversion) {
  const auto& c = GetParam();
  const FieldDesc field = fieldOf(c);
  sql::CoercionRules rules;
  rules.maxDecimalDigits = 15;
  const Outcome expected = outcomeOf([&] { return sql::coerce(c.value, field, rules); });
  for (const Value& former : formerValues()) {
    // The conversion may take this value's storage, so it gets a copy; c.value is still needed for
    // the next round and for the comparison below.
    Value taken = c.value;
    Value out = former;
    const Outcome got = outcomeOf([&] {
      sql::coerceTaking(taken, field, out, rules);
      return out;
    });
    EXPECT_EQ(got, expected) << "held before: variant index " << former.index();
    // Checked for text sources only: after a refusal the text must still be there in full. Nothing
    // is asserted about what taken holds after a success.
    if (got.refused && std::holds_alternative<std::string>(c.value)) EXPECT_EQ(taken, c.value);
  }
}

// A value said to be stored as it is comes back unchanged from the conversion, and what the
// conversion gives is said to be stored as it is, under both the default limits and SQLite's.
TEST_P(CoerceInto, WhatIsCoercedAlreadyStaysAsItIs) {
  const auto& c = GetParam();
  const FieldDesc field = fieldOf(c);
  sql::CoercionRules sqlite;
  // With the default rules 2147483648 is refused in an ftInteger field, as a later test pins.
  // Turning the ranges off runs the out-of-range cases under the other setting as well.
  sqlite.integerRanges = false;
  sqlite.maxDecimalDigits = 15;
  // The default rules and the altered ones go through the same checks, so isCoerced has to follow
  // the rules it is given and not one fixed set.
  for (const sql::CoercionRules& rules : {sql::CoercionRules{}, sqlite}) {
    const Outcome converted = outcomeOf([&] { return sql::coerce(c.value, field, rules); });
    // This holds in one direction only: a value may convert to itself although isCoerced says no,
    // but a yes must be right. If the conversion refuses such a value, converted.value is empty
    // and the comparison fails.
    if (sql::isCoerced(c.value, field, rules)) EXPECT_EQ(converted.value, c.value);
    // Converting a second time must have nothing left to do. A refused conversion has no result to
    // ask about.
    if (converted.value) EXPECT_TRUE(sql::isCoerced(*converted.value, field, rules));
  }
}

using enum FieldType;
// Each row gives name, type, size, precision and source value. No outcome is listed: these tests
// demand only that the roads agree, so a name such as TextTooLong is not itself checked. Without a
// name generator the tests are numbered by position, so inserting a row renumbers those after it.
// Many rows come in pairs around a limit: for size 12 and precision 2, 9999999999.99 has ten
// digits before the point and 12345678901.00 has eleven. Texts holding a zero byte need an
// explicit length, or they would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoerceInto,
    ::testing::Values(
        Conversion{"TextFits", ftString, 5, 0, std::string("abc")},
        Conversion{"TextExactlyTheSize", ftString, 3, 0, std::string("abc")},
        Conversion{"TextTooLong", ftString, 2, 0, std::string("abc")},
        Conversion{"BlanksPastTheSizeDropped", ftString, 3, 0, std::string("abc   ")},
        Conversion{"BlanksInsideKept", ftString, 6, 0, std::string("a b   ")},
        Conversion{"TooLongBeforeTheBlanks", ftString, 2, 0, std::string("abc  ")},
        Conversion{"MultiByteCountsAsOne", ftString, 3, 0, std::string("\xc3\xa9\xc3\xa9\xc3\xa9")},
        Conversion{"MultiByteTooLong", ftString, 2, 0, std::string("\xc3\xa9\xc3\xa9\xc3\xa9")},
        Conversion{"FixedChar", ftFixedChar, 4, 0, std::string("xy  ")},
        Conversion{"UnsizedString", ftString, 0, 0, std::string(1000, 'w')},
        Conversion{"EmptyText", ftString, 3, 0, std::string()},
        Conversion{"MemoKeepsBlanks", ftMemo, 0, 0, std::string("memo   ")},
        Conversion{"FmtMemo", ftFmtMemo, 2, 0, std::string("longer than two")},
        Conversion{"NumberIntoText", ftString, 10, 0, std::int64_t{-42}},
        Conversion{"DateIntoText", ftString, 10, 0, Date{2000, 1, 2}},
        Conversion{"NullIntoText", ftString, 3, 0, Null{}},
        Conversion{"TextIntoInteger", ftInteger, 0, 0, std::string("12")},
        Conversion{"BadTextIntoInteger", ftInteger, 0, 0, std::string("1x")},
        Conversion{"TextIntoDecimal", ftBCD, 12, 2, std::string("0.5")},
        Conversion{"SixteenDigitsRefused", ftBCD, 0, 0, std::string("1234567890.123456")},
        Conversion{"TextIntoDate", ftDate, 0, 0, std::string("2000-02-29")},
        Conversion{"TextIntoBlob", ftBlob, 0, 0, std::string("raw")},
        Conversion{"DoubleIntoFloat", ftFloat, 0, 0, 2.5},
        // Decimals into decimal fields: canonical texts of the field's scale take a short road.
        Conversion{"DecimalOfTheScale", ftBCD, 12, 2, Decimal{"12.34"}},
        Conversion{"NegativeDecimalOfTheScale", ftBCD, 12, 2, Decimal{"-12.34"}},
        Conversion{"ZeroOfTheScale", ftBCD, 12, 2, Decimal{"0.00"}},
        Conversion{"NegativeZero", ftBCD, 12, 2, Decimal{"-0.00"}},
        Conversion{"NegativeFraction", ftBCD, 12, 2, Decimal{"-0.50"}},
        Conversion{"LeadingZero", ftBCD, 12, 2, Decimal{"012.34"}},
        Conversion{"ShorterScalePadded", ftBCD, 12, 2, Decimal{"12.3"}},
        Conversion{"LongerScaleRefused", ftBCD, 12, 2, Decimal{"12.345"}},
        Conversion{"LongerScaleOfZerosCut", ftBCD, 12, 2, Decimal{"12.340"}},
        Conversion{"IntegerPartTooLong", ftBCD, 12, 2, Decimal{"12345678901.00"}},
        Conversion{"IntegerPartFillsTheField", ftBCD, 12, 2, Decimal{"9999999999.99"}},
        Conversion{"WholeIntoScaleZero", ftBCD, 5, 0, Decimal{"100"}},
        Conversion{"WholeTooLongForScaleZero", ftBCD, 5, 0, Decimal{"123456"}},
        Conversion{"UnsizedFifteenDigits", ftBCD, 0, 0, Decimal{"123456789012345"}},
        Conversion{"UnsizedSixteenDigits", ftBCD, 0, 0, Decimal{"1234567890.123456"}},
        Conversion{"UnsizedTrailingZerosOfTheFraction", ftBCD, 0, 0, Decimal{"0.10"}},
        Conversion{"UnsizedZerosOfTheIntegerCount", ftBCD, 0, 0, Decimal{"1000000000000000"}},
        Conversion{"UnsizedSmallFraction", ftBCD, 0, 0, Decimal{"0.000000000000001234"}},
        Conversion{"Exponent", ftBCD, 12, 2, Decimal{"1e5"}},
        Conversion{"PlusSign", ftBCD, 12, 2, Decimal{"+5.00"}},
        Conversion{"PointWithoutDigits", ftBCD, 12, 0, Decimal{"5."}},
        Conversion{"NoIntegerDigits", ftBCD, 12, 1, Decimal{".5"}},
        Conversion{"Blanks", ftBCD, 12, 2, Decimal{" 1.00"}},
        Conversion{"NotANumber", ftBCD, 12, 2, Decimal{"1.2.3"}},
        // Doubles into decimal fields (a dBASE N field with decimals is read as a double).
        Conversion{"DoubleOfTheScale", ftBCD, 12, 2, 12.34},
        Conversion{"NegativeDoublePadded", ftBCD, 12, 2, -12.5},
        Conversion{"WholeDoublePadded", ftBCD, 12, 2, 100.0},
        Conversion{"DoubleZero", ftBCD, 12, 2, 0.0},
        Conversion{"DoubleNegativeZero", ftBCD, 12, 2, -0.0},
        Conversion{"DoubleFraction", ftBCD, 12, 2, -0.5},
        Conversion{"DoubleLongerScaleRefused", ftBCD, 12, 2, 12.345},
        Conversion{"DoubleIntegerPartTooLong", ftBCD, 12, 2, 12345678901.0},
        Conversion{"DoubleFillsTheField", ftBCD, 12, 2, 9999999999.99},
        Conversion{"DoubleWithExponent", ftBCD, 30, 2, 1e21},
        Conversion{"SmallDoubleWithExponent", ftBCD, 12, 2, 1e-7},
        Conversion{"DoubleIntoScaleZero", ftBCD, 5, 0, 123.0},
        Conversion{"DoubleUnsized", ftBCD, 0, 0, 0.1},
        Conversion{"DoubleUnsizedTooManyDigits", ftBCD, 0, 0, 1.0 / 3.0},
        Conversion{"DoubleInfinite", ftBCD, 12, 2, std::numeric_limits<double>::infinity()},
        Conversion{"DoubleNaN", ftBCD, 12, 2, std::numeric_limits<double>::quiet_NaN()},
        Conversion{"DoubleHundredth", ftBCD, 12, 2, 0.01},
        Conversion{"DoubleNegativeHundredth", ftBCD, 12, 2, -0.05},
        Conversion{"DoubleSumNotOfTheScale", ftBCD, 12, 2, 0.1 + 0.2},
        Conversion{"DoubleJustBelowAHalfHundredth", ftBCD, 12, 2, 1.005},
        Conversion{"DoubleOfThreeDecimals", ftBCD, 12, 3, 1.255},
        Conversion{"DoubleOfSixDecimals", ftBCD, 18, 6, 123456.000001},
        Conversion{"DoubleSixteenDigitsRefused", ftBCD, 20, 2, 12345678901234.56},
        Conversion{"DoubleFifteenDigits", ftBCD, 20, 2, 1234567890123.45},
        Conversion{"DoubleWholeOfExponentText", ftBCD, 20, 2, 1e15},
        Conversion{"DoubleLargeWhole", ftBCD, 22, 0, 9007199254740993.0},
        Conversion{"DoubleTinyOfTheScale", ftBCD, 30, 22, 1e-22},
        Conversion{"DoubleScaleBeyondThePowers", ftBCD, 30, 25, 0.5},
        // Date-time texts (a dBASE character field) into date-time fields.
        Conversion{"DateTimeText", ftDateTime, 0, 0, std::string("2024-02-29 23:59:59")},
        Conversion{"DateTimeTextWithT", ftDateTime, 0, 0, std::string("0001-01-01T00:00:00")},
        Conversion{"DateTimeTextLast", ftDateTime, 0, 0, std::string("9999-12-31 23:59:59")},
        Conversion{"DateTimeTextNoSuchDay", ftDateTime, 0, 0, std::string("2023-02-29 00:00:00")},
        Conversion{"DateTimeTextHour24", ftDateTime, 0, 0, std::string("2024-01-01 24:00:00")},
        Conversion{"DateTimeTextSecond60", ftDateTime, 0, 0, std::string("2024-01-01 23:59:60")},
        Conversion{"DateTimeTextYearZero", ftDateTime, 0, 0, std::string("0000-01-01 00:00:00")},
        Conversion{"DateTimeTextLetters", ftDateTime, 0, 0, std::string("2024-0a-01 00:00:00")},
        Conversion{"DateTimeTextSlashes", ftDateTime, 0, 0, std::string("2024/01/01 00:00:00")},
        Conversion{"DateTimeTextBlank", ftDateTime, 0, 0, std::string(19, ' ')},
        Conversion{"DateTimeTextFraction", ftDateTime, 0, 0, std::string("2024-01-01 00:00:00.5")},
        Conversion{"DateTimeTextNoSeconds", ftDateTime, 0, 0, std::string("2024-01-01 10:11")},
        Conversion{"DateTimeTextDateAlone", ftDateTime, 0, 0, std::string("2024-01-01")},
        Conversion{"DateTimeValue", ftDateTime, 0, 0, DateTime{{2024, 1, 1}, {1, 2, 3, 4}}},
        Conversion{"DateTimeValueBadTime", ftDateTime, 0, 0, DateTime{{2024, 1, 1}, {25, 0, 0, 0}}},
        // Values already of the field's type.
        Conversion{"IntegerInRange", ftInteger, 0, 0, std::int64_t{-2147483648}},
        Conversion{"IntegerOutOfRange", ftInteger, 0, 0, std::int64_t{2147483648}},
        Conversion{"SmallintOutOfRange", ftSmallint, 0, 0, std::int64_t{-32769}},
        Conversion{"WordNegative", ftWord, 0, 0, std::int64_t{-1}},
        Conversion{"LargeintAny", ftLargeint, 0, 0, std::numeric_limits<std::int64_t>::min()},
        Conversion{"IntegerIntoText", ftString, 3, 0, std::int64_t{12345}},
        Conversion{"BoolIntoBoolean", ftBoolean, 0, 0, true},
        Conversion{"DateIntoDate", ftDate, 0, 0, Date{9999, 12, 31}},
        Conversion{"BadDateIntoDate", ftDate, 0, 0, Date{2023, 2, 29}},
        Conversion{"TimeIntoTime", ftTime, 0, 0, Time{23, 59, 59, 999}},
        Conversion{"BadTimeIntoTime", ftTime, 0, 0, Time{12, 60, 0, 0}},
        Conversion{"InfiniteIntoFloat", ftFloat, 0, 0, std::numeric_limits<double>::infinity()},
        Conversion{"BytesIntoBlob", ftBlob, 0, 0, Bytes{std::string("\0\x01", 2)}},
        Conversion{"BlankTextUntyped", ftUnknown, 0, 0, std::string("  ")},
        Conversion{"TextUntyped", ftUnknown, 0, 0, std::string("x")},
        Conversion{"AwkwardText", ftString, 30, 0,
                   std::string("tab\there\\ 'q' \"dq\"\r\nline \xe2\x82\xac")},
        Conversion{"ThirtyTwoByteCharacters", ftString, 30, 0, repeated("\xc3\xa9", 30)},
        Conversion{"ThirtyOneTwoByteCharacters", ftString, 30, 0, repeated("\xc3\xa9", 31)}));

}  // namespace

namespace {

using dbengine::sql::coerce;

// Describes a field without a Conversion. Size and precision default to 0, which suits types that
// have neither.
FieldDesc fieldOf(FieldType type, int size = 0, int precision = 0) {
  FieldDesc field;
  field.name = "F";
  field.type = type;
  field.size = size;
  field.precision = precision;
  return field;
}

// Gives the words of the refusal, or "stored" when the conversion goes through. That word contains
// none of the phrases the tests look for, so a refusal that fails to happen fails the test. No
// rules are passed, so the default ones apply.
std::string refusal(const Value& value, const FieldDesc& field) {
  try {
    coerce(value, field);
  } catch (const EngineError& error) {
    return error.what();
  }
  return "stored";
}

}  // namespace

// What a spreadsheet import hands the conversions: blank cells, ISO texts, truth values.
TEST(SpreadsheetValues, ABlankTextIsNoValueInAFieldOfAnyOtherType) {
  // Both an empty text and one of three blanks must become Null in each of these types, instead of
  // being refused as a malformed number or date.
  for (const FieldType type : {FieldType::ftInteger, FieldType::ftFloat, FieldType::ftBCD,
                               FieldType::ftBoolean, FieldType::ftDate, FieldType::ftDateTime})
    for (const char* blank : {"", "   "})
      EXPECT_EQ(coerce(std::string(blank), fieldOf(type, 10, 2)), Value(Null{}));
  // In a character field an empty text is a value of its own and must not turn into Null.
  EXPECT_EQ(coerce(std::string(""), fieldOf(FieldType::ftString, 5)), Value(std::string()));
}

// A date field has no room for a time, so a source with a time part is taken only when that part
// is zero, whether it comes as text or as a DateTime.
TEST(SpreadsheetValues, IsoDateTimesAtMidnightGoIntoDateFields) {
  const FieldDesc date = fieldOf(FieldType::ftDate);
  EXPECT_EQ(coerce(std::string("1899-12-31"), date), Value(Date{1899, 12, 31}));
  EXPECT_EQ(coerce(std::string("2024-01-02 00:00:00"), date), Value(Date{2024, 1, 2}));
  EXPECT_EQ(coerce(DateTime{{2024, 1, 2}, {}}, date), Value(Date{2024, 1, 2}));
  // One second past midnight is enough for a refusal; storing the date alone would silently lose
  // the time.
  EXPECT_NE(refusal(std::string("2024-01-02 00:00:01"), date).find("time of day"),
            std::string::npos);
  // A date-time field keeps the whole time: the fraction .999 becomes 999 in the last member of
  // the time.
  EXPECT_EQ(coerce(std::string("0001-01-01 23:59:59.999"), fieldOf(FieldType::ftDateTime)),
            Value(DateTime{{1, 1, 1}, {23, 59, 59, 999}}));
}

// The texts are upper case, and the memo field takes them although it has no size.
TEST(SpreadsheetValues, TruthValuesBecomeTheTextASpreadsheetShows) {
  EXPECT_EQ(coerce(true, fieldOf(FieldType::ftString, 10)), Value(std::string("TRUE")));
  EXPECT_EQ(coerce(false, fieldOf(FieldType::ftMemo)), Value(std::string("FALSE")));
}

// The refusal names the field, the value (cut to 40 characters) and why.
TEST(SpreadsheetValues, ARefusalNamesFieldValueAndWhy) {
  // The bounds in the message are those of a 64-bit integer although the field is ftInteger. The
  // narrower range of the field is reported separately, as the next check shows.
  EXPECT_EQ(refusal(std::string("12a"), fieldOf(FieldType::ftInteger)),
            "Value cannot be stored in the field\nField: F\nValue: 12a\n"
            "Not a whole number within -2^63 to 2^63-1");
  // 2147483648 is one more than the largest value the field holds, so the upper bound itself is
  // still allowed.
  EXPECT_EQ(refusal(std::int64_t{2147483648LL}, fieldOf(FieldType::ftInteger)),
            "Value cannot be stored in the field\nField: F\nValue: 2147483648\n"
            "Outside the field's range -2147483648 to 2147483647");
  // 39 letters and three two-byte letters make 42 characters in 45 bytes. The cut after 40
  // characters keeps one whole Ж; a cut after 40 bytes would split it and leave invalid UTF-8.
  const std::string longText = std::string(39, 'x') + "ЖЖЖ";
  EXPECT_EQ(refusal(longText, fieldOf(FieldType::ftString, 20)),
            "Value cannot be stored in the field\nField: F\nValue: " + std::string(39, 'x') +
                "Ж...\nThe text has 42 characters; the field holds 20");
  // This is 2^53 + 1, the first positive whole number a double cannot hold; the nearest ones are
  // 9007199254740992 and 9007199254740994. It is refused instead of being stored as a neighbour.
  EXPECT_NE(refusal(std::int64_t{9007199254740993LL}, fieldOf(FieldType::ftFloat)).find("rounded"),
            std::string::npos);
  // Three decimals do not fit a scale of two, and the text is refused instead of being rounded.
  EXPECT_NE(refusal(std::string("1.005"), fieldOf(FieldType::ftBCD, 6, 2)).find("2 decimal places"),
            std::string::npos);
  // Day-first dates are not guessed at; the ISO order is what the date field reads.
  EXPECT_NE(refusal(std::string("31.12.1999"), fieldOf(FieldType::ftDate)).find("Not a date"),
            std::string::npos);
}
