// Binary floating-point numbers stored in a SQLite numeric(p,s) column read back as decimals of
// that scale: the digits are those of printf's "%.*f" at the scale, ties and all.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dbengine/sql_common.h"
#include "sql_driver_fixtures.h"

namespace {

using namespace dbengine;

struct StoredReal {
  int precision;
  int scale;
  double value;
};
void PrintTo(const StoredReal& c, std::ostream* os) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", c.value);
  *os << "numeric(" << c.precision << "," << c.scale << ") " << text;
}

// What the column reads as, from printf's fixed notation.
std::string expectedDecimal(const StoredReal& c) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", c.scale, c.value);
  return *sql::withScale(*sql::normalizeDecimal(buffer), c.scale);
}

class SqliteNumericRead : public ::testing::TestWithParam<StoredReal> {};

TEST_P(SqliteNumericRead, RoundsAsPrintfDoes) {
  sqltest::SqliteFixture fixture;
  const auto& c = GetParam();
  fixture.exec("CREATE TABLE t (v NUMERIC(" + std::to_string(c.precision) + "," +
               std::to_string(c.scale) + "))");
  char literal[64];
  std::snprintf(literal, sizeof literal, "%.17g", c.value);
  fixture.exec(std::string("INSERT INTO t VALUES (") + literal + ")");
  auto db = fixture.connect();
  auto answer = db->executeQuery("select v from t");
  Row row;
  ASSERT_TRUE(answer->next(row));
  const auto* decimal = std::get_if<Decimal>(&row[0]);
  ASSERT_NE(decimal, nullptr);
  EXPECT_EQ(decimal->text, expectedDecimal(c));
}

INSTANTIATE_TEST_SUITE_P(Values, SqliteNumericRead,
                         ::testing::Values(StoredReal{12, 2, 0.125}, StoredReal{12, 2, 0.375},
                                           StoredReal{12, 2, 2.675}, StoredReal{12, 2, -0.005},
                                           StoredReal{12, 2, 1.005},
                                           StoredReal{12, 2, 123456789.125},
                                           StoredReal{20, 2, 1e15 + 0.5},
                                           StoredReal{20, 10, 1.0 / 3.0}, StoredReal{20, 0, 2.5},
                                           StoredReal{20, 0, -3.5}, StoredReal{30, 4, 1e25 + 0.25},
                                           StoredReal{12, 2, 5e-324}, StoredReal{38, 30, 0.1},
                                           StoredReal{12, 3, -1234.5675}));

}  // namespace

// A decimal written through the engine is stored as SQLite stores the same text: a whole number
// (also with a zero fraction) as an integer, any other as a real.
TEST(SqliteDecimalWrite, StoresWhatTheSameTextWouldStore) {
  sqltest::SqliteFixture fixture;
  fixture.exec("CREATE TABLE t (id INTEGER, engine NUMERIC, literal NUMERIC)");
  const std::vector<std::string> texts = {"12",   "12.00", "-12.000", "0.0",
                                          "12.5", "-0.5",  "1.10",    "123456789012345",
                                          "0",    "-7",    "100.000000000"};
  {
    auto db = fixture.connect();
    auto table = db->openTable("t", true);
    for (std::size_t i = 0; i < texts.size(); ++i)
      table->appendRecord({static_cast<std::int64_t>(i), Decimal{texts[i]}, Null{}});
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    fixture.exec("UPDATE t SET literal = '" + texts[i] + "' WHERE id = " + std::to_string(i));
  auto db = fixture.connect();
  auto answer = db->executeQuery(
      "select typeof(engine) || ' ' || quote(engine), typeof(literal) || ' ' || quote(literal) "
      "from t order by id");
  Row row;
  for (const std::string& text : texts) {
    ASSERT_TRUE(answer->next(row));
    EXPECT_EQ(std::get<std::string>(row[0]), std::get<std::string>(row[1])) << text;
  }
}
