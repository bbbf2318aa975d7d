// Date serials of the 1900 system (with its fictitious 29 Feb 1900) and date detection by
// number format.
#include <gtest/gtest.h>

#include "automation/readers/sheet_reader.h"

namespace {

using namespace automation::readers;

// One serial and its calendar form. Time parts left out of the braces are zero, meaning midnight.
struct SerialCase {
  double serial;
  CivilDateTime civil;
};

class SerialDates : public testing::TestWithParam<SerialCase> {};

// Both directions are checked on the same pair, so the two functions can't agree on a shared
// shift.
TEST_P(SerialDates, ConvertBothWays) {
  const auto& c = GetParam();
  EXPECT_EQ(civilFromSerial(c.serial), c.civil);
  EXPECT_DOUBLE_EQ(serialFromCivil(c.civil), c.serial);
}

// The serials sit around the extra day: 59 and 61 are its real neighbours, so a conversion that
// ignored day 60 would be off by one on one side. 1462 is the first day of the 1904 system, and
// 2958465 is the last day accepted.
INSTANTIATE_TEST_SUITE_P(
    LeapBugBoundary, SerialDates,
    testing::Values(SerialCase{1, {1900, 1, 1}}, SerialCase{59, {1900, 2, 28}},
                    SerialCase{60, {1900, 2, 29}},  // the day that never was, as shown
                    SerialCase{61, {1900, 3, 1}}, SerialCase{1462, {1904, 1, 1}},
                    SerialCase{43831.5, {2020, 1, 1, 12, 0, 0, 0}},
                    SerialCase{45351.75, {2024, 2, 29, 18, 0, 0, 0}},
                    SerialCase{2958465, {9999, 12, 31}}));

TEST(SerialDates, RoundsToTheMillisecondAndCarriesIntoTheNextDay) {
  // Half a millisecond times 0.9 is 0.45 ms, which rounds down to midnight.
  EXPECT_EQ(civilFromSerial(43831.0 + 0.5 / 86400000.0 * 0.9), (CivilDateTime{2020, 1, 1}));
  EXPECT_EQ(civilFromSerial(43831.999999999999), (CivilDateTime{2020, 1, 2}));
}

TEST(SerialDates, RefusesSerialsOutsideTheCalendar) {
  EXPECT_THROW(civilFromSerial(-1), std::out_of_range);
  // One day past 9999-12-31.
  EXPECT_THROW(civilFromSerial(2958466), std::out_of_range);
  EXPECT_THROW(serialFromCivil({1899, 12, 29}), std::out_of_range);
}

struct FormatCase {
  const char* code;
  DateKind kind;
};

class FormatCodes : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatCodes, TellDatesFromNumbers) {
  EXPECT_EQ(dateKindOfFormatCode(GetParam().code), GetParam().kind) << GetParam().code;
}

// Letters count as date parts only when they act as such: quoted text, an escaped \d, the m after
// an underscore and colour or locale brackets don't. "[h]" does count, as elapsed hours. "mm" is a
// month beside years and minutes beside hours or seconds. In "0.00;[Red]dd" the first section
// decides, so it is a number.
INSTANTIATE_TEST_SUITE_P(
    Custom, FormatCodes,
    testing::Values(FormatCase{"yyyy-mm-dd", DateKind::date}, FormatCase{"mmm-yy", DateKind::date},
                    FormatCase{"d/m/yyyy h:mm", DateKind::dateTime},
                    FormatCase{"hh:mm", DateKind::time}, FormatCase{"mm:ss", DateKind::time},
                    FormatCase{"[h]:mm:ss", DateKind::time}, FormatCase{"h AM/PM", DateKind::time},
                    FormatCase{"[$-409]d-mmm-yy;@", DateKind::date},
                    FormatCase{"[Red]0.00", DateKind::none}, FormatCase{"General", DateKind::none},
                    FormatCase{"0.00\" days\"", DateKind::none},
                    FormatCase{"#,##0 \\d", DateKind::none}, FormatCase{"0.00_m", DateKind::none},
                    FormatCase{"0.00;[Red]dd", DateKind::none}, FormatCase{"@", DateKind::none},
                    FormatCase{"0.00E+00", DateKind::none}));

TEST(BuiltinFormats, DatesTimesAndTheRest) {
  // The ids sit at the edges of the ranges: 13 and 14, 17 and 18, 21 to 23, 44 and 45, 47 and 48.
  // A range that is off by one therefore shows.
  const std::vector<std::pair<int, DateKind>> table = {
      {0, DateKind::none},  {2, DateKind::none},  {13, DateKind::none}, {14, DateKind::date},
      {17, DateKind::date}, {18, DateKind::time}, {21, DateKind::time}, {22, DateKind::dateTime},
      {23, DateKind::none}, {44, DateKind::none}, {45, DateKind::time}, {47, DateKind::time},
      {48, DateKind::none}, {49, DateKind::none}};
  for (const auto& [id, kind] : table) EXPECT_EQ(dateKindOfBuiltinFormat(id), kind) << id;
}

}  // namespace
