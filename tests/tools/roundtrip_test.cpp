// Awkward values through the real kestrel-transfer, which runs the main window's transfer code:
// table -> "DB-->EXCEL" -> "EXCEL--> DB" into an empty twin, and table -> "DB-->DBF", for a
// dBASE folder (a UTF-8 table), SQLite and PostgreSQL, under C.UTF-8, en_US.UTF-8 and
// de_DE.UTF-8, each over tables declared with widths and over plain ones (SQLite and PostgreSQL
// types without widths, a dBASE IV table with an F field). Every value must come back equal (15
// significant digits for floating-point numbers, trailing blanks of text through a dBASE
// character field, an empty text as null) or be refused naming its field and record, and the
// workbook and the dBASE file must read the same in openpyxl and dbfread, and for a few cases in
// LibreOffice and GDAL's ogrinfo.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <locale.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "dataaccess/dataaccess.h"
#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/session.h"
#include "dbengine/sql_common.h"
#include "platform/paths.h"
#include "tool_environment.h"
#include "tool_process.h"

namespace kestrel_test {
namespace {

namespace fs = std::filesystem;
using dataaccess::TDatabase;
using dataaccess::TTable;
using dbengine::Date;
using dbengine::DateTime;
using dbengine::Null;
using dbengine::Time;
using dbengine::Value;

// ---- The awkward values: one row each, in the column that holds it ---------------------------

// The last column, X, exists only in the plain SQLite table, which declares no type for it.
const std::vector<std::string> kColumns = {"ID", "TXT", "MEMO", "I64", "NUM", "D", "DT", "B", "X"};
enum Column { kTxt = 1, kMemo, kI64, kNum, kDate, kDateTime, kBool, kUntyped };

struct Awkward {
  std::string name;
  int column;
  Value value;
  bool beyondDbase = false;  // no dBASE number field carries it
};

std::string longMemo() {
  std::string memo;
  for (int line = 1; memo.size() < 300; ++line)
    memo += "Line " + std::to_string(line) + " of the memo, with \"quotes\"\tand a tab" +
            (line % 3 == 0   ? "\n"
             : line % 3 == 1 ? "\r\n"
                             : "\r");
  memo.resize(300);
  return memo;
}

std::vector<Awkward> awkwardValues() {
  const auto text = [](const char* name, std::string value) {
    return Awkward{name, kTxt, std::move(value)};
  };
  const auto integer = [](const char* name, std::int64_t value) {
    return Awkward{name, kI64, value};
  };
  const auto real = [](const char* name, double value) { return Awkward{name, kNum, value}; };
  const auto date = [](const char* name, Date value) { return Awkward{name, kDate, value}; };
  const auto stamp = [](const char* name, DateTime value) {
    return Awkward{name, kDateTime, value};
  };
  return {
      text("tab", "a\tb"),
      text("carriage return", "a\rb"),
      text("line feed", "a\nb"),
      text("CR LF", "a\r\nb"),
      text("leading quote", "\"quoted\" at the start"),
      text("quotes inside", "say \"hi\" \"\" twice"),
      text("TRUE as text", "TRUE"),
      text("FALSE as text", "FALSE"),
      text("ISO date as text", "2024-01-02"),
      text("decimal as text", "3.14"),
      text("decimal comma as text", "3,14"),
      text("exponent as text", "1E5"),
      text("negative zero as text", "-0"),
      text("regional date as text", "01/02/03"),
      text("empty text", ""),
      Awkward{"null text", kTxt, Null{}},
      text("leading-zero code", "007"),
      text("16 digits", "1234567890123456"),
      text("20 digits", "12345678901234567890"),
      text("leading blanks", "  indented"),
      text("accented", "Zoë, façade, Ångström"),
      text("Cyrillic", "Привет, мир"),
      text("CJK", "漢字とかな"),
      text("emoji", "emoji 😀👍"),
      Awkward{"memo of 300 characters", kMemo, longMemo()},
      Awkward{"memo with tabs, quotes and line breaks", kMemo,
              "first\tsecond\r\n\"quoted\" 'single'\n\n  last line \r"},
      Awkward{"memo of a quote only", kMemo, "\""},
      Awkward{"null memo", kMemo, Null{}},
      integer("2^31-1", 2147483647),
      integer("-2^31", -2147483648LL),
      integer("2^31", 2147483648LL),
      integer("2^53+1", 9007199254740993LL),
      integer("2^63-1", 9223372036854775807LL),
      integer("-2^63", -9223372036854775807LL - 1),
      integer("zero", 0),
      real("0.1", 0.1),
      real("1/3", 1.0 / 3),
      real("1e16", 1e16),
      real("negative", -1520.75),
      real("12345.678901234", 12345.678901234),
      real("15 digits, small", 1.23456789012345e-5),
      real("15 digits, large", 98765432109876.5),
      real("-2/3", -2.0 / 3),
      real("15 digits, middle", 123456789.012345),
      real("1234567.89012345", 1234567.89012345),
      real("-98765.4321098765", -98765.4321098765),
      Awkward{"null float", kNum, Null{}},
      Awkward{"1e300", kNum, 1e300, true},
      Awkward{"-1e-300", kNum, -1e-300, true},
      date("0001-01-01", {1, 1, 1}),
      date("1899-12-31", {1899, 12, 31}),
      date("1900-03-01", {1900, 3, 1}),
      date("9999-12-31", {9999, 12, 31}),
      date("1925-06-01", {1925, 6, 1}),
      date("1700-02-28", {1700, 2, 28}),
      date("2030-01-01", {2030, 1, 1}),
      date("2150-12-31", {2150, 12, 31}),
      Awkward{"null date", kDate, Null{}},
      stamp("seconds", {{2024, 1, 2}, {13, 5, 9, 0}}),
      stamp("milliseconds", {{2024, 1, 2}, {13, 5, 9, 123}}),
      stamp("midnight", {{2024, 1, 2}, {0, 0, 0, 0}}),
      stamp("a thousandth past midnight", {{1999, 12, 31}, {0, 0, 0, 1}}),
      stamp("before 1900", {{1899, 12, 31}, {23, 59, 59, 999}}),
      stamp("1925 at noon", {{1925, 1, 1}, {12, 0, 0, 0}}),
      stamp("2060 at the last second", {{2060, 6, 30}, {23, 59, 59, 0}}),
      Awkward{"null date-time", kDateTime, Null{}},
      Awkward{"true", kBool, true},
      Awkward{"false", kBool, false},
      Awkward{"null truth value", kBool, Null{}},
      Awkward{"untyped text", kUntyped, std::string("no type\tdeclared\r\n\"here\"")},
      Awkward{"untyped long text", kUntyped, std::string(300, 'x') + "\nend"},
      Awkward{"untyped null", kUntyped, Null{}},
  };
}

// ---- Values as tagged texts: "T:text", "N:plain decimal", "D:date", "DT:date time", "B:TRUE" ----

std::string withoutTrailingZeros(std::string plain) {
  if (plain.find('.') == std::string::npos) return plain;
  while (plain.back() == '0') plain.pop_back();
  if (plain.back() == '.') plain.pop_back();
  return plain;
}

// A double with the 15 significant digits that a transfer keeps.
std::string plain15(double value) {
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14).ptr;
  return withoutTrailingZeros(
      dbengine::sql::normalizeDecimal(std::string_view(buffer, end - buffer)).value_or("?"));
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string rightTrimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::optional<std::string> tagged(const Value& value, bool trimText = false) {
  struct Visitor {
    bool trim;
    std::optional<std::string> operator()(const Null&) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return b ? "B:TRUE" : "B:FALSE"; }
    std::optional<std::string> operator()(std::int64_t i) const { return "N:" + std::to_string(i); }
    std::optional<std::string> operator()(double d) const { return "N:" + plain15(d); }
    std::optional<std::string> operator()(const std::string& s) const {
      return "T:" + (trim ? rightTrimmed(s) : s);
    }
    std::optional<std::string> operator()(const Date& d) const {
      return "D:" + dbengine::sql::formatDate(d);
    }
    std::optional<std::string> operator()(const Time& t) const {
      return "TM:" + dbengine::sql::formatTime(t);
    }
    std::optional<std::string> operator()(const DateTime& dt) const {
      return "DT:" + dbengine::sql::formatDateTime(dt);
    }
    std::optional<std::string> operator()(const dbengine::Decimal& d) const {
      return "N:" + withoutTrailingZeros(dbengine::sql::normalizeDecimal(d.text).value_or("?"));
    }
    std::optional<std::string> operator()(const dbengine::Bytes& b) const { return "X:" + b.data; }
  };
  return std::visit(Visitor{trimText}, value);
}

// What the workbook holds for a source value: integers beyond 15 digits and dates before 1900 as
// text (a number cell would round them, a date cell cannot hold them), an empty text as a blank.
// Date-times reach the staging text through a dBASE IV answer table, which has no date-time type
// and keeps them as ISO text: the workbook holds that text, which the import reads back.
std::optional<std::string> inWorkbook(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value); s && s->empty()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&value);
      i && (*i > 999999999999999LL || *i < -999999999999999LL))
    return "T:" + std::to_string(*i);
  if (const auto* d = std::get_if<Date>(&value); d && d->year < 1900)
    return "T:" + dbengine::sql::formatDate(*d);
  if (const auto* dt = std::get_if<DateTime>(&value))
    return "T:" + dbengine::sql::formatDateTime(*dt);
  return tagged(value);
}

