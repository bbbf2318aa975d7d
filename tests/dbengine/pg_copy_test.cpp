// PostgreSQL's bulk roads against its row-by-row ones, on the real server: query answers through
// COPY (query) TO STDOUT against the same rows read through a cursor and by position, and groups
// written through COPY FROM STDIN (straight in, or staged for an upsert) against single-record
// writes, over values that stress COPY's text format; a refused record in the first, a middle
// and the last group of a batch; and query texts that try to leave COPY's parentheses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "dbengine/postgres/pg_support.h"
#include "dbengine/sql_common.h"
#include "sql_driver_fixtures.h"

namespace {

using namespace dbengine;
using sqltest::DriverFixture;
using sqltest::readTable;
using sqltest::rowText;
using sqltest::valueText;

std::vector<std::string> readAnswer(Database& db, const std::string& sql) {
  auto answer = db.executeQuery(sql);
  std::vector<std::string> rows;
  Row row;  // reused, as the answer writers use it
  while (answer->next(row)) rows.push_back(rowText(row));
  return rows;
}

class PostgresCopy : public sqltest::PostgresTest<> {
 protected:
  // A table of one column of each kind COPY's text carries differently.
  std::string makeAwkwardTable(const std::string& base) {
    const std::string name = fixture_.uniqueName(base);
    fixture_.exec("CREATE TABLE " + DriverFixture::quote(name) +
                  " (id integer PRIMARY KEY, body text, label varchar(40), exact numeric(38,10),"
                  " loose numeric, small smallint, big bigint, ratio float8, rough real,"
                  " day date, stamp timestamp, flag boolean, data bytea)");
    return name;
  }
};

// Texts with every character COPY's text format escapes, and those it must leave alone.
const std::vector<std::string> kAwkwardTexts = {
    "",
    " ",
    "plain",
    "it's \"quoted\"",
    "tab\there",
    "\t",
    "line\nfeed",
    "carriage\rreturn",
    "crlf\r\nend",
    "\n\r\n\r",
    "back\\slash",
    "\\",
    "\\N",
    "\\.",
    "\\x41\\101",
    "ends with backslash\\",
    "Zo\xC3\xAB \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
    "\x01\x02\x08\x0B\x0C\x1B\x7F",
    std::string(5000, 'w') + "\n" + std::string(5000, 'z'),
};

// Rows of awkward values in every column, keyed 1, 2, ...
std::vector<Row> awkwardRows() {
  const std::vector<Value> exacts = {Decimal{"-9999999999999999999999999999.9999999999"},
                                     Decimal{"0.0000000001"}, Decimal{"0E-10"}, Decimal{"12.5"},
                                     Null{}};
  const std::vector<Value> looses = {
      Decimal{"123456789012345678901234567890.123456789012345678901234567890"}, Decimal{"-0.5"},
      Decimal{"1e-20"}, Decimal{"100"}, Null{}};
  const std::vector<Value> ratios = {1e300,  -1e-300, 0.1,   -0.0, 1.7976931348623157e308,
                                     5e-324, 123.0,   Null{}};
  const std::vector<Value> days = {Date{1, 1, 1}, Date{9999, 12, 31}, Date{2024, 2, 29}, Null{}};
  const std::vector<Value> stamps = {DateTime{{1, 1, 1}, {0, 0, 0, 0}},
                                     DateTime{{9999, 12, 31}, {23, 59, 59, 999}},
                                     DateTime{{2024, 2, 29}, {12, 30, 15, 1}}, Null{}};
  const std::vector<Value> flags = {true, false, Null{}};
  const std::vector<Value> datas = {Bytes{std::string("\0\\\t\n\r\xFF", 6)}, Bytes{}, Null{}};
  std::vector<Row> rows;
  const std::size_t count = kAwkwardTexts.size() + 3;
  for (std::size_t i = 0; i < count; ++i) {
    Row row;
    row.push_back(static_cast<std::int64_t>(i + 1));
    const bool nullText = i >= kAwkwardTexts.size();
    const std::string& text = kAwkwardTexts[i % kAwkwardTexts.size()];
    row.push_back(nullText ? Value{} : Value{text});
    row.push_back(nullText ? Value{} : Value{text.substr(0, 40)});
    row.push_back(exacts[i % exacts.size()]);
    row.push_back(looses[i % looses.size()]);
    row.push_back(i % 2 ? Value{std::int64_t{-32768}} : Value{std::int64_t{32767}});
    row.push_back(i % 3 == 0   ? Value{std::int64_t{-9223372036854775807LL - 1}}
                  : i % 3 == 1 ? Value{std::int64_t{9223372036854775807LL}}
                               : Value{});
    row.push_back(ratios[i % ratios.size()]);
    row.push_back(i % 2 ? Value{3.5} : Value{});
    row.push_back(days[i % days.size()]);
    row.push_back(stamps[i % stamps.size()]);
    row.push_back(flags[i % flags.size()]);
    row.push_back(datas[i % datas.size()]);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(PostgresCopy, GroupsStoreTheSameValuesAsSingleWrites) {
  const std::string grouped = makeAwkwardTable("copied_in");
  const std::string single = makeAwkwardTable("single_in");
  const std::vector<Row> rows = awkwardRows();
  ASSERT_GE(rows.size(), 16u);  // large enough for the bulk road
  auto db = fixture_.connect();
  sqltest::writeGroupedAndSingly(*db, grouped, single, rows);
  const auto groupedRows = readTable(*db, grouped);
  EXPECT_EQ(groupedRows, readTable(*db, single));
  // Texts, whole numbers, dates and binary data come back exactly as written.
  ASSERT_EQ(groupedRows.size(), rows.size());
  auto table = db->openTable(grouped, false);
  Row back;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    table->readRecord(static_cast<std::int64_t>(i), back);
    for (std::size_t column : {1u, 2u, 5u, 6u, 9u, 10u, 11u, 12u})
      EXPECT_EQ(valueText(back[column]), valueText(rows[i][column]))
          << "row " << i << ", column " << column;
  }
}

// A value without a binary form far into a group, after pieces of the binary data went out: the
// group is undone and goes again as text, and every row is stored as single writes store it.
TEST_F(PostgresCopy, AValueWithoutABinaryFormLateInAGroupSendsTheGroupAsText) {
  const std::string grouped = makeAwkwardTable("late_text");
  const std::string single = makeAwkwardTable("late_text_single");
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 3000; ++i) {
    Row row(13);
    row[0] = static_cast<std::int64_t>(i + 1);
    row[1] = std::string(100, static_cast<char>('a' + i % 26));  // about 330 KB in all
    row[4] = i == 2500 ? Decimal{"1e-20"} : Decimal{"1.5"};      // an exponent has no binary form
    rows.push_back(std::move(row));
  }
  auto db = fixture_.connect();
  sqltest::writeGroupedAndSingly(*db, grouped, single, rows);
  const auto groupedRows = readTable(*db, grouped);
  ASSERT_EQ(groupedRows.size(), rows.size());
  EXPECT_EQ(groupedRows, readTable(*db, single));
}

TEST_F(PostgresCopy, StagedUpsertsUpdateOnlyAssignedFieldsAsSingleUpserts) {
  const std::string grouped = makeAwkwardTable("copied_up");
  const std::string single = makeAwkwardTable("single_up");
  for (const std::string& name : {grouped, single})
    fixture_.exec("INSERT INTO " + DriverFixture::quote(name) +
                  " (id, body, label, flag) VALUES (3, 'old', 'old', true), "
                  "(7, 'old', 'old', false), (1000, 'untouched', 'untouched', NULL)");
  std::vector<Row> rows = awkwardRows();
  // The same key twice in one group: the later row updates the earlier, as one by one.
  Row again = rows[4];
  again[1] = std::string("second\tvalue");
  rows.push_back(again);
  // Neither the label nor the flag has a partner in the source: they keep what they hold.
  std::vector<bool> assigned(13, true);
  assigned[2] = false;
  assigned[11] = false;
  auto db = fixture_.connect();
  {
    auto table = db->openTable(grouped, true);
    table->beginBatch();
    std::size_t stored = 0;
    table->writeRecords(rows, &assigned, stored);
    table->endBatch(true);
    EXPECT_EQ(stored, rows.size());
  }
  {
    auto table = db->openTable(single, true);
    for (const Row& row : rows) table->upsertRecordFields(row, assigned);
  }
  const auto groupedRows = readTable(*db, grouped);
  EXPECT_EQ(groupedRows, readTable(*db, single));
  auto table = db->openTable(grouped, false);
  Row back;
  table->readRecord(2, back);  // id 3: updated, its label and flag kept
  EXPECT_EQ(valueText(back[1]), valueText(rows[2][1]));
  EXPECT_EQ(valueText(back[2]), "<text>old");
  EXPECT_EQ(valueText(back[11]), "<true>");
  table->readRecord(4, back);  // id 5: the second row of that key wins
  EXPECT_EQ(valueText(back[1]), "<text>second\tvalue");
  table->readRecord(static_cast<std::int64_t>(rows.size() - 1), back);  // id 1000 untouched
  EXPECT_EQ(valueText(back[1]), "<text>untouched");
}

TEST_F(PostgresCopy, AnswersReadTheSameValuesAsTheCursorAndTheTable) {
  const std::string name = makeAwkwardTable("copied_out");
  const std::string quoted = DriverFixture::quote(name);
  auto db = fixture_.connect();
  {
    auto table = db->openTable(name, true);
    for (const Row& row : awkwardRows()) table->appendRecord(row);
  }
  // Values only the server makes: infinities, NaN, BC dates, microseconds.
  fixture_.exec(
      "INSERT INTO " + quoted +
      " (id, body, exact, loose, ratio, rough, day, stamp) VALUES "
      "(101, E'\\\\N', 'NaN', 'NaN', 'NaN', 'Infinity', 'infinity', 'infinity'),"
      "(102, E'a\\\\tb', 0, '-0.000', '-Infinity', '-Infinity', '-infinity', '-infinity'),"
      "(103, E'\\b\\f\\013', 1, 'Infinity', 'Infinity', 1.17549435e-38, '0044-03-15 BC',"
      " '2024-01-02 03:04:05.123456'),"
      "(104, '', 2, '-Infinity', 2.2250738585072014e-308, 'NaN', '0001-01-01 BC',"
      " '0001-01-01 00:00:00 BC'),"
      "(105, NULL, NULL, NULL, NULL, NULL, NULL, '1999-12-31 23:59:59.999999')");
  const std::vector<std::string> byPosition = readTable(*db, name);
  ASSERT_EQ(byPosition.size(), awkwardRows().size() + 5);
  const std::string query = "select * from " + quoted + " order by id";
  // The text after the semicolon keeps the query with its cursor.
  const std::vector<std::string> copied = readAnswer(*db, query);
  const std::vector<std::string> fetched = readAnswer(*db, query + "; -- with its cursor");
  EXPECT_EQ(copied, byPosition);
  EXPECT_EQ(fetched, byPosition);
  // The texts themselves, not only the agreement of the roads.
  const std::vector<Row> rows = awkwardRows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(copied[i].substr(0, copied[i].find('|', copied[i].find('|') + 1)),
              valueText(rows[i][0]) + "|" + valueText(rows[i][1]))
        << i;
  const std::size_t base = rows.size();
  EXPECT_EQ(copied[base], byPosition[base]);
  EXPECT_NE(copied[base].find("<int>101|<text>\\N|<null>|<text>NaN|<text>NaN|<null>|<null>|"
                              "<text>NaN|<text>Infinity|<text>infinity|<text>infinity|"),
            std::string::npos)
      << copied[base];
  EXPECT_NE(
      copied[base + 1].find("<int>102|<text>a\\tb|<null>|<decimal>0.0000000000|<decimal>0.000|"),
      std::string::npos)
      << copied[base + 1];
  EXPECT_NE(copied[base + 2].find("|<text>\b\f\v|"), std::string::npos) << copied[base + 2];
  EXPECT_NE(copied[base + 2].find("<text>0044-03-15 BC|"), std::string::npos) << copied[base + 2];
}

TEST_F(PostgresCopy, LargeAnswerStreamsEveryRowAndFreesTheConnection) {
  auto db = fixture_.connect();
  auto answer = db->executeQuery(
      "select g as n, repeat(E'\\t', g % 3) || g::text as t from generate_series(1, 123457) g");
  Row row;
  std::int64_t count = 0, sum = 0;
  bool textsRight = true;
  while (answer->next(row)) {
    ++count;
    const std::int64_t n = std::get<std::int64_t>(row[0]);
    sum += n;
    textsRight =
        textsRight && std::get<std::string>(row[1]) == std::string(n % 3, '\t') + std::to_string(n);
  }
  EXPECT_EQ(count, 123457);
  EXPECT_EQ(sum, 123457ll * 123458 / 2);
  EXPECT_TRUE(textsRight);
  // An answer left half-read gives the connection back as well.
  answer = db->executeQuery("select g from generate_series(1, 1000000) g");
  ASSERT_TRUE(answer->next(row));
  ASSERT_TRUE(answer->next(row));
  answer.reset();
  EXPECT_EQ(readAnswer(*db, "select 42 as n"), std::vector<std::string>{"<int>42|"});
  const std::string name = fixture_.uniqueName("after_copy");
  fixture_.exec("CREATE TABLE " + DriverFixture::quote(name) + " (k integer PRIMARY KEY)");
  db->openTable(name, true)->appendRecord({std::int64_t{1}});
}

TEST_F(PostgresCopy, AnErrorWhileStreamingIsTheCursorsError) {
  auto db = fixture_.connect();
  const std::string query = "select 10 / (5000 - g) as n from generate_series(1, 6000) g";
  struct Outcome {
    std::int64_t read = 0;
    Status status = status::ok;
    std::string message;
  };
  auto run = [&](const std::string& sql) {
    Outcome outcome;
    auto answer = db->executeQuery(sql);
    Row row;
    try {
      while (answer->next(row)) ++outcome.read;
    } catch (const EngineError& error) {
      outcome.status = error.status();
      outcome.message = error.what();
    }
    return outcome;
  };
  const Outcome copied = run(query);
  const Outcome fetched = run(query + "; -- with its cursor");
  EXPECT_NE(copied.status, status::ok);
  EXPECT_EQ(copied.status, fetched.status);
  EXPECT_EQ(copied.message, fetched.message);
  EXPECT_NE(copied.message.find("division by zero"), std::string::npos) << copied.message;
  EXPECT_LE(copied.read, 4999);
  EXPECT_EQ(readAnswer(*db, "select 1 as n"), std::vector<std::string>{"<int>1|"});
}

// The query text sits between COPY's parentheses: texts that close them early to write a file
// (the test login may write server files) are refused, and texts that only look like it read
// their values.
TEST_F(PostgresCopy, QueryTextsCannotLeaveCopysParentheses) {
  auto db = fixture_.connect();
  const auto target = std::filesystem::temp_directory_path() /
                      ("kestrel-copy-escape-" + fixture_.uniqueName("file"));
  const std::string file = target.string();
  const std::vector<std::string> escapes = {
      "select 1 as a) to '" + file + "' --",
      "select 1 as a) to '" + file + "' (format text",
      "select 1 as a) to '" + file + "' with (format csv, header (true",
      "select 'x' as a) to '" + file + "'; select (1",
      "select $$a$$ as a) to '" + file + "' --",
      "select 1 as a /* ) to '" + file + "' */ ) to '" + file + "' --",
  };
  for (const std::string& sql : escapes) {
    try {
      auto answer = db->executeQuery(sql);
      Row row;
      while (answer->next(row)) {
      }
      ADD_FAILURE() << "ran: " << sql;
    } catch (const EngineError&) {
    }
    EXPECT_FALSE(std::filesystem::exists(target)) << sql;
  }
  EXPECT_EQ(readAnswer(*db,
                       "select ')' as a, $q$)$q$ as b, /* ) */ \"c)\".x as c -- )\n"
                       "from (select 1 as x) as \"c)\";"),
            std::vector<std::string>{"<text>)|<text>)|<int>1|"});
  EXPECT_EQ(readAnswer(*db, "values (1, 'a'), (2, E'\\\\)')"),
            (std::vector<std::string>{"<int>1|<text>a|", "<int>2|<text>\\)|"}));
  std::filesystem::remove(target);
}

// Tables on which COPY would act otherwise than INSERT: a group stores (or refuses) exactly what
// single writes do.
TEST_F(PostgresCopy, TablesCopyWouldTreatOtherwiseGetWhatSingleWritesGet) {
  struct Case {
    const char* what;
    std::string ddl;  // %T stands for the table
    bool giveKeys;    // the rows carry values for the first column
  };
  const Case cases[] = {
      {"identity always, values given",
       "CREATE TABLE %T (id integer GENERATED ALWAYS AS IDENTITY"
       " PRIMARY KEY, name text)",
       true},
      {"identity always, left to it",
       "CREATE TABLE %T (id integer GENERATED ALWAYS AS IDENTITY"
       " PRIMARY KEY, name text)",
       false},
      {"serial left to it", "CREATE TABLE %T (id serial PRIMARY KEY, name text)", false},
      {"rewrite rule",
       "CREATE TABLE %T (id integer, name text); CREATE RULE even_ids_stay_out AS "
       "ON INSERT TO %T WHERE new.id % 2 = 0 DO INSTEAD NOTHING",
       true},
  };
  auto db = fixture_.connect();
  for (const Case& c : cases) {
    std::vector<std::string> names, outcomes;
    for (const char* road : {"grouped", "single"}) {
      const std::string name = fixture_.uniqueName(road);
      std::string ddl = c.ddl;
      for (std::size_t at; (at = ddl.find("%T")) != std::string::npos;)
        ddl.replace(at, 2, DriverFixture::quote(name));
      fixture_.exec(ddl);
      std::vector<Row> rows;
      for (std::int64_t id = 1; id <= 20; ++id)
        rows.push_back(
            {c.giveKeys ? Value{id} : Value{}, std::string("name ") + std::to_string(id)});
      std::string outcome;
      auto table = db->openTable(name, true);
      table->beginBatch();
      try {
        if (std::string(road) == "grouped") {
          std::size_t stored = 0;
          table->writeRecords(rows, nullptr, stored);
        } else {
          for (const Row& row : rows) table->appendRecord(row);
        }
      } catch (const EngineError& error) {
        outcome = error.what();
      }
      table->endBatch(true);
      table.reset();
      // Error texts name the table; the two roads write to tables of different names.
      for (std::size_t at; (at = outcome.find(name)) != std::string::npos;)
        outcome.replace(at, name.size(), "T");
      outcomes.push_back(outcome);
      names.push_back(name);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << c.what;
    EXPECT_EQ(readAnswer(*db, "select * from " + DriverFixture::quote(names[0]) + " order by 1, 2"),
              readAnswer(*db, "select * from " + DriverFixture::quote(names[1]) + " order by 1, 2"))
        << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// A record the server refuses, in the first, a middle and the last group of a batch.

struct GroupRefusalCase {
  const char* name;
  bool upsert;
  std::size_t group;     // which of the three groups
  std::size_t position;  // where in it
  const char* refusal;   // "check", "null", "duplicate"
};

void PrintTo(const GroupRefusalCase& c, std::ostream* out) {
  *out << c.name;
}

const GroupRefusalCase kGroupRefusals[] = {
    {"AppendFirstGroupFirstRecord", false, 0, 0, "check"},
    {"AppendFirstGroupMiddle", false, 0, 20, "null"},
    {"AppendMiddleGroupMiddle", false, 1, 17, "check"},
    {"AppendMiddleGroupLastRecord", false, 1, 39, "duplicate"},
    {"AppendLastGroupLastRecord", false, 2, 39, "check"},
    {"UpsertFirstGroupMiddle", true, 0, 25, "check"},
    {"UpsertMiddleGroupFirstRecord", true, 1, 0, "null"},
    {"UpsertLastGroupLastRecord", true, 2, 39, "check"},
};

class PostgresCopyRefusal
    : public sqltest::PostgresTest<::testing::TestWithParam<GroupRefusalCase>> {};

TEST_P(PostgresCopyRefusal, KeepsTheRecordsBeforeItAndGivesTheSingleWritesError) {
  const GroupRefusalCase& c = GetParam();
  constexpr std::size_t kGroupSize = 40, kGroups = 3;
  const std::string name = fixture_.uniqueName("copy_refusal");
  const std::string quoted = DriverFixture::quote(name);
  fixture_.exec("CREATE TABLE " + quoted +
                " (id integer PRIMARY KEY, name text NOT NULL CHECK (name <> 'refused'),"
                " note text, extra text)");
  // Kept by upserts (no partner in the source), and the target of the duplicate.
  fixture_.exec("INSERT INTO " + quoted + " VALUES (5000, 'old', 'kept', 'kept')");
  std::vector<std::vector<Row>> groups(kGroups);
  for (std::size_t g = 0; g < kGroups; ++g)
    for (std::size_t i = 0; i < kGroupSize; ++i) {
      const auto id = static_cast<std::int64_t>(g * kGroupSize + i + 1);
      groups[g].push_back({id, std::string("n\t") + std::to_string(id),
                           std::string("line\r\n") + std::to_string(id), Value{}});
    }
  Row& refused = groups[c.group][c.position];
  if (std::string(c.refusal) == "check") refused[1] = std::string("refused");
  if (std::string(c.refusal) == "null") refused[1] = Value{};
  if (std::string(c.refusal) == "duplicate") refused[0] = std::int64_t{5000};
  const std::vector<bool> assigned = {true, true, true, false};
  const std::vector<bool>* fields = c.upsert ? &assigned : nullptr;

  auto db = fixture_.connect();
  std::string message;
  Status code = status::ok;
  {
    auto table = db->openTable(name, true);
    table->beginBatch();
    for (std::size_t g = 0; g < kGroups; ++g) {
      std::size_t stored = 99;
      try {
        table->writeRecords(groups[g], fields, stored);
        EXPECT_EQ(stored, kGroupSize);
      } catch (const EngineError& error) {
        message = error.what();
        code = error.status();
        EXPECT_EQ(g, c.group);
        EXPECT_EQ(stored, c.position);
        break;
      }
    }
    table->endBatch(true);
  }
  ASSERT_NE(code, status::ok) << "the refused record was stored";

  // The same record written alone fails with the same status and text.
  {
    auto table = db->openTable(name, true);
    try {
      if (fields)
        table->upsertRecordFields(refused, *fields);
      else
        table->appendRecord(refused);
      ADD_FAILURE() << "stored alone";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.status(), code);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_NE(message.find("Table: " + name), std::string::npos) << message;
  if (std::string(c.refusal) == "duplicate") {
    EXPECT_EQ(code, status::keyViolation);
  } else {
    EXPECT_EQ(code, status::valueNotStorable);
  }
  if (std::string(c.refusal) == "null") {
    EXPECT_NE(message.find("Field: name"), std::string::npos) << message;
  }

  // Stored: the earlier groups whole, the refused group up to the refused record.
  std::vector<std::string> expected;
  for (std::size_t g = 0; g <= c.group; ++g)
    for (std::size_t i = 0; i < (g < c.group ? kGroupSize : c.position); ++i)
      expected.push_back(rowText(groups[g][i]));
  expected.push_back("<int>5000|<text>old|<text>kept|<text>kept|");
  EXPECT_EQ(readTable(*db, name), expected);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresCopyRefusal, ::testing::ValuesIn(kGroupRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// COPY's text format itself: what goes out decodes to what went in, and the escapes are the
// format's (a raw carriage return or line feed would end or break the line).
TEST(PostgresCopyText, EncodesAndDecodesEveryAwkwardText) {
  using dbengine::postgres::appendCopyField;
  using dbengine::postgres::decodeCopyField;
  std::string scratch;
  for (const std::string& text : kAwkwardTexts) {
    std::string field;
    appendCopyField(field, text);
    EXPECT_EQ(field.find_first_of("\t\n\r"), std::string::npos) << field;
    const auto decoded = decodeCopyField(field, scratch);
    ASSERT_TRUE(decoded.has_value()) << field;
    EXPECT_EQ(std::string(*decoded), text);
  }
  std::string field;
  appendCopyField(field, Value{});
  EXPECT_EQ(field, "\\N");
  EXPECT_FALSE(decodeCopyField(field, scratch).has_value());
  field.clear();
  appendCopyField(field, std::string("\\N"));
  EXPECT_EQ(field, "\\\\N");
  field.clear();
  appendCopyField(field, Bytes{std::string("\0\xFF", 2)});
  EXPECT_EQ(field, "\\\\x00ff");
  // What the server may send: every escape the format defines.
  const std::pair<const char*, std::string> sent[] = {
      {"a\\bb\\fc\\nd\\re\\tf\\vg\\\\h", "a\bb\fc\nd\re\tf\vg\\h"},
      {"\\101\\1\\0123", std::string("A\x01\n3")},
      {"\\x41\\x4a\\x7", "AJ\x07"},
      {"\\q\\.", "q."},
      {"plain", "plain"},
  };
  for (const auto& [raw, expected] : sent) {
    const auto decoded = decodeCopyField(raw, scratch);
    ASSERT_TRUE(decoded.has_value()) << raw;
    EXPECT_EQ(std::string(*decoded), expected) << raw;
  }
}

}  // namespace
