// The quick paths of answer tables against the general ones they stand in for: a plain select
// over a dBASE folder read straight from the table against the same select stepped through
// SQLite, the column survey against the value-by-value text conversion, and an answer written
// through the spool against the same rows written from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "dbase_test_support.h"
#include "dbengine/answer_table.h"
#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/dbase/value_text.h"
#include "dbengine/drivers.h"
#include "dbengine/local_sql.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;

namespace {

FieldDesc field(const std::string& name, FieldType type, int size = 0, int precision = 0) {
  FieldDesc f;
  f.name = name;
  f.type = type;
  f.size = size;
  f.precision = precision;
  return f;
}

struct DirectScansOff {
  DirectScansOff() { setLocalSqlDirectScans(false); }
  ~DirectScansOff() { setLocalSqlDirectScans(true); }
};

struct Answer {
  std::vector<FieldDesc> fields;
  std::vector<Row> rows;
};

Answer runQuery(Database& db, const std::string& query) {
  auto source = db.executeQuery(query);
  Answer answer{source->fields(), {}};
  Row row;
  while (source->next(row)) answer.rows.push_back(row);
  return answer;
}

std::string describe(const FieldDesc& f) {
  return f.name + " " + fieldTypeName(f.type) + "(" + std::to_string(f.size) + "," +
         std::to_string(f.precision) + ") " + f.nativeType;
}

const std::string kLongMemo(70000, 'x');

// A level-4 and a level-7 table whose values reach every conversion a field type goes through.
void makeTables(const ScratchFolder& dir) {
  auto four = DbaseTableWriter::create(dir / "mixed.dbf", {{"NAME", 'C', 12, 0},
                                                           {"PRICE", 'N', 10, 2},
                                                           {"BIG", 'N', 20, 0},
                                                           {"RATIO", 'F', 19, 6},
                                                           {"OK", 'L', 1, 0},
                                                           {"DAY", 'D', 8, 0},
                                                           {"NOTE", 'M', 10, 0},
                                                           {"QTY", 'N', 5, 0}});
  four->append({std::string("Zoë Ærø"), Decimal{"-12.50"}, std::int64_t{INT64_MAX}, 0.000125, true,
                Date{1999, 12, 31}, kLongMemo, std::int64_t{-9999}});
  four->append({Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}});
  four->append({std::string(""), Decimal{"0.00"}, std::int64_t{INT64_MIN + 1}, -1.5e10, false,
                Date{1, 1, 1}, std::string("line\r\nbreak ü"), std::int64_t{0}});
  four->append({std::string("  padded  "), Decimal{"9999999.99"}, std::int64_t{-1}, 123.0, true,
                Date{9999, 12, 31}, std::string(""), std::int64_t{12}});
  four->commit();

  // Enough records for several read blocks, so that rows come back for reuse holding values of
  // other kinds and lengths than the next record's.
  auto cycle = DbaseTableWriter::create(
      dir / "cycle.dbf", {{"NAME", 'C', 12, 0}, {"NOTE", 'M', 10, 0}, {"DAY", 'D', 8, 0}});
  const std::vector<Value> names{std::string("Zoë Ærø"), Null{}, std::string(""),
                                 std::string("  padded  "), std::string("plain")};
  const std::vector<Value> notes{std::string("line\r\nbreak ü"), Null{}, std::string(""),
                                 std::string("short"), std::string(300, 'n')};
  for (int i = 0; i < 3000; ++i)
    cycle->append({names[i % 5], i % 97 == 0 ? Value{kLongMemo} : notes[i % 5 == 4 ? 4 : i % 4],
                   i % 3 ? Value{Date{1900 + i % 200, 1 + i % 12, 1 + i % 28}} : Value{Null{}}});
  cycle->commit();

  auto seven = DbaseTableWriter::create(dir / "seven.dbf",
                                        {{"ID", '+', 4, 0},
                                         {"COUNT", 'I', 4, 0},
                                         {"WEIGHT", 'O', 8, 0},
                                         {"STAMP", '@', 8, 0},
                                         {"LABEL", 'C', 5, 0}},
                                        {.level = 7});
  seven->append({Null{}, std::int64_t{INT32_MIN + 1}, 1.0 / 3.0,
                 DateTime{{2024, 2, 29}, {23, 59, 59, 999}}, std::string("a")});
  seven->append({Null{}, std::int64_t{0}, -0.0, DateTime{{1970, 1, 1}, {0, 0, 0, 0}}, Null{}});
  seven->append({Null{}, Null{}, 1e300, Null{}, std::string("é")});
  seven->append({Null{}, std::int64_t{1}, 2.0, DateTime{{1, 1, 1}, {0, 0, 0, 1}}, Null{}});
  seven->append({Null{}, std::int64_t{2}, 3.0, DateTime{{9999, 12, 31}, {23, 59, 59, 0}}, Null{}});
  seven->append({Null{}, std::int64_t{3}, 4.0, DateTime{{1600, 2, 29}, {12, 0, 0, 500}}, Null{}});
  seven->commit();
}

struct PlainQuery {
  const char* text;
  bool direct;  // read straight from the table
};
void PrintTo(const PlainQuery& q, std::ostream* os) {
  *os << q.text;
}

class DirectScan : public ::testing::TestWithParam<PlainQuery> {
 protected:
  void SetUp() override {
    makeTables(dir);
    db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  }
  ScratchFolder dir;
  std::unique_ptr<Database> db;
};

