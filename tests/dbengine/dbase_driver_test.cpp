// The "DBASE" driver over a folder, and the planning helpers that answer tables and exports use
// to turn engine fields into dBASE fields.
#include <gtest/gtest.h>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_driver.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/drivers.h"

using namespace dbengine;
using namespace dbengine::dbase;

namespace dbengine::dbase {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// DbaseFieldSpec. A mismatch then prints as "NAME C(100,0)" instead of raw bytes.
void PrintTo(const DbaseFieldSpec& s, std::ostream* os) {
  *os << s.name << " " << s.type << "(" << s.length << "," << s.decimals << ")";
}
}  // namespace dbengine::dbase
using dbase_test::ScratchFolder;
using dbase_test::statusOf;

namespace {

// One record with one text column of width 5, so the text passed in has to fit five characters.
// Each test file gets a different text, which lets a test tell by the value which file was opened.
void makeTable(const std::filesystem::path& p, const std::string& text = "one") {
  auto w = DbaseTableWriter::create(p, {{"A", 'C', 5, 0}});
  w->append({text});
  w->commit();
}

// A folder that mixes tables with things that only look like tables, so that listing and opening
// can be tested against both. Tests go through db; driver is kept for the checks on the driver
// itself.
class DbaseDriverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    makeTable(dir / "b.DBF", "bee");
    makeTable(dir / "A.dbf", "ay");
    makeTable(dir / "a2.dbf");
    // A real dBASE table under another extension: it is left out of the listing and opens only by
    // its full name.
    makeTable(dir / "data.tab", "tab");
    dbase_test::writeBytes(dir / "notes.txt", "not a table");
    // A directory with a table's extension. The listing must skip it, and opening "sub" gives
    // fileOpenFailed, not noSuchTable, since something of that name does exist.
    std::filesystem::create_directory(dir / "sub.dbf");
    driver = makeDbaseDriver({});
    db = driver->connect({{"PATH", dir.path().string()}}, {});
  }
  // Members are destroyed in reverse order, so the database and then the driver go before the
  // folder they work in.
  ScratchFolder dir;
  std::unique_ptr<Driver> driver;
  std::unique_ptr<Database> db;
};

// Reads the first field of record 0; std::get throws when that field is null or not text, which
// fails the test.
std::string firstValue(TableCursor& t) {
  Row row;
  t.readRecord(0, row);
  return std::get<std::string>(row[0]);
}

}  // namespace

TEST_F(DbaseDriverFolder, ListsTablesWithoutExtensionsSortedWithoutRegardToCase) {
  EXPECT_EQ(driver->name(), "DBASE");
  EXPECT_FALSE(driver->needsLogin({{"PATH", "x"}}));
  EXPECT_EQ(db->driverName(), "DBASE");
  // The upper-case extension of b.DBF counts as a table's, while data.tab, notes.txt and the
  // directory sub.dbf are missing from the list.
  EXPECT_EQ(db->tableNames(), (std::vector<std::string>{"A", "a2", "b"}));
}

// A case either names the text expected in the first record or, with firstValue null, the status
// of the refusal; refusal is not looked at when the open should succeed.
struct OpenCase {
  const char* name;
  const char* firstValue;  // nullptr: refused
  Status refusal = status::ok;
};

class DbaseDriverOpen : public DbaseDriverFolder, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DbaseDriverOpen, ResolvesNamesInsideTheFolderOnly) {
  const auto& c = GetParam();
  std::unique_ptr<TableCursor> t;
  std::string message;
  // The cursor is assigned inside the lambda, so it stays null when openTable throws. That is why
  // the success branch asserts the status before it dereferences t.
  const Status s = statusOf([&] { t = db->openTable(c.name, false); }, &message);
  if (c.firstValue) {
    ASSERT_EQ(s, status::ok) << message;
    EXPECT_EQ(firstValue(*t), c.firstValue);
  } else {
    EXPECT_EQ(s, c.refusal) << message;
  }
}

