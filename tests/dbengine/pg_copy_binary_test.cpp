// COPY's binary format as the PostgreSQL driver writes it, against its text format on the real
// server: the same values sent both ways must be stored alike (compared through the server's own
// text of what it stored), and values the binary format would store otherwise are declined.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/postgres/pg_support.h"
#include "sql_driver_fixtures.h"

namespace {

using namespace dbengine;
using dbengine::postgres::appendBinaryCopyField;
using dbengine::postgres::appendCopyField;
using dbengine::postgres::BinaryCopy;
using sqltest::DriverFixture;

// Each entry becomes one column, c0, c1 and so on, in the tables that both round-trip tests
// create. An entry added to the list is therefore tested without further code.
struct Column {
  // Goes into CREATE TABLE as it stands. The group test also looks for the exact spelling
  // "numeric(12,2)" to swap that column's values, so a changed spelling here must be changed there
  // too.
  const char* type;
  // Must suit the SQL type: in binary COPY the server reads a field's bytes as the column's own
  // type and converts nothing.
  BinaryCopy kind;
  // Must not be empty, since rows pick their value with r % values.size().
  std::vector<Value> values;  // cycled through the rows
};

// Every column kind the binary format carries, with the values that stress it.
std::vector<Column> columns() {
  // 6003 characters, with the three that text COPY has to escape in the middle; the binary format
  // carries them raw behind a length.
  const std::string longText = std::string(3000, 'w') + "\t\n\\" + std::string(3000, 'z');
  // Many values sit on an edge of the server's storage. Numerics are kept in base-10000 digits, so
  // 10000 and 0.0001 each fall just past a digit boundary, and 0.00 must keep its two decimals.
  // numeric(12,2) makes the server round, 12.345 to 12.35. The 15 characters of "exactly12chr   "
  // fit varchar(12) because only surplus spaces are cut. Dates count from 2000-01-01, so
  // 1999-12-31 is day -1. The bytea literal needs its explicit length because it begins with a
  // zero byte.
  return {
      {"smallint", BinaryCopy::int2, {std::int64_t{-32768}, std::int64_t{32767}, std::int64_t{0}}},
      {"integer",
       BinaryCopy::int4,
       {std::int64_t{-2147483648LL}, std::int64_t{2147483647}, std::int64_t{-1}}},
      {"bigint",
       BinaryCopy::int8,
       {std::int64_t{std::numeric_limits<std::int64_t>::min()},
        std::int64_t{std::numeric_limits<std::int64_t>::max()}, std::int64_t{256}}},
      {"double precision",
       BinaryCopy::float8,
       {1e300, -1e-300, 0.1, -0.0, 1.7976931348623157e308, 5e-324, 1.0 / 3}},
      {"numeric",
       BinaryCopy::numeric,
       {Decimal{"123456789012345678901234567890.123456789012345678901234567890"}, Decimal{"-0.5"},
        Decimal{"0"}, Decimal{"0.00"}, Decimal{"10000"}, Decimal{"0.0001"},
        Decimal{"-99990000.00010000"}, Decimal{"7"}, Decimal{"0.00000000001"},
        Decimal{"-" + std::string(130, '9') + "." + std::string(39, '0') + "1"}}},
      {"numeric(12,2)",
       BinaryCopy::numeric,
       {Decimal{"12.345"}, Decimal{"12.355"}, Decimal{"-0.004"}, Decimal{"9999999999.99"},
        Decimal{"5"}, Decimal{"0.1"}}},
      {"text",
       BinaryCopy::text,
       {std::string(), std::string("\\N"), std::string("tab\there\r\n"),
        std::string("Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"), longText}},
      {"varchar(12)",
       BinaryCopy::text,
       {std::string("exactly12chr"), std::string("short"), std::string("trailing   "),
        std::string("exactly12chr   ")}},
      {"char(5)", BinaryCopy::text, {std::string("ab"), std::string("abcde"), std::string("")}},
      {"boolean", BinaryCopy::boolean, {true, false}},
      {"date",
       BinaryCopy::date,
       {Date{1, 1, 1}, Date{9999, 12, 31}, Date{2000, 1, 1}, Date{1999, 12, 31}, Date{2024, 2, 29},
        Date{1900, 3, 1}}},
      {"time", BinaryCopy::time, {Time{0, 0, 0, 0}, Time{23, 59, 59, 999}, Time{12, 30, 15, 1}}},
      {"timestamp",
       BinaryCopy::timestamp,
       {DateTime{{1, 1, 1}, {0, 0, 0, 0}}, DateTime{{9999, 12, 31}, {23, 59, 59, 999}},
        DateTime{{1999, 12, 31}, {23, 59, 59, 1}}, DateTime{{2024, 2, 29}, {12, 30, 15, 500}}}},
      {"bytea",
       BinaryCopy::bytea,
       {Bytes{std::string("\0\\\t\n\r\xFF", 6)}, Bytes{}, Bytes{std::string(4000, '\x7F')}}},
  };
}

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Opens a plain libpq connection beside the driver's, so the COPY statements and the reading back
// don't pass through the code under test. A failed attempt also yields a handle; PQstatus tells
// the two apart.
ConnPtr connect() {
  const auto params = sqltest::postgresParams();
  // A named copy, like params above: the arrays below hold bare pointers into both, which must
  // stay valid until the connect call returns.
  const std::string password = sqltest::postgresLogin().password;
  // Keys and values pair up by position, and the null entry ends both lists.
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {params.at("SERVER NAME").c_str(),
                          params.at("PORT").c_str(),
                          params.at("DATABASE NAME").c_str(),
                          params.at("USER NAME").c_str(),
                          password.c_str(),
                          nullptr};
  // The 0 makes libpq take dbname as a plain name rather than expand it as a connection string.
  return ConnPtr(PQconnectdbParams(keys, values, 0), PQfinish);
}

// Sends `data` as the whole input of `copy`; returns the server's error, empty when it stored it.
std::string copyIn(PGconn* conn, const std::string& copy, const std::string& data) {
  ResultPtr start(PQexec(conn, copy.c_str()), PQclear);
  // Any other status means the server turned down the COPY statement itself, so there is no input
  // to send.
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) return PQerrorMessage(conn);
  // The null message ends the input normally; a text there would make the server abort the COPY.
  // Success here only means the data was handed over. A refused value shows up in the results read
  // below.
  if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
      PQputCopyEnd(conn, nullptr) != 1)
    return PQerrorMessage(conn);
  std::string error;
  // Reads until null even after an error, because the connection takes no new command before that.
  // The varchar test relies on it when it runs a second COPY on the same connection after a
  // refused one.
  while (PGresult* result = PQgetResult(conn)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty())
      error = PQresultErrorMessage(result);
    // Freed only after the message has been copied, as the message text belongs to the result.
    PQclear(result);
  }
  return error;
}