// A table's rows by ID, each as tagged values in column order (the ID first).
using TaggedRows = std::map<std::string, std::vector<std::optional<std::string>>>;

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void writeExpectation(const fs::path& file, std::size_t columnCount, const TaggedRows& rows) {
  std::ofstream out(file, std::ios::binary);
  out << "{\"columns\": [";
  for (std::size_t c = 0; c < columnCount; ++c) out << (c ? ", " : "") << jsonText(kColumns[c]);
  out << "], \"kinds\": {\"D\": \"date\", \"DT\": \"datetime\", \"B\": \"truth\"}, \"rows\": {";
  bool firstRow = true;
  for (const auto& [id, values] : rows) {
    out << (firstRow ? "" : ", ") << jsonText(id) << ": {";
    firstRow = false;
    for (std::size_t c = 1; c < values.size(); ++c)
      out << (c > 1 ? ", " : "") << jsonText(kColumns[c]) << ": "
          << (values[c] ? jsonText(*values[c]) : std::string("null"));
    out << "}";
  }
  out << "}}\n";
}

// ---- The fixture ----------------------------------------------------------------------------

enum class Driver { folder, lite, pg };

// The floating-point values travel in a table of their own, so that a refusal among them does
// not hide how the others fare (and the other way round).
// Floats beyond what a dBASE number field carries go in a third, where the exports must stop with
// an error naming the record and the field.
enum class Group { floats, others, beyondDbase };

