// Loading tab-delimited text as a spreadsheet does: how values are typed, how the text is split,
// and the grid's limits, which fail the whole load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/excel/column_width.h"
#include "automation/excel/text_typing.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/xlsx_inspect.h"

using namespace automation;
using automation::excel::CellKind;
using automation::excel::TextTyping;

namespace {

// A small generator with a fixed start, so the random cases are the same on every run.
struct XorShift {
  // Must start above zero: shifts and exclusive-ors of a zero state give zero again, so every draw
  // would be 0. The tests pass fixed non-zero seeds.
  std::uint64_t state;
  // Advances the state and returns it whole, as 64 bits. Callers cut it to a range with %, so
  // adding or dropping a draw changes every random case after it.
  std::uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// One text with the kind and value it must be typed as. Dates and times use day serials, so half
// past one in the afternoon is 13.5 / 24 = 0.5625.
struct TypingCase {
  const char* text;
  CellKind kind;
  double number;  // value, serial or boolean (1/0); ignored for text
};

// GoogleTest finds this overload by argument lookup and prints the text as the parameter in its
// output, instead of the raw bytes of the struct.
void PrintTo(const TypingCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

// Shared check of both regional suites: classifies the text once, then compares the kind, the
// value that belongs to that kind and the kept text.
void expectTyped(const TextTyping& typing, const TypingCase& c) {
  const excel::Cell cell = typing.classify(c.text);
  // A wrong kind ends this helper, because the value checks below depend on the kind. The cast
  // lets GoogleTest print the enum as a number.
  ASSERT_EQ(static_cast<int>(cell.kind), static_cast<int>(c.kind)) << c.text;
  if (c.kind == CellKind::boolean) EXPECT_EQ(cell.boolean, c.number != 0);
  // Text, boolean and empty cells carry no number to compare. The tolerance of 1e-9 days is far
  // below one second, which is 1 / 86400 or about 1.2e-5, so a time that is a second off still
  // fails.
  if (c.kind != CellKind::text && c.kind != CellKind::boolean && c.kind != CellKind::empty)
    EXPECT_NEAR(cell.number, c.number, 1e-9) << c.text;
  // The cell keeps its source text whatever it was typed as, blanks included: " 42 " becomes the
  // number 42 but its text is still " 42 ".
  EXPECT_EQ(cell.text, c.text);
}

// Regional settings of the C locale: '.' decimals, M/d/yyyy dates, 12-hour clock.
class UsTyping : public ::testing::TestWithParam<TypingCase> {};
TEST_P(UsTyping, AsASpreadsheetLoadingText) {
  // Default-constructed settings stand for the US conventions here, so a change to those defaults
  // changes what this suite expects.
  expectTyped(TextTyping(platform::RegionalSettings{}), GetParam());
}
// The limit of 15 counts significant digits, not length: 1000000000000000000 has one and is a
// number, 1234567890123456 has 16 and stays text. Serials skip 60, the 29 February 1900 that never
// existed: 2/28/1900 is 59 and 3/1/1900 is 61. Impossible dates and times, such as 2/30/2024 or
// 24:00:00, are not rolled over but stay text.
INSTANTIATE_TEST_SUITE_P(
    Values, UsTyping,
    ::testing::Values(
        TypingCase{"", CellKind::empty, 0}, TypingCase{"12", CellKind::number, 12},
        TypingCase{"-2.5", CellKind::number, -2.5}, TypingCase{"+3", CellKind::number, 3},
        TypingCase{"0", CellKind::number, 0}, TypingCase{"0.5", CellKind::number, 0.5},
        TypingCase{".5", CellKind::number, 0.5}, TypingCase{"1E5", CellKind::number, 1e5},
        TypingCase{"1.5e-3", CellKind::number, 0.0015}, TypingCase{" 42 ", CellKind::number, 42},
        TypingCase{"123456789012345", CellKind::number, 123456789012345.0},
        TypingCase{"1000000000000000000", CellKind::number, 1e18},
        TypingCase{"0123", CellKind::text, 0}, TypingCase{"-007", CellKind::text, 0},
        TypingCase{"1234567890123456", CellKind::text, 0},
        TypingCase{"0.1234567890123456", CellKind::text, 0}, TypingCase{"1e400", CellKind::text, 0},
        TypingCase{"1,5", CellKind::text, 0}, TypingCase{"1,234", CellKind::text, 0},
        TypingCase{"1.2.3", CellKind::text, 0}, TypingCase{"-", CellKind::text, 0},
        TypingCase{"E5", CellKind::text, 0}, TypingCase{"NAN", CellKind::text, 0},
        TypingCase{"INF", CellKind::text, 0}, TypingCase{"True", CellKind::boolean, 1},
        TypingCase{"FALSE", CellKind::boolean, 0}, TypingCase{"Truth", CellKind::text, 0},
        TypingCase{"1/15/2024", CellKind::date, 45306},
        TypingCase{"01/15/24", CellKind::date, 45306},
        TypingCase{"2/29/2024", CellKind::date, 45351}, TypingCase{"2/30/2024", CellKind::text, 0},
        TypingCase{"2/29/2023", CellKind::text, 0}, TypingCase{"13/1/2024", CellKind::text, 0},
        TypingCase{"1/1/1900", CellKind::date, 1}, TypingCase{"2/28/1900", CellKind::date, 59},
        TypingCase{"3/1/1900", CellKind::date, 61}, TypingCase{"12/31/1899", CellKind::text, 0},
        TypingCase{"1/15", CellKind::text, 0}, TypingCase{"1/15/2024 x", CellKind::text, 0},
        TypingCase{"2024-01-15", CellKind::date, 45306},
        TypingCase{"2024-01-15T13:30:00", CellKind::dateTime, 45306.5625},
        TypingCase{"2024-01-15 06:00", CellKind::dateTime, 45306.25},
        TypingCase{"2024-01-15T13:30:00Z", CellKind::text, 0},
        TypingCase{"2024-13-01", CellKind::text, 0},
        TypingCase{"1/15/2024 1:30:00 PM", CellKind::dateTime, 45306.5625},
        TypingCase{"1/15/2024 12:00:01 AM", CellKind::dateTime, 45306 + 1.0 / 86400},
        TypingCase{"1:30:00 PM", CellKind::time, 0.5625},
        TypingCase{"PM 1:30:00", CellKind::time, 0.5625},
        TypingCase{"12:00:00 AM", CellKind::time, 0},
        TypingCase{"13:30:00", CellKind::time, 0.5625},
        TypingCase{"13:30:00 PM", CellKind::text, 0}, TypingCase{"24:00:00", CellKind::text, 0},
        TypingCase{"9:60", CellKind::text, 0}, TypingCase{"plain words", CellKind::text, 0},
        TypingCase{"   ", CellKind::text, 0}));

// German settings: ',' decimals, dd.MM.yyyy dates, 24-hour clock.
platform::RegionalSettings germanSettings() {
  platform::RegionalSettings settings;
  settings.decimalSeparator = ",";
  // The slashes stand for the date separator set on the next line, so this pattern reads
  // 15.01.2024. The decimal comma test further down writes the dots into the pattern itself.
  settings.shortDateFormat = "dd/MM/yyyy";
  settings.dateSeparator = ".";
  settings.twelveHour = false;
  settings.hourLeadingZero = true;
  settings.amDesignator = settings.pmDesignator = "";
  return settings;
}
class GermanTyping : public ::testing::TestWithParam<TypingCase> {};
TEST_P(GermanTyping, FollowsTheRegionalSeparatorsAndDateOrder) {
  expectTyped(TextTyping(germanSettings()), GetParam());
}
// The ISO form 2024-01-15 is a date under these settings too, while 2.5 is text because the point
// is not the decimal separator. The time 13:05:09 is 47109 seconds; dividing by 86400.0 and not by
// an integer keeps the fraction from becoming 0.
INSTANTIATE_TEST_SUITE_P(Values, GermanTyping,
                         ::testing::Values(TypingCase{"2,5", CellKind::number, 2.5},
                                           TypingCase{"2.5", CellKind::text, 0},
                                           TypingCase{"-0,25", CellKind::number, -0.25},
                                           TypingCase{"15.01.2024", CellKind::date, 45306},
                                           TypingCase{"15.01.2024 13:05:09", CellKind::dateTime,
                                                      45306 + (13 * 3600 + 5 * 60 + 9) / 86400.0},
                                           TypingCase{"01/15/2024", CellKind::text, 0},
                                           TypingCase{"2024-01-15", CellKind::date, 45306},
                                           TypingCase{"Wahr", CellKind::text, 0}));

// Numbers read exactly as the C library reads the same decimal: the nearest double, for
// mantissas of up to 15 digits with the point anywhere and any exponent.
TEST(NumberTyping, GivesTheNearestDoubleOfEveryDecimal) {
  const TextTyping typing{platform::RegionalSettings{}};
  XorShift next{0x9E3779B97F4A7C15ULL};
  // Hand-picked decimals come first, the random ones are appended. Some, such as 9007199254740993
  // with its 16 digits, are over the digit limit and are passed over in the comparison loop.
  std::vector<std::string> texts = {"0.1",
                                    "0.3",
                                    "2.2250738585072014e-308",
                                    "9007199254740993",
                                    "1e22",
                                    "1e23",
                                    "123456789012345e-30",
                                    "0.00333333333333333",
                                    "-0.0166666666666667",
                                    "999999999999999e8",
                                    "4.35",
                                    "1e-22"};
  for (int i = 0; i < 20000; ++i) {
    // The remainder is below 10^15, so the mantissa has at most 15 digits and stays within the
    // limit for numbers.
    std::string digits = std::to_string(next() % 1'000'000'000'000'000ULL);
    // The point may fall before the first digit, after the last one or anywhere between, hence
    // size + 1 positions.
    const std::size_t point = next() % (digits.size() + 1);
    std::string text =
        (next() % 2 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point);
    // A mantissa that begins with its point gets a zero in front of it: .25 becomes 0.25 and -.25
    // becomes -0.25.
    if (text.back() == '.' || text.front() == '.' || text.starts_with("-."))
      text.insert(text.find('.'), "0");
    // Every third text gets an exponent from -30 to 30. The remainder is cast to int before 30 is
    // taken off, since an unsigned subtraction would wrap round for the smaller draws.
    if (i % 3 == 0) text += "E" + std::to_string(static_cast<int>(next() % 61) - 30);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double expected = 0;
    // The sign is stepped over here and applied to the result afterwards, so the library reads the
    // bare magnitude.
    std::from_chars(text.data() + (text[0] == '-'), text.data() + text.size(), expected);
    if (text[0] == '-') expected = -expected;
    const excel::Cell cell = typing.classify(text);
    if (cell.kind == CellKind::text) continue;  // a leading zero, or more than 15 digits
    ASSERT_EQ(static_cast<int>(cell.kind), static_cast<int>(CellKind::number)) << text;
    // Exact comparison with no tolerance: a result one step away from the nearest double fails.
    EXPECT_EQ(cell.number, expected == 0 ? 0.0 : expected) << text;
  }
}

// Texts of awkward doubles for the number tests below: random bit patterns, thirds at every
// scale, halfway cases, the ends of the range, negative zero, subnormals, whole numbers with
// trailing zeros; each written as the library's shortest text, with 15 significant digits (as
// the staging text writes a float), with 16 and 17, in fixed notation and with an exponent.
std::vector<std::string> awkwardNumberTexts() {
  // Another seed than in the test above, so the two tests draw different numbers. Two tests below
  // share this list and rely on it being the same on each call.
  XorShift next{0x2545F4914F6CDD1DULL};
  // The literals sit on known edges: 9007199254740993.0 is 2^53 + 1 and rounds to its even
  // neighbour, 0.1 + 0.2 needs 17 digits to be told from 0.3, and 2958465 is the serial of
  // 31.12.9999.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                7.0,
                                0.01,
                                4.11333333333333,
                                0.00333333333333333,
                                9007199254740992.0,
                                9007199254740993.0,
                                0.1 + 0.2,
                                1e15,
                                1e15 - 1,
                                999999999999999.0,
                                123456789012345.0,
                                100000.0,
                                40000.0,
                                1e21,
                                1e22,
                                1e23,
                                1e-22,
                                1e-23,
                                0.001,
                                0.0001,
                                0.5,
                                2.5,
                                1.0000000000000002,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                4.9406564584124654e-324 * 12345,
                                2.2250738585072009e-308,
                                45306.0,
                                2958465.0};
  for (int i = 0; i < 1000; ++i) {
    // The random bits are copied into a double, which reaches every sign and exponent. Patterns
    // that are infinite or not a number are dropped, because they have no decimal text to test.
    double random = 0;
    const std::uint64_t bits = next();
    std::memcpy(&random, &bits, sizeof random);
    if (std::isfinite(random)) values.push_back(random);
    // Powers from 10^-20 to 10^19, so the thirds below have endless decimals at many magnitudes.
    const double scale = std::pow(10.0, static_cast<int>(next() % 40) - 20);
    values.push_back(static_cast<double>(next() % 100000) / 3 * scale);
    values.push_back(-static_cast<double>(next() % 1000000000) / 7);
    values.push_back(static_cast<double>(next() % 1000000) * std::pow(10.0, next() % 12));
    // For example (7 + 0.5) / 100 = 0.075, midway between 0.07 and 0.08 up to the rounding of the
    // double itself.
    values.push_back((static_cast<double>(next() % 1000) + 0.5) / 100);  // halfway at 2 decimals
  }
  // Spellings that number formatting does not normally produce: a plus sign, leading zeros, a
  // point with no digit on one side, zeros with and without a sign.
  std::vector<std::string> texts = {"+7",    "07",     "7.",     ".7",    "7.0",
                                    "-0",    "0.0",    "-0.0",   "00",    "1e5",
                                    "1E+05", "1.5e-7", "100000", "0.000", "5.50"};
  // Copies the characters into a string of their own, which is needed because the one buffer is
  // overwritten by the next format.
  const auto add = [&texts](const char* begin, const char* end) { texts.emplace_back(begin, end); };
  for (const double value : values) {
    // The error code of to_chars is not looked at below, so the buffer has to hold the longest
    // result. 400 characters would fit even the largest double written out in full, which has 309
    // digits.
    char buffer[400];
    add(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    // 15 digits stay within the limit for numbers; 16 and 17 can exceed it and then must come out
    // as text. Trailing zeros are dropped by the general format, so a short value such as 0.5
    // stays short.
    for (const int digits : {15, 16, 17})
      add(buffer,
          std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits)
              .ptr);
    // The range keeps fixed notation to a manageable length. Its lower part still matters: a value
    // like 1e-7 comes out as 0.000000, a zero written with many digits.
    if (std::fabs(value) < 1e20 && std::fabs(value) > 1e-20)
      add(buffer,
          std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6).ptr);
    // Ten decimals make 11 significant digits, always within the limit. The largest double rounds
    // up to 1.7976931349e+308, which is beyond the range of a double, so the list also holds an
    // overflowing text.
    add(buffer,
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 10)
            .ptr);
  }
  return texts;
}

// Significant digits of a decimal text: from the first non-zero digit to the last one.
int significantDigits(std::string_view text) {
  // Digits of the exponent do not count. Without an exponent the position is npos and substr keeps
  // the whole text.
  const std::size_t exponent = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponent);
  const std::size_t first = mantissa.find_first_of("123456789");
  // Texts such as 0.000 have no significant digit, so they can never break the limit of 15.
  if (first == std::string_view::npos) return 0;
  int count = 0;
  // Zeros between the two ends count, zeros outside them do not, and the point is stepped over:
  // 100000 gives 1, 5.50 gives 2, 1000.5 gives 5.
  for (std::size_t i = first; i <= mantissa.find_last_of("123456789"); ++i)
    count += mantissa[i] >= '0' && mantissa[i] <= '9';
  return count;
}