TEST_P(DirectScan, GivesTheFieldsAndValuesThatSqliteGives) {
  Answer viaSqlite;
  {
    DirectScansOff off;
    viaSqlite = runQuery(*db, GetParam().text);
  }
  const auto before = localSqlDirectScanCount();
  const Answer direct = runQuery(*db, GetParam().text);
  EXPECT_EQ(localSqlDirectScanCount() - before, GetParam().direct ? 1 : 0);

  ASSERT_EQ(direct.fields.size(), viaSqlite.fields.size());
  for (std::size_t i = 0; i < direct.fields.size(); ++i)
    EXPECT_EQ(describe(direct.fields[i]), describe(viaSqlite.fields[i]));
  ASSERT_EQ(direct.rows.size(), viaSqlite.rows.size());
  for (std::size_t r = 0; r < direct.rows.size(); ++r)
    EXPECT_TRUE(direct.rows[r] == viaSqlite.rows[r]) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DirectScan,
    ::testing::Values(PlainQuery{"select NAME,PRICE,BIG,RATIO,OK,DAY,NOTE,QTY from mixed", true},
                      PlainQuery{"SELECT qty , Note,\n\tday FROM MIXED  ", true},
                      PlainQuery{"select ID,COUNT,WEIGHT,STAMP,LABEL from seven", true},
                      PlainQuery{"select label from Seven", true},
                      PlainQuery{"select NOTE,NAME,DAY from cycle", true},
                      // Names quoted as the column selection quotes them.
                      PlainQuery{"select \"COUNT\",LABEL from \"seven\"", true},
                      PlainQuery{"select \"NAME\" from mixed", true},
                      // Everything else is SQLite's to answer.
                      PlainQuery{"select * from mixed", false},
                      PlainQuery{"select NAME, NAME from mixed", false},
                      PlainQuery{"select NAME from mixed where QTY > 0", false},
                      PlainQuery{"select NAME N from mixed", false},
                      PlainQuery{"select rowid from mixed", false},
                      PlainQuery{"select NAME from mixed;", false},
                      PlainQuery{"select \"NOSUCH\" from mixed", false},  // a string, to SQLite
                      PlainQuery{"select \"NAME\" \"N\" from mixed", false},
                      PlainQuery{"select NAME from mixed -- comment", false}));

TEST(DirectScanFailures, AMissingColumnOrTableFailsAsBefore) {
  ScratchFolder dir;
  makeTables(dir);
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  auto statusOf = [&](const std::string& query) {
    try {
      runQuery(*db, query);
    } catch (const EngineError& e) {
      return e.status();
    }
    return status::ok;
  };
  EXPECT_EQ(statusOf("select NOPE from mixed"), status::queryInvalid);
  EXPECT_EQ(statusOf("select NAME from nothere"), status::noSuchTable);
}

TEST(DirectScanFailures, ATableRemovedBeforeTheFirstRowFailsTheQuery) {
  ScratchFolder dir;
  makeTables(dir);
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "through SQLite");
    setLocalSqlDirectScans(direct);
    auto answer = db->executeQuery("select NAME from mixed");
    std::filesystem::copy_file(dir / "mixed.dbf", dir / "keep.bin",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(dir / "mixed.dbf");
    Row row;
    try {
      answer->next(row);
      ADD_FAILURE() << "a row from a removed table";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::queryFailed);
    }
    std::filesystem::rename(dir / "keep.bin", dir / "mixed.dbf");
  }
  setLocalSqlDirectScans(true);
}

// ---------------------------------------------------------------------------------------------
// Survey

// What the survey recorded before it had quick paths: every number through its canonical text,
// every text through the code page.
// Empty when a text does not fit the code page.
std::optional<std::vector<ColumnMaxima>> surveyByText(const std::vector<FieldDesc>& fields,
                                                      const std::vector<Row>& rows, int codePage) {
  TextCodec codec(codePage);
  std::vector<ColumnMaxima> maxima(fields.size());
  for (const auto& row : rows)
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Value& v = row[i];
      if (isNull(v)) continue;
      ColumnMaxima& m = maxima[i];
      ++m.values;
      if (const auto* t = std::get_if<Time>(&v)) m.subSecond |= t->millisecond != 0;
      if (const auto* dt = std::get_if<DateTime>(&v)) m.subSecond |= dt->time.millisecond != 0;
      if (const auto* d = std::get_if<double>(&v); d && !std::isfinite(*d)) {
        m.integerDigits = kMaxFloatWidth + 1;  // no number field holds it
      } else if (const auto n = canonicalNumber(v); n && !std::holds_alternative<std::string>(v)) {
        DecimalParts parts;
        if (splitDecimal(*n, parts)) {
          m.integerDigits =
              std::max(m.integerDigits, std::max(1, static_cast<int>(parts.integer.size())));
          m.decimals = std::max(m.decimals, static_cast<int>(parts.fraction.size()));
          m.negative |= parts.negative;
        }
      }
      const bool textType =
          fields[i].type == FieldType::ftString || fields[i].type == FieldType::ftMemo;
      if (textType || std::holds_alternative<std::string>(v)) {
        const auto bytes = codec.fromUtf8(*valueAsText(v));
        if (!bytes) return std::nullopt;
        m.textBytes = std::max(m.textBytes, static_cast<int>(bytes->size()));
      }
    }
  return maxima;
}

struct SurveyCase {
  const char* name;
  FieldType type;
  std::vector<Value> values;
};
void PrintTo(const SurveyCase& c, std::ostream* os) {
  *os << c.name;
}

class SurveyQuickPaths : public ::testing::TestWithParam<SurveyCase> {};

TEST_P(SurveyQuickPaths, RecordWhatTheTextFormsGive) {
  const std::vector<FieldDesc> fields{field("V", GetParam().type)};
  for (int codePage : {1252, 866, kUtf8CodePage}) {
    SCOPED_TRACE(codePage);
    std::vector<Row> rows;
    for (const auto& v : GetParam().values) rows.push_back({v});
    const auto expected = surveyByText(fields, rows, codePage);
    ColumnSurvey survey(fields, codePage);
    try {
      for (const auto& row : rows) survey.observe(row);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::codePageMismatch);
      EXPECT_FALSE(expected) << "the survey refused a text that fits";
      continue;
    }
    ASSERT_TRUE(expected) << "the survey took a text that does not fit";
    const ColumnMaxima& got = survey.maxima()[0];
    const ColumnMaxima& want = (*expected)[0];
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.textBytes, want.textBytes);
    EXPECT_EQ(got.integerDigits, want.integerDigits);
    EXPECT_EQ(got.decimals, want.decimals);
    EXPECT_EQ(got.negative, want.negative);
    EXPECT_EQ(got.subSecond, want.subSecond);
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// 10^digits, at most 10^18.
std::int64_t integerLimit(int digits) {
  std::int64_t limit = 1;
  for (int i = 0; i < std::min(digits, 18); ++i) limit *= 10;
  return limit;
}

