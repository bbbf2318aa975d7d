// Appending a group of records (writeRecords: one write and one header update) against appending
// them one by one: the same file bytes (memo files too), and a value that does not fit keeps the
// records before it (with their memos) and writes nothing after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;

namespace {

const std::vector<DbaseFieldSpec> kFields = {{"NAME", 'C', 12, 0},  {"QTY", 'N', 6, 0},
                                             {"PRICE", 'N', 10, 2}, {"OK", 'L', 1, 0},
                                             {"DAY", 'D', 8, 0},    {"RATIO", 'F', 12, 4}};

std::unique_ptr<DbaseTable> emptyTable(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  DbaseTableWriter::create(p, kFields, {})->commit();
  DbaseOpenOptions options;
  options.exclusive = true;
  return DbaseTable::open(p, options);
}

// Values at the edges of each field, nulls and text in the table's code page.
std::vector<Row> groupRows(std::size_t count) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    if (i % 5 == 4)
      rows.push_back(Row(kFields.size(), Null{}));
    else
      rows.push_back({std::string(i % 2 ? "Crème " : "") + std::to_string(i), n % 2 ? -n : n,
                      static_cast<double>(n) / 100.0, i % 3 == 0,
                      Date{1900 + static_cast<int>(i % 200), 1 + static_cast<int>(i % 12), 28},
                      Decimal{std::to_string(n) + ".5"}});
  }
  if (rows.empty()) return rows;
  rows.front() = {std::string(12, 'x'), std::int64_t{999999},   9999999.99, false,
                  Date{9999, 12, 31},   Decimal{"-999999.9999"}};
  return rows;
}

// The file without the date of the last update (bytes 1 to 3).
std::string undated(const std::filesystem::path& p) {
  std::string bytes = dbase_test::readBytes(p);
  bytes.replace(1, 3, "DDD");
  return bytes;
}

// Memo tables: both .dbt layouts and FoxPro's .fpt, memos of every size class a block count can
// show; and a table without memos.
enum class MemoTable { none, dbase3, dbase4, foxpro };
enum class MemoSizes { empty, shortText, oneBlock, severalBlocks, overAMegabyte, mixed };

std::string block512(std::string bytes) {
  bytes.resize(512, '\0');
  return bytes;
}

std::unique_ptr<DbaseTable> emptyMemoTable(const std::filesystem::path& p, MemoTable kind) {
  std::filesystem::create_directories(p.parent_path());
  if (kind == MemoTable::dbase4) {
    DbaseTableWriter::create(p, {{"ID", 'N', 6, 0}, {"NAME", 'C', 8, 0}, {"NOTE", 'M', 10, 0}}, {})
        ->commit();
  } else if (kind == MemoTable::foxpro) {  // FoxPro 2 with 64-byte memo blocks
    dbase_test::writeBytes(
        p, dbase_test::rawDbf(0xF5, {{"ID", 'N', 6}, {"NAME", 'C', 8}, {"NOTE", 'M', 10}}, {}));
    std::string fpt(512, '\0');
    dbase_test::putBe32(fpt, 0, 512 / 64);
    fpt[7] = 64;
    auto memoPath = p;
    dbase_test::writeBytes(memoPath.replace_extension(".fpt"), fpt);
  } else {  // our writer makes no dBASE III files: the empty table as dBASE III leaves it
    dbase_test::writeBytes(
        p, dbase_test::rawDbf(0x83, {{"ID", 'N', 6}, {"NAME", 'C', 8}, {"NOTE", 'M', 10}}, {}));
    auto dbt = p;
    dbase_test::writeBytes(dbt.replace_extension(".dbt"),
                           block512(std::string("\x01\x00\x00\x00", 4)));
  }
  DbaseOpenOptions options;
  options.exclusive = true;
  return DbaseTable::open(p, options);
}

// The longest memo one block holds: dBASE III ends a memo with 1A 1A, dBASE IV frames it with an
// 8-byte head and a 1F, FoxPro puts an 8-byte head before it in its 64-byte blocks.
std::size_t oneBlockMemo(MemoTable kind) {
  switch (kind) {
    case MemoTable::dbase3:
      return 510;
    case MemoTable::dbase4:
      return 503;
    case MemoTable::none:
    case MemoTable::foxpro:
      break;
  }
  return 56;
}