// The library's reading of a text in C notation, '+' allowed; false when it reads no finite
// number.
bool libraryValue(std::string_view text, double& value) {
  // from_chars refuses a leading plus sign, while the typing accepts one, so it is taken off
  // first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All three conditions are needed: overflow is reported as an error, trailing characters leave
  // the end short of the text, and from_chars takes "inf" and "nan" as valid, which the last check
  // turns away.
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// The typing's exact reading (its own below 2^53 x 10^22, the library's beyond) against the
// library for every awkward text, bit for bit; and a text marked as its number's shortest text
// must be exactly what the library writes for that double, since the workbook writer copies it.
TEST(NumberTyping, ReadsEveryAwkwardTextAsTheLibraryAndMarksOnlyTheLibrarysShortestText) {
  const TextTyping typing{platform::RegionalSettings{}};
  // Counts the marked texts, so that the test cannot pass with the mark never being set.
  int marked = 0;
  for (const std::string& text : awkwardNumberTexts()) {
    SCOPED_TRACE(text);
    const excel::Cell cell = typing.classify(text);
    double expected = 0;
    // True when a zero right after any sign is followed by another digit, as in 07 or 00. 0.5 is
    // not caught, since a point follows its zero. The size check comes first so that the character
    // after the zero exists.
    const bool leadingZero =
        text.find_first_not_of("+-") + 1 < text.size() &&
        text[text.find_first_not_of("+-")] == '0' &&
        std::isdigit(static_cast<unsigned char>(text[text.find_first_not_of("+-") + 1]));
    // The three ways to stay text: the library reads no finite number from it, as with
    // 1.7976931349e+308; it has a leading zero; or it has more than 15 significant digits.
    // Whatever gets past here must be a number.
    if (!libraryValue(text, expected) || leadingZero || significantDigits(text) > 15) {
      EXPECT_EQ(static_cast<int>(cell.kind), static_cast<int>(CellKind::text));
      EXPECT_FALSE(cell.textIsShortest);
      continue;
    }
    ASSERT_EQ(static_cast<int>(cell.kind), static_cast<int>(CellKind::number));
    if (expected == 0) expected = 0;  // no negative zero
    // Comparing the bits also tells 0.0 from -0.0, which == treats as equal. That is why the
    // expected zero is made positive first.
    std::uint64_t got = 0, want = 0;
    std::memcpy(&got, &cell.number, sizeof got);
    std::memcpy(&want, &expected, sizeof want);
    EXPECT_EQ(got, want) << cell.number << " against " << expected;
    char shortest[64];
    // A view into the buffer above, valid as long as the buffer is not written again. The shortest
    // text of any double fits easily into 64 characters.
    const std::string_view libraryText(
        shortest, std::to_chars(shortest, shortest + sizeof shortest, cell.number).ptr);
    // The mark is checked both ways. A marked text must equal the library's, and an equal text in
    // plain notation between 1e-15 and 1e15 must be marked. The library writes 100000 as 1e+05,
    // which is shorter, so the text 100000 must not be marked; 1e+05 itself may go unmarked.
    if (cell.textIsShortest) {
      EXPECT_EQ(text, libraryText);
      ++marked;
    } else if (text == libraryText && text.find_first_of("eE") == std::string::npos &&
               std::fabs(cell.number) < 1e15 && std::fabs(cell.number) > 1e-15) {
      ADD_FAILURE() << "the library's own text in fixed notation is not marked";
    }
  }
  EXPECT_GT(marked, 1000);
  // Blanks around a number are no part of its text.
  EXPECT_FALSE(typing.classify(" 42").textIsShortest);
  EXPECT_TRUE(typing.classify("42").textIsShortest);
  // Under a decimal comma the text is not the library's.
  platform::RegionalSettings comma;
  comma.decimalSeparator = ",";
  const excel::Cell withComma = TextTyping(comma).classify("2,5");
  EXPECT_EQ(withComma.number, 2.5);
  EXPECT_FALSE(withComma.textIsShortest);
  // A whole number has no separator, so its text is the same under a comma as under a point and
  // may be copied.
  EXPECT_TRUE(TextTyping(comma).classify("25").textIsShortest);
}

// The load measures column widths from TextTyping::shown, the save writes classify's cells: the
// two must show every value equally wide.
TEST(WidthTyping, ShowsEveryValueAsWideAsTheTypedCell) {
  // The typed side uses the default settings, while shown is called with the text alone and has no
  // settings to go by.
  const TextTyping typing{platform::RegionalSettings{}};
  for (const char* text : {"", "12", "-2.5", "0.00333333333333333", "1E5", " 42 ", "0123", "True",
                           " false ", "TRUE", "Truth", "1/15/2024", "2024-01-15T13:30:00",
                           "1/15/2024 1:30:00 PM", "13:30:00", "plain words", "   ", "Straße"}) {
    const excel::Cell shown = TextTyping::shown(text);
    const excel::Cell typed = typing.classify(text);
    EXPECT_EQ(excel::displayPixels(shown), excel::displayPixels(typed)) << text;
    // Equal widths alone could hide a mismatch between a blank cell and a cell with nothing
    // visible in it, so emptiness is compared as well.
    EXPECT_EQ(shown.kind == CellKind::empty, typed.kind == CellKind::empty) << text;
  }
}

// A text's width is the sum of its characters' widths however the bytes fall into runs of
// ASCII: before, after and between other characters (the load has made every text UTF-8).
TEST(WidthTyping, ATextIsAsWideAsItsCharactersWhereverTheyStand) {
  // The reference measure: steps through the text one character at a time and adds up the width of
  // each, so no run of ASCII longer than one character is ever measured.
  const auto widthOfEach = [](std::string_view text) {
    int sum = 0;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 1;
      const auto lead = static_cast<unsigned char>(text[i]);
      // The first byte gives the length of the character: from 0xF0 four bytes, from 0xE0 three,
      // from 0xC0 two, below that one. ß is C3 9F and so takes two. This holds for well-formed
      // UTF-8, which the texts here are.
      if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      sum += excel::textPixels(text.substr(i, length));
      i += length;
    }
    return sum;
  };
  for (const std::string_view text :
       {"", "W", "Customer name number 000000001", "0.00333333333333333", "Straße in Köln 12345678",
        "ÄÖÜäöüß-long-ascii-tail-of-text", "tab\there and\tthere....", "中文字符 and ASCII",
        "😀 emoji then ascii text"}) {
    EXPECT_EQ(excel::textPixels(text), widthOfEach(text)) << text;
  }
  // A long run of one character checks the total against plain multiplication, without the helper
  // above.
  EXPECT_EQ(excel::textPixels("MMMMMMMMMMMMMMMM"), 16 * excel::textPixels("M"));
}