// Declared: every column with the widths a careful designer gives it. Plain: the types most
// users write, without widths (SQLite and PostgreSQL), or a dBASE IV table with an F field.
enum class Shape { declared, plain };

// LibreOffice and GDAL take seconds a file: they read the files of a few cases only.
enum class Readers { python, alsoOfficeAndGdal };

struct RoundTripCase {
  Driver driver;
  const char* locale;
  Group group;
  Shape shape = Shape::declared;
  Readers readers = Readers::python;
};

std::size_t columnCount(const RoundTripCase& c) {
  return c.driver == Driver::lite && c.shape == Shape::plain ? kColumns.size()
                                                             : kColumns.size() - 1;
}

bool inGroup(const Awkward& a, const RoundTripCase& c) {
  if (a.beyondDbase || c.group == Group::beyondDbase)
    return a.beyondDbase && c.group == Group::beyondDbase;
  return static_cast<std::size_t>(a.column) < columnCount(c) &&
         (a.column == kNum) == (c.group == Group::floats);
}

// The plain dBASE table's F(20,10) field, which holds a number with at most ten decimals and
// nine places before the point, sign included.
constexpr int kPlainFloatWidth = 20, kPlainFloatDecimals = 10;

bool fitsPlainFloatField(double value) {
  const std::string plain = plain15(value);
  const std::size_t point = plain.find('.');
  const std::size_t whole = point == std::string::npos ? plain.size() : point;
  const std::size_t decimals = point == std::string::npos ? 0 : plain.size() - point - 1;
  return whole <= static_cast<std::size_t>(kPlainFloatWidth - kPlainFloatDecimals - 1) &&
         decimals <= static_cast<std::size_t>(kPlainFloatDecimals);
}