INSTANTIATE_TEST_SUITE_P(
    Values, SurveyQuickPaths,
    ::testing::Values(
        SurveyCase{"Integers",
                   FieldType::ftLargeint,
                   {std::int64_t{0}, std::int64_t{9}, std::int64_t{10}, std::int64_t{-1},
                    std::int64_t{999999999999999999}, std::int64_t{INT64_MAX}}},
        SurveyCase{"SmallestInteger", FieldType::ftLargeint, {std::int64_t{INT64_MIN}}},
        SurveyCase{"ZeroOnly", FieldType::ftInteger, {std::int64_t{0}, Null{}}},
        SurveyCase{"Doubles",
                   FieldType::ftFloat,
                   {0.1, -0.0, 1.0 / 3.0, 123456789012345.0, 1e-7, 2.5e-5, 1e15, 1e16, 1e21,
                    -1.25e-300, 99.990000000000009}},
        SurveyCase{"DoublesNotNumbers", FieldType::ftFloat, {kInf, -kInf, std::nan(""), 2.0}},
        // Once the first values set the digit counts, later ones are told from their magnitude:
        // values whose rounding carries into the next power of ten, a sign met late, the edges
        // of the magnitudes told that way.
        SurveyCase{
            "DoublesAfterTheDigitsAreKnown",
            FieldType::ftFloat,
            {1.0 / 3.0, 123.456, 0.25, 999.9999999999996, 99.99999999999996, 9.999999999999996,
             0.9999999999999996, 0.99999999999999, 0.1, 0.09999999999999999, 9.99999999999999e14,
             999999999999999.4, 999999999999999.6, 5e-5, -2.0 / 3.0, 1e15}},
        SurveyCase{"DoubleCarryingLast", FieldType::ftFloat, {1.0 / 3.0, 55.5, 99.99999999999996}},
        SurveyCase{"NegativeZeroOnly", FieldType::ftFloat, {-0.0}},
        SurveyCase{"Decimals",
                   FieldType::ftBCD,
                   {Decimal{"-0.00"}, Decimal{"00012.3400"}, Decimal{" 7 "}, Decimal{"+5."},
                    Decimal{".5"}, Decimal{"abc"}, Decimal{"-"}, Decimal{""}, Decimal{"1.2.3"}}},
        SurveyCase{"Texts",
                   FieldType::ftString,
                   {std::string(""), std::string("plain"), std::string("Zoë"),
                    std::string(300, 'a'), std::string("Ærø and more")}},
        SurveyCase{"NumbersInTextColumns",
                   FieldType::ftString,
                   {std::int64_t{-42}, 2.5, Decimal{"1.50"}, true, Date{2020, 1, 2}}},
        SurveyCase{"TextsInNumberColumns",
                   FieldType::ftInteger,
                   {std::string("12345"), std::string("x"), std::int64_t{7}}},
        SurveyCase{"Times",
                   FieldType::ftDateTime,
                   {DateTime{{2020, 1, 1}, {1, 2, 3, 0}}, DateTime{{2020, 1, 1}, {1, 2, 3, 4}},
                    Time{1, 2, 3, 5}, Date{2020, 1, 1}, false}}));