// Base of the load tests. The usual order is writeText, then openText, then savedCells, which
// judges the load by the cells of a workbook saved to disk and not by the state in memory.
class TextImport : public AutomationTest {
 protected:
  // Created while the fixture is constructed, after its AutomationTest base. GoogleTest builds a
  // new fixture for each test, so each begins with an application object of its own.
  DispatchPtr excel_ = createObject("Excel.Application");

  // Loads with the one set of arguments these tests treat as accepted: tab on, every other
  // delimiter off, delimiters not merged. The default path is the file that writeText("tmp.txt")
  // creates, below root() in temp.
  void openText(const std::string& name = "c:\\temp\\tmp.txt") {
    callMethod(
        getObject(excel_, "Workbooks"), "OpenText",
        {name, 2, 1, 1, 1, Variant::boolean(false), Variant::boolean(true), Variant::boolean(false),
         Variant::boolean(false), Variant::boolean(false), Variant::boolean(false)});
  }
  // Returns the error text of a load, or "loaded" if none was raised, so a test that expects a
  // failure shows plainly that the load went through. Exceptions of other types pass on to
  // GoogleTest.
  std::string openFails() {
    try {
      openText();
    } catch (const AutomationError& error) {
      return error.what();
    }
    return "loaded";
  }
  // Used after refused loads to show that no half-loaded workbook is left behind.
  int workbookCount() { return getProperty(getObject(excel_, "Workbooks"), "Count").asInteger(); }
  // Saves the active workbook as out.xlsx below root() and reads the cells back, keyed by address
  // such as "A2". Blank cells are missing from the map, so at() throws for them and tests for
  // blanks use count().
  std::map<std::string, xlsx_inspect::XlsxCell> savedCells() {
    std::string name = (root() / "out.xlsx").string();
    // The name goes in by reference, so the local string has to outlive the call.
    callMethod(getObject(excel_, "ActiveWorkbook"), "SaveAs", {Variant::byRef(name), -4143});
    return xlsx_inspect::XlsxFile(name).cells();
  }
};

}  // namespace