// How each driver's tables "awk" and "awk_twin" are made in a shape.
struct TableShape {
  std::vector<dbengine::dbase::DbaseFieldSpec> dbaseFields;  // in a UTF-8 table
  int dbaseLevel;
  const char* sqliteColumns;
  const char* postgresColumns;
};

const TableShape kDeclaredTables = {
    {{"ID", 'I', 4, 0},
     {"TXT", 'C', 120, 0},
     {"MEMO", 'M', 10, 0},
     {"I64", 'N', 20, 0},
     {"NUM", 'O', 8, 0},
     {"D", 'D', 8, 0},
     {"DT", '@', 8, 0},
     {"B", 'L', 1, 0}},
    7,
    " (ID INTEGER, TXT VARCHAR(120), MEMO TEXT, I64 BIGINT, NUM DOUBLE, D DATE, DT DATETIME,"
    " B BOOLEAN)",
    " (ID integer, TXT varchar(120), MEMO text, I64 bigint, NUM double precision, D date,"
    " DT timestamp(3), B boolean)"};

// The tables as most users make them: no widths, or a dBASE IV table with an F field and a memo,
// whose date-times are text.
const TableShape kPlainTables = {
    {{"ID", 'N', 10, 0},
     {"TXT", 'C', 100, 0},
     {"MEMO", 'M', 10, 0},
     {"I64", 'N', 20, 0},
     {"NUM", 'F', kPlainFloatWidth, kPlainFloatDecimals},
     {"D", 'D', 8, 0},
     {"DT", 'C', 23, 0},
     {"B", 'L', 1, 0}},
    4,
    " (ID INTEGER PRIMARY KEY, TXT TEXT, MEMO TEXT, I64 INTEGER, NUM REAL, D DATE, DT DATETIME,"
    " B BOOLEAN, X)",
    " (ID integer, TXT text, MEMO text, I64 integer, NUM double precision, D date, DT timestamp,"
    " B boolean)"};

// Whether the source column can hold the value at all: PostgreSQL's integer holds 32 bits, and
// the plain dBASE table's F field holds no more decimals than it declares. The engine must refuse
// the others when they are stored, naming the field.
bool heldBySource(const Awkward& a, const RoundTripCase& c) {
  if (c.shape != Shape::plain) return true;
  if (c.driver == Driver::pg && a.column == kI64) {
    const auto i = std::get<std::int64_t>(a.value);
    return i >= INT32_MIN && i <= INT32_MAX;
  }
  if (c.driver == Driver::folder && a.column == kNum)
    if (const auto* d = std::get_if<double>(&a.value)) return fitsPlainFloatField(*d);
  return true;
}

std::string aliasOf(Driver driver) {
  switch (driver) {
    case Driver::folder:
      return "FOLDER";
    case Driver::lite:
      return "LITE";
    case Driver::pg:
      return "PG";
  }
  return "";
}

std::string groupName(Group group) {
  switch (group) {
    case Group::floats:
      return "_Floats";
    case Group::others:
      return "_Others";
    case Group::beyondDbase:
      break;
  }
  return "_BeyondDbase";
}

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << aliasOf(c.driver) << (c.shape == Shape::plain ? " plain" : " declared") << " under "
      << c.locale << ", " << groupName(c.group).substr(1)
      << (c.readers == Readers::alsoOfficeAndGdal ? ", read by LibreOffice and GDAL too" : "");
}