// Values of each kind in random order, and the revision the one-pass answer follows: the maxima
// after every row are those of every value's text, and the revision rises exactly when a row
// changes what the layout depends on.
TEST(SurveyOfValues, MaximaAndRevisionsFollowEveryRow) {
  const std::vector<FieldDesc> fields{field("F", FieldType::ftFloat), field("T", FieldType::ftMemo),
                                      field("I", FieldType::ftLargeint),
                                      field("D", FieldType::ftDateTime),
                                      field("N", FieldType::ftInteger)};
  std::mt19937_64 random(1217);
  std::vector<Row> rows;
  for (int i = 0; i < 40000; ++i) {
    // Larger magnitudes come in one by one, so that a value often has one digit more before the
    // point than any before it.
    const int growing = static_cast<int>(random() % (1 + i / 1700));
    double d =
        static_cast<double>(random() % 1000000007) / 1000000007.0 * std::pow(10.0, growing - 8);
    if (i % 5 == 0) d = std::nextafter(std::pow(10.0, growing - 9), 0.0);  // carries at 15 digits
    std::int64_t n =
        static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(integerLimit(growing)));
    if (i > 30000 && i % 7 == 0) d = -d, n = -n;
    std::string text(random() % (1 + i / 1000), 'x');
    if (i % 101 == 0 && !text.empty()) text = text.substr(0, text.size() - 1) + "\xC3\xA9";  // é
    const Value dateTime =
        DateTime{{2000 + i % 30, 1 + i % 12, 1 + i % 28},
                 {i % 24, i % 60, i % 60, i > 25000 && i % 3 == 0 ? i % 1000 : 0}};
    const Value mixed = i % 997 == 0 ? Value{std::string(i / 997 % 9, '7')} : Value{n};
    rows.push_back({d, text, n, dateTime, mixed});
  }
  ColumnSurvey survey(fields, 1252);
  std::vector<ColumnMaxima> expected(fields.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto before = survey.maxima();
    const auto revision = survey.revision();
    survey.observe(rows[r]);
    const auto& after = survey.maxima();
    bool changed = false;
    for (std::size_t c = 0; c < after.size(); ++c)
      changed |= (before[c].values > 0) != (after[c].values > 0) ||
                 before[c].kinds != after[c].kinds || before[c].textBytes != after[c].textBytes ||
                 before[c].integerDigits != after[c].integerDigits ||
                 before[c].decimals != after[c].decimals ||
                 before[c].negative != after[c].negative ||
                 before[c].subSecond != after[c].subSecond ||
                 before[c].overflowRecord != after[c].overflowRecord;
    ASSERT_EQ(survey.revision() != revision, changed) << r;
    const auto one = surveyByText(fields, {rows[r]}, 1252);
    ASSERT_TRUE(one);
    for (std::size_t c = 0; c < fields.size(); ++c) {
      auto& e = expected[c];
      e.integerDigits = std::max(e.integerDigits, (*one)[c].integerDigits);
      e.decimals = std::max(e.decimals, (*one)[c].decimals);
      e.negative |= (*one)[c].negative;
      e.subSecond |= (*one)[c].subSecond;
      e.textBytes = std::max(e.textBytes, (*one)[c].textBytes);
      SCOPED_TRACE(fields[c].name + " after row " + std::to_string(r));
      ASSERT_EQ(after[c].integerDigits, e.integerDigits);
      ASSERT_EQ(after[c].decimals, e.decimals);
      ASSERT_EQ(after[c].negative, e.negative);
      ASSERT_EQ(after[c].subSecond, e.subSecond);
      ASSERT_EQ(after[c].textBytes, e.textBytes);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers written into N fields

struct NumberCase {
  int width;
  int decimals;
  Value value;
};
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << "N(" << c.width << "," << c.decimals << ") ";
  if (const auto* d = std::get_if<Decimal>(&c.value)) *os << "decimal \"" << d->text << "\"";
  if (const auto* f = std::get_if<double>(&c.value)) *os << "double " << *f;
}

class NumberFields : public ::testing::TestWithParam<NumberCase> {};

// The field's bytes are those that the number's canonical text fitted to the field gives, and a
// number that does not fit that way is refused.
TEST_P(NumberFields, HoldTheFittedCanonicalText) {
  const auto& c = GetParam();
  std::optional<std::string> expected;
  DecimalParts parts;
  if (const auto text = canonicalNumber(c.value); text && splitDecimal(*text, parts))
    expected = fitNumeric(parts, c.width, c.decimals);

  ScratchFolder dir;
  auto writer = DbaseTableWriter::create(dir / "n.dbf", {{"V", 'N', c.width, c.decimals}});
  try {
    writer->append({c.value});
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), status::valueNotStorable);
    EXPECT_FALSE(expected) << "refused, but fits as \"" << *expected << "\"";
    return;
  }
  ASSERT_TRUE(expected) << "written, but does not fit";
  writer->commit();
  const std::string bytes = dbase_test::readBytes(dir / "n.dbf");
  const std::size_t record = 32 + 32 + 1;
  EXPECT_EQ(bytes.substr(record + 1, static_cast<std::size_t>(c.width)), *expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumberFields,
    ::testing::Values(NumberCase{12, 2, Decimal{"-12.50"}}, NumberCase{12, 2, Decimal{"0.00"}},
                      NumberCase{12, 2, Decimal{"-0.00"}}, NumberCase{12, 2, Decimal{" 7 "}},
                      NumberCase{12, 2, Decimal{"+5."}}, NumberCase{12, 2, Decimal{".5"}},
                      NumberCase{12, 2, Decimal{"00012.3400"}}, NumberCase{12, 2, Decimal{"1.234"}},
                      NumberCase{12, 2, Decimal{"abc"}}, NumberCase{12, 2, Decimal{""}},
                      NumberCase{12, 2, Decimal{"-"}}, NumberCase{12, 2, Decimal{"1.2.3"}},
                      NumberCase{4, 2, Decimal{"0.5"}}, NumberCase{3, 1, Decimal{"0.55"}},
                      NumberCase{4, 2, Decimal{"-0.5"}}, NumberCase{5, 2, Decimal{"-0.5"}},
                      NumberCase{5, 2, Decimal{"123.4"}}, NumberCase{6, 2, Decimal{"123.4"}},
                      NumberCase{3, 0, Decimal{"999"}}, NumberCase{3, 0, Decimal{"-99"}},
                      NumberCase{3, 0, Decimal{"1000"}},
                      NumberCase{20, 0, Decimal{"99999999999999999999"}},
                      NumberCase{20, 15, Decimal{"0.123456789012345"}},
                      NumberCase{10, 0, Decimal{"0"}}, NumberCase{12, 2, 12.5},
                      NumberCase{12, 2, -0.0}, NumberCase{12, 2, 0.1}, NumberCase{12, 2, 1.0 / 3.0},
                      NumberCase{20, 15, 1.0 / 3.0}, NumberCase{20, 6, 1e-7},
                      NumberCase{20, 10, 1e-7}, NumberCase{20, 0, 1e19}, NumberCase{20, 0, 1e20},
                      NumberCase{20, 6, 123456789012345.0}, NumberCase{4, 2, 0.25},
                      NumberCase{20, 2, std::numeric_limits<double>::infinity()},
                      NumberCase{20, 2, std::nan("")}));

// ---------------------------------------------------------------------------------------------
// Spool

class RowsSource final : public RowSource {
 public:
  RowsSource(std::vector<FieldDesc> fields, const std::vector<Row>& rows)
      : fields_(std::move(fields)), rows_(rows) {}
  const std::vector<FieldDesc>& fields() const override { return fields_; }
  bool next(Row& row) override {
    if (at_ >= rows_.size()) return false;
    row = rows_[at_++];
    return true;
  }

 private:
  std::vector<FieldDesc> fields_;
  const std::vector<Row>& rows_;
  std::size_t at_ = 0;
};

