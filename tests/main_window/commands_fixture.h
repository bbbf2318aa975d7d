// Shared by the transfer command tests: the main window over real tables, with every modal step of
// a command answered by the test.
//
// The engine reads a configuration written here ($KESTREL_CONFIG) naming a dBASE folder, a SQLite
// file and, when $KESTREL_PG_HOST is set, the test PostgreSQL server; drive c: is a scratch
// folder. Each test starts from fresh tables (resetTables) and a fresh c:\temp.
//
//   Script script;                          // hooks boxes, file dialogs, modal dialogs, Excel
//   calls script.saveAnswers = {chosenPath};      // the save dialog's answer (nullopt: Cancel)
//   script.unmark = {"NAME"};               // fields unmarked in the column selection, then &Yes
//   Window w("DBF", "orders");              // connects and opens Table1
//   click(w.form.DB_DBF);
//   QCOMPARE(script.steps, QStringList({"columns", "save"}));
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/desktop.h"
#include "automation/dispatch.h"
#include "automation/excel/application.h"
#include "column_selection/unit3.h"
#include "dataaccess/dataaccess.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/session.h"
#include "field_comparison/unit2.h"
#include "main_window/unit1.h"
#include "platform/paths.h"
#include "platform/regional.h"
#include "widgets/application.h"
#include "widgets/file_dialogs.h"
#include "widgets/message_box.h"
#include "widgets/string_grid.h"