std::string caseName(const testing::TestParamInfo<RoundTripCase>& info) {
  std::string locale = info.param.locale;
  for (char& c : locale)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return aliasOf(info.param.driver) + (info.param.shape == Shape::plain ? "_Plain_" : "_") +
         locale + groupName(info.param.group);
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    if (GetParam().driver == Driver::pg && env("KESTREL_PG_HOST").empty())
      GTEST_SKIP() << "KESTREL_PG_HOST is not set";
    locale_t loc = newlocale(LC_ALL_MASK, GetParam().locale, static_cast<locale_t>(nullptr));
    ASSERT_NE(loc, static_cast<locale_t>(nullptr))
        << "the locale " << GetParam().locale
        << " is not installed (scripts/test.sh generates it; LOCPATH=" << env("LOCPATH") << ")";
    freelocale(loc);
    root_ = fs::path(tmp_.path().toStdString());
    for (const char* folder : {"c/temp", "dbf", "out", "data"})
      fs::create_directories(root_ / folder);
    prefix_ = "rt" + std::to_string(getpid()) + "_";
    // A UTF-8 setup: the answer tables behind the exports hold Cyrillic, CJK and emoji.
    useToolConfiguration(root_, "[DRIVER DBASE]\nLANGDRIVER=UTF-8\n");
    dbengine::Session::instance().stop();
    dbengine::Session::instance().start();
    dataaccess::setLoginHandler([](const QString&, QString&, QString& password) {
      password.clear();  // libpq takes PGPASSWORD
      return true;
    });
  }

  void TearDown() override {
    dbengine::Session::instance().stop();
    if (pgMade_) {
      try {
        runPg("drop table if exists " + table("awk") + ", " + table("awk_twin"));
      } catch (...) {
        // Tidiness only: the names are this process's own.
      }
    }
  }

  std::string alias() const { return aliasOf(GetParam().driver); }
  std::size_t columns() const { return columnCount(GetParam()); }
  std::string table(const std::string& name) const {
    return GetParam().driver == Driver::pg ? prefix_ + name : name;
  }

  // "awk" holding one awkward value a row, and its empty twin "awk_twin".
  void makeTables() {
    const TableShape& shape = GetParam().shape == Shape::plain ? kPlainTables : kDeclaredTables;
    for (const char* name : {"awk", "awk_twin"}) makeTable(name, shape);
    fill();
  }

  void makeTable(const std::string& name, const TableShape& shape) {
    switch (GetParam().driver) {
      case Driver::folder:
        dbengine::dbase::DbaseTableWriter::create(
            root_ / "dbf" / (name + ".dbf"), shape.dbaseFields,
            {.level = shape.dbaseLevel, .codePage = dbengine::dbase::kUtf8CodePage})
            ->commit();
        break;
      case Driver::lite:
        runSqlite(root_ / "lite.sqlite", "create table " + name + shape.sqliteColumns);
        break;
      case Driver::pg:
        pgMade_ = true;
        runPg("drop table if exists " + table(name));
        runPg("create table " + table(name) + shape.postgresColumns);
        break;
    }
  }

  // The values go in through the engine, as a user's program would have stored them.
  void fill() {
    TDatabase database(QStringLiteral("Database1"));
    database.setDatabaseName(QStringLiteral("db"));
    database.setAliasName(QString::fromStdString(alias()));
    TTable source(QStringLiteral("Table1"));
    source.setDatabaseName(QStringLiteral("db"));
    source.setTableName(QString::fromStdString(table("awk")));
    source.open();
    std::int64_t id = 0;
    for (const Awkward& a : awkwardValues()) {
      ++id;
      if (!inGroup(a, GetParam())) continue;
      dbengine::Row row(columns(), Null{});
      row[0] = id;
      row[static_cast<std::size_t>(a.column)] = a.value;
      if (heldBySource(a, GetParam())) {
        source.cursor()->appendRecord(row);
        continue;
      }
      try {
        source.cursor()->appendRecord(row);
        ADD_FAILURE() << a.name << " was stored in a column that cannot hold it";
      } catch (const std::exception& e) {
        // "Field: i64" (PostgreSQL folds unquoted names to lower case) or "field NUM, record 2".
        const std::string field = lowerCase(kColumns[static_cast<std::size_t>(a.column)]);
        const std::string message = lowerCase(e.what());
        EXPECT_TRUE(message.find("field: " + field + "\n") != std::string::npos ||
                    message.find("field " + field + ",") != std::string::npos)
            << a.name << ": the refusal does not name the field:\n"
            << e.what();
      }
    }
  }

  // Every row of a table of the alias, or of a dBASE file, by ID.
  TaggedRows rowsOf(const std::string& tableName, const fs::path& dbfFile = {}) {
    dbengine::Session::instance().stop();
    dbengine::Session::instance().start();
    TDatabase database(QStringLiteral("Database1"));
    TTable read(QStringLiteral("Table1"));
    if (dbfFile.empty()) {
      database.setDatabaseName(QStringLiteral("db"));
      database.setAliasName(QString::fromStdString(alias()));
      read.setDatabaseName(QStringLiteral("db"));
      read.setTableName(QString::fromStdString(tableName));
    } else {
      read.setTableType(TTable::TableType::ttDBase);
      read.setDatabaseName(QString::fromStdString(dbfFile.parent_path().string()));
      read.setTableName(QString::fromStdString(dbfFile.filename().string()));
    }
    read.open();
    const bool dbase = !dbfFile.empty() || GetParam().driver == Driver::folder;
    TaggedRows rows;
    for (read.first(); !read.eof(); read.next()) {
      std::vector<std::optional<std::string>> values;
      for (int i = 0; i < read.fieldCount(); ++i)
        values.push_back(tagged(read.field(i)->value(), dbase));
      const std::string id = values.at(0).value_or("N:?").substr(2);
      rows[id] = std::move(values);
    }
    return rows;
  }

  ToolRun tool(const std::vector<std::string>& args) {
    return runTool(args, root_, {std::string("LC_ALL=") + GetParam().locale});
  }

  // Each outside reader of the case reading `file` ("xlsx" or "dbf") must find `expected`:
  // openpyxl or dbfread always, LibreOffice and GDAL's ogrinfo as well where the case says so.
  void expectOutsideReadersAgree(const std::string& format, const fs::path& file,
                                 const TaggedRows& expected) {
    std::vector<std::string> readers = {format == "xlsx" ? "openpyxl" : "dbfread"};
    if (GetParam().readers == Readers::alsoOfficeAndGdal)
      readers.insert(readers.end(), {"libreoffice", "ogrinfo"});
    const fs::path json = root_ / (format + "-expected.json");
    writeExpectation(json, columns(), expected);
    for (const std::string& reader : readers) {
      const fs::path scratch = root_ / ("reader-" + reader);
      fs::create_directories(scratch);
      const std::string command = "/usr/bin/python3 " + std::string(KESTREL_ROUNDTRIP_CHECK) + " " +
                                  reader + " '" + file.string() + "' '" + json.string() + "' '" +
                                  scratch.string() + "' > '" + (root_ / "check.out").string() +
                                  "' 2>&1";
      const int status = std::system(command.c_str());
      std::ifstream out(root_ / "check.out");
      std::stringstream text;
      text << out.rdbuf();
      EXPECT_EQ(status, 0) << reader << " reads " << file << " differently:\n" << text.str();
    }
  }

  fs::path root_;
  std::string prefix_;
  bool pgMade_ = false;

 private:
  QTemporaryDir tmp_;
};

