// Date and time texts the SQL drivers bind: hand-written digits for the usual ranges, and the
// same text as printf's for values outside them (a year past 9999, a negative field, a
// millisecond count of 1000 or more).
#include <gtest/gtest.h>

#include <string>

#include "dbengine/sql_common.h"

namespace {

using dbengine::Date;
using dbengine::DateTime;
using dbengine::Time;
namespace sql = dbengine::sql;

struct DateTimeCase {
  DateTime value;
  const char* date;      // formatDate(value.date)
  const char* time;      // formatTime(value.time)
  const char* dateTime;  // formatDateTime(value)
};

void PrintTo(const DateTimeCase& c, std::ostream* out) {
  *out << c.dateTime;
}

const DateTimeCase kCases[] = {
    {{{2024, 2, 29}, {13, 45, 30, 250}}, "2024-02-29", "13:45:30.250", "2024-02-29 13:45:30.250"},
    {{{1, 1, 1}, {0, 0, 0, 0}}, "0001-01-01", "00:00:00", "0001-01-01 00:00:00"},
    {{{9999, 12, 31}, {23, 59, 59, 999}}, "9999-12-31", "23:59:59.999", "9999-12-31 23:59:59.999"},
    {{{1999, 7, 4}, {1, 2, 3, 4}}, "1999-07-04", "01:02:03.004", "1999-07-04 01:02:03.004"},
    {{{10000, 1, 1}, {1, 2, 3, 0}}, "10000-01-01", "01:02:03", "10000-01-01 01:02:03"},
    {{{-1, 1, 1}, {12, 0, 0, 0}}, "-001-01-01", "12:00:00", "-001-01-01 12:00:00"},
    {{{2024, 123, 0}, {100, 0, 0, 0}}, "2024-123-00", "100:00:00", "2024-123-00 100:00:00"},
    {{{2024, 1, 1}, {1, 2, 3, 1000}}, "2024-01-01", "01:02:03.1000", "2024-01-01 01:02:03.1000"},
    {{{2024, 1, 1}, {-1, 0, 0, 0}}, "2024-01-01", "-1:00:00", "2024-01-01 -1:00:00"},
    {{{2024, 1, 1}, {0, 0, 0, -5}}, "2024-01-01", "00:00:00.-05", "2024-01-01 00:00:00.-05"},
};

class ValueText : public ::testing::TestWithParam<DateTimeCase> {};

TEST_P(ValueText, WritesTheSameTextAsPrintf) {
  const DateTimeCase& c = GetParam();
  EXPECT_EQ(sql::formatDate(c.value.date), c.date);
  EXPECT_EQ(sql::formatTime(c.value.time), c.time);
  EXPECT_EQ(sql::formatDateTime(c.value), c.dateTime);
}

TEST_P(ValueText, ReadsBackWhatItWroteInTheUsualRanges) {
  const DateTimeCase& c = GetParam();
  const Time& t = c.value.time;
  const bool usual = dbengine::isValidDate(c.value.date) && c.value.date.year <= 9999 &&
                     t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
                     t.second >= 0 && t.second < 60 && t.millisecond >= 0 && t.millisecond < 1000;
  if (!usual) return;
  const auto parsed = sql::parseDateTime(sql::formatDateTime(c.value));
  ASSERT_TRUE(parsed.has_value()) << c.dateTime;
  EXPECT_EQ(sql::formatDateTime(*parsed), c.dateTime);
}

INSTANTIATE_TEST_SUITE_P(Values, ValueText, ::testing::ValuesIn(kCases));

}  // namespace
