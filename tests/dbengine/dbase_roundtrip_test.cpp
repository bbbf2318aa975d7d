// Values written by DbaseTableWriter and by the table cursor read back unchanged, and values
// that a field cannot hold are refused with the field and record named.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::readAll;
using dbase_test::ScratchFolder;
using dbase_test::statusOf;

namespace {

// Sends values through DbaseTableWriter and through the table cursor, reads them back, and pins
// down which ones are refused and how. Most tests build a file with writeTable and reopen it with
// openTable, which asks for exclusive access unless told otherwise; the refusal tests drive the
// writer directly to catch the status of a single call. A writer's rows become a table only at
// commit, so a test that wants a file must reach that call. The cursor tests then edit, reread and
// reopen such files, where positions count live records from 0.
std::unique_ptr<DbaseTable> openTable(const std::filesystem::path& p, bool exclusive = true) {
  DbaseOpenOptions options;
  options.exclusive = exclusive;
  return DbaseTable::open(p, options);
}

// Creates, fills and commits in one go. An exception from append leaves before commit, so a row
// that is refused means no table at all.
void writeTable(const std::filesystem::path& p, const std::vector<DbaseFieldSpec>& specs,
                const std::vector<Row>& rows, DbaseWriterOptions options = {}) {
  auto w = DbaseTableWriter::create(p, specs, options);
  for (const auto& r : rows) w->append(r);
  w->commit();
}

}  // namespace

TEST(DbaseRoundTrip, EveryLevel4TypeWithNullsAccentsAndExtremes) {
  ScratchFolder dir;
  const std::vector<DbaseFieldSpec> specs = {
      {"NAME", 'C', 20, 0},  {"SMALL", 'N', 11, 0}, {"BIG", 'N', 20, 0}, {"PRICE", 'N', 12, 2},
      {"EXACT", 'N', 20, 4}, {"OK", 'L', 1, 0},     {"BORN", 'D', 8, 0}, {"NOTES", 'M', 10, 0}};
  // Comes to 308,890 bytes of UTF-8, so the memo has to run over many 512-byte blocks and come
  // back without a gap.
  const std::string longMemo = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "Zeile ü " + std::to_string(i) + "\r\n";
    return s;
  }();
  // Several values fill their fields to the last character: -2147483648 and 99999999999 take all
  // 11 places of SMALL, and INT64_MIN with its sign takes all 20 of BIG.
  const std::vector<Row> rows = {
      {std::string("Crème brûlée"), std::int64_t{-2147483648LL}, std::int64_t{INT64_MAX},
       1234567.89, Decimal{"12345678901234.5678"}, true, Date{1, 1, 1}, longMemo},
      {std::string("  leading kept"), std::int64_t{99999999999LL}, std::int64_t{INT64_MIN}, -0.5,
       Decimal{"-0.0001"}, false, Date{9999, 12, 31}, std::string("")},
      {Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}},
  };
  writeTable(dir / "all.dbf", specs, rows);

  auto t = openTable(dir / "all.dbf");
  ASSERT_EQ(t->recordCount(), 3);
  const auto back = readAll(*t);
  EXPECT_EQ(back[0][0], Value(std::string("Crème brûlée")));
  EXPECT_EQ(back[0][1], Value(std::int64_t{-2147483648LL}));
  // Written as an integer but read as a Decimal: a whole-number field 20 wide can hold more than
  // 64 bits, so the reader picks the type by the width and not by the value.
  EXPECT_EQ(back[0][2], Value(Decimal{"9223372036854775807"}));
  EXPECT_EQ(back[0][3], Value(1234567.89));
  EXPECT_EQ(back[0][4], Value(Decimal{"12345678901234.5678"}));
  EXPECT_EQ(back[0][5], Value(true));
  EXPECT_EQ(back[0][6], Value(Date{1, 1, 1}));
  EXPECT_EQ(back[0][7], Value(longMemo));

  // Leading blanks belong to the value; the blanks that pad a character field are at its end.
  EXPECT_EQ(back[1][0], Value(std::string("  leading kept")));
  EXPECT_EQ(back[1][1], Value(std::int64_t{99999999999LL}));
  EXPECT_EQ(back[1][2], Value(Decimal{"-9223372036854775808"}));
  EXPECT_EQ(back[1][3], Value(-0.5));
  EXPECT_EQ(back[1][4], Value(Decimal{"-0.0001"}));
  EXPECT_EQ(back[1][5], Value(false));
  EXPECT_EQ(back[1][6], Value(Date{9999, 12, 31}));
  EXPECT_EQ(back[1][7], Value(Null{}));  // an empty memo has no block, as in dBASE

  // Character fields cannot tell null from empty; every other type keeps its null.
  EXPECT_EQ(back[2][0], Value(std::string("")));
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(isNull(back[2][i])) << "field " << i;
}