// Row 1 holds headings, so the values begin in row 2. A quote matters at the start of a value;
// text after the closing quote is appended, so "q"tail gives qtail, and a quote further inside, as
// in mid"dle, is kept.
TEST_F(TextImport, QuotedValuesMayHoldTabsLineBreaksAndQuotes) {
  writeText("tmp.txt",
            "A\tB\r\n\"x\ty\"\t\"say \"\"hi\"\"\"\r\n\"two\r\nlines\"\t\"q\"tail\r\nmid\"dle\t5\" "
            "disk\r\n");
  openText();
  auto cells = savedCells();
  EXPECT_EQ(cells.at("A2").value, "x\ty");
  EXPECT_EQ(cells.at("B2").value, "say \"hi\"");
  EXPECT_EQ(cells.at("A3").value, "two\r\nlines");  // the CR travels as _x000D_
  EXPECT_EQ(cells.at("B3").value, "qtail");
  EXPECT_EQ(cells.at("A4").value, "mid\"dle");
  EXPECT_EQ(cells.at("B4").value, "5\" disk");
}

// What the staging text qualifies is a text field's value: it stays text exactly as written,
// whatever it looks like; the same characters unqualified are typed.
TEST_F(TextImport, QualifiedValuesAreTextExactlyAsWritten) {
  // Each row holds the same characters twice, qualified in column A and bare in column B. The last
  // two rows are an empty qualified value and one that begins with a doubled quote.
  writeText("tmp.txt",
            "Q\tU\r\n\"TRUE\"\tTRUE\r\n\"2024-01-02\"\t2024-01-02\r\n\"3.14\"\t3.14\r\n"
            "\"1E5\"\t1E5\r\n\"-0\"\t-0\r\n\" 42 \"\t 42 \r\n\"1:30:00 PM\"\t1:30:00 PM\r\n"
            "\"\"\t\r\n\"\"\"x\"\t\"\"\"x\"\r\n");
  openText();
  auto cells = savedCells();
  const char* values[] = {"TRUE", "2024-01-02", "3.14", "1E5", "-0", " 42 ", "1:30:00 PM"};
  // Rows 2 to 8 hold the seven values in the order of the array, so entry i stands in row i + 2.
  // The rows after them are checked separately below the loop.
  for (int i = 0; i < 7; ++i) {
    const std::string row = std::to_string(i + 2);
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(cells.at("A" + row).value, values[i]);
    // An empty type marks a number in the saved sheet and "b" a truth value. The two checks
    // together with the value leave text as the outcome.
    EXPECT_NE(cells.at("A" + row).type, "") << "a qualified value is never a number";
    EXPECT_NE(cells.at("A" + row).type, "b") << "a qualified value is never a truth value";
    EXPECT_NE(cells.at("B" + row).type, cells.at("A" + row).type) << "unqualified, it is typed";
  }
  EXPECT_EQ(cells.count("A9"), 0u) << "an empty qualified value is a blank cell";
  EXPECT_EQ(cells.at("A10").value, "\"x");
}

