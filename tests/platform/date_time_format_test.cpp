// Date, time and date-time texts over a table of regional settings, and the settings read from
// the locale.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/regional.h"

namespace {

using platform::DateParts;
using platform::RegionalSettings;
using platform::TimeParts;

// Fills a settings record for the tables below, with AM and PM after the time and ":" between its
// fields unless a row says otherwise. The decimal separator keeps its default, so a test that
// needs another one sets it on the result, as expect() does. Several neighbouring arguments share
// a type, so a swapped pair such as leadingZero and twelveHour still compiles and shows up just as
// wrong texts.
RegionalSettings make(const std::string& pattern, const std::string& dateSeparator,
                      bool leadingZero, bool twelveHour, bool designatorBefore = false,
                      const std::string& am = "AM", const std::string& pm = "PM",
                      const std::string& timeSeparator = ":") {
  RegionalSettings s;
  s.shortDateFormat = pattern;
  s.dateSeparator = dateSeparator;
  s.timeSeparator = timeSeparator;
  s.hourLeadingZero = leadingZero;
  s.twelveHour = twelveHour;
  s.designatorBefore = designatorBefore;
  s.amDesignator = am;
  s.pmDesignator = pm;
  return s;
}

// Day and month have one digit here, so padding shows: "dd.MM" gives 07.03 where "M/d" gives 3/7.
const DateParts kMarch7{2024, 3, 7};
// Two digits in both fields, so padded and unpadded patterns agree. With "yy" the year comes out
// as 99, against 24 for the other date.
const DateParts kNewYearsEve{1999, 12, 31};
const TimeParts kMidnight{0, 0, 0, 0};
// Not equal to kMidnight as a value, yet its text in whole seconds is the same, so the date-time
// text must treat both alike.
const TimeParts kMidnightAndAThousandth{0, 0, 0, 1};
// The earliest whole second that a date-time text has to show.
const TimeParts kOneSecondAfterMidnight{0, 0, 1, 0};
const TimeParts kNoon{12, 0, 0, 0};
// The 999 thousandths catch rounding: the expected text ends in 07, not 08.
const TimeParts kMorningWithThousandths{9, 5, 7, 999};
// Hour 13 tells the two clocks apart: 13:45:30 on the 24-hour clock, 1:45:30 or 01:45:30 on the
// 12-hour one.
const TimeParts kAfternoon{13, 45, 30, 500};

// One row holds the settings and the text expected for each date and time constant above. Rows are
// filled by position and the texts are plain strings, so a new field must go in at the same place
// in the struct and in every row.
struct SettingsCase {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores, as googletest demands.
  const char* name;
  RegionalSettings settings;
  const char* march7;
  const char* newYearsEve;
  const char* midnight;
  const char* oneSecondAfterMidnight;
  const char* noon;
  const char* morning;
  const char* afternoon;
};

class RegionalTexts : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RegionalTexts, ShortDate) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::formatShortDate(kMarch7, c.settings), c.march7);
  EXPECT_EQ(platform::formatShortDate(kNewYearsEve, c.settings), c.newYearsEve);
}

// The morning and afternoon values carry 999 and 500 thousandths, and the expected texts drop them
// without rounding the seconds up.
TEST_P(RegionalTexts, LongTimeShowsNoThousandths) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::formatLongTime(kMidnight, c.settings), c.midnight);
  EXPECT_EQ(platform::formatLongTime(kOneSecondAfterMidnight, c.settings),
            c.oneSecondAfterMidnight);
  EXPECT_EQ(platform::formatLongTime(kNoon, c.settings), c.noon);
  EXPECT_EQ(platform::formatLongTime(kMorningWithThousandths, c.settings), c.morning);
  EXPECT_EQ(platform::formatLongTime(kAfternoon, c.settings), c.afternoon);
}

// Date-time texts need no column of their own: they are the row's date, one space and the row's
// time. At midnight the date stands alone, with no space after it.
TEST_P(RegionalTexts, DateTimeLeavesOutMidnight) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::formatDateTime(kMarch7, kMidnight, c.settings), c.march7);
  // Whole seconds decide what counts as midnight, so one thousandth past it still gives the date
  // alone.
  EXPECT_EQ(platform::formatDateTime(kMarch7, kMidnightAndAThousandth, c.settings), c.march7);
  EXPECT_EQ(platform::formatDateTime(kMarch7, kOneSecondAfterMidnight, c.settings),
            std::string(c.march7) + " " + c.oneSecondAfterMidnight);
  EXPECT_EQ(platform::formatDateTime(kNewYearsEve, kAfternoon, c.settings),
            std::string(c.newYearsEve) + " " + c.afternoon);
}