// Rows whose encoded sizes vary, so values straddle the spool's blocks, texts longer than a
// block, and a last row that sends the answer through the spool.
std::vector<Row> spoolRows() {
  std::vector<Row> rows;
  const std::string big(3 << 20, 'b');
  for (int i = 0; i < 20000; ++i) {
    Row row;
    row.push_back(i % 7 == 0 ? Value{Null{}} : Value{std::int64_t{i} * (i % 2 ? -1 : 1) * 977});
    row.push_back(i % 5 == 0 ? Value{Null{}} : Value{i / 7.0});
    row.push_back(std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)));
    row.push_back(i == 3 || i == 15000 ? Value{big + std::to_string(i)}
                                       : Value{std::string(i % 3 ? "ünï" : "") + "memo"});
    row.push_back(Decimal{std::to_string(i) + ".5"});
    row.push_back(Date{1900 + i % 200, 1 + i % 12, 1 + i % 28});
    row.push_back(DateTime{{2000, 1 + i % 12, 1 + i % 28}, {i % 24, i % 60, i % 60, i % 3}});
    row.push_back(i % 3 == 0 ? Value{Null{}} : Value{i % 2 == 0});
    row.push_back(std::int64_t{i % 2 ? INT64_MIN : INT64_MAX});
    // Dates and times with parts in and out of their usual ranges, in a column measured from its
    // values; its last value turns it into a memo, so the table written as the rows came is given
    // up and written again from the spool.
    const Time time{i % 40, i % 70, i % 65, i % 1100};
    const Date date{i - 10000, i % 20, i % 40};
    row.push_back(i == 19999   ? Value{std::string(300, 'w')}
                  : i % 3 == 0 ? Value{time}
                  : i % 3 == 1 ? Value{date}
                               : Value{DateTime{date, time}});
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(AnswerSpool, TheTableEqualsOneWrittenFromTheRowsInMemory) {
  ScratchFolder dir;
  using enum FieldType;
  const std::vector<FieldDesc> fields{field("I", ftLargeint),    field("F", ftFloat),
                                      field("S", ftString, 100), field("M", ftMemo),
                                      field("B", ftBCD, 9, 1),   field("D", ftDate),
                                      field("T", ftDateTime),    field("L", ftBoolean),
                                      field("X", ftLargeint),    field("W", ftMemo)};
  const auto rows = spoolRows();

  RowsSource source(fields, rows);
  std::int64_t lastProgress = 0;
  EXPECT_EQ(writeDbaseAnswer(source, dir / "spooled.dbf", false, {},
                             [&](std::int64_t n) {
                               lastProgress = n;
                               return true;
                             }),
            static_cast<std::int64_t>(rows.size()));
  EXPECT_GT(lastProgress, 0);

  ColumnSurvey survey(fields, 1252);
  for (const auto& row : rows) survey.observe(row);
  auto writer =
      DbaseTableWriter::create(dir / "direct.dbf", planFieldSpecs(fields, survey.maxima()));
  for (const auto& row : rows) writer->append(row);
  writer->commit();

  EXPECT_TRUE(dbase_test::readBytes(dir / "spooled.dbf") ==
              dbase_test::readBytes(dir / "direct.dbf"));
  const auto spooledMemo = dbase_test::readBytes(dir / "spooled.dbt");
  auto directMemo = dbase_test::readBytes(dir / "direct.dbt");
  ASSERT_EQ(spooledMemo.size(), directMemo.size());
  // The memo header names its table.
  EXPECT_TRUE(spooledMemo.substr(512) == directMemo.substr(512));
  // Nothing but the table is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 6);  // two tables with their memo and code page files
}

// Writes `rows` as a table planned from a survey of them all, as the spooled answer does.
void writeSurveyed(const std::vector<FieldDesc>& fields, const std::vector<Row>& rows,
                   const std::filesystem::path& target, int level = 4) {
  ColumnSurvey survey(fields, 1252);
  for (const auto& row : rows) survey.observe(row);
  auto writer = DbaseTableWriter::create(target, planFieldSpecs(fields, survey.maxima(), level),
                                         {.level = level});
  for (const auto& row : rows) writer->append(row);
  writer->commit();
}

// Rows of declared fields only; times and date-times have milliseconds from row `firstMs` on
// (none when it is past the end).
std::vector<Row> declaredRows(std::size_t firstMs) {
  std::vector<Row> rows;
  for (int i = 0; i < 20000; ++i) {
    const int ms = static_cast<std::size_t>(i) >= firstMs ? 1 + i % 999 : 0;
    Row row;
    row.push_back(i % 7 == 0 ? Value{Null{}} : Value{std::int64_t{i} * 977});
    row.push_back(std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)));
    row.push_back(Date{1700 + i % 450, 1 + i % 12, 1 + i % 28});
    row.push_back(i % 11 == 0 ? Value{Null{}}
                              : Value{DateTime{{2000, 1 + i % 12, 1 + i % 28},
                                               {i % 24, i % 60, i % 60, i % 2 ? ms : 0}}});
    row.push_back(Time{i % 24, i % 60, i % 60, ms});
    row.push_back(i % 3 == 0 ? Value{Null{}} : Value{i % 2 == 0});
    row.push_back(Decimal{std::to_string(i % 1000) + ".5"});
    row.push_back(i % 5 == 0 ? Value{Null{}}
                  : i % 5 == 1
                      ? Value{std::string()}
                      : Value{"memo ünï " + std::to_string(i) + std::string(i % 700, 'm')});
    rows.push_back(std::move(row));
  }
  return rows;
}

class AnswerAsTheyCome : public ::testing::TestWithParam<std::size_t> {};

