// How each database's SQL writes a table's or a column's name so that the text denotes exactly
// that table or column: plain names as they stand, everything else quoted by that database's
// rules (SQLite's keywords and blind case, PostgreSQL's reserved words and folding to lower
// case, local SQL over a dBASE folder as SQLite). Each text is also run, and must read the
// named column of the named table.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "dbengine/dbase/table_writer.h"
#include "sql_driver_fixtures.h"

namespace {

using namespace dbengine;

struct NameCase {
  const char* column;    // as created
  const char* expected;  // as the select must write it
};

// The first value of the answer to `sql`, as text.
std::string firstValue(Database& db, const std::string& sql) {
  auto answer = db.executeQuery(sql);
  Row row;
  if (!answer->next(row) || row.empty()) return "(no row)";
  if (const auto* i = std::get_if<std::int64_t>(&row[0])) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&row[0])) return *s;
  if (const auto* d = std::get_if<Decimal>(&row[0])) return d->text;
  if (const auto* f = std::get_if<double>(&row[0])) return std::to_string(static_cast<int>(*f));
  return "(other)";
}

// Creates a one-row table `table` holding 1, 2, ... in `cases`' columns, and checks that each
// column's text reads its own value from it.
void expectColumnsReadBack(sqltest::DriverFixture& fixture, const std::vector<NameCase>& cases,
                           const std::string& table) {
  std::string columns, values;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    columns += (i ? ", " : "") + sqltest::DriverFixture::quote(cases[i].column) + " integer";
    values += (i ? ", " : "") + std::to_string(i + 1);
  }
  fixture.exec("CREATE TABLE " + sqltest::DriverFixture::quote(table) + " (" + columns + ")");
  fixture.exec("INSERT INTO " + sqltest::DriverFixture::quote(table) + " VALUES (" + values + ")");
  auto db = fixture.connect();
  auto cursor = db->openTable(table, false);
  const std::string from = db->tableInSql(*cursor, table);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column);
    const std::string text = db->columnInSql(cases[i].column);
    EXPECT_EQ(text, cases[i].expected);
    EXPECT_EQ(firstValue(*db, "select " + text + " from " + from), std::to_string(i + 1));
  }
}

const std::vector<NameCase> kHostileForBoth = {
    {"qty", "qty"},
    {"_x1", "_x1"},
    {"order", "\"order\""},
    {"select", "\"select\""},
    {"a b", "\"a b\""},
    {"it's", "\"it's\""},
    {"say \"hi\"", "\"say \"\"hi\"\"\""},
    {"x;y", "\"x;y\""},
    {"c -- d", "\"c -- d\""},
    {"e /* f */", "\"e /* f */\""},
    {"abs(-7)", "\"abs(-7)\""},
    {"v from victims --", "\"v from victims --\""},
    {"1st", "\"1st\""},
    {"Zo\xc3\xab", "\"Zo\xc3\xab\""},
};

TEST(IdentifierInSql, SqliteQuotesKeywordsAndAnythingButPlainNamesAndIgnoresCase) {
  sqltest::SqliteFixture fixture;
  std::vector<NameCase> cases = kHostileForBoth;
  cases.push_back({"QtyUpper", "QtyUpper"});  // SQLite ignores case: stays bare
  cases.push_back({"key", "\"key\""});        // one of SQLite's own keywords
  cases.push_back({"a$b", "\"a$b\""});
  expectColumnsReadBack(fixture, cases, "victims x");
}

TEST(IdentifierInSql, PostgresQuotesReservedWordsAndLettersItWouldFold) {
  sqltest::PostgresFixture fixture;
  if (!fixture.unavailable().empty()) GTEST_SKIP() << fixture.unavailable();
  std::vector<NameCase> cases = kHostileForBoth;
  cases.push_back({"QtyUpper", "\"QtyUpper\""});  // bare, it would fold to qtyupper
  cases.push_back({"user", "\"user\""});          // reserved
  cases.push_back({"int", "\"int\""});            // a type name: not a plain column name
  cases.push_back({"name", "name"});              // an unreserved keyword
  cases.push_back({"a$b", "a$b"});
  cases.push_back({"pg_sleep(2)", "\"pg_sleep(2)\""});
  expectColumnsReadBack(fixture, cases, fixture.uniqueName("victims") + " x");
}