// Names match without regard to case, with or without .dbf, but "data" does not find data.tab.
// notes.txt is found and then refused for its content. The names with a path in them are refused
// as unknown even where they would lead back to a table: "x/../a" would normalise to "a", which
// exists. The backslash form is refused on every platform, also where it is an ordinary character
// in a file name.
INSTANTIATE_TEST_SUITE_P(Names, DbaseDriverOpen,
                         ::testing::Values(OpenCase{"a", "ay"}, OpenCase{"A.DBF", "ay"},
                                           OpenCase{"B", "bee"}, OpenCase{"data.tab", "tab"},
                                           OpenCase{"DATA.TAB", "tab"},
                                           OpenCase{"data", nullptr, status::noSuchTable},
                                           OpenCase{"notes.txt", nullptr, status::corruptTable},
                                           OpenCase{"sub", nullptr, status::fileOpenFailed},
                                           OpenCase{"nosuch", nullptr, status::noSuchTable},
                                           OpenCase{"", nullptr, status::noSuchTable},
                                           OpenCase{"..", nullptr, status::noSuchTable},
                                           OpenCase{"../a", nullptr, status::noSuchTable},
                                           OpenCase{"x/../a", nullptr, status::noSuchTable},
                                           OpenCase{"..\\a", nullptr, status::noSuchTable}));

TEST_F(DbaseDriverFolder, ExclusiveOpenThroughTheDriverLocksTheTable) {
  auto held = db->openTable("a", true);
  // The second open spells the name differently, so the lock has to belong to the file and not to
  // the name as typed.
  EXPECT_EQ(statusOf([&] { db->openTable("A.dbf", true); }), status::tableInUse);
  held.reset();
  // After the release the same call succeeds, which shows that the refusal came from the held
  // cursor alone.
  EXPECT_EQ(statusOf([&] { db->openTable("A.dbf", true); }), status::ok);
}

// A second exclusive open of a held table is refused, but a query on the same connection must
// still read it: the hold must not shut out the process that has it.
TEST_F(DbaseDriverFolder, QueryReadsATableThatThisProcessHoldsExclusively) {
  auto held = db->openTable("a", true);
  auto answer = db->executeQuery("select A from a");
  Row row;
  ASSERT_TRUE(answer->next(row));
  EXPECT_EQ(row[0], Value(std::string("ay")));
  EXPECT_FALSE(answer->next(row));
}

// A missing PATH and a PATH that does not exist fail with the same status; for the second, the
// message must also name the folder so that the user can see which setting is wrong.
TEST(DbaseDriver, ConnectNeedsAnExistingFolder) {
  auto driver = makeDbaseDriver({});
  std::string message;
  EXPECT_EQ(statusOf([&] { driver->connect({}, {}); }), status::connectFailed);
  EXPECT_EQ(statusOf(
                [&] {
                  driver->connect({{"PATH", "/nonexistent/kestrel/folder"}}, {});
                },
                &message),
            status::connectFailed);
  EXPECT_NE(message.find("/nonexistent/kestrel/folder"), std::string::npos) << message;
}

TEST(DbaseDriver, SettingsAreChecked) {
  EXPECT_EQ(parseDriverSettings({{"LEVEL", "7"}, {"LANGDRIVER", "DB866RU0"}}).level, 7);
  EXPECT_EQ(parseDriverSettings({{"LANGDRIVER", "DB866RU0"}}).codePage, 866);
  // Without settings the level is 4, the level most planning cases below use.
  EXPECT_EQ(parseDriverSettings({}).level, 4);
  EXPECT_EQ(statusOf([] { parseDriverSettings({{"LEVEL", "9"}}); }), status::configError);
  // A bad language driver is refused when the driver is made, before any connection is tried.
  EXPECT_EQ(statusOf([] { makeDbaseDriver({{"LANGDRIVER", "klingon"}}); }), status::configError);
}

TEST(DbaseDriver, AliasLanguageDriverOverridesWhatTablesSay) {
  ScratchFolder dir;
  // The record starts with a space, the mark of a live record, followed by the bytes C6 F3 EA,
  // which spell "Жук" in code page 1251. The header carries a language mark of its own, 0x65, and
  // the alias setting has to win over it for the text to come out right.
  dbase_test::writeBytes(dir / "t.dbf",
                         dbase_test::rawDbf(0x03, {{"T", 'C', 3}}, {" \xC6\xF3\xEA"}, 0x65));
  auto db =
      makeDbaseDriver({})->connect({{"PATH", dir.path().string()}, {"LANGDRIVER", "1251"}}, {});
  EXPECT_EQ(firstValue(*db->openTable("t", false)), "Жук");
}

// ---------------------------------------------------------------------------------------------
// Planning