namespace commands_test {

using dbengine::Value;
using main_window::TForm1;

inline QTemporaryDir*& scratchDir() {
  static QTemporaryDir* dir = nullptr;
  return dir;
}
inline QString scratchPath(const QString& name) {
  return scratchDir()->filePath(name);
}
inline std::string native(const QString& name) {
  return scratchPath(name).toStdString();
}
inline QString env(const char* name) {
  return qEnvironmentVariable(name);
}
inline bool havePostgres() {
  return !env("KESTREL_PG_HOST").isEmpty();
}

// Names of this run's PostgreSQL tables carry the process id, so parallel runs do not meet.
inline QString pgName(const QString& table) {
  return QStringLiteral("h10_%1_%2").arg(table).arg(getpid());
}
// The name under which Table1 opens `table` on an alias.
inline QString tableOn(const QString& alias, const QString& table) {
  return alias == QStringLiteral("PG") ? pgName(table) : table;
}

// ---- fixtures on disk and on the server -------------------------------------------------------

using dbengine::dbase::DbaseFieldSpec;

inline void writeDbase(const QString& file, const std::vector<DbaseFieldSpec>& fields,
                       const std::vector<dbengine::Row>& rows) {
  std::filesystem::remove(file.toStdString());
  auto writer = dbengine::dbase::DbaseTableWriter::create(file.toStdString(), fields);
  for (const auto& row : rows) writer->append(row);
  writer->commit();
}

inline Value num(std::int64_t v) {
  return Value(v);
}
inline Value text(const char* v) {
  return Value(std::string(v));
}

inline void execSqlite(const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(native("lite.sqlite").c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
inline PgConn connectPostgres() {
  const std::string host = env("KESTREL_PG_HOST").toStdString(),
                    port = env("KESTREL_PG_PORT").toStdString(),
                    db = env("KESTREL_PG_DATABASE").toStdString(),
                    user = env("KESTREL_PG_USER").toStdString(),
                    password = env("KESTREL_PG_PASSWORD").toStdString();
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {host.c_str(), port.c_str(),     db.c_str(),
                          user.c_str(), password.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  return conn;
}

inline void execPostgres(const std::string& sql) {
  PgConn conn = connectPostgres();
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(PQerrorMessage(conn.get()));
}

// Tables every test starts from. "orders" (ID, NAME, QTY) exists on every alias: keyed by ID on
// SQLite and PostgreSQL, in physical order in the dBASE folder. "uniq" is a SQLite table whose ID
// is unique without being its key; "narrow" a dBASE table whose QTY holds three digits.
inline void resetTables() {
  writeDbase(scratchPath("dbase/orders.dbf"),
             {{"ID", 'N', 6, 0}, {"NAME", 'C', 20, 0}, {"QTY", 'N', 6, 0}},
             {{num(1), text("bolt"), num(10)},
              {num(2), text(""), num(20)},
              {num(3), text("Zoë"), num(30)}});
  writeDbase(scratchPath("dbase/narrow.dbf"),
             {{"ID", 'N', 6, 0}, {"NAME", 'C', 20, 0}, {"QTY", 'N', 3, 0}}, {});
  std::filesystem::remove(native("lite.sqlite"));
  execSqlite(
      "CREATE TABLE orders(ID INTEGER PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER);"
      "INSERT INTO orders VALUES(1,'bolt',10),(2,'',20),(3,'Zoë',30);"
      "CREATE TABLE uniq(ID INTEGER UNIQUE, NAME VARCHAR(20), QTY INTEGER);"
      "INSERT INTO uniq VALUES(3,'old',1);");
  if (havePostgres()) {
    const std::string t = pgName("orders").toStdString();
    execPostgres("DROP TABLE IF EXISTS " + t + ";CREATE TABLE " + t +
                 "(id integer PRIMARY KEY, name varchar(20), qty integer);"
                 "INSERT INTO " +
                 t + " VALUES (1,'bolt',10),(2,'',20),(3,'Zoë',30)");
  }
  QDir(scratchPath("c/temp")).removeRecursively();
  QDir().mkpath(scratchPath("c/temp"));
  QDir(scratchPath("out")).removeRecursively();
  QDir().mkpath(scratchPath("out"));
}

inline void dropPostgresTables() {
  if (havePostgres()) execPostgres("DROP TABLE IF EXISTS " + pgName("orders").toStdString());
}

inline void writeConfiguration() {
  std::ofstream ini(native("kestrel.ini"));
  ini << "[DBF]\nTYPE=DBASE\nPATH=" << native("dbase") << "\n";
  ini << "[LITE]\nTYPE=SQLITE\nDATABASE NAME=" << native("lite.sqlite") << "\n";
  if (havePostgres()) {
    ini << "[PG]\nTYPE=POSTGRES\nSERVER NAME=" << env("KESTREL_PG_HOST").toStdString()
        << "\nPORT=" << env("KESTREL_PG_PORT").toStdString()
        << "\nDATABASE NAME=" << env("KESTREL_PG_DATABASE").toStdString()
        << "\nUSER NAME=" << env("KESTREL_PG_USER").toStdString() << "\n";
  }
  ini << "[DRIVES]\nC=" << native("c") << "\n";
}

// Runs a QTest object in a TApplication over the scratch folder; ends the engine session after.
template <typename TestObject>
int runCommandTests(int argc, char** argv) {
  QTemporaryDir dir;
  scratchDir() = &dir;
  QDir().mkpath(scratchPath("dbase"));
  writeConfiguration();
  qputenv("KESTREL_CONFIG", scratchPath("kestrel.ini").toUtf8());
  dataaccess::setLoginHandler([](const QString&, QString& user, QString& password) {
    user = env("KESTREL_PG_USER");
    password = env("KESTREL_PG_PASSWORD");
    return true;
  });
  platform::setPausesEnabled(false);
  platform::setRegionalSettingsOverride(platform::RegionalSettings{});
  automation::setDesktopShowingEnabled(false);
  int result = 0;
  {
    widgets::TApplication app(argc, argv);
    TestObject test;
    result = QTest::qExec(&test, argc, argv);
  }
  dbengine::Session::instance().stop();
  dropPostgresTables();
  return result;
}

// ---- reading results back ---------------------------------------------------------------------

struct TableText {
  QStringList fields;
  QStringList rows;  // values joined by '|', as TField::valueText writes them
};

inline QString rowText(const dbengine::Row& row) {
  QStringList values;
  for (const auto& v : row) values << dataaccess::TField::valueText(v);
  return values.join(u'|');
}

// A dBASE file read back through the engine's dBASE driver.
inline TableText readDbase(const QString& file) {
  dbengine::dbase::DbaseOpenOptions options;
  options.exclusive = false;
  auto table = dbengine::dbase::DbaseTable::open(file.toStdString(), options);
  TableText out;
  for (const auto& f : table->fields()) out.fields << QString::fromStdString(f.name).toUpper();
  dbengine::Row row;
  for (std::int64_t i = 0; i < table->recordCount(); ++i) {
    table->readRecord(i, row);
    out.rows << rowText(row);
  }
  return out;
}

// Every record of an open table in its current order, through its engine cursor.
inline QStringList tableRows(dataaccess::TTable* table) {
  QStringList rows;
  dbengine::Row row;
  for (std::int64_t i = 0; i < table->cursor()->recordCount(); ++i) {
    table->cursor()->readRecord(i, row);
    rows << rowText(row);
  }
  return rows;
}

inline QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---- answering the command's dialogs ----------------------------------------------------------

// Hooks every box, file dialog and modal dialog a command shows, and every automation call, for
// as long as it lives. `steps` lists what was shown, in order: "save", "open", "columns" (with the
// field names it listed in `listedFields`), "fields" (field comparison), and "box" for a message.
class Script {
 public:
  std::deque<std::optional<QString>> saveAnswers;  // nullopt: Cancel
  std::deque<std::optional<QString>> openAnswers;
  QStringList unmark;          // unmarked in the column selection before it is confirmed
  bool cancelColumns = false;  // end the column selection with Cancel instead of &Yes

  QStringList steps;
  QStringList listedFields;
  std::vector<widgets::MessageRequest> boxes;
  std::vector<automation::RecordedCall> calls;
  QStringList comparedSource, comparedDestination;  // names shown in the comparison dialog

  Script() {
    widgets::setMessageHook([this](const widgets::MessageRequest& r) {
      steps << QStringLiteral("box");
      boxes.push_back(r);
      return r.defaultButton;
    });
    widgets::setFileDialogHook([this](widgets::FileDialogKind kind, const QString&) {
      const bool save = kind == widgets::FileDialogKind::Save;
      steps << (save ? QStringLiteral("save") : QStringLiteral("open"));
      auto& answers = save ? saveAnswers : openAnswers;
      if (answers.empty()) return std::optional<QString>();
      auto answer = answers.front();
      answers.pop_front();
      return answer;
    });
    automation::setCallRecorder([this](const automation::RecordedCall& c) { calls.push_back(c); });
    QObject::connect(&timer_, &QTimer::timeout, [this] { answerModal(); });
    timer_.start(10);
  }
  ~Script() {
    timer_.stop();
    widgets::setMessageHook({});
    widgets::setFileDialogHook({});
    automation::setCallRecorder({});
  }

  QStringList errors() const { return texts(widgets::MessageKind::Error); }
  QStringList texts(widgets::MessageKind kind) const {
    QStringList out;
    for (const auto& b : boxes)
      if (b.kind == kind) out << b.text;
    return out;
  }
  // Whether an application object was driven at all.
  bool excelDriven() const { return !calls.empty(); }

 private:
  static QStringList gridColumn(const widgets::TStringGrid* grid, int col) {
    QStringList out;
    for (int r = 1; r < grid->rowCount(); ++r) out << grid->cell(col, r);
    return out;
  }

  void answerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == handled_) return;
    if (auto* dialog = qobject_cast<column_selection::TCOL_SEL*>(modal)) {
      handled_ = dialog;
      steps << QStringLiteral("columns");
      listedFields = gridColumn(dialog->S1, 1);
      for (int r = 1; r < dialog->S1->rowCount(); ++r) {
        if (!unmark.contains(dialog->S1->cell(1, r), Qt::CaseInsensitive)) continue;
        QTest::mouseClick(dialog->S1->viewport(), Qt::LeftButton, Qt::NoModifier,
                          dialog->S1->cellRect(2, r).toQRect().center());
      }
      QTest::mouseClick(cancelColumns ? dialog->BitBtn2 : dialog->BitBtn1, Qt::LeftButton);
    } else if (auto* dialog = qobject_cast<field_comparison::TFieldDef*>(modal)) {
      handled_ = dialog;
      steps << QStringLiteral("fields");
      comparedSource = gridColumn(dialog->S1, 1);
      comparedDestination = gridColumn(dialog->S2, 1);
      QTest::mouseClick(dialog->BitBtn1, Qt::LeftButton);
    }
  }

  QTimer timer_;
  QPointer<QWidget> handled_;
};

// The main window, connected to `alias` with `table` open in Table1 (when given).
struct Window {
  TForm1 form;
  explicit Window(const QString& alias, const QString& table = QString()) {
    form.show();
    (void)QTest::qWaitForWindowExposed(&form);
    form.ComboBox1->setEditText(alias);
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    if (table.isEmpty()) return;
    form.ComboBox2->setEditText(tableOn(alias, table));
    QTest::mouseClick(form.BitBtn3, Qt::LeftButton);
  }
  QString status() const { return form.StatusBar1->panelText(0); }
};

// Makes "Excel.Application" fail to create while it lives, as on a machine without Excel.
struct NoExcelInstalled {
  NoExcelInstalled() {
    automation::registerClass("Excel.Application", []() -> automation::DispatchPtr {
      throw automation::AutomationError::fromCode(automation::failure::classString);
    });
  }
  ~NoExcelInstalled() {
    automation::registerClass("Excel.Application",
                              [] { return automation::excel::createApplication(); });
  }
};

inline void click(QWidget* button) {
  QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace commands_test