struct TableCase {
  const char* created;  // as created (each case gets a decoy of its lower-case spelling)
  const char* typed;    // as the user names it
  const char* expected;
};

// On PostgreSQL a table named with capitals sits beside its lower-case twin; the text must reach
// the one the engine opened.
TEST(IdentifierInSql, PostgresTableTextReachesTheTableTheEngineOpened) {
  sqltest::PostgresFixture fixture;
  if (!fixture.unavailable().empty()) GTEST_SKIP() << fixture.unavailable();
  const std::string suffix = fixture.uniqueName("");
  const std::string upper = "Upper" + suffix, lower = "upper" + suffix;
  const std::string onlyMixed = "Mixed" + suffix, plain = "plain" + suffix;
  fixture.exec("CREATE TABLE " + sqltest::DriverFixture::quote(upper) + " (v integer)");
  fixture.exec("CREATE TABLE " + lower + " (v integer)");
  fixture.exec("CREATE TABLE " + sqltest::DriverFixture::quote(onlyMixed) + " (v integer)");
  fixture.exec("CREATE TABLE " + plain + " (v integer)");
  fixture.exec("INSERT INTO " + sqltest::DriverFixture::quote(upper) + " VALUES (1)");
  fixture.exec("INSERT INTO " + lower + " VALUES (2)");
  fixture.exec("INSERT INTO " + sqltest::DriverFixture::quote(onlyMixed) + " VALUES (3)");
  fixture.exec("INSERT INTO " + plain + " VALUES (4)");
  auto db = fixture.connect();
  struct Case {
    std::string typed, expected, value;
  };
  for (const Case& c : std::vector<Case>{
           {upper, "\"" + upper + "\"", "1"},
           {lower, lower, "2"},
           {"mixed" + suffix, "\"" + onlyMixed + "\"", "3"},  // found without regard to case
           {"PLAIN" + suffix, "PLAIN" + suffix, "4"},         // folds to the table's name
       }) {
    SCOPED_TRACE(c.typed);
    auto cursor = db->openTable(c.typed, false);
    const std::string text = db->tableInSql(*cursor, c.typed);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(firstValue(*db, "select v from " + text), c.value);
  }
}

TEST(IdentifierInSql, SqliteTableTextKeepsThePlainSpellingTheUserTyped) {
  sqltest::SqliteFixture fixture;
  fixture.exec(
      "CREATE TABLE orders (v integer); INSERT INTO orders VALUES (1);"
      "CREATE TABLE \"group\" (v integer); INSERT INTO \"group\" VALUES (2);"
      "CREATE TABLE \"v from orders --\" (v integer);"
      "INSERT INTO \"v from orders --\" VALUES (3);");
  auto db = fixture.connect();
  for (const auto& [typed, expected, value] : std::vector<std::array<std::string, 3>>{
           {"ORDERS", "ORDERS", "1"},
           {"Group", "\"group\"", "2"},
           {"v from orders --", "\"v from orders --\"", "3"},
       }) {
    SCOPED_TRACE(typed);
    auto cursor = db->openTable(typed, false);
    const std::string text = db->tableInSql(*cursor, typed);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(firstValue(*db, "select v from " + text), value);
  }
}

// A dBASE folder's local SQL knows a table by its file's name without ".dbf".
TEST(IdentifierInSql, DbaseFolderTableTextIsTheListedNameAsSqliteWritesIt) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("kestrel-ident-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (const char* file : {"ORDERS.DBF", "victims x.dbf", "select.dbf"}) {
    auto writer = dbase::DbaseTableWriter::create((folder / file).string(), {{"V", 'N', 4, 0}});
    writer->append({Value(static_cast<std::int64_t>(std::string(file).size()))});
    writer->commit();
  }
  auto db = makeDbaseDriver({})->connect({{"PATH", folder.string()}}, {});
  for (const auto& [typed, expected, value] : std::vector<std::array<std::string, 3>>{
           {"orders", "orders", "10"},
           {"orders.dbf", "\"ORDERS\"", "10"},
           {"victims x", "\"victims x\"", "13"},
           {"SELECT", "\"select\"", "10"},
       }) {
    SCOPED_TRACE(typed);
    auto cursor = db->openTable(typed, false);
    const std::string text = db->tableInSql(*cursor, typed);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(firstValue(*db, "select V from " + text), value);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