std::filesystem::path memoFileOf(std::filesystem::path p, MemoTable kind) {
  return p.replace_extension(kind == MemoTable::foxpro ? ".fpt" : ".dbt");
}

std::string memoText(MemoTable kind, MemoSizes sizes, std::size_t i) {
  const std::string seed = "Memo " + std::to_string(i) + " line\r\n";
  auto filled = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) text += seed;
    text.resize(size);
    return text;
  };
  switch (sizes) {
    case MemoSizes::empty:
      return {};
    case MemoSizes::shortText:
      return seed;
    case MemoSizes::oneBlock:
      return filled(oneBlockMemo(kind));
    case MemoSizes::severalBlocks:
      return filled(3 * 512 + i);
    case MemoSizes::overAMegabyte:  // the group's memos pass the size at which they go out early
      return filled(30000 + i);
    case MemoSizes::mixed:
      break;
  }
  switch (i % 5) {
    case 0:
      return {};
    case 1:
      return seed;
    case 2:
      return filled(oneBlockMemo(kind));
    case 3:
      return filled(oneBlockMemo(kind) + 1);
    default:
      return filled(2000 + i);
  }
}

enum class Refusal { none, number, memoEndMarker };

struct GroupCase {
  const char* name;
  MemoTable table;
  MemoSizes sizes;  // unused without memos
  std::size_t before;
  std::size_t size;
  std::ptrdiff_t refuse;  // index of a record that does not fit; -1: none
  Refusal refusal = Refusal::number;
};

void PrintTo(const GroupCase& c, std::ostream* out) {
  *out << c.name;
}

// The table's rows; `first` numbers the memo tables' rows.
std::vector<Row> rowsFor(const GroupCase& c, std::size_t count, std::size_t first) {
  if (c.table == MemoTable::none) return groupRows(count);
  std::vector<Row> rows;
  for (std::size_t i = first; i < first + count; ++i) {
    Row row{static_cast<std::int64_t>(i), "n" + std::to_string(i), memoText(c.table, c.sizes, i)};
    if (i % 7 == 6) row[2] = Null{};
    rows.push_back(std::move(row));
  }
  return rows;
}

const GroupCase kCases[] = {
    {"IntoAnEmptyTable", MemoTable::none, MemoSizes::empty, 0, 50, -1},
    {"AfterRecords", MemoTable::none, MemoSizes::empty, 7, 50, -1},
    {"RefusedFirst", MemoTable::none, MemoSizes::empty, 3, 50, 0},
    {"RefusedInTheMiddle", MemoTable::none, MemoSizes::empty, 3, 50, 23},
    {"RefusedLast", MemoTable::none, MemoSizes::empty, 0, 50, 49},
    {"TwoRecords", MemoTable::none, MemoSizes::empty, 2, 2, -1},
    {"Dbase3Empty", MemoTable::dbase3, MemoSizes::empty, 0, 20, -1},
    {"Dbase3Short", MemoTable::dbase3, MemoSizes::shortText, 4, 20, -1},
    {"Dbase3OneBlock", MemoTable::dbase3, MemoSizes::oneBlock, 4, 20, -1},
    {"Dbase3SeveralBlocks", MemoTable::dbase3, MemoSizes::severalBlocks, 0, 20, -1},
    {"Dbase3OverAMegabyte", MemoTable::dbase3, MemoSizes::overAMegabyte, 3, 50, -1},
    {"Dbase3RefusedFirst", MemoTable::dbase3, MemoSizes::mixed, 3, 30, 0},
    {"Dbase3RefusedInTheMiddle", MemoTable::dbase3, MemoSizes::mixed, 3, 30, 13},
    {"Dbase3RefusedLast", MemoTable::dbase3, MemoSizes::mixed, 0, 30, 29},
    {"Dbase3MemoWithEndMarker", MemoTable::dbase3, MemoSizes::mixed, 2, 30, 17,
     Refusal::memoEndMarker},
    {"Dbase4Empty", MemoTable::dbase4, MemoSizes::empty, 0, 20, -1},
    {"Dbase4Short", MemoTable::dbase4, MemoSizes::shortText, 4, 20, -1},
    {"Dbase4OneBlock", MemoTable::dbase4, MemoSizes::oneBlock, 4, 20, -1},
    {"Dbase4SeveralBlocks", MemoTable::dbase4, MemoSizes::severalBlocks, 0, 20, -1},
    {"Dbase4OverAMegabyte", MemoTable::dbase4, MemoSizes::overAMegabyte, 3, 50, 41},
    {"Dbase4RefusedFirst", MemoTable::dbase4, MemoSizes::mixed, 3, 30, 0},
    {"Dbase4RefusedInTheMiddle", MemoTable::dbase4, MemoSizes::mixed, 3, 30, 13},
    {"Dbase4RefusedLast", MemoTable::dbase4, MemoSizes::mixed, 0, 30, 29},
    {"FoxproOneBlock", MemoTable::foxpro, MemoSizes::oneBlock, 4, 20, -1},
    {"FoxproOverAMegabyte", MemoTable::foxpro, MemoSizes::overAMegabyte, 0, 50, -1},
    {"FoxproRefusedInTheMiddle", MemoTable::foxpro, MemoSizes::mixed, 3, 30, 13},
};