// The server's text of every stored value, row by row, in id order.
std::vector<std::string> storedTexts(PGconn* conn, const std::string& table) {
  // The table needs an id column, and the ids must match between two tables for their rows to line
  // up.
  ResultPtr result(PQexec(conn, ("SELECT * FROM " + table + " ORDER BY id").c_str()), PQclear);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failed query the row count is 0 and the list comes back empty.
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  std::vector<std::string> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    std::string row;
    // PQgetvalue gives an empty string for a null, so nulls are marked apart from stored empty
    // texts. A row reads like "1|-32768|-2147483648|...".
    for (int c = 0; c < PQnfields(result.get()); ++c)
      row += (PQgetisnull(result.get(), r, c) ? std::string("<null>")
                                              : std::string(PQgetvalue(result.get(), r, c))) +
             "|";
    rows.push_back(row);
  }
  return rows;
}

class PostgresCopyBinary : public sqltest::PostgresTest<> {};

// Builds one binary and one text input side by side from the same rows, loads each into its own
// table of the same definition, and compares what the server prints for them.
TEST_F(PostgresCopyBinary, StoresEveryValueAsTheTextFormatDoes) {
  const std::vector<Column> kinds = columns();
  std::string definition = "(id integer";
  for (std::size_t c = 0; c < kinds.size(); ++c)
    definition += ", c" + std::to_string(c) + " " + kinds[c].type;
  definition += ")";
  const std::string binaryTable = fixture_.uniqueName("copy_binary");
  const std::string textTable = fixture_.uniqueName("copy_text");
  fixture_.exec("CREATE TABLE " + DriverFixture::quote(binaryTable) + " " + definition);
  fixture_.exec("CREATE TABLE " + DriverFixture::quote(textTable) + " " + definition);

  // Enough rows that every value meets every other column's values, and a row of nulls.
  std::size_t rows = 0;
  // The longest list, numeric with ten values, gives 11 rows; shorter lists start over, so the
  // booleans alternate. The extra last row is the one of nulls.
  for (const Column& column : kinds) rows = std::max(rows, column.values.size());
  rows += 1;
  std::string binary(dbengine::postgres::kBinaryCopyHeader);
  std::string text;
  for (std::size_t r = 0; r < rows; ++r) {
    // Every binary row opens with its field count as 16 bits, high byte first. With 14 columns and
    // the id that is 15, sent as 00 0F. Null fields count too.
    const std::int16_t fields = static_cast<std::int16_t>(kinds.size() + 1);
    binary += static_cast<char>(fields >> 8);
    binary += static_cast<char>(fields & 0xFF);
    // Set in the row of nulls as well, so that ORDER BY id places it last in both tables.
    const Value id = static_cast<std::int64_t>(r + 1);
    ASSERT_TRUE(appendBinaryCopyField(&binary, id, BinaryCopy::int4));
    appendCopyField(text, id);
    for (const Column& column : kinds) {
      const Value value = r + 1 == rows ? Value{} : column.values[r % column.values.size()];
      // With a null output the call only answers whether the value can be carried. The same value
      // is then written for real, so the two forms of the call must agree.
      ASSERT_TRUE(appendBinaryCopyField(nullptr, value, column.kind))
          << column.type << " declines a value it carries, row " << r;
      ASSERT_TRUE(appendBinaryCopyField(&binary, value, column.kind));
      // The id is already on the line, so a tab goes before each further field and none is left at
      // the end.
      text += '\t';
      appendCopyField(text, value);
    }
    text += '\n';
  }
  binary.append(dbengine::postgres::kBinaryCopyTrailer);

  const ConnPtr conn = connect();
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(
      copyIn(conn.get(),
             "COPY " + DriverFixture::quote(binaryTable) + " FROM STDIN (FORMAT binary)", binary),
      "");
  EXPECT_EQ(copyIn(conn.get(), "COPY " + DriverFixture::quote(textTable) + " FROM STDIN", text),
            "");
  const auto fromBinary = storedTexts(conn.get(), DriverFixture::quote(binaryTable));
  // Checked on its own because two failed reads would both give empty lists and compare equal.
  EXPECT_EQ(fromBinary.size(), rows);
  EXPECT_EQ(fromBinary, storedTexts(conn.get(), DriverFixture::quote(textTable)));
}