// The rows of `got` that differ from `want`, each named with its awkward value.
std::string differences(const TaggedRows& want, const TaggedRows& got) {
  const std::vector<Awkward> values = awkwardValues();
  std::string out;
  for (const auto& [id, wanted] : want) {
    const auto found = got.find(id);
    const std::string name = values.at(std::stoul(id) - 1).name;
    if (found == got.end()) {
      out += "  row " + id + " (" + name + ") is missing\n";
      continue;
    }
    for (std::size_t c = 1; c < wanted.size(); ++c) {
      const auto& have = c < found->second.size() ? found->second[c] : std::nullopt;
      if (have != wanted[c])
        out += "  row " + id + " (" + name + ") " + kColumns[c] + ": got " +
               (have ? "\"" + *have + "\"" : "null") + ", want " +
               (wanted[c] ? "\"" + *wanted[c] + "\"" : "null") + "\n";
    }
  }
  if (got.size() != want.size())
    out += "  " + std::to_string(got.size()) + " rows, want " + std::to_string(want.size()) + "\n";
  return out;
}

// The export stopped, naming the record and the field of the first value beyond dBASE.
void expectRefusedBeyondDbase(const ToolRun& exported, const fs::path& target) {
  EXPECT_EQ(exported.exitCode, 1) << exported.err;
  const std::string err = lowerCase(exported.err);
  EXPECT_NE(err.find("num"), std::string::npos) << exported.err;
  EXPECT_NE(err.find("record 1"), std::string::npos) << exported.err;
  EXPECT_FALSE(fs::exists(target)) << "a refused export left " << target;
}

