// Appending a group of records (writeRecords: one write and one header update) against appending
// them one by one: the same file bytes, and a value that does not fit keeps the records before it
// and writes nothing after it.
#include <gtest/gtest.h>

#include <cstdint>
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

struct GroupCase {
  const char* name;
  std::size_t before;     // records already in the table
  std::size_t size;       // records in the group
  std::ptrdiff_t refuse;  // index of a record that does not fit; -1: none
};

void PrintTo(const GroupCase& c, std::ostream* out) {
  *out << c.name;
}

const GroupCase kCases[] = {
    {"IntoAnEmptyTable", 0, 50, -1},   {"AfterRecords", 7, 50, -1}, {"RefusedFirst", 3, 50, 0},
    {"RefusedInTheMiddle", 3, 50, 23}, {"RefusedLast", 0, 50, 49},  {"TwoRecords", 2, 2, -1},
};

class DbaseGroupAppend : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DbaseGroupAppend, WritesTheBytesOfAppendsOneByOne) {
  const GroupCase& c = GetParam();
  ScratchFolder dir;
  std::vector<Row> earlier = groupRows(c.before);
  std::vector<Row> group = groupRows(c.size);
  if (c.refuse >= 0) group[static_cast<std::size_t>(c.refuse)][1] = std::int64_t{1234567};

  // Same file name in two folders, since messages name the table.
  std::string groupError, singleError;
  std::size_t stored = 99;
  {
    auto table = emptyTable(dir / "group" / "t.dbf");
    for (const Row& row : earlier) table->appendRecord(row);
    try {
      table->writeRecords(group, nullptr, stored);
    } catch (const EngineError& e) {
      groupError = e.what();
    }
    EXPECT_EQ(table->recordCount(), static_cast<std::int64_t>(c.before + stored));
  }
  std::size_t single = 0;
  {
    auto table = emptyTable(dir / "single" / "t.dbf");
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
}

INSTANTIATE_TEST_SUITE_P(Cases, DbaseGroupAppend, ::testing::ValuesIn(kCases));

}  // namespace