// A group written through the driver (which takes the binary format for such a table) stores
// what single writes store, the serial key left to its default in both.
TEST_F(PostgresCopyBinary, GroupsStoreWhatSingleWritesStore) {
  // A copy that can be changed, as one column's values are replaced below.
  std::vector<Column> kinds = columns();
  // The engine refuses to round a value to a declared scale; the server's rounding is not met.
  for (Column& column : kinds)
    if (std::string(column.type) == "numeric(12,2)")
      column.values = {Decimal{"9999999999.99"}, Decimal{"5"}, Decimal{"0.1"}, Decimal{"-12.5"}};
  std::string definition = "(id serial PRIMARY KEY";
  for (std::size_t c = 0; c < kinds.size(); ++c)
    definition += ", c" + std::to_string(c) + " " + kinds[c].type;
  definition += ")";
  const std::string grouped = fixture_.uniqueName("group_binary");
  const std::string single = fixture_.uniqueName("single_binary");
  fixture_.exec("CREATE TABLE " + DriverFixture::quote(grouped) + " " + definition);
  fixture_.exec("CREATE TABLE " + DriverFixture::quote(single) + " " + definition);
  std::vector<Row> rows;
  for (std::size_t r = 0; r < 40; ++r) {
    // The null in first place stands for the id. Both tables are new and number their rows from 1
    // in writing order, so the ids can be compared along with the values.
    Row row{Value{}};
    // Rows 12, 25 and 38 are null in every column but the key, which puts nulls between filled
    // rows of the same group.
    for (const Column& column : kinds)
      row.push_back(r % 13 == 12 ? Value{} : column.values[r % column.values.size()]);
    rows.push_back(std::move(row));
  }
  auto db = fixture_.connect();
  sqltest::writeGroupedAndSingly(*db, grouped, single, rows);
  const ConnPtr conn = connect();
  const auto fromGroup = storedTexts(conn.get(), DriverFixture::quote(grouped));
  EXPECT_EQ(fromGroup.size(), rows.size());
  EXPECT_EQ(fromGroup, storedTexts(conn.get(), DriverFixture::quote(single)));
}