TEST(DbaseRoundTrip, Level7TypesAndAutoIncrement) {
  ScratchFolder dir;
  const std::vector<DbaseFieldSpec> specs = {{"ID", '+', 4, 0},
                                             {"COUNT_OF_THINGS_WITH_LONG_NAME", 'I', 4, 0},
                                             {"RATIO", 'O', 8, 0},
                                             {"STAMP", '@', 8, 0},
                                             {"TEXT", 'M', 10, 0}};
  // A leap day in the last millisecond before midnight: rounding the time upwards would move it to
  // the next day.
  const DateTime stamp{{2024, 2, 29}, {23, 59, 59, 999}};
  const std::vector<Row> rows = {
      {Null{}, std::int64_t{INT32_MAX}, 1e300, stamp, std::string("Ω? no: ASCII")},
      {Null{}, std::int64_t{INT32_MIN + 1}, -1e-300, DateTime{{1, 1, 1}, {}}, Null{}},
      {Null{}, Null{}, Null{}, Null{}, std::string("x")},
      {Null{}, std::int64_t{-1}, -0.0, DateTime{{1970, 1, 1}, {0, 0, 0, 1}}, Null{}},
  };
  DbaseWriterOptions options;
  options.level = 7;
  // 65001 is UTF-8. The memo text contains Ω, which Windows-1252 cannot represent.
  options.codePage = 65001;
  writeTable(dir / "seven.dbf", specs, rows, options);

  auto t = openTable(dir / "seven.dbf");
  // The version byte of a level 7 table that has a memo field.
  EXPECT_EQ(t->header().version, 0x8C);
  // Thirty characters, which level 7 keeps in full; at level 4 a name of eleven is already
  // refused.
  ASSERT_EQ(t->fields()[1].name, "COUNT_OF_THINGS_WITH_LONG_NAME");
  EXPECT_EQ(t->fields()[0].type, FieldType::ftAutoInc);
  EXPECT_EQ(t->fields()[2].type, FieldType::ftFloat);
  EXPECT_EQ(t->fields()[3].type, FieldType::ftDateTime);
  const auto back = readAll(*t);
  ASSERT_EQ(back.size(), 4u);
  // The rows supply null for the '+' field, and the writer numbers them 1 to 4 in the order they
  // were appended.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i][0], Value(std::int64_t{i + 1}));
  EXPECT_EQ(back[0][1], Value(std::int64_t{INT32_MAX}));
  EXPECT_EQ(back[0][2], Value(1e300));
  EXPECT_EQ(back[0][3], Value(stamp));
  EXPECT_EQ(back[0][4], Value(std::string("Ω? no: ASCII")));
  EXPECT_EQ(back[1][1], Value(std::int64_t{INT32_MIN + 1}));
  EXPECT_EQ(back[1][2], Value(-1e-300));
  EXPECT_EQ(back[1][3], Value(DateTime{{1, 1, 1}, {}}));
  EXPECT_TRUE(isNull(back[2][1]));
  EXPECT_TRUE(isNull(back[2][2]));
  EXPECT_TRUE(isNull(back[2][3]));
  EXPECT_EQ(back[3][1], Value(std::int64_t{-1}));
  EXPECT_EQ(back[3][3], Value(DateTime{{1970, 1, 1}, {0, 0, 0, 1}}));

  // The cursor continues the numbering where the writer left it.
  t->appendRecord({Null{}, std::int64_t{5}, 2.5, Null{}, Null{}});
  Row row;
  t->readRecord(4, row);
  EXPECT_EQ(row[0], Value(std::int64_t{5}));
}