std::unique_ptr<DbaseTable> emptyTableFor(const GroupCase& c, const std::filesystem::path& p) {
  return c.table == MemoTable::none ? emptyTable(p) : emptyMemoTable(p, c.table);
}

class DbaseGroupAppend : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DbaseGroupAppend, WritesTheBytesOfAppendsOneByOne) {
  const GroupCase& c = GetParam();
  const bool memos = c.table != MemoTable::none;
  ScratchFolder dir;
  const std::vector<Row> earlier = rowsFor(c, c.before, 1000);
  std::vector<Row> group = rowsFor(c, c.size, 0);
  if (c.refuse >= 0) {
    Row& refused = group[static_cast<std::size_t>(c.refuse)];
    if (c.refusal == Refusal::memoEndMarker)
      refused[2] = std::string("before \x1A after");
    else  // over N(6,0): the memo tables' ID, the other table's QTY
      refused[memos ? 0 : 1] = std::int64_t{1234567};
  }

  // Same file name in two folders, since messages name the table.
  std::string groupError, singleError;
  std::size_t stored = 99;
  {
    auto table = emptyTableFor(c, dir / "group" / "t.dbf");
    for (const Row& row : earlier) table->appendRecord(row);
    try {
      table->writeRecords(group, nullptr, stored);
    } catch (const EngineError& e) {
      groupError = e.what();
    }
    EXPECT_EQ(table->recordCount(), static_cast<std::int64_t>(c.before + stored));
    // The memos read back through the table that wrote them.
    Row row;
    for (std::size_t i = 0; memos && i < stored; ++i) {
      table->readRecord(static_cast<std::int64_t>(c.before + i), row);
      ASSERT_EQ(row.size(), 3u);
      const bool none = isNull(group[i][2]) || std::get<std::string>(group[i][2]).empty();
      if (none)
        EXPECT_TRUE(isNull(row[2]) || std::get<std::string>(row[2]).empty()) << "record " << i;
      else
        EXPECT_EQ(row[2], group[i][2]) << "record " << i;
    }
  }
  std::size_t single = 0;
  {
    auto table = emptyTableFor(c, dir / "single" / "t.dbf");
    for (const Row& row : earlier) table->appendRecord(row);
    try {
      for (const Row& row : group) {
        table->appendRecord(row);
        ++single;
      }
    } catch (const EngineError& e) {
      singleError = e.what();
    }
  }
  EXPECT_EQ(stored, c.refuse >= 0 ? static_cast<std::size_t>(c.refuse) : c.size);
  EXPECT_EQ(stored, single);
  EXPECT_EQ(groupError, singleError);
  if (c.refuse >= 0) EXPECT_FALSE(groupError.empty());
  EXPECT_EQ(undated(dir / "group" / "t.dbf"), undated(dir / "single" / "t.dbf"));
  if (!memos) return;
  ASSERT_TRUE(std::filesystem::exists(memoFileOf(dir / "group" / "t.dbf", c.table)));
  EXPECT_TRUE(dbase_test::readBytes(memoFileOf(dir / "group" / "t.dbf", c.table)) ==
              dbase_test::readBytes(memoFileOf(dir / "single" / "t.dbf", c.table)))
      << "the memo files differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, DbaseGroupAppend, ::testing::ValuesIn(kCases));

}  // namespace