// Where every field is declared the rows go straight into the table; a time or date-time field
// grows in the records already written when milliseconds first show. The table is the one
// planned from a survey of all the rows, byte for byte.
TEST_P(AnswerAsTheyCome, TheTableEqualsOnePlannedFromAllTheRows) {
  ScratchFolder dir;
  using enum FieldType;
  std::vector<FieldDesc> fields{field("I", ftLargeint),  field("S", ftString, 100),
                                field("D", ftDate),      field("T", ftDateTime),
                                field("H", ftTime),      field("L", ftBoolean),
                                field("B", ftBCD, 9, 1), field("M", ftMemo)};
  fields.back().nativeType = "M";  // a dBASE memo field, as a dBASE source describes it
  ASSERT_FALSE(
      std::ranges::any_of(surveyNeeds(fields), [](auto need) { return need == SurveyNeed::all; }));
  const auto rows = declaredRows(GetParam());
  RowsSource source(fields, rows);
  EXPECT_EQ(writeDbaseAnswer(source, dir / "streamed.dbf", false, {}),
            static_cast<std::int64_t>(rows.size()));
  writeSurveyed(fields, rows, dir / "planned.dbf");
  EXPECT_TRUE(dbase_test::readBytes(dir / "streamed.dbf") ==
              dbase_test::readBytes(dir / "planned.dbf"));
  // The memo header names its table.
  EXPECT_TRUE(dbase_test::readBytes(dir / "streamed.dbt").substr(512) ==
              dbase_test::readBytes(dir / "planned.dbt").substr(512));
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  auto table = db->openTable("streamed", false);
  const bool widened = GetParam() < rows.size();
  EXPECT_EQ(table->fields()[3].size, widened ? 23 : 19);
  EXPECT_EQ(table->fields()[4].size, widened ? 12 : 8);
  Row back;
  table->readRecord(19999, back);
  EXPECT_EQ(back[3],
            Value(std::string(widened ? "2000-08-08 07:19:19.020" : "2000-08-08 07:19:19")));
}

// What happens in a measured answer's rows after the first layout is planned.
struct MeasuredCase {
  const char* name;
  std::size_t at;      // the row where `change` shows
  const char* change;  // "" none, "memo", "textAmongNumbers", "overflow", "blankDay",
                       // "creep"
};

// Rows of columns that declare nothing, so every layout comes from the values: texts that grow
// (with trailing blanks and empty ones among them), doubles that gain digits before and after
// the point, whole numbers that grow, decimals that gain places, a column without a value until
// late. `c.change` adds what the written records cannot follow.
std::vector<Row> measuredRows(const MeasuredCase& c) {
  std::vector<Row> rows;
  const std::string change = c.change;
  for (int i = 0; i < 20000; ++i) {
    const bool late = i >= 17000;
    Row row;
    std::string text = "t" + std::to_string(i % 1000) + std::string(late ? i % 61 : i % 13, 'x');
    if (i % 9 == 0) text += "  ";
    if (i % 31 == 0) text.clear();
    row.push_back(i % 17 == 0 ? Value{Null{}} : Value{text});
    double d = (i + 1) / 3.0;
    if (i == 18500) d = 0.000123456789012345;
    row.push_back(i % 13 == 0 ? Value{Null{}} : Value{i % 2 ? d : -d});
    row.push_back(std::int64_t{late ? i * 1000003LL : i % 100});
    row.push_back(Decimal{std::to_string(i % 500) + (i > 19000 ? ".125" : ".5")});
    row.push_back(i < 18000 ? Value{Null{}} : Value{std::int64_t{i}});
    row.push_back(Date{1700 + i % 450, 1 + i % 12, 1 + i % 28});
    if (static_cast<std::size_t>(i) == c.at) {
      if (change == "memo") row[0] = std::string(300, 'm') + " ";
      if (change == "textAmongNumbers") row[2] = std::string("12 units");
      if (change == "overflow") row[1] = 1e300;
      if (change == "blankDay") row[5] = std::string("not a day");
    }
    // A text a little longer every few rows: the records would be rewritten again and again.
    if (change == "creep" && static_cast<std::size_t>(i) >= c.at)
      row[0] = std::string(40 + (static_cast<std::size_t>(i) - c.at) / 20, 'c');
    rows.push_back(std::move(row));
  }
  return rows;
}

class MeasuredAnswerAsItComes : public ::testing::TestWithParam<MeasuredCase> {};

// Columns without a declared extent are laid out from their values while the rows go straight
// into the table; fields grow in the records already written, and where they cannot follow, the
// table comes from the spool. Either way it is the one planned from a survey of all the rows,
// byte for byte, and nothing is left beside it.
TEST_P(MeasuredAnswerAsItComes, TheTableEqualsOnePlannedFromAllTheRows) {
  ScratchFolder dir;
  using enum FieldType;
  std::vector<FieldDesc> fields{field("S", ftString), field("R", ftFloat),   field("U", ftUnknown),
                                field("B", ftBCD),    field("N", ftUnknown), field("X", ftUnknown)};
  for (auto i : {2, 4, 5}) fields[i].undeclared = true;
  ASSERT_TRUE(
      std::ranges::all_of(surveyNeeds(fields), [](auto need) { return need == SurveyNeed::all; }));
  const auto rows = measuredRows(GetParam());
  RowsSource source(fields, rows);
  if (std::string(GetParam().change) == "overflow") {
    try {
      writeDbaseAnswer(source, dir / "streamed.dbf", false, {});
      FAIL() << "1e300 was written";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::valueNotStorable);
      EXPECT_NE(std::string(e.what()).find("Record " + std::to_string(GetParam().at + 1) +
                                           ", field R: the number 1e+300 cannot be stored"),
                std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    return;
  }
  EXPECT_EQ(writeDbaseAnswer(source, dir / "streamed.dbf", false, {}),
            static_cast<std::int64_t>(rows.size()));
  writeSurveyed(fields, rows, dir / "planned.dbf");
  EXPECT_TRUE(dbase_test::readBytes(dir / "streamed.dbf") ==
              dbase_test::readBytes(dir / "planned.dbf"));
  const bool memo = std::filesystem::exists(dir / "planned.dbt");
  EXPECT_EQ(std::filesystem::exists(dir / "streamed.dbt"), memo);
  if (memo)
    EXPECT_TRUE(dbase_test::readBytes(dir / "streamed.dbt").substr(512) ==
                dbase_test::readBytes(dir / "planned.dbt").substr(512));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, memo ? 6 : 4);  // two tables with their code page (and memo) files

  // The layout the last rows asked for, read back as they were given.
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  auto table = db->openTable("streamed", false);
  Row back;
  table->readRecord(18500, back);
  EXPECT_EQ(back[1], Value(-0.000123456789012345));
  if (std::string(GetParam().change) == "textAmongNumbers")
    EXPECT_EQ(back[2], Value(std::to_string(18500LL * 1000003)));
  else
    EXPECT_EQ(back[2], Value(std::int64_t{18500LL * 1000003}));
  EXPECT_EQ(back[4], Value(std::int64_t{18500}));
  table->readRecord(19997, back);
  if (std::string(GetParam().change) == "creep")
    EXPECT_EQ(back[0], Value(std::string(40 + (19997 - GetParam().at) / 20, 'c')));
  else
    EXPECT_EQ(back[0], Value(std::string("t997") + std::string(19997 % 61, 'x')));
}