// The decimal separator of the regional settings is read as the staging text writes it, and the
// workbook holds the number in its own notation.
TEST_F(TextImport, ADecimalCommaIsReadUnderTheSettingsThatWroteIt) {
  platform::RegionalSettings german;
  german.decimalSeparator = ",";
  german.shortDateFormat = "dd.MM.yyyy";
  german.dateSeparator = ".";
  // Set before the text is loaded, so that the load and the later save both work under the German
  // separators.
  platform::setRegionalSettingsOverride(german);
  writeText("tmp.txt", "N\tD\r\n1520,75\t01.03.1900\r\n-0,333333333333333\t31.12.9999\r\n");
  openText();
  auto cells = savedCells();
  EXPECT_EQ(cells.at("A2").type, "");
  // stod stops at the first character it cannot use: had the workbook kept the comma, 1520,75
  // would be read as 1520 and the comparison would fail.
  EXPECT_EQ(std::stod(cells.at("A2").value), 1520.75);
  EXPECT_EQ(std::stod(cells.at("A3").value), -0.333333333333333);
  // Serial 61 for 1 March 1900 includes the day that the calendar lacks, as in the US cases;
  // 2958465 is the last day of the year 9999.
  EXPECT_EQ(cells.at("B2").value, "61");
  EXPECT_EQ(cells.at("B3").value, "2958465");
}