// The 12-hour rows turn hour 0 into 12 and hour 13 into 1. In the row with "yyyy/MM/dd" and the
// separator "-", the slash is a placeholder, so the date reads 2024-03-07; its leading zero also
// holds on the 12-hour clock, giving "nm 01.45.30". Empty designators must leave no stray space:
// "1:45:30". Quoted text passes through, so the "d" in 'de' is not read as a day.
INSTANTIATE_TEST_SUITE_P(
    Settings, RegionalTexts,
    ::testing::Values(
        SettingsCase{"DayMonthYearDots24HourLeadingZero", make("dd.MM.yyyy", ".", true, false),
                     "07.03.2024", "31.12.1999", "00:00:00", "00:00:01", "12:00:00", "09:05:07",
                     "13:45:30"},
        SettingsCase{"MonthDayYearSlash12HourDesignatorAfter", make("M/d/yyyy", "/", false, true),
                     "3/7/2024", "12/31/1999", "12:00:00 AM", "12:00:01 AM", "12:00:00 PM",
                     "9:05:07 AM", "1:45:30 PM"},
        SettingsCase{"Iso24HourWithoutLeadingZero", make("yyyy-MM-dd", "-", false, false),
                     "2024-03-07", "1999-12-31", "0:00:00", "0:00:01", "12:00:00", "9:05:07",
                     "13:45:30"},
        SettingsCase{"SlashStandsForTheDateSeparator",
                     make("yyyy/MM/dd", "-", true, true, true, "vm", "nm", "."), "2024-03-07",
                     "1999-12-31", "vm 12.00.00", "vm 12.00.01", "nm 12.00.00", "vm 09.05.07",
                     "nm 01.45.30"},
        SettingsCase{"TwoDigitYearAndQuotedText", make("d 'de' M yy", "/", true, false),
                     "7 de 3 24", "31 de 12 99", "00:00:00", "00:00:01", "12:00:00", "09:05:07",
                     "13:45:30"},
        SettingsCase{"TwelveHourWithoutDesignators",
                     make("dd/MM/yyyy", "/", false, true, false, "", ""), "07/03/2024",
                     "31/12/1999", "12:00:00", "12:00:01", "12:00:00", "9:05:07", "1:45:30"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Translation of a locale's strftime formats --------------------------------------------------

struct LangInfoCase {
  const char* name;
  // From here to pm the fields are the arguments of regionalSettingsFromLangInfo, in its order.
  const char* radix;
  const char* dateFormat;
  const char* timeFormat;
  // Matters when timeFormat is "%r", which stands for this format. In the CLocale row it is filled
  // too, but timeFormat is "%H:%M:%S" and the result stays on the 24-hour clock.
  const char* timeFormatAmPm;
  const char* am;
  const char* pm;
  // Compared as a whole record, so fields that the rows leave alone must come out of the
  // translation with their defaults.
  RegionalSettings expected;
};

class LangInfoTranslation : public ::testing::TestWithParam<LangInfoCase> {};

TEST_P(LangInfoTranslation, GivesSettings) {
  const auto& c = GetParam();
  EXPECT_EQ(platform::regionalSettingsFromLangInfo(c.radix, c.dateFormat, c.timeFormat,
                                                   c.timeFormatAmPm, c.am, c.pm),
            c.expected);
}

// Does what make() does and adds the decimal separator, which comes first here. The designators
// have no defaults, so each row states what it expects even when they are empty.
RegionalSettings expect(const std::string& decimal, const std::string& pattern,
                        const std::string& dateSeparator, bool leadingZero, bool twelveHour,
                        bool designatorBefore, const std::string& am, const std::string& pm,
                        const std::string& timeSeparator = ":") {
  RegionalSettings s = make(pattern, dateSeparator, leadingZero, twelveHour, designatorBefore, am,
                            pm, timeSeparator);
  s.decimalSeparator = decimal;
  return s;
}

// The short forms must be expanded: %T to %H:%M:%S, %F to %Y-%m-%d, %D to %m/%d/%y and %R to
// %H:%M. %-d and %e both give an unpadded "d", and %-H and %k clear the leading zero. In "%d-%m-%Y
// d/" the separator is "-", so the trailing letter and slash are quoted; bare, they would be read
// as the day and as the separator.
INSTANTIATE_TEST_SUITE_P(
    Formats, LangInfoTranslation,
    ::testing::Values(
        LangInfoCase{"CLocale", ".", "%m/%d/%y", "%H:%M:%S", "%I:%M:%S %p", "AM", "PM",
                     expect(".", "MM/dd/yy", "/", true, false, false, "AM", "PM")},
        LangInfoCase{"German", ",", "%d.%m.%Y", "%T", "", "", "",
                     expect(",", "dd.MM.yyyy", ".", true, false, false, "", "")},
        LangInfoCase{"AmericanTwelveHour", ".", "%m/%d/%Y", "%r", "%I:%M:%S %p", "AM", "PM",
                     expect(".", "MM/dd/yyyy", "/", true, true, false, "AM", "PM")},
        LangInfoCase{"FinnishDottedTime", ",", "%d.%m.%Y", "%H.%M.%S", "", "", "",
                     expect(",", "dd.MM.yyyy", ".", true, false, false, "", "", ".")},
        LangInfoCase{"DesignatorBeforeHour", ".", "%F", "%p %I:%M:%S", "", "am", "pm",
                     expect(".", "yyyy-MM-dd", "-", true, true, true, "am", "pm")},
        LangInfoCase{"UnpaddedFields", ".", "%-d/%-m/%Y", "%-H:%M:%S", "", "", "",
                     expect(".", "d/M/yyyy", "/", false, false, false, "", "")},
        LangInfoCase{"SpacePaddedHourAndDay", ".", "%e.%m.%y", "%k:%M:%S", "", "", "",
                     expect(".", "d.MM.yy", ".", false, false, false, "", "")},
        LangInfoCase{"CompositeDate", ".", "%D", "%R:%S", "", "", "",
                     expect(".", "MM/dd/yy", "/", true, false, false, "", "")},
        LangInfoCase{"LettersAndSlashBesideOtherSeparatorAreQuoted", ".", "%d-%m-%Y d/", "%T", "",
                     "", "", expect(".", "dd-MM-yyyy 'd''/'", "-", true, false, false, "", "")}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the last row above one step further, to the text. The two quoted runs 'd' and '/' stand
// side by side in the pattern and must come out with no quote mark between them.
TEST(LangInfoTranslationQuoting, QuotedLettersComeOutAsWritten) {
  const RegionalSettings s =
      platform::regionalSettingsFromLangInfo(".", "%d-%m-%Y d/", "%T", "", "", "");
  EXPECT_EQ(platform::formatShortDate(kMarch7, s), "07-03-2024 d/");
}

// --- The locale of the environment --------------------------------------------------------------

// Compiles a locale from the system's locale sources once into the build tree; nullopt when the
// sources or localedef are missing.
std::optional<std::filesystem::path> compiledLocale(const std::string& name,
                                                    const std::string& source) {
  // An unset or empty variable selects a directory under the temporary one, with the user id in
  // its name so that users do not share it.
  const char* root = std::getenv("KESTREL_TEST_LOCALES");
  const std::filesystem::path dir =
      root && *root ? std::filesystem::path(root)
                    : std::filesystem::temp_directory_path() /
                          ("kestrel-test-locales-" + std::to_string(::getuid()));
  // The C library looks for a compiled locale in a subdirectory of LOCPATH with the locale's name.
  // That is why the target carries the name while the function returns its parent.
  const std::filesystem::path target = dir / (name);
  // With an error code the filesystem calls do not throw on a failed operation. The checks for
  // LC_TIME decide the outcome, not the code itself.
  std::error_code ec;
  // LC_TIME marks a finished locale, since the directory gets this name only by the rename below.
  // Later calls end here without compiling.
  if (std::filesystem::exists(target / "LC_TIME", ec)) return dir;
  if (!std::filesystem::exists("/usr/share/i18n/locales/" + source, ec)) return std::nullopt;
  std::filesystem::create_directories(dir, ec);
  // Built beside and renamed into place so that parallel test processes never see half a locale.
  const std::filesystem::path scratch = dir / (name + ".tmp" + std::to_string(::getpid()));
  const std::string command =
      "localedef -i " + source + " -f UTF-8 '" + scratch.string() + "' >/dev/null 2>&1";
  (void)std::system(command.c_str());
  // The command's exit status is dropped; what counts is whether the file was written.
  EXPECT_TRUE(std::filesystem::exists(scratch / "LC_TIME", ec)) << "localedef failed: " << command;
  // If another process got there first, renaming onto its filled directory fails and the scratch
  // copy remains for the next line to delete. After a successful rename there is nothing left to
  // delete. The last check accepts the target whichever process made it.
  std::filesystem::rename(scratch, target, ec);
  std::filesystem::remove_all(scratch, ec);
  if (!std::filesystem::exists(target / "LC_TIME", ec)) return std::nullopt;
  return dir;
}

// These tests change the environment and the override, which belong to the whole process, so both
// are put back around each test.
class EnvironmentLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    saveVariable("LOCPATH", savedLocPath_);
    saveVariable("LC_ALL", savedLcAll_);
    // An override left in place would hide the environment that the tests set up.
    platform::setRegionalSettingsOverride(std::nullopt);
  }
  // Runs after a failed or skipped test body as well, so a test may leave early without cleaning
  // up.
  void TearDown() override {
    restoreVariable("LOCPATH", savedLocPath_);
    restoreVariable("LC_ALL", savedLcAll_);
    platform::setRegionalSettingsOverride(std::nullopt);
  }
  // Points the environment at a compiled locale; false when it cannot be made here.
  bool useLocale(const std::string& name, const std::string& source) {
    // The environment is touched only once the locale exists, so a false result leaves it as it
    // was. LC_ALL outranks LANG and the single LC_ variables, so one variable is enough.
    const auto dir = compiledLocale(name, source);
    if (!dir) return false;
    ::setenv("LOCPATH", dir->c_str(), 1);
    ::setenv("LC_ALL", name.c_str(), 1);
    return true;
  }

 private:
  // Copies the text, because a later setenv may invalidate the pointer from getenv. The slot stays
  // empty for an unset variable, which keeps that apart from one set to "".
  static void saveVariable(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restoreVariable(const char* name, const std::optional<std::string>& slot) {
    // A variable that was unset before is removed again rather than set to an empty text.
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> savedLocPath_, savedLcAll_;
};

TEST_F(EnvironmentLocale, CLocaleGivesMonthDayYearAndPoint) {
  ::setenv("LC_ALL", "C", 1);
  const RegionalSettings s = platform::currentRegionalSettings();
  EXPECT_EQ(s.decimalSeparator, ".");
  EXPECT_EQ(s.shortDateFormat, "MM/dd/yy");
  EXPECT_FALSE(s.twelveHour);
}

// A locale name that the system does not know must give usable settings, not an error: the same
// point and month-first pattern as "C".
TEST_F(EnvironmentLocale, UnknownLocaleFallsBackToC) {
  ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  const RegionalSettings s = platform::currentRegionalSettings();
  EXPECT_EQ(s.decimalSeparator, ".");
  EXPECT_EQ(s.shortDateFormat, "MM/dd/yy");
}

// Switches the locale twice within one process, so settings kept from the first call would fail
// the second half. The German half has already been checked when the American locale turns out to
// be missing and the test skips.
TEST_F(EnvironmentLocale, ChangedLocaleIsTakenUpByTheNextCall) {
  if (!useLocale("de_DE.UTF-8", "de_DE")) GTEST_SKIP() << "locale sources or localedef missing";
  const RegionalSettings german = platform::currentRegionalSettings();
  EXPECT_EQ(german.decimalSeparator, ",");
  EXPECT_EQ(german.shortDateFormat, "dd.MM.yyyy");
  // Follows the settings through to texts: the hour stays 13 and 2.5 gets its comma.
  EXPECT_EQ(platform::formatDateTime(kMarch7, kAfternoon, german), "07.03.2024 13:45:30");
  EXPECT_EQ(platform::formatGeneral(2.5, german), "2,5");

  if (!useLocale("en_US.UTF-8", "en_US")) GTEST_SKIP() << "locale sources or localedef missing";
  const RegionalSettings american = platform::currentRegionalSettings();
  EXPECT_EQ(american.decimalSeparator, ".");
  EXPECT_EQ(american.shortDateFormat, "MM/dd/yyyy");
  EXPECT_TRUE(american.twelveHour);
  // Hour 13 appears as 01, with the zero kept on the 12-hour clock.
  EXPECT_EQ(platform::formatDateTime(kMarch7, kAfternoon, american), "03/07/2024 01:45:30 PM");
}

// The pinned settings differ from "C" in both pattern and decimal separator, so they cannot be
// mistaken for the environment's. Clearing the override must bring the point back without another
// change to the environment.
TEST_F(EnvironmentLocale, OverrideWinsUntilCleared) {
  ::setenv("LC_ALL", "C", 1);
  RegionalSettings pinned = make("dd.MM.yyyy", ".", true, false);
  pinned.decimalSeparator = ",";
  platform::setRegionalSettingsOverride(pinned);
  EXPECT_EQ(platform::currentRegionalSettings(), pinned);
  platform::setRegionalSettingsOverride(std::nullopt);
  EXPECT_EQ(platform::currentRegionalSettings().decimalSeparator, ".");
}

}  // namespace