INSTANTIATE_TEST_SUITE_P(Changes, MeasuredAnswerAsItComes,
                         ::testing::Values(MeasuredCase{"GrowthOnly", SIZE_MAX, ""},
                                           MeasuredCase{"MemoEarly", 100, "memo"},
                                           MeasuredCase{"MemoAfterRecordsWent", 17500, "memo"},
                                           MeasuredCase{"MemoLast", 19999, "memo"},
                                           MeasuredCase{"TextAmongNumbers", 16500,
                                                        "textAmongNumbers"},
                                           MeasuredCase{"TextAmongDays", 19998, "blankDay"},
                                           MeasuredCase{"TextGrowingRowByRow", 16500, "creep"},
                                           MeasuredCase{"Overflow", 17001, "overflow"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayField, FollowsOnlyWhatTheRecordsWrittenCanHold) {
  ScratchFolder dir;
  auto writer = DbaseTableWriter::create(
      dir / "t.dbf",
      {{"S", 'C', 3, 0}, {"N", 'N', 3, 0}, {"F", 'F', 6, 3}, {"E", 'C', 1, 0}, {"M", 'M', 10, 0}});
  writer->append({std::string("ab "), std::int64_t{-12}, -0.5, Null{}, std::string("memo")});
  writer->append({Null{}, Null{}, 1.25, Null{}, Null{}});
  struct Step {
    std::size_t field;
    DbaseFieldSpec spec;
    bool follows;
  };
  const std::vector<Step> steps{
      {0, {"S", 'C', 2, 0}, false},   // shorter
      {0, {"S", 'N', 5, 0}, false},   // texts are no numbers
      {1, {"N", 'N', 4, 1}, false},   // no room for "-12.0"
      {2, {"F", 'F', 7, 5}, false},   // places, but no room for the integer digits
      {4, {"M", 'C', 10, 0}, false},  // a memo stays one
      {3, {"E", 'M', 10, 0}, false},  // and none is made
      {0, {"T", 'C', 5, 0}, false},   // another name
      {0, {"S", 'C', 5, 0}, true},   {1, {"N", 'N', 6, 1}, true},  {2, {"F", 'F', 11, 5}, true},
      {1, {"N", 'N', 7, 1}, true},   {2, {"F", 'F', 12, 5}, true},  // wider, the same places
      {1, {"N", 'F', 8, 2}, true},   {3, {"E", 'D', 8, 0}, true},  {3, {"E", 'L', 1, 0}, true},
  };
  for (const auto& step : steps)
    EXPECT_EQ(writer->relayField(step.field, step.spec), step.follows)
        << step.spec.name << " " << step.spec.type << "(" << step.spec.length << ","
        << step.spec.decimals << ")";
  writer->append({std::string("abcde"), 12345.5, 1234.12345, true, Null{}});
  writer->commit();

  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  auto table = db->openTable("t", false);
  EXPECT_EQ(table->fields()[1].nativeType, "F(8,2)");
  EXPECT_EQ(table->fields()[2].nativeType, "F(12,5)");
  EXPECT_EQ(table->fields()[3].nativeType, "L");
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(row, (Row{std::string("ab"), -12.0, -0.5, Null{}, std::string("memo")}));
  table->readRecord(1, row);
  EXPECT_EQ(row, (Row{std::string(), Null{}, 1.25, Null{}, Null{}}));  // a blank C reads as ""
  table->readRecord(2, row);
  EXPECT_EQ(row, (Row{std::string("abcde"), 12345.5, 1234.12345, true, Null{}}));
}

TEST(WidenCharacterField, OnlyLetsACharacterFieldGrowTo254) {
  ScratchFolder dir;
  auto writer = DbaseTableWriter::create(dir / "t.dbf", {{"S", 'C', 10, 0}, {"N", 'N', 5, 0}});
  writer->append({std::string("abc"), std::int64_t{1}});
  for (const auto& [field, length] :
       std::vector<std::pair<std::size_t, int>>{{1, 8}, {0, 10}, {0, 9}, {0, 255}, {2, 20}}) {
    try {
      writer->widenCharacterField(field, length);
      ADD_FAILURE() << "field " << field << " widened to " << length;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::invalidParameter) << e.what();
    }
  }
  writer->widenCharacterField(0, 254);
  writer->append({std::string(254, 'x'), std::int64_t{2}});
  writer->commit();
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  auto table = db->openTable("t", false);
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(row, (Row{std::string("abc"), std::int64_t{1}}));
  table->readRecord(1, row);
  EXPECT_EQ(row, (Row{std::string(254, 'x'), std::int64_t{2}}));
}

// Milliseconds never, in the first row, in the row where records have gone to disk already,
// in the last row.
INSTANTIATE_TEST_SUITE_P(FirstMilliseconds, AnswerAsTheyCome,
                         ::testing::Values(SIZE_MAX, 0, 15000, 19999));

// A field the planner takes from the source alone gets the same spec whatever the rows hold;
// one that needs only milliseconds changes with nothing else.
TEST(SurveyNeeds, NameEveryFieldWhosePlanTheRowsChange) {
  using enum FieldType;
  std::vector<FieldDesc> fields{
      field("A", ftSmallint),     field("B", ftInteger),    field("C", ftLargeint),
      field("D", ftAutoInc),      field("E", ftBoolean),    field("F", ftDate),
      field("G", ftDateTime),     field("H", ftTime),       field("I", ftFloat),
      field("J", ftCurrency),     field("K", ftBCD, 10, 2), field("L", ftBCD, 30, 2),
      field("M", ftBCD),          field("N", ftString, 30), field("O", ftString),
      field("P", ftFixedChar, 4), field("Q", ftMemo),       field("R", ftBlob),
      field("S", ftUnknown)};
  for (const char* native : {"C(30)", "N(12,2)", "F(20,4)", "L", "D", "M", "I", "+", "O", "@"}) {
    fields.push_back(field(std::string("X") + native[0], ftString, 10));
    fields.back().nativeType = native;
  }
  fields.push_back(field("U", ftInteger));
  fields.back().undeclared = true;

  std::vector<ColumnMaxima> none(fields.size()), subSecond(fields.size()), values(fields.size());
  for (auto& m : subSecond) m.subSecond = true;
  for (auto& m : values) {
    m.values = 5, m.kinds = kindText | kindInteger, m.textBytes = 300;
    m.integerDigits = 9, m.decimals = 3, m.negative = true;
  }
  for (int level : {4, 7}) {
    const auto needs = surveyNeeds(fields, level);
    const auto plain = planFieldSpecs(fields, none, level);
    const auto withMs = planFieldSpecs(fields, subSecond, level);
    const auto measured = planFieldSpecs(fields, values, level);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(fields[i].name + " at level " + std::to_string(level));
      if (needs[i] == SurveyNeed::all) {
        EXPECT_NE(plain[i], measured[i]) << "planned alike whatever the rows hold";
        continue;
      }
      EXPECT_EQ(plain[i], measured[i]);
      if (needs[i] == SurveyNeed::none) EXPECT_EQ(plain[i], withMs[i]);
      if (needs[i] == SurveyNeed::subSecond) {
        EXPECT_EQ(plain[i].type, 'C');
        EXPECT_GT(withMs[i].length, plain[i].length);
      }
    }
  }
}