struct FitCase {
  std::vector<std::string> names;
  std::vector<std::string> fitted;
  int maxLength = 10;
};

class DbaseFitNames : public ::testing::TestWithParam<FitCase> {};

TEST_P(DbaseFitNames, ShortUpperCaseUniqueNeverSilentlyMerged) {
  EXPECT_EQ(fitFieldNames(GetParam().names, GetParam().maxLength), GetParam().fitted);
}

// Both customer names cut to ten characters give CUSTOMER_N, so the second gives up its tail for a
// number: CUSTOMER_2, still ten long. A character that cannot stand in a name becomes one
// underscore however many UTF-8 bytes it has, so "prix €" ends in two. A leading digit gets an F
// before it, and an empty name becomes F. In the last case the generated ABCDEFGH_2 takes the
// third column's own name, which therefore moves on to ABCDEFGH_3.
INSTANTIATE_TEST_SUITE_P(Names, DbaseFitNames,
                         ::testing::Values(FitCase{{"id", "Name"}, {"ID", "NAME"}},
                                           FitCase{{"customer_number", "customer_name"},
                                                   {"CUSTOMER_N", "CUSTOMER_2"}},
                                           FitCase{{"a", "A", "a"}, {"A", "A_2", "A_3"}},
                                           FitCase{{"1st", "", "prix €"}, {"F1ST", "F", "PRIX__"}},
                                           FitCase{{"déjà vu"}, {"D_J__VU"}},
                                           FitCase{{"a_very_long_name_for_level_seven_tables"},
                                                   {"A_VERY_LONG_NAME_FOR_LEVEL_SEVE"},
                                                   31},
                                           FitCase{{"abcdefghij1", "abcdefghij2", "abcdefgh_2"},
                                                   {"ABCDEFGHIJ", "ABCDEFGH_2", "ABCDEFGH_3"}}));

// One column with its declared type, the values it will hold and the dBASE field that should be
// planned for it at the given level. An empty values list stands for an answer without rows, where
// only the declaration can give the width.
struct PlanCase {
  const char* label;
  FieldDesc field;
  std::vector<Value> values;
  int level;
  DbaseFieldSpec expected;
};

class DbasePlan : public ::testing::TestWithParam<PlanCase> {};

// Each value is surveyed as a row of one column, the maxima go into planFieldSpecs, and the same
// values are then written through a table made from the plan. The second half matters because a
// width that is wrong in both the plan and the expectation would still be caught by the writer's
// refusal.
TEST_P(DbasePlan, WidthsFromTheDataAndEveryValueFits) {
  const auto& c = GetParam();
  ColumnSurvey survey({c.field}, 1252);
  for (const auto& v : c.values) survey.observe({v});
  const auto specs = planFieldSpecs({c.field}, survey.maxima(), c.level);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0], c.expected) << specs[0].type << "(" << specs[0].length << ","
                                  << specs[0].decimals << ")";

  // The plan holds what it was planned from.
  ScratchFolder dir;
  // The writer gets the level of the plan, since field types such as I, O and @ are planned for
  // level 7 only.
  auto w = DbaseTableWriter::create(dir / "t.dbf", specs, {.level = c.level});
  for (const auto& v : c.values) w->append({v});
  w->commit();
}