// Every number of the text reaches the workbook as the same double the library reads from the
// text, whether its text is copied (the shortest text) or written from the double.
TEST_F(TextImport, NumbersReachTheWorkbookAsTheDoublesOfTheirTexts) {
  const std::vector<std::string> texts = awkwardNumberTexts();
  std::string file = "N\r\n";
  // One text per row below the heading, so texts[i] is found in cell A of row i + 2.
  for (const std::string& text : texts) file += text + "\r\n";
  writeText("tmp.txt", file);
  openText();
  auto cells = savedCells();
  int numbers = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const xlsx_inspect::XlsxCell& cell = cells.at("A" + std::to_string(i + 2));
    // Texts over the digit limit, with a leading zero or out of range arrive as text cells and
    // must keep every character.
    if (cell.type != "") {
      EXPECT_EQ(cell.value, texts[i]) << "a text stays as written";
      continue;
    }
    double expected = 0, written = 0;
    ASSERT_TRUE(libraryValue(texts[i], expected));
    ASSERT_TRUE(libraryValue(cell.value, written)) << cell.value;
    // A text such as -0.0 reads as negative zero, while the workbook holds a plain 0. The sign is
    // removed here because the bits are compared.
    if (expected == 0) expected = 0;
    std::uint64_t got = 0, want = 0;
    std::memcpy(&got, &written, sizeof got);
    std::memcpy(&want, &expected, sizeof want);
    EXPECT_EQ(got, want) << cell.value;
    char shortest[64];
    // Text that is not already shortest must have been rewritten: 7.0 is saved as 7 and 100000 as
    // 1e+05.
    EXPECT_EQ(cell.value,
              std::string_view(shortest,
                               std::to_chars(shortest, shortest + sizeof shortest, expected).ptr))
        << "the workbook holds the shortest text";
    ++numbers;
  }
  // Guards against a load that turned most numbers into text, which the branch above would accept
  // without complaint.
  EXPECT_GT(numbers, 5000);
}

// The loader reads the text 64 KiB at a time: a quote that opens, doubles or closes a value on
// the last byte of a read, or the tab after it there, reads as anywhere else.
TEST_F(TextImport, QuotesOnTheLastByteOfARead) {
  // Has to equal the loader's read size. With another size the test would still pass, but the
  // quotes would no longer fall on the edge of a read.
  constexpr std::size_t kRead = std::size_t{1} << 16;
  // The value row "ab""cd"<tab>2: its opening quote, both quotes of the pair, the closing
  // quote, the tab.
  const std::string valueRow = "\"ab\"\"cd\"\t2\r\n";
  // Offsets within the value row: 0 is the opening quote, 3 and 4 the doubled pair, 7 the closing
  // quote, 8 the tab.
  const std::size_t onLastByte[] = {0, 3, 4, 7, 8};
  std::string text = "A\tB\r\n";
  int rows = 1;
  std::vector<int> valueRows;
  for (std::size_t k = 0; k < std::size(onLastByte); ++k) {
    // Places the chosen byte at the end of read k + 1. For k = 1 the row starts at 131072 - 1 - 3
    // = 131068, so the first quote of the pair is byte 131071, the last one of the second read.
    const std::size_t start = (k + 1) * kRead - 1 - onLastByte[k];
    // Filler rows "ff..f"<tab>1 up to there, each well below the cell's length limit.
    while (text.size() < start) {
      const std::size_t room = start - text.size();
      // A filler row is its f's plus 6 bytes: two quotes, tab, digit, CR and LF. So room - 6 fills
      // the gap exactly. With more than 26000 left, a row of 13006 bytes still leaves over 12000,
      // so the subtraction cannot go below zero, and no value exceeds 25994 characters.
      text += "\"" + std::string(room > 26000 ? 13000 : room - 6, 'f') + "\"\t1\r\n";
      ++rows;
    }
    ASSERT_EQ(text.size(), start);
    text += valueRow;
    // The counter starts at 1 for the heading row, so after the increment it is the sheet row of
    // the value row just added.
    valueRows.push_back(++rows);
  }
  writeText("tmp.txt", text);
  openText();
  auto cells = savedCells();
  for (const int row : valueRows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(cells.at("A" + std::to_string(row)).value, "ab\"cd");
    EXPECT_EQ(cells.at("B" + std::to_string(row)).value, "2");
  }
  // The filler rows must keep their 1 in column B too, which shows that no quote at the edge of a
  // read swallowed or split a neighbouring row.
  for (int row = 2; row <= rows; ++row)
    if (std::find(valueRows.begin(), valueRows.end(), row) == valueRows.end())
      EXPECT_EQ(cells.at("B" + std::to_string(row)).value, "1") << row;
  EXPECT_EQ(cells.count("A" + std::to_string(rows + 1)), 0u);
}