// A source that fails after `failAt` rows, as a damaged table or a lost connection does.
class FailingSource final : public RowSource {
 public:
  FailingSource(std::vector<FieldDesc> fields, const std::vector<Row>& rows, std::size_t failAt)
      : inner_(std::move(fields), rows), failAt_(failAt) {}
  const std::vector<FieldDesc>& fields() const override { return inner_.fields(); }
  bool next(Row& row) override {
    if (served_++ == failAt_)
      throw EngineError::fromStatus(status::corruptTable, {"record " + std::to_string(failAt_)});
    return inner_.next(row);
  }

 private:
  RowsSource inner_;
  std::size_t failAt_;
  std::size_t served_ = 0;
};

struct StopCase {
  const char* name;
  bool declared;                 // every field declared; else one laid out from its values
  std::size_t failAt;            // rows before the source fails; SIZE_MAX: never
  std::int64_t cancelAfterCall;  // progress calls before it says stop; -1: never
  Status expected;
  // A text too long for a character field late in the rows: the table written so far is given
  // up for one written from the spool.
  bool memoLate = false;
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(AnswerStops, LeaveNothingBehindAndReportWhy) {
  ScratchFolder dir;
  const std::vector<FieldDesc> fields{
      field("N", FieldType::ftLargeint),
      field("S", FieldType::ftString, GetParam().declared ? 20 : 0)};
  std::vector<Row> rows;
  const int count =
      GetParam().memoLate ? 20000 : 10000;  // past the rows the layout is planned from
  for (int i = 0; i < count; ++i) rows.push_back({std::int64_t{i}, std::to_string(i)});
  if (GetParam().memoLate) rows[18000][1] = std::string(300, 'm');
  FailingSource source(fields, rows, GetParam().failAt);
  std::int64_t calls = 0;
  try {
    writeDbaseAnswer(source, dir / "out.dbf", true, {}, [&](std::int64_t) {
      return GetParam().cancelAfterCall < 0 || calls++ < GetParam().cancelAfterCall;
    });
    ADD_FAILURE() << "the answer was written";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), GetParam().expected) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerStops,
    ::testing::Values(
        StopCase{"SourceFailsAtOnce", false, 0, -1, status::corruptTable},
        StopCase{"SourceFailsInsideABatch", false, 700, -1, status::corruptTable},
        StopCase{"SourceFailsLate", false, 9999, -1, status::corruptTable},
        StopCase{"StoppedWhileReading", false, SIZE_MAX, 2, status::cancelled},
        StopCase{"StoppedLate", false, SIZE_MAX, 8, status::cancelled},
        StopCase{"GivenUpThenSourceFails", false, 19999, -1, status::corruptTable, true},
        StopCase{"StoppedWhileWritingFromTheSpool", false, SIZE_MAX, 22, status::cancelled, true},
        StopCase{"OnePassSourceFailsAtOnce", true, 0, -1, status::corruptTable},
        StopCase{"OnePassSourceFailsInsideABatch", true, 700, -1, status::corruptTable},
        StopCase{"OnePassSourceFailsLate", true, 9999, -1, status::corruptTable},
        StopCase{"OnePassStoppedEarly", true, SIZE_MAX, 2, status::cancelled},
        StopCase{"OnePassStoppedLate", true, SIZE_MAX, 8, status::cancelled}));

}  // namespace