// Widths count sign and point. For 1.5, -123.25 and 0.001 that is 4 places for "-123", the point
// and 3 decimals: F(8,3). 1e15 has 16 whole digits, which with a sign, the point and 15 decimals
// gives 33. BCD 12,2 becomes N(14,2). INT64_MIN takes 19 digits and a sign. A declared integer
// gets 11 places, enough for -2147483648, while an untyped expression gets only what its data
// needs, 3 for -42. "héllo" counts 5, its length in code page 1252, not its 6 bytes of UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Fields, DbasePlan,
    ::testing::Values(
        PlanCase{"TextKeepsItsDeclaredSize",
                 {"name", FieldType::ftString, 100},
                 {std::string("héllo"), Null{}},
                 4,
                 {"NAME", 'C', 100, 0}},
        PlanCase{"UndeclaredTextFromData",
                 {"name", FieldType::ftMemo, 0, 0, false, "TEXT"},
                 {std::string("héllo"), Null{}},
                 4,
                 {"NAME", 'C', 5, 0}},
        PlanCase{"TextWithoutRows", {"name", FieldType::ftString, 30}, {}, 4, {"NAME", 'C', 30, 0}},
        PlanCase{"LongTextBecomesMemo",
                 {"t", FieldType::ftString, 1000},
                 {std::string(300, 'x')},
                 4,
                 {"T", 'M', 10, 0}},
        PlanCase{"Integers",
                 {"qty", FieldType::ftInteger},
                 {std::int64_t{-42}, std::int64_t{7}},
                 4,
                 {"QTY", 'N', 11, 0}},
        PlanCase{"IntegersOfAnExpression",
                 {"qty", FieldType::ftMemo},
                 {std::int64_t{-42}, std::int64_t{7}},
                 4,
                 {"QTY", 'N', 3, 0}},
        PlanCase{"IntegersLevel7",
                 {"qty", FieldType::ftInteger, 0, 0, false, "integer"},
                 {std::int64_t{-42}},
                 7,
                 {"QTY", 'I', 4, 0}},
        PlanCase{"Largeint",
                 {"big", FieldType::ftLargeint},
                 {std::int64_t{INT64_MIN}},
                 4,
                 {"BIG", 'N', 20, 0}},
        PlanCase{"Doubles", {"x", FieldType::ftFloat}, {1.5, -123.25, 0.001}, 4, {"X", 'F', 8, 3}},
        PlanCase{"DoublesFifteenDigits",
                 {"x", FieldType::ftFloat},
                 {0.1 + 0.2, 1.0 / 3.0},
                 4,
                 {"X", 'F', 17, 15}},
        PlanCase{"DoublesOfMixedMagnitudes",
                 {"x", FieldType::ftFloat, 0, 0, false, "REAL"},
                 {1.0 / 3.0, 12345.678901234, -1e-5, 1e15},
                 4,
                 {"X", 'F', 33, 15}},
        PlanCase{"DoublesLevel7", {"x", FieldType::ftFloat}, {0.1}, 7, {"X", 'O', 8, 0}},
        PlanCase{"Decimals",
                 {"amt", FieldType::ftBCD, 12, 2},
                 {Decimal{"-1234.50"}, Decimal{"3.25"}},
                 4,
                 {"AMT", 'N', 14, 2}},
        PlanCase{"UnboundedDecimals",
                 {"amt", FieldType::ftBCD},
                 {Decimal{"-1234.50"}, Decimal{"3.255"}},
                 4,
                 {"AMT", 'N', 9, 3}},
        PlanCase{
            "DecimalsWithoutRows", {"amt", FieldType::ftBCD, 12, 2}, {}, 4, {"AMT", 'N', 14, 2}},
        PlanCase{"Boolean", {"ok", FieldType::ftBoolean}, {true}, 4, {"OK", 'L', 1, 0}},
        PlanCase{"Date", {"d", FieldType::ftDate}, {Date{2024, 1, 2}}, 4, {"D", 'D', 8, 0}},
        PlanCase{"DateTimeAsText",
                 {"ts", FieldType::ftDateTime},
                 {DateTime{{2024, 1, 2}, {3, 4, 5}}},
                 4,
                 {"TS", 'C', 19, 0}},
        PlanCase{"DateTimeWithMilliseconds",
                 {"ts", FieldType::ftDateTime},
                 {DateTime{{2024, 1, 2}, {3, 4, 5, 6}}},
                 4,
                 {"TS", 'C', 23, 0}},
        PlanCase{"DateTimeLevel7",
                 {"ts", FieldType::ftDateTime},
                 {DateTime{{2024, 1, 2}, {3, 4, 5, 6}}},
                 7,
                 {"TS", '@', 8, 0}},
        PlanCase{"Time", {"t", FieldType::ftTime}, {Time{1, 2, 3}}, 4, {"T", 'C', 8, 0}},
        PlanCase{"Blob", {"b", FieldType::ftBlob}, {Bytes{"\x01\x02"}}, 4, {"B", 'M', 10, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DbasePlanSurvey, TextOutsideTheCodePageIsReportedWhileSurveying) {
  ColumnSurvey survey({{"name", FieldType::ftString, 10}}, 1252);
  // Code page 1252 has no Cyrillic letters, so observe itself must throw, before a table has been
  // created.
  EXPECT_EQ(statusOf([&] { survey.observe({std::string("Жук")}); }), status::codePageMismatch);
}