// A field as it is declared to the writer, and the type, size and precision the reader should
// report for it. The reported size is often 0 even though the declared width is not.
struct TypeCase {
  DbaseFieldSpec spec;
  FieldType type;
  int size;
  int precision;
};

class DbaseFieldMapping : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DbaseFieldMapping, ReaderDescribesFieldAsTheEngineExpects) {
  ScratchFolder dir;
  const auto& c = GetParam();
  DbaseWriterOptions options;
  // The types I, +, O and @ exist at level 7 only, so the level follows from the type: 'I' is
  // found in the string and gives 7, 'N' is not and gives 4.
  options.level = std::string("I+O@").find(c.spec.type) != std::string::npos ? 7 : 4;
  // No rows are needed, as the field description comes from the header alone; the table is still
  // valid, with a record count of 0.
  writeTable(dir / "t.dbf", {c.spec}, {}, options);
  auto t = openTable(dir / "t.dbf");
  ASSERT_EQ(t->fields().size(), 1u);
  const FieldDesc& f = t->fields()[0];
  EXPECT_EQ(f.type, c.type) << fieldTypeName(f.type);
  EXPECT_EQ(f.size, c.size);
  EXPECT_EQ(f.precision, c.precision);
  EXPECT_EQ(t->recordCount(), 0);
}

// The N cases sit on both sides of each limit. Nine digits fit a 32-bit integer, 10 to 18 need 64
// bits, and 19 could overflow those, so they become BCD. With decimals the point takes one place:
// width 16 leaves 15 digits, which a double carries exactly enough to restore, while width 17
// leaves 16 and becomes BCD. F stays a float at any width, even 30.
INSTANTIATE_TEST_SUITE_P(Types, DbaseFieldMapping,
                         ::testing::Values(TypeCase{{"A", 'C', 30, 0}, FieldType::ftString, 30, 0},
                                           TypeCase{{"A", 'N', 9, 0}, FieldType::ftInteger, 0, 0},
                                           TypeCase{{"A", 'N', 10, 0}, FieldType::ftLargeint, 0, 0},
                                           TypeCase{{"A", 'N', 18, 0}, FieldType::ftLargeint, 0, 0},
                                           TypeCase{{"A", 'N', 19, 0}, FieldType::ftBCD, 19, 0},
                                           TypeCase{{"A", 'N', 16, 2}, FieldType::ftFloat, 0, 2},
                                           TypeCase{{"A", 'N', 17, 2}, FieldType::ftBCD, 17, 2},
                                           TypeCase{{"A", 'F', 9, 0}, FieldType::ftFloat, 0, 0},
                                           TypeCase{{"A", 'F', 30, 15}, FieldType::ftFloat, 0, 15},
                                           TypeCase{{"A", 'L', 1, 0}, FieldType::ftBoolean, 0, 0},
                                           TypeCase{{"A", 'D', 8, 0}, FieldType::ftDate, 0, 0},
                                           TypeCase{{"A", 'M', 10, 0}, FieldType::ftMemo, 0, 0},
                                           TypeCase{{"A", 'I', 4, 0}, FieldType::ftInteger, 0, 0},
                                           TypeCase{{"A", '+', 4, 0}, FieldType::ftAutoInc, 0, 0},
                                           TypeCase{{"A", 'O', 8, 0}, FieldType::ftFloat, 0, 0},
                                           TypeCase{
                                               {"A", '@', 8, 0}, FieldType::ftDateTime, 0, 0}));

struct RefusalCase {
  const char* label;
  DbaseFieldSpec spec;
  Value value;
  Status expected;
  int level = 4;
  int codePage = 1252;
};

class DbaseWriterRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DbaseWriterRefuses, ValueThatTheFieldCannotHoldUnchanged) {
  ScratchFolder dir;
  const auto& c = GetParam();
  DbaseWriterOptions options;
  options.level = c.level;
  options.codePage = c.codePage;
  // KEEP stands in front of the tested field, so the message has to pick out the right one of two
  // fields and not simply name the first.
  auto w = DbaseTableWriter::create(dir / "t.dbf", {{"KEEP", 'C', 5, 0}, c.spec}, options);
  // An accepted record goes in first, which makes the refused one record 2 and gives the final
  // count something to keep. Its null shows that the tested field takes a null.
  w->append({std::string("first"), Null{}});
  std::string message;
  EXPECT_EQ(statusOf([&] { w->append({std::string("x"), c.value}); }, &message), c.expected);
  EXPECT_NE(message.find("field " + c.spec.name), std::string::npos) << message;
  EXPECT_NE(message.find("record 2"), std::string::npos) << message;
  // The refused record left nothing behind.
  w->commit();
  // A count of 1 also shows that the writer stays usable after a refusal: the commit went through
  // with the first record.
  EXPECT_EQ(openTable(dir / "t.dbf")->recordCount(), 1);
}