// A value the binary format would refuse where text stores it, or store otherwise, is declined
// (the group then goes as text), and the server refuses what its text refuses alike.
TEST_F(PostgresCopyBinary, DeclinesValuesItWouldStoreOtherwise) {
  // Each entry pairs a value with a kind that must decline it, either for its range, its spelling
  // or its C++ type: 32768 is one past int2, and a whole number is not converted for float8.
  const struct {
    const char* what;
    Value value;
    BinaryCopy kind;
  } declined[] = {
      {"a type without a binary form", std::string("x"), BinaryCopy::none},
      {"year 0", Date{0, 1, 1}, BinaryCopy::date},
      {"year 10000", Date{10000, 1, 1}, BinaryCopy::date},
      {"29 February of a common year", Date{2023, 2, 29}, BinaryCopy::date},
      {"month 13", Date{2023, 13, 1}, BinaryCopy::date},
      {"hour 24", Time{24, 0, 0, 0}, BinaryCopy::time},
      {"second 60", DateTime{{2016, 12, 31}, {23, 59, 60, 0}}, BinaryCopy::timestamp},
      {"an exponent", Decimal{"1e-20"}, BinaryCopy::numeric},
      {"no digits before the point", Decimal{".5"}, BinaryCopy::numeric},
      {"nothing after the point", Decimal{"5."}, BinaryCopy::numeric},
      {"not a number", std::nan(""), BinaryCopy::float8},
      {"infinity", std::numeric_limits<double>::infinity(), BinaryCopy::float8},
      {"beyond smallint", std::int64_t{32768}, BinaryCopy::int2},
      {"beyond integer", std::int64_t{-2147483649LL}, BinaryCopy::int4},
      {"text for a date", std::string("2024-01-01"), BinaryCopy::date},
      {"a whole number for a double", std::int64_t{1}, BinaryCopy::float8},
      {"text for a number", std::string("1"), BinaryCopy::numeric},
  };
  for (const auto& c : declined) {
    // The earlier content shows that a declined value leaves the buffer untouched, with no partial
    // field behind.
    std::string out = "kept";
    EXPECT_FALSE(appendBinaryCopyField(nullptr, c.value, c.kind)) << c.what;
    EXPECT_FALSE(appendBinaryCopyField(&out, c.value, c.kind)) << c.what;
    EXPECT_EQ(out, "kept") << c.what;
  }
  // Nulls go in every kind.
  std::string out;
  // A null is a field length of -1 in 32 bits with no data after it, hence four FF bytes whatever
  // the kind.
  EXPECT_TRUE(appendBinaryCopyField(&out, Value{}, BinaryCopy::date));
  EXPECT_EQ(out, std::string("\xFF\xFF\xFF\xFF", 4));

  // A text too long for its varchar is refused by the server in both formats.
  const std::string table = fixture_.uniqueName("copy_binary_refused");
  fixture_.exec("CREATE TABLE " + DriverFixture::quote(table) + " (name varchar(3))");
  std::string binary(dbengine::postgres::kBinaryCopyHeader);
  // One field per row. The explicit length keeps the leading zero byte, which would otherwise end
  // the literal at once.
  binary += std::string("\0\1", 2);
  // Accepted here because the encoder is told only the kind, not the column's declared length;
  // that limit is the server's to apply.
  ASSERT_TRUE(appendBinaryCopyField(&binary, std::string("four"), BinaryCopy::text));
  binary.append(dbengine::postgres::kBinaryCopyTrailer);
  const ConnPtr conn = connect();
  const std::string quoted = DriverFixture::quote(table);
  // Searches for the message instead of comparing the whole error, which also carries a severity
  // and the place in the input.
  EXPECT_NE(copyIn(conn.get(), "COPY " + quoted + " FROM STDIN (FORMAT binary)", binary)
                .find("value too long for type character varying(3)"),
            std::string::npos);
  EXPECT_NE(copyIn(conn.get(), "COPY " + quoted + " FROM STDIN", "four\n")
                .find("value too long for type character varying(3)"),
            std::string::npos);
}

}  // namespace
