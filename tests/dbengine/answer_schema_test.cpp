// The fields an answer table gets from the schema of its source, per driver: what the source
// declares is kept, only what declares no extent is measured, and a value that does not fit is
// the engine's error naming record, field and value.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbengine/answer_table.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/drivers.h"
#include "dbengine/status.h"
#include "sql_driver_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace dbengine;
using sqltest::PostgresFixture;
using sqltest::SqliteFixture;

// Owns a fresh temporary folder for the length of one test. Declare it before the database that
// works in it, so that the connection is destroyed first and the folder is removed after it.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X characters with the name it made, so it needs a writable
    // buffer; afterwards pattern holds the real path. On failure it returns null and there is no
    // folder to own.
    std::string pattern = (fs::temp_directory_path() / "kestrel-answer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The fields of a level 4 table as its header lists them: "NAME C(30)", "QTY N(6,0)".
std::vector<std::string> headerFields(const fs::path& dbf) {
  std::ifstream in(dbf, std::ios::binary);
  std::vector<unsigned char> h(32);
  in.read(reinterpret_cast<char*>(h.data()), 32);
  // The header length is a little-endian 16-bit number in bytes 8 and 9. It covers the 32 fixed
  // bytes, 32 per field and the end mark: two fields give 32 + 64 + 1 = 97.
  const int headerLength = h[8] | h[9] << 8;
  h.resize(static_cast<std::size_t>(headerLength));
  in.read(reinterpret_cast<char*>(h.data() + 32), headerLength - 32);
  std::vector<std::string> fields;
  // Field entries are 32 bytes each, and 0x0D in place of a name ends the list. The size test also
  // stops the loop when a header has no such mark.
  for (std::size_t pos = 32; pos + 32 <= h.size() && h[pos] != 0x0D; pos += 32) {
    const std::string name(reinterpret_cast<const char*>(&h[pos]),
                           ::strnlen(reinterpret_cast<const char*>(&h[pos]), 11));
    // Byte 11 is the type letter, byte 16 the length and byte 17 the decimals. Decimals are
    // printed for every type, so a character field reads C(30,0).
    fields.push_back(name + " " + std::string(1, static_cast<char>(h[pos + 11])) + "(" +
                     std::to_string(h[pos + 16]) + "," + std::to_string(h[pos + 17]) + ")");
  }
  return fields;
}

// Reads the records through the dBASE driver, with the file's folder as the database and its stem
// as the table name, so the values compared are those a later reader gets and not those handed to
// the writer.
std::vector<Row> readBack(const fs::path& dbf) {
  auto db = makeDbaseDriver({})->connect({{"PATH", dbf.parent_path().string()}}, {});
  auto table = db->openTable(dbf.stem().string(), false);
  std::vector<Row> rows(static_cast<std::size_t>(table->recordCount()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    table->readRecord(static_cast<std::int64_t>(i), rows[i]);
  return rows;
}

std::int64_t exportAnswer(Database& db, const std::string& sql, const fs::path& target) {
  auto answer = db.executeQuery(sql);
  return writeDbaseAnswer(*answer, target, true, {});
}

// The error an export ends with; fails the test when it succeeds.
EngineError exportError(Database& db, const std::string& sql, const fs::path& target) {
  try {
    exportAnswer(db, sql, target);
  } catch (const EngineError& e) {
    EXPECT_FALSE(fs::exists(target)) << "a refused answer left a table behind";
    return e;
  }
  // ADD_FAILURE does not return, and FAIL cannot be used in a function that has a result, so an
  // error with status ok is handed back; the caller's check of the status then fails as well.
  ADD_FAILURE() << sql << " was exported";
  return EngineError::fromStatus(status::ok, {});
}

// 254 bytes is the longest text kept in a character field; one byte more turns the column into a
// memo. The two constants sit on either side of that limit.
const std::string k254(254, 'a');
const std::string k255(255, 'b');

// Both SQL tables below hold 1/3 and 12345.678901234 in `ratio` and the undeclared texts of
// 254 and 255 bytes in the first row.
void checkSharedValues(const std::vector<Row>& rows, std::size_t ratio, std::size_t first254) {
  ASSERT_EQ(rows.size(), 2u);
  // 15 significant digits of each float, side by side in one field.
  EXPECT_EQ(rows[0][ratio], Value(0.333333333333333));
  EXPECT_EQ(rows[1][ratio], Value(12345.678901234));
  EXPECT_EQ(rows[0][first254], Value(k254));
  EXPECT_EQ(rows[0][first254 + 1], Value(k255));
}

}  // namespace

TEST(AnswerSchema, SqliteDeclaredTypesAreKeptAndUndeclaredOnesMeasured) {
  SqliteFixture sqlite;
  sqlite.exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(30), code CHAR(4), amount "
      "NUMERIC(10,2), qty INT, small SMALLINT, ratio REAL, note TEXT, e0 TEXT, e1 TEXT, e254 "
      "TEXT, e255 TEXT, loose, born DATE, seen DATETIME, flag BOOLEAN)");
  sqlite.exec("INSERT INTO t VALUES (1, 'Ann', 'AB', 12.5, 3, 2, 1.0/3, 'hello', '', 'x', '" +
              k254 + "', '" + k255 +
              "', 42, '2024-01-02', '2024-01-02 03:04:05', 1), (2, 'Bo', NULL, -99999999.99, "
              "-7, NULL, 12345.678901234, NULL, '', NULL, NULL, NULL, -123456, NULL, NULL, 0)");
  Scratch dir;
  auto db = sqlite.connect();
  EXPECT_EQ(exportAnswer(*db, "select * from t", dir / "out.dbf"), 2);
  // Declared widths leave room for a sign: 19 digits and one for the 64-bit ID, 10 and one for
  // INT, 5 and one for SMALLINT. NUMERIC(10,2) adds the point as well, giving 12, which
  // -99999999.99 fills exactly. RATIO is measured: 5 digits for 12345, the point and the 15
  // decimals of 0.333333333333333 make 21. E0 holds only empty texts and still gets length 1.
  // LOOSE takes 7 from -123456.
  EXPECT_EQ(
      headerFields(dir / "out.dbf"),
      (std::vector<std::string>{"ID N(20,0)", "NAME C(30,0)", "CODE C(4,0)", "AMOUNT N(12,2)",
                                "QTY N(11,0)", "SMALL N(6,0)", "RATIO F(21,15)", "NOTE C(5,0)",
                                "E0 C(1,0)", "E1 C(1,0)", "E254 C(254,0)", "E255 M(10,0)",
                                "LOOSE N(7,0)", "BORN D(8,0)", "SEEN C(19,0)", "FLAG L(1,0)"}));
  const auto rows = readBack(dir / "out.dbf");
  checkSharedValues(rows, 6, 10);
  EXPECT_EQ(rows[1][3], Value(-99999999.99));
  EXPECT_EQ(rows[1][12], Value(std::int64_t{-123456}));

  // An expression declares nothing: its values decide.
  EXPECT_EQ(exportAnswer(*db,
                         "select qty * 1000 as big, ratio * 2 as twice, name || '!' as "
                         "shout from t",
                         dir / "expr.dbf"),
            2);
  // The wider of the two rows decides: -7 * 1000 is -7000, five characters; 24691.357802468 beside
  // 0.666666666666667 needs 5 + 1 + 15 = 21; Ann! is four.
  EXPECT_EQ(headerFields(dir / "expr.dbf"),
            (std::vector<std::string>{"BIG N(5,0)", "TWICE F(21,15)", "SHOUT C(4,0)"}));
}

TEST(AnswerSchema, PostgresDeclaredTypesAreKeptAndUndeclaredOnesMeasured) {
  PostgresFixture pg;
  // A missing server fails the test instead of skipping it, so a run without PostgreSQL does not
  // pass unnoticed.
  if (!pg.unavailable().empty()) GTEST_FAIL() << pg.unavailable();
  const std::string table = pg.uniqueName("answer_schema");
  pg.exec("CREATE TABLE " + table +
          " (id integer, name varchar(30), code char(4), amount numeric(10,2), big bigint, small "
          "smallint, ratio double precision, note text, e0 text, e1 text, e254 text, e255 text, "
          "loose numeric, born date, seen timestamp, flag boolean)");
  pg.exec("INSERT INTO " + table +
          " VALUES (1, 'Ann', 'AB', 12.5, 3, 2, 1.0/3, 'hello', '', 'x', '" + k254 + "', '" + k255 +
          "', 1.5, '2024-01-02', '2024-01-02 03:04:05', true), (2, 'Bo', NULL, -99999999.99, "
          "-7, NULL, 12345.678901234, NULL, '', NULL, NULL, NULL, -20, NULL, NULL, false)");
  Scratch dir;
  auto db = pg.connect();
  // PostgreSQL promises no row order without an order by, and the checks below rely on Ann's row
  // coming first.
  EXPECT_EQ(exportAnswer(*db, "select * from " + table + " order by id", dir / "out.dbf"), 2);
  // The layout matches the SQLite one except where the declared types differ: integer is 32-bit
  // here, so ID takes 11. A numeric without precision is measured, and 1.5 beside -20 needs one
  // decimal and room for -20.0, hence N(5,1).
  EXPECT_EQ(
      headerFields(dir / "out.dbf"),
      (std::vector<std::string>{"ID N(11,0)", "NAME C(30,0)", "CODE C(4,0)", "AMOUNT N(12,2)",
                                "BIG N(20,0)", "SMALL N(6,0)", "RATIO F(21,15)", "NOTE C(5,0)",
                                "E0 C(1,0)", "E1 C(1,0)", "E254 C(254,0)", "E255 M(10,0)",
                                "LOOSE N(5,1)", "BORN D(8,0)", "SEEN C(19,0)", "FLAG L(1,0)"}));
  const auto rows = readBack(dir / "out.dbf");
  checkSharedValues(rows, 6, 10);
  EXPECT_EQ(rows[1][3], Value(-99999999.99));
}

TEST(AnswerSchema, DbaseFieldsStayAsTheyAre) {
  Scratch dir;
  {
    auto source = dbase::DbaseTableWriter::create(dir / "src.dbf", {{"NAME", 'C', 30, 0},
                                                                    {"QTY", 'N', 6, 0},
                                                                    {"PRICE", 'N', 12, 2},
                                                                    {"RATE", 'F', 20, 4},
                                                                    {"OK", 'L', 1, 0},
                                                                    {"BORN", 'D', 8, 0},
                                                                    {"NOTE", 'M', 10, 0}});
    source->append({std::string("Ann"), std::int64_t{7}, 1.5, 0.25, true, Date{2024, 1, 2},
                    std::string("short")});
    // An all-null record, and short values in the first one, mean that measuring would give other
    // sizes, such as C(3) for Ann, so the layouts compared below can only come from the
    // declarations.
    source->append({Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}});
    source->commit();
  }
  auto db = makeDbaseDriver({})->connect({{"PATH", dir.path().string()}}, {});
  const std::vector<std::string> declared{"NAME C(30,0)", "QTY N(6,0)", "PRICE N(12,2)",
                                          "RATE F(20,4)", "OK L(1,0)",  "BORN D(8,0)",
                                          "NOTE M(10,0)"};
  // Read straight from the table, and through SQLite (the where clause).
  EXPECT_EQ(exportAnswer(*db, "select * from src", dir / "plain.dbf"), 2);
  EXPECT_EQ(headerFields(dir / "plain.dbf"), declared);
  EXPECT_EQ(exportAnswer(*db, "select * from src where 1 = 1", dir / "where.dbf"), 2);
  EXPECT_EQ(headerFields(dir / "where.dbf"), declared);
  const auto rows = readBack(dir / "where.dbf");
  EXPECT_EQ(rows[0][0], Value(std::string("Ann")));
  EXPECT_EQ(rows[0][6], Value(std::string("short")));

  // Computed columns are measured.
  EXPECT_EQ(exportAnswer(*db, "select QTY * 3 as Q3, upper(NAME) as N from src", dir / "e.dbf"), 2);
  EXPECT_EQ(headerFields(dir / "e.dbf"), (std::vector<std::string>{"Q3 N(2,0)", "N C(3,0)"}));
}

