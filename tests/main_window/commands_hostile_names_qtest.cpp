// "DB-->DBF" through the real main window over tables whose names would act as SQL if the column
// selection wrote them bare: quotes, semicolons, blanks, reserved words, comment markers,
// function calls, and on PostgreSQL capitals beside a lower-case twin. Every export must read
// exactly the table and the columns it names, whatever else the database holds: each table below
// sits beside a decoy that a misread name would reach, and the file written is compared value
// by value with the table's own rows.
#include <QTest>
#include <fstream>

#include "tests/main_window/commands_fixture.h"

using namespace commands_test;

namespace {

// Rows of numbers: row r (from 1) holds 10 * r + c in column c (from 1), so that every value
// tells where it came from.
std::vector<QString> numberedRows(int columns, int rows, int offset = 0) {
  std::vector<QString> out;
  for (int r = 1; r <= rows; ++r) {
    QStringList values;
    for (int c = 1; c <= columns; ++c) values << QString::number(offset + 10 * r + c);
    out.push_back(values.join(u'|'));
  }
  return out;
}

std::string sqlValues(int columns, int rows, int offset = 0) {
  std::string out;
  for (const QString& row : numberedRows(columns, rows, offset))
    out += (out.empty() ? "(" : ",(") + row.toStdString() + ")";
  for (char& c : out)
    if (c == '|') c = ',';
  return out;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + '"';
}

std::string integerColumns(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + quoted(name) + " integer";
  return "(" + out + ")";
}

// Column names that act as SQL in a select list written bare.
const std::vector<std::string> kHostileColumns = {
    "order",              // a reserved word
    "a b",                // a blank: "a AS b"
    "it's",               // a quote that opens a string
    "say \"hi\"",         // double quotes
    "x;y",                // a second statement
    "c -- d",             // a line comment that swallows the rest
    "e /* f */",          // a block comment
    "abs(-7)",            // a function call: the bare text gives -7 on every row
    "v from victims --",  // reads another table
};

// A dBASE table written by the engine's own writer with placeholder names, which are then
// replaced in the header by `names` (up to ten bytes each): files made elsewhere carry names
// that the engine's writer would refuse, and the engine reads them as they are.
void writeDbaseWithNames(const QString& file, const std::vector<std::string>& names, int rows,
                         int offset = 0) {
  std::vector<DbaseFieldSpec> fields;
  std::vector<dbengine::Row> values;
  for (std::size_t i = 0; i < names.size(); ++i)
    fields.push_back({"PLACEHOLD" + std::to_string(i), 'N', 6, 0});
  for (int r = 1; r <= rows; ++r) {
    dbengine::Row row;
    for (std::size_t c = 1; c <= names.size(); ++c)
      row.push_back(num(offset + 10 * r + static_cast<int>(c)));
    values.push_back(row);
  }
  writeDbase(file, fields, values);
  std::fstream dbf(file.toStdString(), std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i];
    QVERIFY2(name.size() <= 10, name.c_str());
    name.resize(11, '\0');
    dbf.seekp(static_cast<std::streamoff>(32 + 32 * i));
    dbf.write(name.data(), static_cast<std::streamsize>(name.size()));
  }
}

// Names of this run's PostgreSQL tables carry the process id, so parallel runs do not meet.
QString pgTable(const char* base) {
  return QStringLiteral("%1_%2").arg(QString::fromLatin1(base)).arg(getpid());
}

}  // namespace

class HostileNamesTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    resetTables();
    // dBASE: the decoy "victims" and two tables whose names and fields act as SQL bare.
    writeDbase(scratchPath("dbase/victims.dbf"), {{"SECRET", 'N', 6, 0}, {"X", 'N', 6, 0}},
               {{num(99), num(98)}});
    writeDbaseWithNames(
        scratchPath("dbase/victims x.dbf"),
        {"ORDER", "SELECT", "A B", "IT'S", "SAY\"HI\"", "X;Y", "C--D", "E/*F*/", "ABS(-7)", "FROM"},
        2);
    writeDbaseWithNames(scratchPath("dbase/v from victims --.dbf"), {"GROUP", "PLAIN"}, 2, 100);
    // SQLite: the same decoy and tables.
    execSqlite(
        "CREATE TABLE victims(secret INTEGER, x INTEGER); INSERT INTO victims VALUES(99,98);"
        "CREATE TABLE \"victims x\"" +
        integerColumns(kHostileColumns) + "; INSERT INTO \"victims x\" VALUES " +
        sqlValues(static_cast<int>(kHostileColumns.size()), 2) +
        "; CREATE TABLE \"v from victims --\"(\"select\" INTEGER, plain INTEGER);"
        "INSERT INTO \"v from victims --\" VALUES " +
        sqlValues(2, 2, 100));
    if (havePostgres()) {
      // PostgreSQL: names of this process; the decoy is the hostile name's first word.
      const std::string decoy = pgTable("h19").toStdString();
      const std::string hostile = pgTable("h19").toStdString() + " x";
      const std::string upper = pgTable("H19_Upper").toStdString();
      const std::string lower = QString::fromStdString(upper).toLower().toStdString();
      std::vector<std::string> columns = kHostileColumns;
      columns.push_back("pg_sleep(2)");
      columns.push_back("Name");
      columns.push_back("name");
      execPostgres("DROP TABLE IF EXISTS " + quoted(decoy) + "," + quoted(hostile) + "," +
                   quoted(upper) + "," + quoted(lower) + ";" + "CREATE TABLE " + quoted(decoy) +
                   "(secret integer, x integer); INSERT INTO " + quoted(decoy) +
                   " VALUES (99, 98); CREATE TABLE " + quoted(hostile) + integerColumns(columns) +
                   "; INSERT INTO " + quoted(hostile) + " VALUES " +
                   sqlValues(static_cast<int>(columns.size()), 2) + "; CREATE TABLE " +
                   quoted(upper) + integerColumns({"Name", "name"}) + "; INSERT INTO " +
                   quoted(upper) + " VALUES " + sqlValues(2, 2, 200) + "; CREATE TABLE " +
                   quoted(lower) + integerColumns({"Name", "name"}) + "; INSERT INTO " +
                   quoted(lower) + " VALUES " + sqlValues(2, 2, 900));
    }
  }

  void cleanupTestCase() {
    if (!havePostgres()) return;
    const std::string decoy = pgTable("h19").toStdString();
    const std::string upper = pgTable("H19_Upper").toStdString();
    execPostgres("DROP TABLE IF EXISTS " + quoted(decoy) + "," + quoted(decoy + " x") + "," +
                 quoted(upper) + "," +
                 quoted(QString::fromStdString(upper).toLower().toStdString()));
  }

  void exportsExactlyTheNamedTableAndColumns_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("offset");
    const int hostile = static_cast<int>(kHostileColumns.size());
    QTest::newRow("dBASE: hostile fields, a blank in the table's name") << "DBF"
                                                                        << "victims x" << 10 << 0;
    QTest::newRow("dBASE: a table named as a select's tail") << "DBF"
                                                             << "v from victims --" << 2 << 100;
    QTest::newRow("SQLite: hostile columns, a blank in the table's name")
        << "LITE"
        << "victims x" << hostile << 0;
    QTest::newRow("SQLite: a table named as a select's tail") << "LITE"
                                                              << "v from victims --" << 2 << 100;
    QTest::newRow("PostgreSQL: hostile columns, a blank in the table's name")
        << "PG" << pgTable("h19") + " x" << hostile + 3 << 0;
    QTest::newRow("PostgreSQL: capitals beside a lower-case twin, in table and columns")
        << "PG" << pgTable("H19_Upper") << 2 << 200;
  }
  void exportsExactlyTheNamedTableAndColumns() {
    QFETCH(QString, alias);
    QFETCH(QString, table);
    QFETCH(int, columns);
    QFETCH(int, offset);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    Script script;
    const QString chosen = scratchPath("out/export.dbf");
    script.saveAnswers = {chosen};
    Window w(alias, QString());
    w.form.ComboBox2->setEditText(table);
    click(w.form.BitBtn3);
    QVERIFY(w.form.Table1->active());
    QCOMPARE(w.form.Table1->fieldCount(), columns);
    const std::vector<QString> expected = numberedRows(columns, 2, offset);
    QCOMPARE(tableRows(w.form.Table1), QStringList(expected.begin(), expected.end()));

    click(w.form.DB_DBF);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(script.steps, QStringList({"columns", "save"}));
    const TableText written = readDbase(chosen);
    QCOMPARE(written.fields.size(), columns);
    QCOMPARE(written.rows, QStringList(expected.begin(), expected.end()));
  }

  // Unmarked columns stay out, and the marked ones come in their order, whatever they hold.
  void exportsOnlyTheMarkedHostileColumns() {
    Script script;
    const QString chosen = scratchPath("out/some.dbf");
    script.saveAnswers = {chosen};
    script.unmark = {"order", "it's"};  // rows the dialog shows without scrolling
    Window w("LITE", "victims x");
    QVERIFY(w.form.Table1->active());

    click(w.form.DB_DBF);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(column_selection::ColumnQuery,
             QString::fromUtf8(R"q(select "a b","say ""hi""","x;y","c -- d","e /* f */",)q"
                               R"q("abs(-7)","v from victims --" from "victims x")q"));
    QCOMPARE(readDbase(chosen).rows, QStringList({"12|14|15|16|17|18|19", "22|24|25|26|27|28|29"}));
  }

  // Plain names keep the select text as it always was, in any case the database ignores.
  void plainNamesStayAsTheyAre_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("typed");
    QTest::newRow("dBASE, as listed") << "DBF"
                                      << "orders";
    QTest::newRow("dBASE, other case") << "DBF"
                                       << "ORDERS";
    QTest::newRow("SQLite, other case") << "LITE"
                                        << "Orders";
    QTest::newRow("PostgreSQL, upper case folded") << "PG" << pgName("orders").toUpper();
  }
  void plainNamesStayAsTheyAre() {
    QFETCH(QString, alias);
    QFETCH(QString, typed);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    Script script;
    script.saveAnswers = {scratchPath("out/plain.dbf")};
    Window w(alias, QString());
    w.form.ComboBox2->setEditText(typed);
    click(w.form.BitBtn3);
    QVERIFY(w.form.Table1->active());

    click(w.form.DB_DBF);

    QCOMPARE(script.errors(), QStringList());
    const QStringList names = script.listedFields;
    QCOMPARE(column_selection::ColumnQuery,
             QStringLiteral("select ") + names.join(u',') + QStringLiteral(" from ") + typed);
    QCOMPARE(readDbase(scratchPath("out/plain.dbf")).rows.size(), 3);
  }
};

int main(int argc, char** argv) {
  return runCommandTests<HostileNamesTest>(argc, argv);
}

#include "commands_hostile_names_qtest.moc"