// With no closing quote anywhere in the rest of the text, the opening one stays in the value, and
// tabs and line breaks after it separate as usual.
TEST_F(TextImport, AQuoteNeverClosedIsAnOrdinaryCharacter) {
  writeText("tmp.txt", "A\tB\r\n\"open\tnext\r\nlast\t1\r\n");
  openText();
  auto cells = savedCells();
  EXPECT_EQ(cells.at("A2").value, "\"open");
  EXPECT_EQ(cells.at("B2").value, "next");
  EXPECT_EQ(cells.at("A3").value, "last");
}

TEST_F(TextImport, LineEndsMayBeCrLfLfOrCrAndAFinalOneIsOptional) {
  // One text mixes all three line ends and stops without one. CR LF counts as a single end, since
  // otherwise a blank row would push 1 down to A3.
  writeText("tmp.txt", "H\r\n1\n2\r3");
  openText();
  auto cells = savedCells();
  EXPECT_EQ(cells.at("A2").value, "1");
  EXPECT_EQ(cells.at("A3").value, "2");
  EXPECT_EQ(cells.at("A4").value, "3");
  EXPECT_EQ(cells.count("A5"), 0u);
}

TEST_F(TextImport, BytesThatAreNotUtf8AreReadAsLatin1) {
  // The lone byte E9 is not valid UTF-8 and becomes é, while the valid pair C3 A4 in the same
  // value stays ä. The fallback therefore applies to the single bytes and not to the whole text.
  writeText("tmp.txt", "H\r\ncaf\xE9 \xC3\xA4\r\n");
  openText();
  EXPECT_EQ(savedCells().at("A2").value, "caf\xC3\xA9 \xC3\xA4");
}

TEST_F(TextImport, TheSheetStaysBackedByTheTextEvenAfterItIsDeleted) {
  writeText("tmp.txt", "H\r\nkept\r\n");
  openText();
  // The path in the file system behind c:\temp\tmp.txt. The name is gone before the save, yet the
  // save must still find the data.
  std::filesystem::remove(root() / "temp" / "tmp.txt");
  EXPECT_EQ(savedCells().at("A2").value, "kept");
}

TEST_F(TextImport, ATextChangedAfterTheLoadFailsTheSaveInsteadOfSavingOtherData) {
  const auto file = writeText("tmp.txt", "H\r\nold\r\n");
  openText();
  // The stream is a temporary, closed at the end of this statement, so the added bytes are in the
  // file before the save looks at it.
  std::ofstream(file, std::ios::binary | std::ios::app) << "more\r\n";
  try {
    savedCells();
    FAIL() << "saved";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(),
                 "'c:\\temp\\tmp.txt' was changed after it was loaded, so its data is lost");
  }
  // The failed save must not leave a workbook behind, not even a partial one.
  EXPECT_FALSE(std::filesystem::exists(root() / "out.xlsx"));
}

TEST_F(TextImport, AMissingFileIsNotFound) {
  EXPECT_EQ(openFails(), "'c:\\temp\\tmp.txt' could not be found");
  EXPECT_EQ(workbookCount(), 0);
}

TEST_F(TextImport, TheWorkbookAndSheetAreNamedAfterTheFile) {
  writeText("tmp.txt", "H\r\n");
  openText();
  EXPECT_EQ(getProperty(getObject(excel_, "ActiveWorkbook"), "Name").asText(), "tmp.txt");
  std::string name = (root() / "out.xlsx").string();
  callMethod(getObject(excel_, "ActiveWorkbook"), "SaveAs", {Variant::byRef(name), -4143});
  const xlsx_inspect::XmlNode workbook = xlsx_inspect::XlsxFile(name).xml("xl/workbook.xml");
  const auto sheets = workbook.find("sheets")->all("sheet");
  // A loaded text gives a workbook with a single sheet. The workbook keeps the extension in its
  // name, the sheet drops it.
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0]->attribute("name"), "tmp");
}

TEST_F(TextImport, ExactlyTheLastRowOfTheGridLoads) {
  // 1048576 line ends make 1048576 empty rows. The last line end closes the last row and does not
  // open another one, so the text just fits.
  writeText("tmp.txt", std::string(1048576, '\n'));
  openText();
  EXPECT_EQ(workbookCount(), 1);
}