struct OverflowCase {
  const char* label;
  const char* ddl;     // a table t
  const char* insert;  // its second row refuses
  std::vector<std::string> named;
  std::vector<std::string> absent = {};
};

class AnswerOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(AnswerOverflow, IsTheEnginesErrorNamingRecordFieldAndValue) {
  const auto& c = GetParam();
  SqliteFixture sqlite;
  sqlite.exec(c.ddl);
  sqlite.exec(c.insert);
  Scratch dir;
  auto db = sqlite.connect();
  const EngineError e = exportError(*db, "select * from t", dir / "out.dbf");
  EXPECT_EQ(e.status(), status::valueNotStorable) << e.what();
  const std::string message = e.what();
  for (const auto& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << message;
  for (const auto& part : c.absent) EXPECT_EQ(message.find(part), std::string::npos) << message;
}

// A width counts every character: 123456.5 takes 8 where NUMERIC(4,1) gives N(6,1). Long values
// are quoted up to 40 characters and then cut, so XYZ must not show. 1e30 beside 1/3 would need 31
// digits before the point and 15 after it in one field. TinyFloat has a single row, so its error
// names record 1 and not record 2.
INSTANTIATE_TEST_SUITE_P(
    Values, AnswerOverflow,
    ::testing::Values(
        OverflowCase{"TextLongerThanDeclared",
                     "CREATE TABLE t (name VARCHAR(5))",
                     "INSERT INTO t VALUES ('short'), ('far too long')",
                     {"NAME", "record 2", "\"far too long\"", "C(5)"}},
        OverflowCase{"LongValueShownCut",
                     "CREATE TABLE t (name VARCHAR(5))",
                     "INSERT INTO t VALUES ('ok'), ('0123456789012345678901234567890123456789XYZ')",
                     {"record 2", "\"0123456789012345678901234567890123456789...\""},
                     {"XYZ"}},
        OverflowCase{"NumberWiderThanDeclared",
                     "CREATE TABLE t (amount NUMERIC(4,1))",
                     "INSERT INTO t VALUES (1.5), (123456.5)",
                     {"AMOUNT", "record 2", "123456.5", "N(6,1)"}},
        OverflowCase{"FloatBeyondAnyNumberField",
                     "CREATE TABLE t (ratio REAL)",
                     "INSERT INTO t VALUES (0.5), (1e300)",
                     {"Record 2", "field ratio", "1e+300", "dBASE number field"},
                     {"0000000000"}},
        OverflowCase{"FloatsTooFarApart",
                     "CREATE TABLE t (ratio REAL)",
                     "INSERT INTO t VALUES (1e30), (1.0/3)",
                     {"Record 2", "field ratio", "0.333333333333333", "beside"}},
        OverflowCase{"TinyFloat",
                     "CREATE TABLE t (ratio REAL)",
                     "INSERT INTO t VALUES (1e-300)",
                     {"Record 1", "field ratio", "1e-300"},
                     {"0000000000"}}),
    [](const auto& info) { return std::string(info.param.label); });
