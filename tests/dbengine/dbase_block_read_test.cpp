// Block reads (readRecords) against record-by-record reads (readRecord) of the same tables: the
// block path decodes common fields by hand into rows that still hold the previous block's
// values, so every awkward stored form must come out as the same value or the same error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/drivers.h"
#include "dbengine/local_sql.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::rawDbf;
using dbase_test::RawField;
using dbase_test::ScratchFolder;

namespace {

std::string block(std::string content, std::size_t size = 512) {
  content.resize(size, '\0');
  return content;
}

// What a run of reads gave: the rows read before anything failed, and the failure.
struct Outcome {
  std::vector<Row> rows;
  Status status = status::ok;
  std::string message;
};

Outcome oneByOne(TableCursor& t, std::int64_t first, std::size_t count) {
  Outcome out;
  for (std::size_t i = 0; i < count; ++i) {
    Row row;
    try {
      t.readRecord(first + static_cast<std::int64_t>(i), row);
    } catch (const EngineError& e) {
      out.status = e.status();
      out.message = e.what();
      return out;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// `rows` keeps whatever earlier reads left in it, as a reader that reuses its block does.
Outcome inBlock(TableCursor& t, std::int64_t first, std::vector<Row>& rows) {
  Outcome out;
  try {
    t.readRecords(first, std::span<Row>(rows));
    out.rows = rows;
  } catch (const EngineError& e) {
    out.status = e.status();
    out.message = e.what();
    // The rows before the failing one are filled; which one failed shows in the reference.
    out.rows.assign(rows.begin(), rows.end());
  }
  return out;
}

// Values compare as equal when both are the same NaN-free value; doubles bit for bit.
bool sameValue(const Value& a, const Value& b) {
  const auto* x = std::get_if<double>(&a);
  const auto* y = std::get_if<double>(&b);
  if (x && y) return std::memcmp(x, y, sizeof(double)) == 0;
  return a == b;
}

void expectSame(const Outcome& reference, const Outcome& block, const std::string& where) {
  EXPECT_EQ(block.status, reference.status) << where;
  EXPECT_EQ(block.message, reference.message) << where;
  ASSERT_GE(block.rows.size(), reference.rows.size()) << where;
  for (std::size_t r = 0; r < reference.rows.size(); ++r) {
    ASSERT_EQ(block.rows[r].size(), reference.rows[r].size()) << where << " row " << r;
    for (std::size_t c = 0; c < reference.rows[r].size(); ++c)
      EXPECT_TRUE(sameValue(block.rows[r][c], reference.rows[r][c]))
          << where << " row " << r << " field " << c << " index " << block.rows[r][c].index()
          << " vs " << reference.rows[r][c].index();
  }
  if (reference.status == status::ok) EXPECT_EQ(block.rows.size(), reference.rows.size()) << where;
}

// Walks the whole table in blocks of `size` (and one block past the end), comparing each block.
void compareWalk(TableCursor& t, std::size_t size, const std::string& name) {
  const std::int64_t count = t.recordCount();
  // Stale values of every kind, so reuse must replace types as well as contents.
  std::vector<Row> rows(size, Row{std::string("stale text that is long enough to be on the heap"),
                                  Decimal{"-123.4500"}, std::int64_t{7}, Date{1999, 12, 31}});
  for (std::int64_t first = 0; first <= count; first += static_cast<std::int64_t>(size)) {
    const std::string where =
        name + " block " + std::to_string(size) + " from " + std::to_string(first);
    const Outcome reference = oneByOne(t, first, size);
    expectSame(reference, inBlock(t, first, rows), where);
  }
}

struct Fixture {
  Fixture(std::string name, std::vector<RawField> fields, std::vector<std::string> records,
          std::uint8_t version = 0x03, std::optional<int> codePage = std::nullopt)
      : name(std::move(name)),
        fields(std::move(fields)),
        records(std::move(records)),
        version(version),
        codePage(codePage) {}
  std::string name;
  std::vector<RawField> fields;
  std::vector<std::string> records;  // whole records, deletion flag first
  std::uint8_t version = 0x03;
  std::optional<int> codePage;
  std::string memo;  // .dbt bytes when the table has memo fields
};

std::ostream& operator<<(std::ostream& os, const Fixture& f) {
  return os << f.name;
}

// Live records, each given as stored after its deletion flag.
std::vector<std::string> column(std::initializer_list<std::string> values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(" " + v);
  return out;
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  {
    // Deleted records first, last, in runs and alone, so blocks of 1, 2 and 3 start and end on
    // them; live texts of different lengths so reused strings shrink and grow.
    Fixture f{"DeletedRecordsAtBlockEdges", {{"ID", 'N', 3}, {"NAME", 'C', 12}}, {}};
    for (int i = 0; i < 40; ++i) {
      const bool deleted = i == 0 || i == 2 || i == 3 || i == 4 || i == 8 || i % 7 == 6 || i == 39;
      std::string id = std::to_string(i);
      id.insert(0, 3 - id.size(), ' ');
      std::string name =
          std::string(static_cast<std::size_t>(1 + (i * 5) % 12), static_cast<char>('a' + i % 26));
      name.resize(12, ' ');
      f.records.push_back((deleted ? "*" : " ") + id + name);
    }
    out.push_back(f);
  }
  out.push_back({"WholeNumbers",
                 {{"N", 'N', 6}},
                 column({"    42", "   +42", "    -0", " 12.00", "  12. ", "   1.5", "  ****",
                         "      ", std::string(6, '\0'), "   abc", "  ++5 ", "  +-5 ", "  - 3 ",
                         "-00007", "  .000", "*  999", "     -", "    1e"})});
  out.push_back({"LargeWholeNumbers",
                 {{"N", 'N', 18}},
                 column({"999999999999999999", "-99999999999999999", "000000000000000001",
                         "  9223372036854775", "         12.000000", "       -0.00000000",
                         "                  ", "          1.000001", "    1234567890123x",
                         "******************"})});
  out.push_back({"NumbersTooWideForIntegers",
                 {{"N", 'N', 20}},
                 column({"-9223372036854775808", " 9223372036854775808", "00000000000000000012",
                         "              -0.000", "                   .", "                   -",
                         "                 1.5", "               1.2.3", "                 +-3",
                         "                    "})});
  out.push_back({"FloatNumbers",
                 {{"F", 'N', 10, 2}},
                 column({"    -12.50", "       .5 ", "        5.", "    1e5   ", "      inf ",
                         "     +1.25", "    ++1.25", "     1,25 ", "**********", "   0.00001",
                         "  -0.0    ", "    abc   "})});
  out.push_back({"WideDecimals",
                 {{"D", 'N', 20, 4}},
                 column({"           -000.1200", "                   .", "                  -.",
                         "              +-3.5 ", "               1.2.3", "                -.0 ",
                         "   12345678901234.56", "                0.00", "                  7 ",
                         "             +12.345", "            12.34567", "      1 000         ",
                         "                    "})});
  // Around the exact whole numbers of doubles (2^53), where a short road may no longer be exact.
  out.push_back({"FloatsOfManyDigits",
                 {{"F", 'F', 20, 15}},
                 column({"  0.1234567890123456", "    9007199254740992", "    9007199254740993",
                         "   900719925474099.3", "  -0.000000000000001", "   12345678.87654321",
                         "  1234567890123456.7", " -0.3000000000000000", "  0.0000000000000001",
                         "     36527.042442129"})});
  out.push_back({"FloatFieldType",
                 {{"F", 'F', 12, 3}},
                 column({"     -12.500", "            ", "     3.14159", "       x    "})});
  out.push_back({"Dates",
                 {{"D", 'D', 8}},
                 column({"20240229", "        ", "00000000", std::string(8, '\0'), "20230229",
                         "2023022 ", " 2023022", "20231301", "20230001", "00010101", "99991231",
                         "2024-2-1", "abcdefgh", "0000000 ", "20240100"})});
  out.push_back(
      {"TextsAndTruthValues",
       {{"T", 'C', 8}, {"L", 'L', 1}},
       column({"abc     T", "        F", std::string("ab\0\0\0\0\0\0", 8) + "?", "  lead  y",
               "Cr\xe8me   n", std::string(8, '\0') + " ", "\xff\xfe\x80     x", "12345678t"})});
  {
    // Level 7 time stamps: Julian day and milliseconds, big-endian with the top bit flipped away
    // as stored; empty, and faulty days and times among them.
    const auto stamp = [](std::uint32_t day, std::uint32_t ms) {
      std::string bytes(8, '\0');
      for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(day >> (24 - 8 * i));
        bytes[static_cast<std::size_t>(4 + i)] = static_cast<char>(ms >> (24 - 8 * i));
      }
      return bytes;
    };
    out.push_back({"TimeStamps",
                   {{"S", '@', 8}},
                   column({stamp(2451545, 3'600'000), stamp(0, 0), stamp(2460310, 86'399'999),
                           stamp(1721426, 0), stamp(2451545, 0), stamp(1721425, 5),
                           stamp(2451545, 86'400'000), stamp(0, 1)})});
  }
  {
    Fixture f{"Cyrillic",
              {{"T", 'C', 6}, {"N", 'N', 4}},
              column({"\x86\xe3\xaa     12", "abc      7", "\xa5\xa6      -1"}),
              0x03,
              866};
    out.push_back(f);
  }
  {
    Fixture f{"Dbase3Memos", {{"ID", 'N', 3}, {"NOTE", 'M', 10}}, {}, 0x83};
    f.records = {"   1         1", "*  2         2", "   3          ", "   4       abc",
                 "   5         1", "   6         3", "   7         0"};
    f.memo = block(std::string("\x04\x00\x00\x00", 4)) +
             block("First memo\r\nsecond line\x1A\x1A") + block("deleted\x1A\x1A") +
             block("Cr\xe8me br\xfbl\xe9\x1A\x1A");
    out.push_back(f);
  }
  return out;
}

class DbaseBlockRead : public ::testing::TestWithParam<Fixture> {
 protected:
  std::unique_ptr<DbaseTable> openFixture(bool exclusive = true) {
    const Fixture& f = GetParam();
    dbase_test::writeBytes(dir_ / "t.dbf", rawDbf(f.version, f.fields, f.records));
    if (!f.memo.empty()) dbase_test::writeBytes(dir_ / "t.dbt", f.memo);
    DbaseOpenOptions options;
    options.exclusive = exclusive;
    options.codePageOverride = f.codePage;
    return DbaseTable::open(dir_ / "t.dbf", options);
  }
  ScratchFolder dir_;
};

TEST_P(DbaseBlockRead, BlocksReadAsRecordsReadOneByOne) {
  auto t = openFixture();
  for (std::size_t size : {1u, 2u, 3u, 1024u}) compareWalk(*t, size, GetParam().name);
}

TEST_P(DbaseBlockRead, BlocksStartingAtEveryPositionReadAsRecordsOneByOne) {
  auto t = openFixture();
  const std::int64_t count = t->recordCount();
  std::vector<Row> rows(3);
  for (std::int64_t first = -1; first <= count + 1; ++first)
    expectSame(oneByOne(*t, first, rows.size()), inBlock(*t, first, rows),
               GetParam().name + " from " + std::to_string(first));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DbaseBlockRead, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return info.param.name; });

TEST(DbaseBlockReadEdges, AnEmptyBlockReadsNothingEvenPastTheEnd) {
  ScratchFolder dir;
  dbase_test::writeBytes(dir / "t.dbf", rawDbf(0x03, {{"N", 'N', 3}}, {"   1"}));
  auto t = DbaseTable::open(dir / "t.dbf");
  std::vector<Row> none;
  EXPECT_NO_THROW(t->readRecords(5, std::span<Row>(none)));
}

TEST(DbaseBlockReadEdges, AnEmptyTableRefusesAnyBlock) {
  ScratchFolder dir;
  dbase_test::writeBytes(dir / "t.dbf", rawDbf(0x03, {{"N", 'N', 3}}, {"*  1"}));
  auto t = DbaseTable::open(dir / "t.dbf");
  std::vector<Row> rows(2);
  const Outcome reference = oneByOne(*t, 0, rows.size());
  EXPECT_EQ(reference.status, status::recordOutOfRange);
  expectSame(reference, inBlock(*t, 0, rows), "empty table");
}

// Between blocks the table changes through the same handle (a deletion inside the next block, an
// append) and behind its back (another program rewrites a record in place); the next block still
// reads as the records read one by one.
TEST(DbaseBlockReadEdges, ATableChangedBetweenBlocksReadsAsRecordsOneByOne) {
  ScratchFolder dir;
  std::vector<std::string> records;
  for (int i = 0; i < 12; ++i) {
    std::string id = std::to_string(i);
    id.insert(0, 3 - id.size(), ' ');
    records.push_back(" " + id + "name" + id + " ");
  }
  dbase_test::writeBytes(dir / "t.dbf", rawDbf(0x03, {{"ID", 'N', 3}, {"NAME", 'C', 8}}, records));
  auto t = DbaseTable::open(dir / "t.dbf");
  std::vector<Row> rows(4);
  expectSame(oneByOne(*t, 0, 4), inBlock(*t, 0, rows), "first block");

  t->deleteRecord(5);
  t->appendRecord({std::int64_t{99}, std::string("appended")});
  {
    std::fstream raw(dir / "t.dbf", std::ios::in | std::ios::out | std::ios::binary);
    const Header& h = t->header();
    raw.seekp(static_cast<std::streamoff>(h.headerLength + 7 * h.recordLength + 4));
    raw.write("outside!", 8);
  }
  for (std::int64_t first = 4; first <= t->recordCount(); first += 4) {
    const Outcome reference = oneByOne(*t, first, rows.size());
    expectSame(reference, inBlock(*t, first, rows),
               "after the change from " + std::to_string(first));
  }
  Row last;
  t->readRecord(t->recordCount() - 1, last);
  EXPECT_EQ(last[1], Value(std::string("appended")));
}

// A plain select read straight from the table reads it in runs of records; it must hand out the
// same rows as SQLite stepping through the table, and a faulty record must end the answer at the
// same row with the same error, wherever it falls in a run.
struct Answer {
  std::vector<Row> rows;
  Status status = status::ok;
  std::string message;
};

Answer answerOf(Database& db, const std::string& query) {
  Answer out;
  try {
    auto source = db.executeQuery(query);
    Row row;
    while (source->next(row)) out.rows.push_back(row);
  } catch (const EngineError& e) {
    out.status = e.status();
    out.message = e.what();
  }
  return out;
}

class DirectScanRuns : public ::testing::TestWithParam<int> {};

TEST_P(DirectScanRuns, HandOutTheRowsAndTheErrorThatSqliteGives) {
  const int faulty = GetParam();  // physical record with a date that is not one; -1 for none
  ScratchFolder dir;
  std::vector<std::string> records;
  for (int i = 0; i < 300; ++i) {
    std::string id = std::to_string(i);
    id.insert(0, 3 - id.size(), ' ');
    const bool deleted = i % 9 == 4 || (i >= 60 && i < 70);
    // Truth values, floats and decimals of every kind the fields hold, empty ones among them.
    const std::string truth = std::string("TFy?n ").substr(static_cast<std::size_t>(i % 6), 1);
    std::string number =
        i % 5 == 0 ? "" : std::to_string(i * 7 % 1000 - 400) + "." + std::to_string(10 + i % 90);
    number.insert(0, 8 - number.size(), ' ');
    records.push_back((deleted ? "*" : " ") + id + (i == faulty ? "2023x229" : "20240229") +
                      "text" + id + " " + truth + number + number);
  }
  dbase_test::writeBytes(dir / "t.dbf", rawDbf(0x03,
                                               {{"ID", 'N', 3},
                                                {"DAY", 'D', 8},
                                                {"NAME", 'C', 8},
                                                {"OK", 'L', 1},
                                                {"F", 'F', 8, 2},
                                                {"N", 'N', 8, 2}},
                                               records));
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  const std::string query = "select NAME, ID, DAY, OK, F, N from t";
  Answer viaSqlite;
  setLocalSqlDirectScans(false);
  viaSqlite = answerOf(*db, query);
  setLocalSqlDirectScans(true);
  const auto before = localSqlDirectScanCount();
  const Answer direct = answerOf(*db, query);
  EXPECT_EQ(localSqlDirectScanCount() - before, 1);

  EXPECT_EQ(direct.status, viaSqlite.status);
  EXPECT_EQ(direct.message, viaSqlite.message);
  EXPECT_EQ(direct.rows, viaSqlite.rows);
  if (faulty < 0) {
    EXPECT_EQ(direct.rows.size(), 258u);
    // The kinds that are handed on as read: whole number, truth value, float.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(direct.rows[1][1]));
    EXPECT_EQ(direct.rows[1][3], Value(false));
    EXPECT_EQ(direct.rows[1][4], Value(-393.11));
  }
}

// Physical records 81/82 and 153/154 are the last and first of runs; 63 is deleted.
INSTANTIATE_TEST_SUITE_P(FaultyRecord, DirectScanRuns,
                         ::testing::Values(-1, 0, 1, 63, 81, 82, 153, 154, 299));

}  // namespace