TEST_F(TextImport, OneRowMoreThanTheGridFailsTheWholeLoad) {
  // The x after the last line end begins row 1048577, one past the grid. The load is refused as a
  // whole and not cut off at the limit.
  writeText("tmp.txt", std::string(1048576, '\n') + "x");
  EXPECT_EQ(openFails(),
            "File not loaded completely: 'c:\\temp\\tmp.txt' has more than 1048576 rows");
  EXPECT_EQ(workbookCount(), 0);
}

TEST_F(TextImport, MoreColumnsThanTheGridFailTheLoad) {
  // 16384 tabs separate 16385 values, one more than the grid has columns.
  writeText("tmp.txt", std::string(16384, '\t') + "x\r\n");
  EXPECT_EQ(openFails(),
            "File not loaded completely: 'c:\\temp\\tmp.txt' has more than 16384 columns");
}

// A value built from one repeated character, and whether a cell can take it. The count is of
// characters, neither bytes nor UTF-16 units.
struct LengthCase {
  std::string unit;  // one character in UTF-8
  int count;
  bool loads;
};
// Takes the parameter through WithParamInterface because TextImport is already a GoogleTest
// fixture; TestWithParam would bring in a second Test base.
class CellLength : public TextImport, public ::testing::WithParamInterface<LengthCase> {};
TEST_P(CellLength, CountsCharactersAsTheApplicationDoesUpTo32767) {
  std::string value;
  for (int n = 0; n < GetParam().count; ++n) value += GetParam().unit;
  // The long value stands in row 2, column 2, the place that the error message must name.
  writeText("tmp.txt", "H\tI\r\nx\t" + value + "\r\n");
  if (GetParam().loads) {
    openText();
    EXPECT_EQ(savedCells().at("B2").value, value);
  } else {
    EXPECT_EQ(openFails(),
              "Text of more than 32767 characters in row 2, column 2 of "
              "'c:\\temp\\tmp.txt' cannot be loaded");
    EXPECT_EQ(workbookCount(), 0);
  }
}
// The limit is in UTF-16 units. ä takes two bytes but one unit, so 32767 of them fit. The emoji
// takes two units: 16383 of them make 32766 and load, 16384 make 32768 and fail.
INSTANTIATE_TEST_SUITE_P(Limits, CellLength,
                         ::testing::Values(LengthCase{"a", 32767, true},
                                           LengthCase{"a", 32768, false},
                                           LengthCase{"\xC3\xA4", 32767, true},
                                           LengthCase{"\xC3\xA4", 32768, false},
                                           // outside the basic plane: two units each
                                           LengthCase{"\xF0\x9F\x98\x80", 16383, true},
                                           LengthCase{"\xF0\x9F\x98\x80", 16384, false}));

// A list of arguments that must be refused, with a short label that PrintTo shows in place of the
// variants.
struct OpenTextArgsCase {
  const char* what;
  std::vector<Variant> args;
};
void PrintTo(const OpenTextArgsCase& c, std::ostream* os) {
  *os << c.what;
}
class OpenTextArguments : public TextImport,
                          public ::testing::WithParamInterface<OpenTextArgsCase> {};
TEST_P(OpenTextArguments, WhatTheLoaderCannotDoIsRefusedBeforeReading) {
  // The file exists, so a refusal here comes from the arguments and not from a missing file, which
  // has a message of its own.
  writeText("tmp.txt", "H\r\n");
  try {
    callMethod(getObject(excel_, "Workbooks"), "OpenText", GetParam().args);
    FAIL() << "accepted";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(), "OpenText method of Workbooks class failed");
  }
  EXPECT_EQ(workbookCount(), 0);
}
// Short names keep each argument list on one line, with the positions easy to compare with those
// in openText.
const Variant kF = Variant::boolean(false), kT = Variant::boolean(true);
// The cases are variations on the list in openText: "no tab" turns the seventh argument off,
// "comma" turns the ninth on, and "tab as integer" passes 1 where a boolean is needed, so a number
// is not taken for true. "twelve arguments" adds one more after the eleven that openText passes.
INSTANTIATE_TEST_SUITE_P(
    Refused, OpenTextArguments,
    ::testing::Values(
        OpenTextArgsCase{"no file", {}}, OpenTextArgsCase{"empty name", {"", 2, 1, 1, 1, kF, kT}},
        OpenTextArgsCase{"name as number", {7, 2, 1, 1, 1, kF, kT}},
        OpenTextArgsCase{"origin 3", {"c:\\temp\\tmp.txt", 3, 1, 1, 1, kF, kT}},
        OpenTextArgsCase{"start row 2", {"c:\\temp\\tmp.txt", 2, 2, 1, 1, kF, kT}},
        OpenTextArgsCase{"fixed width", {"c:\\temp\\tmp.txt", 2, 1, 2, 1, kF, kT}},
        OpenTextArgsCase{"no qualifier", {"c:\\temp\\tmp.txt", 2, 1, 1, -4142, kF, kT}},
        OpenTextArgsCase{"merged delimiters", {"c:\\temp\\tmp.txt", 2, 1, 1, 1, kT, kT}},
        OpenTextArgsCase{"no tab", {"c:\\temp\\tmp.txt", 2, 1, 1, 1, kF, kF}},
        OpenTextArgsCase{"comma", {"c:\\temp\\tmp.txt", 2, 1, 1, 1, kF, kT, kF, kT}},
        OpenTextArgsCase{"tab as integer", {"c:\\temp\\tmp.txt", 2, 1, 1, 1, kF, 1}},
        OpenTextArgsCase{"twelve arguments",
                         {"c:\\temp\\tmp.txt", 2, 1, 1, 1, kF, kT, kF, kF, kF, kF, "|"}}));