// Nothing is rounded or cut to make it fit. 12345 in N(6,1) would need the seven characters of
// 12345.0, and -9999 needs five where four exist. Text is measured in the table's code page: àbcd
// is five bytes in UTF-8 but four in 1252, still one more than the field's three. Characters the
// code page lacks give codePageMismatch, a separate status from valueNotStorable.
INSTANTIATE_TEST_SUITE_P(
    Values, DbaseWriterRefuses,
    ::testing::Values(
        RefusalCase{"TextTooLong", {"T", 'C', 3, 0}, std::string("abcd"), status::valueNotStorable},
        RefusalCase{"AccentTakesNoExtraByte",
                    {"T", 'C', 3, 0},
                    std::string("àbcd"),
                    status::valueNotStorable},
        RefusalCase{
            "IntegerTooWide", {"N", 'N', 3, 0}, std::int64_t{1000}, status::valueNotStorable},
        RefusalCase{
            "NegativeTooWide", {"N", 'N', 4, 0}, std::int64_t{-9999}, status::valueNotStorable},
        RefusalCase{"TooManyDecimals", {"N", 'N', 8, 2}, 1.005, status::valueNotStorable},
        RefusalCase{"FractionIntoWholeField", {"N", 'N', 8, 0}, 2.5, status::valueNotStorable},
        RefusalCase{"IntegerNoRoomForDecimals",
                    {"N", 'N', 6, 1},
                    std::int64_t{12345},
                    status::valueNotStorable},
        RefusalCase{
            "DecimalTooPrecise", {"N", 'N', 10, 2}, Decimal{"1.234"}, status::valueNotStorable},
        RefusalCase{"NotANumber", {"N", 'N', 10, 2}, std::string("12a"), status::valueNotStorable},
        RefusalCase{"Infinity",
                    {"N", 'N', 10, 2},
                    std::numeric_limits<double>::infinity(),
                    status::valueNotStorable},
        RefusalCase{
            "TextIntoDate", {"D", 'D', 8, 0}, std::string("hello"), status::valueNotStorable},
        RefusalCase{"TimeIntoDate",
                    {"D", 'D', 8, 0},
                    DateTime{{2024, 1, 2}, {3, 4, 5}},
                    status::valueNotStorable},
        RefusalCase{"InvalidDate", {"D", 'D', 8, 0}, Date{2023, 2, 29}, status::valueNotStorable},
        RefusalCase{
            "NotATruthValue", {"L", 'L', 1, 0}, std::string("maybe"), status::valueNotStorable},
        RefusalCase{
            "CyrillicInto1252", {"T", 'C', 10, 0}, std::string("Жук"), status::codePageMismatch},
        RefusalCase{
            "KanjiMemoInto1252", {"M", 'M', 10, 0}, std::string("日本"), status::codePageMismatch},
        RefusalCase{"LongBeyond32Bits",
                    {"I", 'I', 4, 0},
                    std::int64_t{3000000000LL},
                    status::valueNotStorable,
                    7},
        RefusalCase{"DateIntoTimestamp",
                    {"S", '@', 8, 0},
                    std::string("2024-01-01"),
                    status::valueNotStorable,
                    7}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DbaseWriter, AcceptsConvertibleValues) {
  ScratchFolder dir;
  // These conversions lose nothing. -99 becomes -99.00 and fills N(6,2) exactly, and the DateTime
  // as text takes all 19 places of C. A DateTime goes into the date field D because its time is
  // midnight; with any other time it is refused.
  writeTable(
      dir / "t.dbf",
      {{"N", 'N', 6, 2}, {"S", 'N', 4, 2}, {"D", 'D', 8, 0}, {"L", 'L', 1, 0}, {"C", 'C', 19, 0}},
      {{std::string("12.5"), 0.5, std::string("2024-03-01"), std::int64_t{1},
        DateTime{{2024, 3, 1}, {13, 14, 15}}},
       {std::int64_t{-99}, -0.25, DateTime{{2024, 3, 2}, {}}, std::string("F"), 2.5}});
  auto rows = readAll(*openTable(dir / "t.dbf"));
  EXPECT_EQ(rows[0][0], Value(12.5));
  EXPECT_EQ(rows[0][1], Value(0.5));
  EXPECT_EQ(rows[0][2], Value(Date{2024, 3, 1}));
  EXPECT_EQ(rows[0][3], Value(true));
  EXPECT_EQ(rows[0][4], Value(std::string("2024-03-01 13:14:15")));
  // Stored from an integer, but a field with decimals reads back as a float.
  EXPECT_EQ(rows[1][0], Value(-99.0));
  EXPECT_EQ(rows[1][1], Value(-0.25));  // "-.25" in a width of four
  EXPECT_EQ(rows[1][2], Value(Date{2024, 3, 2}));
  EXPECT_EQ(rows[1][3], Value(false));
  EXPECT_EQ(rows[1][4], Value(std::string("2.5")));
}

TEST(DbaseWriter, RowWithWrongFieldCountIsRefused) {
  ScratchFolder dir;
  auto w = DbaseTableWriter::create(dir / "t.dbf", {{"A", 'C', 5, 0}, {"B", 'C', 5, 0}});
  // The row is one value short; it is refused, not filled up with a null.
  EXPECT_EQ(statusOf([&] { w->append({std::string("x")}); }), status::fieldCountMismatch);
}

// A single field declaration that create must reject, and the status it should give.
struct SpecCase {
  const char* label;
  DbaseFieldSpec spec;
  Status expected;
};

class DbaseWriterSpecs : public ::testing::TestWithParam<SpecCase> {};

TEST_P(DbaseWriterSpecs, BadSpecIsRefusedBeforeAnyFileExists) {
  ScratchFolder dir;
  // The refusal must come from create itself, before any row or commit.
  EXPECT_EQ(statusOf([&] { DbaseTableWriter::create(dir / "t.dbf", {GetParam().spec}); }),
            GetParam().expected);
  // Not even a temporary file may remain in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Each case goes just past a limit where there is one: ELEVENCHARS has eleven letters, and a
// character field of 255 or a numeric one of 41 is too wide. N(3,2) fails because the point and
// two decimals use up all three places and leave none in front, whereas N(4,2) is accepted
// elsewhere in these tests.
INSTANTIATE_TEST_SUITE_P(
    Specs, DbaseWriterSpecs,
    ::testing::Values(SpecCase{"NameTooLong", {"ELEVENCHARS", 'C', 5, 0}, status::invalidFieldName},
                      SpecCase{"NameWithBlank", {"MY NAME", 'C', 5, 0}, status::invalidFieldName},
                      SpecCase{"NameStartsWithDigit", {"1ST", 'C', 5, 0}, status::invalidFieldName},
                      SpecCase{"CharTooLong", {"A", 'C', 255, 0}, status::invalidParameter},
                      SpecCase{"NumericTooWide", {"A", 'N', 41, 0}, status::invalidParameter},
                      SpecCase{"NoRoomForPoint", {"A", 'N', 3, 2}, status::invalidParameter},
                      SpecCase{"Level7TypeAtLevel4", {"A", 'I', 4, 0}, status::unsupportedFormat},
                      SpecCase{"UnknownType", {"A", 'X', 4, 0}, status::unsupportedFormat}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DbaseWriter, WithoutCommitNothingIsLeftAndAnEarlierTableSurvives) {
  ScratchFolder dir;
  writeTable(dir / "t.dbf", {{"A", 'C', 5, 0}}, {{std::string("old")}});
  const std::string before = dbase_test::readBytes(dir / "t.dbf");
  {
    // The new table has a memo field, which the old one lacks, so an abandoned memo file would
    // show up in the listing below. Leaving the block destroys the writer without a commit.
    auto w = DbaseTableWriter::create(dir / "t.dbf", {{"B", 'M', 10, 0}});
    w->append({std::string("new")});
  }
  EXPECT_EQ(dbase_test::readBytes(dir / "t.dbf"), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // Both files belong to the earlier table; t.cpg is the code page sidecar written along with it.
  EXPECT_EQ(names, (std::vector<std::string>{"t.cpg", "t.dbf"}));
}

TEST(DbaseWriter, Level4FileLayoutIsWhatOtherReadersExpect) {
  ScratchFolder dir;
  writeTable(dir / "t.dbf", {{"ID", 'N', 5, 0}, {"MEMO", 'M', 10, 0}},
             {{std::int64_t{7}, std::string("m")}}, {.level = 4, .codePage = 866});
  const std::string b = dbase_test::readBytes(dir / "t.dbf");
  // A 32-byte header, two field descriptors of 32 bytes and the terminator make 97. The record
  // adds 16, one for the deletion flag, 5 for ID and 10 for the memo reference, and the end mark
  // one more: 114 bytes in all.
  const std::size_t headerLength = 32 + 2 * 32 + 1;
  ASSERT_EQ(b.size(), headerLength + 16 + 1);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x8B);
  EXPECT_EQ(static_cast<unsigned char>(b[29]), 0x65);  // language driver of code page 866
  // The low byte of the record count, which is stored with its least significant byte first.
  EXPECT_EQ(b[4], 1);
  // Header length and record length are two-byte numbers; 97 and 16 both fit the low byte, so that
  // is all these two checks look at.
  EXPECT_EQ(static_cast<unsigned char>(b[8]), headerLength);
  EXPECT_EQ(b[10], 16);
  EXPECT_EQ(b[headerLength - 1], '\x0D');
  // A blank deletion flag, then 7 set to the right of its five places.
  EXPECT_EQ(b.substr(headerLength, 6), "     7");
  EXPECT_EQ(b.back(), '\x1A');
  EXPECT_EQ(dbase_test::readBytes(dir / "t.cpg"), "866");
  const std::string memo = dbase_test::readBytes(dir / "t.dbt");
  // One 512-byte block for the memo file's own header and one for the single memo.
  ASSERT_EQ(memo.size(), 1024u);
  // The text starts with a fixed four-byte mark. The length 4 must be passed to the string, as its
  // last byte is a zero and would otherwise be dropped.
  EXPECT_EQ(memo.substr(512, 4), std::string("\xFF\xFF\x08\x00", 4));
}

TEST(DbaseCursor, EditsKeepPositionsOverLiveRecordsAndPersist) {
  ScratchFolder dir;
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({std::int64_t{i}, std::string("r") + std::to_string(i)});
  writeTable(dir / "t.dbf", {{"ID", 'N', 5, 0}, {"NOTE", 'M', 10, 0}}, rows);
  {
    // Positions close up after each deletion. From r0 r1 r2 r3 r4, deleting position 1 leaves r0
    // r2 r3 r4, and deleting position 2 then removes r3. The update at position 1 therefore
    // changes r2.
    auto t = openTable(dir / "t.dbf");
    t->deleteRecord(1);  // r1
    t->deleteRecord(2);  // r3, now at position 2
    ASSERT_EQ(t->recordCount(), 3);
    t->updateRecord(1, {std::int64_t{20}, std::string("two")});
    t->appendRecord({std::int64_t{5}, Null{}});
    // No record has ID 6, so the row is added as a new one.
    EXPECT_EQ(t->upsertRecord({std::int64_t{6}, std::string("six")}), UpsertResult::inserted);
    EXPECT_EQ(statusOf([&] {
                Row r;
                // Three live records and two new ones occupy positions 0 to 4, so 5 is the first
                // that is out of range, although the file itself holds more records.
                t->readRecord(5, r);
              }),
              status::recordOutOfRange);
    EXPECT_EQ(statusOf([&] { t->deleteRecord(-1); }), status::recordOutOfRange);
    t->flush();
  }
  // Opened again after the block has closed the first cursor, so the values come from the file and
  // not from that cursor's memory.
  auto t = openTable(dir / "t.dbf");
  const auto back = readAll(*t);
  ASSERT_EQ(back.size(), 5u);
  const std::vector<std::int64_t> ids = {0, 20, 4, 5, 6};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(back[i][0], Value(ids[i]));
  EXPECT_EQ(back[1][1], Value(std::string("two")));
  EXPECT_TRUE(isNull(back[3][1]));
  EXPECT_EQ(back[4][1], Value(std::string("six")));
  // Five written and two appended make 7, of which the two marked as deleted are skipped by
  // recordCount.
  EXPECT_EQ(t->header().recordCount, 7u);  // deleted records stay until a pack
}

TEST(DbaseCursor, ReadsInAnyOrderAcrossBufferWindowsWithDeletedRecords) {
  ScratchFolder dir;
  // Each record is 107 bytes (flag, 6 and 100), which makes 642,000 bytes of record data to move
  // through.
  const int n = 6000;
  {
    auto w = DbaseTableWriter::create(dir / "big.dbf", {{"ID", 'N', 6, 0}, {"PAD", 'C', 100, 0}});
    for (int i = 0; i < n; ++i) w->append({std::int64_t{i}, std::string(50, 'x')});
    w->commit();
  }
  std::vector<std::int64_t> live;
  {
    // Going backwards, a record's ID is still its position when its turn comes, because deletions
    // behind it do not shift it. The block closes the table before it is opened again.
    auto t = openTable(dir / "big.dbf");
    // Delete every seventh record, from the back so positions stay simple.
    for (int i = n - 1; i >= 0; --i)
      if (i % 7 == 3) t->deleteRecord(i);
  }
  // Builds the expected result separately: live[p] is the ID that should be found at position p.
  // ID 3 is deleted, for example, so live[3] is 4; 5143 of the 6000 remain.
  for (int i = 0; i < n; ++i)
    if (i % 7 != 3) live.push_back(i);
  auto t = openTable(dir / "big.dbf", false);
  ASSERT_EQ(t->recordCount(), static_cast<std::int64_t>(live.size()));
  Row row;
  // The first pass reads forwards through every position, stepping over the deleted records.
  for (std::int64_t p = 0; p < t->recordCount(); ++p) {
    t->readRecord(p, row);
    ASSERT_EQ(row[0], Value(live[p])) << p;
  }
  // The second pass runs from the end in steps of three, so each read lies before the last one and
  // the cursor has to move its window backwards.
  for (std::int64_t p = t->recordCount() - 1; p >= 0; p -= 3) {
    t->readRecord(p, row);
    ASSERT_EQ(row[0], Value(live[p])) << p;
  }
}

TEST(DbaseCursor, ProductionIndexFlagOpensForReadingOnly) {
  ScratchFolder dir;
  writeTable(dir / "t.dbf", {{"A", 'C', 5, 0}}, {{std::string("x")}});
  std::string bytes = dbase_test::readBytes(dir / "t.dbf");
  // Byte 28 of the header is the flag for a production index. It is patched into the finished
  // file, and no .mdx file needs to exist for it to count.
  bytes[28] = 1;
  dbase_test::writeBytes(dir / "t.dbf", bytes);
  auto t = openTable(dir / "t.dbf");
  // Read-only despite the exclusive open: the flag decides, not the kind of access.
  EXPECT_TRUE(t->isReadOnly());
  Row row;
  t->readRecord(0, row);
  EXPECT_EQ(row[0], Value(std::string("x")));
  std::string message;
  // The message has to give the reason, the .mdx index, and not merely say that the table cannot
  // be written.
  EXPECT_EQ(statusOf([&] { t->appendRecord({std::string("y")}); }, &message),
            status::tableReadOnly);
  EXPECT_NE(message.find(".mdx"), std::string::npos) << message;
  EXPECT_EQ(statusOf([&] { t->deleteRecord(0); }), status::tableReadOnly);
  // Neither the open, the read nor the refused changes may alter a byte, the header included.
  EXPECT_EQ(dbase_test::readBytes(dir / "t.dbf"), bytes);
}

TEST(DbaseCursor, CharacterFieldDropsTrailingBlanksOnly) {
  ScratchFolder dir;
  // The field is padded to ten places with blanks, so the two blanks at the end of the value
  // cannot be told from padding and are lost. The leading one and the one in the middle stay.
  writeTable(dir / "t.dbf", {{"A", 'C', 10, 0}}, {{std::string(" a b  ")}});
  Row row;
  openTable(dir / "t.dbf")->readRecord(0, row);
  EXPECT_EQ(row[0], Value(std::string(" a b")));
}