TEST_P(RoundTrip, ThroughTheSpreadsheetEveryValueComesBack) {
  makeTables();
  const TaggedRows source = rowsOf(table("awk"));
  const fs::path book = root_ / "out" / "awk.xlsx";

  const ToolRun exported = tool({"export", alias(), table("awk"), "--to", book.string(), "-q"});
  if (GetParam().group == Group::beyondDbase) return expectRefusedBeyondDbase(exported, book);
  ASSERT_EQ(exported.exitCode, 0) << exported.err;

  // The workbook as openpyxl reads it: what the source holds, as a spreadsheet holds it.
  TaggedRows inBook;
  const std::vector<Awkward> values = awkwardValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!inGroup(values[i], GetParam()) || !heldBySource(values[i], GetParam())) continue;
    std::vector<std::optional<std::string>> row(columns());
    row[0] = "N:" + std::to_string(i + 1);
    const Value& value = values[i].value;
    row[static_cast<std::size_t>(values[i].column)] = inWorkbook(value);
    inBook[std::to_string(i + 1)] = row;
  }
  expectOutsideReadersAgree("xlsx", book, inBook);

  const ToolRun imported = tool(
      {"import", book.string(), "--into", alias(), table("awk_twin"), "--mode", "append", "-q"});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;

  // An empty text arrives as null (a blank cell); all else as it was. A dBASE table reads both
  // back as an empty text (its character fields hold no null).
  TaggedRows want = source;
  if (GetParam().driver != Driver::folder)
    for (auto& [id, row] : want)
      for (auto& value : row)
        if (value == "T:") value.reset();
  const std::string diff = differences(want, rowsOf(table("awk_twin")));
  EXPECT_TRUE(diff.empty()) << "values changed by DB-->EXCEL and EXCEL--> DB:\n" << diff;
}

TEST_P(RoundTrip, ThroughDbfEveryValueComesBack) {
  makeTables();
  const TaggedRows source = rowsOf(table("awk"));
  const fs::path dbf = root_ / "out" / "awk.dbf";
  const ToolRun exported = tool({"export", alias(), table("awk"), "--to", dbf.string(), "-q"});
  if (GetParam().group == Group::beyondDbase) return expectRefusedBeyondDbase(exported, dbf);
  ASSERT_EQ(exported.exitCode, 0) << exported.err;

  const TaggedRows inDbf = rowsOf("", dbf);
  // A dBASE character field holds no null and pads with blanks: a null or empty text reads back
  // empty, trailing blanks are gone. A dBASE IV table keeps date-times as ISO text.
  TaggedRows want = source;
  for (auto& [id, row] : want) {
    const auto found = inDbf.find(id);
    for (std::size_t c = 1; c < row.size(); ++c)
      if (!row[c] && found != inDbf.end() && found->second[c] == "T:") row[c] = "T:";
    if (row[kDateTime] && row[kDateTime]->starts_with("DT:") && found != inDbf.end() &&
        found->second[kDateTime] && found->second[kDateTime]->starts_with("T:"))
      row[kDateTime] = "T:" + row[kDateTime]->substr(3);
    for (auto& value : row)
      if (value && value->starts_with("T:")) value = rightTrimmed(*value);
  }
  const std::string diff = differences(want, inDbf);
  EXPECT_TRUE(diff.empty()) << "values changed by DB-->DBF:\n" << diff;
  expectOutsideReadersAgree("dbf", dbf, inDbf);
}

// LibreOffice and GDAL read the files of the plain tables under de_DE.UTF-8 (the decimal
// comma), the others for every driver, the floats for SQLite.
Readers readersFor(Driver driver, const char* locale, Group group, Shape shape) {
  const bool chosen = shape == Shape::plain && std::string(locale) == "de_DE.UTF-8" &&
                      (group == Group::others || driver == Driver::lite);
  return chosen ? Readers::alsoOfficeAndGdal : Readers::python;
}

std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> cases;
  for (const Shape shape : {Shape::declared, Shape::plain})
    for (const Driver driver : {Driver::folder, Driver::lite, Driver::pg})
      for (const char* locale : {"C.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"})
        for (const Group group : {Group::others, Group::floats})
          cases.push_back({driver, locale, group, shape, readersFor(driver, locale, group, shape)});
  // A SQLite REAL or PostgreSQL double precision column holds floats no dBASE field carries.
  for (const Driver driver : {Driver::lite, Driver::pg})
    cases.push_back({driver, "C.UTF-8", Group::beyondDbase, Shape::plain});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(DriversAndLocales, RoundTrip, testing::ValuesIn(roundTripCases()),
                         caseName);

}  // namespace
}  // namespace kestrel_test

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
