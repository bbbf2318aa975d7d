// The main window: layout, tab order, resizing, the enabling rule, browsing over dBASE, SQLite
// and PostgreSQL aliases (with login), and the removal of the scratch tables at close.
//
// The engine reads a configuration written here ($KESTREL_CONFIG) naming a dBASE folder, a
// SQLite file and the test PostgreSQL server ($KESTREL_PG_*); the c: drive is a temporary folder.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "dataaccess/dataaccess.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/session.h"
#include "main_window/unit1.h"
#include "platform/paths.h"
#include "widgets/application.h"
#include "widgets/db_grid.h"
#include "widgets/message_box.h"

using main_window::TForm1;
using widgets::MessageKind;
using widgets::MessageRequest;

namespace {

// Points at the folder object that main keeps on its stack. It does not own it, and it must be set
// before the first dataPath call, which dereferences it without a check.
QTemporaryDir* scratch = nullptr;  // dBASE folder, SQLite file, c: drive, configuration
std::string pgTable;               // this run's PostgreSQL table, empty without a server

QString env(const char* name) { return qEnvironmentVariable(name); }
// The host variable alone decides whether PostgreSQL takes part. Once it is set, the port,
// database, user and password variables are used as they stand.
bool havePostgres() { return !env("KESTREL_PG_HOST").isEmpty(); }

// Collects every message box while it lives.
class SeenBoxes {
 public:
  // The hook captures this object, so it must stay in place while boxes can appear. Answering with
  // the default button keeps a box from waiting for a user. The tests declare it before the form,
  // so it outlives the form and also catches boxes raised while the form is destroyed.
  SeenBoxes() {
    widgets::setMessageHook([this](const MessageRequest& r) {
      boxes.push_back(r);
      return r.defaultButton;
    });
  }
  // Puts in an empty hook and not the one set before, so two of these objects must not be nested.
  ~SeenBoxes() { widgets::setMessageHook({}); }
  // Picks out the error boxes; a test that must see no box of whatever kind checks `boxes` itself.
  QStringList errors() const {
    QStringList texts;
    for (const auto& b : boxes)
      if (b.kind == MessageKind::Error) texts << b.text;
    return texts;
  }
  std::vector<MessageRequest> boxes;
};

// The login the test answers: the password of the test server, or Cancel.
struct Login {
  bool cancel = false;
  // The names the engine proposed, noted before the handler writes its own answer over them.
  QStringList offeredUserNames;
  // Counts every call of the handler, a cancelled one included.
  int asked = 0;
};
// Shared by the handler and the tests, so a test that counts logins first resets it with `login =
// {}`.
Login login;

void installLoginHandler() {
  dataaccess::setLoginHandler([](const QString& db, QString& user, QString& password) {
    ++login.asked;
    // Must come before the assignment below: `user` is a reference, and after the answer it would
    // hold the test's name and not the offered one.
    login.offeredUserNames << user;
    // A login for a database of another name is refused just like a cancelled one, so a wrong name
    // shows up as a failed connection.
    if (login.cancel || db != QStringLiteral("db")) return false;
    user = env("KESTREL_PG_USER");
    password = env("KESTREL_PG_PASSWORD");
    return true;
  });
}

// Writes the same three people as the SQLite and PostgreSQL set-ups, so that browsing can expect
// three rows from each alias. The values in a row follow the field order, ID then NAME.
void writeDbaseTable(const std::filesystem::path& path) {
  using dbengine::dbase::DbaseFieldSpec;
  auto writer = dbengine::dbase::DbaseTableWriter::create(
      path, {DbaseFieldSpec{"ID", 'N', 6, 0}, DbaseFieldSpec{"NAME", 'C', 20, 0}});
  writer->append({dbengine::Value(std::int64_t(1)), dbengine::Value(std::string("Zoë"))});
  writer->append({dbengine::Value(std::int64_t(2)), dbengine::Value(std::string("André"))});
  writer->append({dbengine::Value(std::int64_t(3)), dbengine::Value(std::string("Kai"))});
  writer->commit();
}

// Runs one or more statements separated by semicolons and stops at the first that fails. SQLite
// allocates the error text, so it is copied into a string and released with sqlite3_free before
// the throw.
void execSqlite(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

void writeSqliteFile(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  // Takes the handle before the first statement runs, so the database is closed even when
  // execSqlite throws.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  execSqlite(db.get(),
             "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);"
             "INSERT INTO customers VALUES(1,'Zoë'),(2,'André'),(3,'Kai');"
             "CREATE TABLE orders(id INTEGER PRIMARY KEY, amount REAL);");
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
// libpq returns a connection object for a failed attempt too, so callers have to look at PQstatus
// before they use it.
PgConn connectPostgres() {
  // These strings must be named locals: the value array below holds bare pointers into them until
  // the connect call is done.
  const std::string host = env("KESTREL_PG_HOST").toStdString(), port = env("KESTREL_PG_PORT").toStdString(),
                    db = env("KESTREL_PG_DATABASE").toStdString(), user = env("KESTREL_PG_USER").toStdString(),
                    password = env("KESTREL_PG_PASSWORD").toStdString();
  // Keys and values are matched by position, and both arrays must end with a null pointer at the
  // same index.
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), db.c_str(), user.c_str(), password.c_str(), nullptr};
  return PgConn(PQconnectdbParams(keys, values, 0), &PQfinish);
}

// A string with several statements runs as one transaction, and the result is that of the last
// statement or of the one that failed. A null result counts as a fatal error in PQresultStatus, so
// it throws as well.
void execPostgres(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(PQerrorMessage(conn));
}

void writePostgresTable() {
  if (!havePostgres()) return;
  PgConn conn = connectPostgres();
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  // The process id keeps parallel runs apart: process 4242 gets h5_browse_4242. The name is lower
  // case throughout, so it needs no quotes in SQL.
  pgTable = "h5_browse_" + std::to_string(getpid());
  // Process ids come round again, so a table left by an earlier run under the same name has to go
  // before the create.
  execPostgres(conn.get(), "DROP TABLE IF EXISTS " + pgTable);
  execPostgres(conn.get(), "CREATE TABLE " + pgTable +
                               "(id integer PRIMARY KEY, name varchar(20));"
                               "INSERT INTO " + pgTable + " VALUES (1,'Zoë'),(2,'André'),(3,'Kai')");
}

void dropPostgresTable() {
  if (pgTable.empty()) return;
  PgConn conn = connectPostgres();
  // When the server cannot be reached the table is left behind, and the test result that main
  // returns stays as it was.
  if (PQstatus(conn.get()) == CONNECTION_OK) execPostgres(conn.get(), "DROP TABLE IF EXISTS " + pgTable);
}

QString dataPath(const QString& name) { return scratch->filePath(name); }

// The order of the sections matters: windowAtStart expects the aliases in just this order. The
// file is closed when the function returns, so it is complete before the engine is pointed at it.
void writeConfiguration(const QString& path) {
  std::ofstream ini(path.toStdString());
  ini << "[DBF]\nTYPE=DBASE\nPATH=" << dataPath("dbase").toStdString() << "\n";
  ini << "[LITE]\nTYPE=SQLITE\nDATABASE NAME=" << dataPath("lite.sqlite").toStdString() << "\n";
  if (havePostgres()) {
    // The section names a user but no password. The login handler supplies the password, and
    // browsing checks that this user name is the one offered.
    ini << "[PG]\nTYPE=POSTGRES\nSERVER NAME=" << env("KESTREL_PG_HOST").toStdString()
        << "\nPORT=" << env("KESTREL_PG_PORT").toStdString()
        << "\nDATABASE NAME=" << env("KESTREL_PG_DATABASE").toStdString()
        << "\nUSER NAME=" << env("KESTREL_PG_USER").toStdString() << "\n";
  }
  // Drive c: leads into the scratch folder, so the window's c: files land in c/temp there, where
  // the closing tests put and look for them.
  ini << "[DRIVES]\nC=" << dataPath("c").toStdString() << "\n";
}

// A disabled button ignores the click, so a click that takes effect also shows that the button was
// enabled.
void click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Sets the edit text and does not pick from the list, so an alias that is not listed can be tried
// too.
void connectTo(TForm1& form, const QString& alias) {
  form.ComboBox1->setEditText(alias);
  click(form.BitBtn4);
}

// Works on the edit text as well, which lets tests ask for a missing table or for an empty name.
void openTable(TForm1& form, const QString& table) {
  form.ComboBox2->setEditText(table);
  click(form.BitBtn3);
}

QStringList items(const QComboBox* box) {
  QStringList list;
  for (int i = 0; i < box->count(); ++i) list << box->itemText(i);
  return list;
}

bool commandButtonsEnabled(const TForm1& form) {
  return form.EXCEL_DB->isEnabled() && form.DB_DBF->isEnabled() && form.DB_TO_EXCEL->isEnabled();
}

// Not the opposite of commandButtonsEnabled: if just one or two of the three buttons are enabled,
// both functions return false and either check fails.
bool commandButtonsDisabled(const TForm1& form) {
  return !form.EXCEL_DB->isEnabled() && !form.DB_DBF->isEnabled() && !form.DB_TO_EXCEL->isEnabled();
}

// Counts what the grid shows, not what the table holds. The grid may catch up a little later, so
// the tests compare this with QTRY_COMPARE.
int gridRows(const TForm1& form) { return form.DBGrid1->model()->rowCount(); }

QString tableName(const QString& alias) {
  return alias == QStringLiteral("PG") ? QString::fromStdString(pgTable) : QStringLiteral("customers");
}

}  // namespace

// Qt runs the slots in the order they are declared, and the first one depends on that. Each test
// builds its own form, but the engine session, the scratch folder, the environment and `login` are
// shared, so a test that changes one of these has to leave it fit for the next.
class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  // Runs first: the session has not started yet.
  void engineStartFailureIsShownAndTheWindowStillOpens() {
    // A driver type the engine does not know makes its start fail when the form is created.
    const QString broken = dataPath("broken.ini");
    std::ofstream(broken.toStdString()) << "[A]\nTYPE=NOSUCHDRIVER\n";
    qputenv("KESTREL_CONFIG", broken.toUtf8());
    SeenBoxes seen;
    {
      TForm1 form;
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QCOMPARE(form.ComboBox1->count(), 0);
      QCOMPARE(seen.errors().size(), 1);
      // Just the text up to "(error $" is compared, which leaves the code itself open.
      QVERIFY2(seen.errors()[0].startsWith(
                   "An error occurred while attempting to initialize the Borland Database Engine (error $"),
               qPrintable(seen.errors()[0]));
      QVERIFY(seen.errors()[0].endsWith(u')'));  // no full stop added after ')'
    }
    // From here on the good configuration is in force, and the next test expects its aliases to be
    // listed.
    qputenv("KESTREL_CONFIG", dataPath("kestrel.ini").toUtf8());
  }

  void windowAtStart() {
    SeenBoxes seen;
    TForm1 form;
    form.show();
    // Waits for the active window and not just an exposed one, because the focus check below needs
    // it.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QVERIFY(seen.boxes.empty());
    QCOMPARE(form.windowTitle(), QStringLiteral("KESTREL"));
    QCOMPARE(form.pos(), QPoint(393, 238));
    QCOMPARE(form.size(), QSize(396, 306));
    QVERIFY(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(form.font().pointSize(), 8);
    QVERIFY(commandButtonsDisabled(form));
    QVERIFY(form.BitBtn4->isEnabled() && form.BitBtn3->isEnabled());
    QCOMPARE(form.StatusBar1->panelText(0), QString());
    QStringList expectedAliases = {"DBF", "LITE"};
    if (havePostgres()) expectedAliases << "PG";
    QCOMPARE(items(form.ComboBox1), expectedAliases);  // engine order, not sorted
    QCOMPARE(form.ComboBox1->currentText(), QString());
    QCOMPARE(form.ComboBox1->currentIndex(), -1);
    QCOMPARE(form.ComboBox2->count(), 0);
    QWidget* focus = QApplication::focusWidget();
    // An editable combo box may hand the focus to the line edit inside it, so either widget is
    // accepted.
    QVERIFY(focus == form.ComboBox1 || form.ComboBox1->isAncestorOf(focus));
    QVERIFY(form.ComboBox1->isEditable() && form.ComboBox2->isEditable());
    QVERIFY(form.ComboBox1->completer() != nullptr);
    for (widgets::TBitBtn* b : {form.EXCEL_DB, form.DB_DBF, form.DB_TO_EXCEL}) {
      QCOMPARE(b->glyph().size(), QSize(32, 32));
      // Pixel (0, 31) is the bottom left corner of the 32 by 32 glyph; alpha 0 means that the
      // background there is transparent.
      QCOMPARE(qAlpha(b->glyph().pixel(0, 31)), 0);
    }
    QVERIFY(form.BitBtn4->glyph().isNull() && form.BitBtn3->glyph().isNull());
  }

  void typingCompletesFromTheItems() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Of the configured aliases just LITE begins with "LI", so two keys are enough for the
    // completer to fill in the rest.
    QTest::keyClicks(form.ComboBox1->lineEdit(), QStringLiteral("LI"));
    QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("LITE"));
  }

  // Places are relative to the parent, so the three command buttons are measured inside GroupBox1.
  // The heights add up to the form's 306: the grid ends at 116 + 171 = 287, where the status bar
  // begins, and 287 + 19 = 306.
  void layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::newRow("GroupBox1") << "GroupBox1" << "Form1" << QRect(0, 0, 396, 65) << "" << 8 << false;
    QTest::newRow("EXCEL_DB") << "EXCEL_DB" << "GroupBox1" << QRect(8, 16, 121, 41) << "EXCEL--> DB" << 8 << true;
    QTest::newRow("DB_TO_EXCEL") << "DB_TO_EXCEL" << "GroupBox1" << QRect(129, 16, 113, 41) << "DB-->EXCEL" << 8 << true;
    QTest::newRow("DB_DBF") << "DB_DBF" << "GroupBox1" << QRect(242, 16, 113, 41) << "DB-->DBF" << 8 << true;
    QTest::newRow("Label4") << "Label4" << "Form1" << QRect(8, 72, 58, 16) << "database" << 10 << false;
    QTest::newRow("ComboBox1") << "ComboBox1" << "Form1" << QRect(8, 88, 105, 21) << "" << 8 << false;
    QTest::newRow("BitBtn4") << "BitBtn4" << "Form1" << QRect(114, 88, 57, 21) << "Connect" << 8 << true;
    QTest::newRow("Label3") << "Label3" << "Form1" << QRect(184, 70, 67, 16) << "table name" << 10 << false;
    QTest::newRow("ComboBox2") << "ComboBox2" << "Form1" << QRect(184, 88, 145, 21) << "" << 8 << false;
    QTest::newRow("BitBtn3") << "BitBtn3" << "Form1" << QRect(331, 87, 57, 21) << "open" << 8 << true;
    QTest::newRow("DBGrid1") << "DBGrid1" << "Form1" << QRect(0, 116, 396, 171) << "" << 8 << false;
    QTest::newRow("StatusBar1") << "StatusBar1" << "Form1" << QRect(0, 287, 396, 19) << "" << 8 << false;
  }
  void layout() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The search goes down through all levels, so it also finds the buttons inside the group box;
    // the parent is then checked by its name.
    auto* widget = form.findChild<QWidget*>(name);
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), place);
    QCOMPARE(widget->font().pointSize(), pointSize);
    QCOMPARE(widget->font().bold(), bold);
    // The text is compared for buttons, labels and group boxes. For the combo boxes, the grid and
    // the status bar the text column is not used.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) QCOMPARE(button->text(), text);
    if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), text);
    if (auto* group = qobject_cast<QGroupBox*>(widget)) QCOMPARE(group->title(), text);
  }

  // Widening stretches the group box and the grid; the grid stays above the status bar; the rest
  // keeps its place.
  void resizing() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QMap<QString, QRect> before;
    // Direct children are enough, since the widgets looked up in this map below sit on the form
    // itself. Children without a name are left out, as they could not be looked up.
    for (QWidget* w : form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (!w->objectName().isEmpty()) before[w->objectName()] = w->geometry();
    form.resize(600, 400);
    // The new layout may arrive with a later event, so the first check retries; once it holds, the
    // others compare at once.
    QTRY_COMPARE(form.GroupBox1->geometry(), QRect(0, 0, 600, 65));
    QCOMPARE(form.StatusBar1->geometry(), QRect(0, 381, 600, 19));
    // The status bar now starts at 400 - 19 = 381. The grid keeps its height of 171 and moves down
    // with it, so its top goes from 116 to 210.
    QCOMPARE(form.DBGrid1->geometry(), QRect(0, 381 - 171, 600, 171));
    for (const char* name : {"Label4", "ComboBox1", "BitBtn4", "Label3", "ComboBox2", "BitBtn3"})
      QCOMPARE(form.findChild<QWidget*>(name)->geometry(), before.value(name));
    // The group box grew from 396 to 600 wide, but the buttons in it neither move nor stretch.
    QCOMPARE(form.EXCEL_DB->geometry(), QRect(8, 16, 121, 41));
    QCOMPARE(form.DB_DBF->geometry(), QRect(242, 16, 113, 41));
  }

  void tabOrder() {
    TForm1 form;
    const QList<QWidget*> expected = {form.ComboBox1, form.DBGrid1, form.EXCEL_DB, form.DB_DBF,
                                      form.DB_TO_EXCEL, form.BitBtn4, form.ComboBox2, form.BitBtn3};
    QList<QWidget*> chain;
    QWidget* w = form.ComboBox1;
    // The focus chain is a ring that also runs through labels and inner widgets. The walk keeps
    // the expected widgets in the order it meets them and ends when it is back at ComboBox1.
    do {
      if (expected.contains(w) && !chain.contains(w)) chain << w;
      w = w->nextInFocusChain();
    } while (w != form.ComboBox1);
    QCOMPARE(chain, expected);

    // With the command buttons disabled, Tab passes them by.
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Starts from ComboBox1, which has the focus when the window opens, and ends there again, so
    // the wrap from the last widget to the first is covered too.
    const QList<QWidget*> tabbed = {form.DBGrid1, form.BitBtn4, form.ComboBox2, form.BitBtn3, form.ComboBox1};
    for (QWidget* next : tabbed) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focus = QApplication::focusWidget();
      QVERIFY2(focus == next || next->isAncestorOf(focus), qPrintable(focus->objectName()));
    }
  }

  void browsing_data() {
    QTest::addColumn<QString>("alias");
    QTest::newRow("dBASE folder") << "DBF";
    QTest::newRow("SQLite file") << "LITE";
    QTest::newRow("PostgreSQL with login") << "PG";
  }
  // Connect, list, open, scroll, reopen, connect again, fail an open: the status line, the table
  // list, the grid and the command buttons at each step.
  void browsing() {
    QFETCH(QString, alias);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    // Clears the counts left by earlier tests, because the checks below expect exact numbers of
    // logins.
    login = {};
    SeenBoxes seen;
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString table = tableName(alias);

    connectTo(form, alias);
    QCOMPARE(seen.errors(), QStringList());
    QCOMPARE(form.StatusBar1->panelText(0), QStringLiteral("connected successfully"));
    // Letter case is ignored because the engine may list a table in another case than the test
    // writes it.
    QVERIFY2(items(form.ComboBox2).contains(table, Qt::CaseInsensitive), qPrintable(items(form.ComboBox2).join(',')));
    QCOMPARE(form.ComboBox2->currentText(), QString());  // the edit text is the user's
    QVERIFY(commandButtonsDisabled(form));
    QCOMPARE(login.asked, alias == "PG" ? 1 : 0);
    // At this first login the name can only come from the USER NAME entry of the configuration.
    if (alias == "PG") QCOMPARE(login.offeredUserNames, QStringList{env("KESTREL_PG_USER")});

    openTable(form, table);
    QCOMPARE(seen.errors(), QStringList());
    QCOMPARE(form.StatusBar1->panelText(0), QStringLiteral("open successfully"));
    QVERIFY(form.Table1->active());
    QVERIFY(form.Table1->exclusive());
    QVERIFY(commandButtonsEnabled(form));
    QTRY_COMPARE(gridRows(form), 3);
    QCOMPARE(form.Table1->recNo(), 1);

    form.Table1->next();  // scrolling keeps the buttons enabled
    // Two steps from record 1 lead to record 3, the last one, so the reopening below has a
    // position to reset.
    form.Table1->next();
    QCOMPARE(form.Table1->recNo(), 3);
    QVERIFY(commandButtonsEnabled(form));

    click(form.BitBtn3);  // reopen: back at the first record
    QVERIFY(form.Table1->active());
    QCOMPARE(form.Table1->recNo(), 1);

    connectTo(form, alias);  // closes the table; the buttons stay enabled, the edit text stays
    QCOMPARE(seen.errors(), QStringList());
    QVERIFY(!form.Table1->active());
    QTRY_COMPARE(gridRows(form), 0);
    QVERIFY(commandButtonsEnabled(form));
    QCOMPARE(form.ComboBox2->currentText(), table);
    QVERIFY(items(form.ComboBox2).contains(table, Qt::CaseInsensitive));
    if (alias == "PG") {
      QCOMPARE(login.asked, 2);  // asks again, offering the name entered before
      QCOMPARE(login.offeredUserNames.last(), env("KESTREL_PG_USER"));
    }

    openTable(form, QStringLiteral("no_such_table"));  // fails: status and buttons stay
    // `seen` is never cleared within the test, so the counts add up: one error here and two after
    // the empty name below.
    QCOMPARE(seen.errors().size(), 1);
    QVERIFY(!form.Table1->active());
    QCOMPARE(form.StatusBar1->panelText(0), QStringLiteral("connected successfully"));
    QVERIFY(commandButtonsEnabled(form));

    openTable(form, QString());
    QCOMPARE(seen.errors().size(), 2);
    QCOMPARE(seen.errors().last(), QStringLiteral("Table1: Missing TableName property."));
    QCOMPARE(seen.boxes.back().caption, widgets::applicationTitle());
  }

  void openWithoutConnectFailsWithTheEngineError() {
    SeenBoxes seen;
    TForm1 form;
    // A table of this name exists behind the dBASE and SQLite aliases, so the failure comes from
    // the missing connection and not from the name.
    openTable(form, QStringLiteral("customers"));
    QCOMPARE(seen.errors().size(), 1);
    QVERIFY(!form.Table1->active());
    QCOMPARE(form.StatusBar1->panelText(0), QString());
    QVERIFY(commandButtonsDisabled(form));
  }

  // An alias typed that is not configured behaves as an empty one: the engine's error.
  void unknownAliasFailsAndLeavesTheListEmpty() {
    SeenBoxes seen;
    TForm1 form;
    // A good connection first fills the list and the status line; without it the checks below
    // could not tell an emptied list from one never filled.
    connectTo(form, QStringLiteral("DBF"));
    QVERIFY(form.ComboBox2->count() > 0);
    connectTo(form, QStringLiteral("NO_SUCH_ALIAS"));
    QCOMPARE(seen.errors().size(), 1);
    QCOMPARE(form.ComboBox2->count(), 0);
    // The form keeps the alias as typed even though the connection failed.
    QCOMPARE(form.Database1->aliasName(), QStringLiteral("NO_SUCH_ALIAS"));
    QVERIFY(!form.Database1->connected());
    // This text is left from the first connection: a failed one does not touch the status line.
    QCOMPARE(form.StatusBar1->panelText(0), QStringLiteral("connected successfully"));
  }

  void loginCancelled() {
    if (!havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    login = {};
    // Has to follow the reset above, which would set it back to false.
    login.cancel = true;
    SeenBoxes seen;
    TForm1 form;
    // SQLite needs no login, so this succeeds despite the cancel and gives the list and the status
    // line something to lose.
    connectTo(form, QStringLiteral("LITE"));
    QVERIFY(form.ComboBox2->count() > 0);
    const QString status = form.StatusBar1->panelText(0);
    connectTo(form, QStringLiteral("PG"));
    QCOMPARE(seen.errors(), QStringList{QStringLiteral("Cannot connect to database 'db'")});
    QCOMPARE(form.ComboBox2->count(), 0);
    QCOMPARE(form.StatusBar1->panelText(0), status);
    openTable(form, QString::fromStdString(pgTable));  // asks again
    // One request came from Connect and one from open, so a cancelled login is not remembered.
    QCOMPARE(login.asked, 2);
    // Later tests get a login that is answered again.
    login = {};
  }

  // A record being edited and not posted is dropped when Connect closes the table.
  void secondConnectDropsAnUnpostedEdit() {
    SeenBoxes seen;
    TForm1 form;
    connectTo(form, QStringLiteral("LITE"));
    openTable(form, QStringLiteral("customers"));
    QVERIFY(form.Table1->active());
    form.Table1->edit();
    form.Table1->findField(QStringLiteral("name"))->setAsString(QStringLiteral("Changed"));
    QCOMPARE(form.Table1->state(), dataaccess::TDataSetState::dsEdit);
    connectTo(form, QStringLiteral("LITE"));
    QVERIFY(!form.Table1->active());
    // ComboBox2 still holds "customers" after the second connection, so a click is enough to open
    // the same table.
    click(form.BitBtn3);
    QVERIFY(form.Table1->active());
    // Read from the reopened table at its first record: "Changed" here would mean that closing had
    // posted the edit.
    QCOMPARE(form.Table1->findField(QStringLiteral("name"))->displayText(), QStringLiteral("Zoë"));
    QCOMPARE(seen.errors(), QStringList());
  }

  // The second column counts only when the files are present, so absent and undeletable together
  // would add no case.
  void closeDeletesTheScratchTables_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("undeletable");
    QTest::newRow("both present") << true << false;
    QTest::newRow("both absent") << false << false;
    QTest::newRow("one cannot be removed") << true << true;
  }
  void closeDeletesTheScratchTables() {
    QFETCH(bool, present);
    QFETCH(bool, undeletable);
    const QString temp = dataPath("c/temp");
    // Starts from an empty folder, so that no row sees files left by the one before it.
    QDir(temp).removeRecursively();
    QDir().mkpath(temp);
    const QString other = temp + "/tmp.txt";
    std::ofstream(other.toStdString()) << "x";
    if (present) {
      std::ofstream((temp + "/tmp.dbf").toStdString()) << "x";
      if (undeletable) {
        // The folder inside makes tmp1.dbf a directory that is not empty, which neither a file
        // delete nor a plain directory removal can take away.
        QDir().mkpath(temp + "/tmp1.dbf/inside");  // a folder: removing it fails
      } else {
        std::ofstream((temp + "/tmp1.dbf").toStdString()) << "x";
      }
    }
    SeenBoxes seen;
    {
      TForm1 form;
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QVERIFY(form.close());
    }
    // Holds for the third row as well: a file that cannot be removed is passed over without a
    // message.
    QVERIFY(seen.boxes.empty());
    QVERIFY(!QFileInfo::exists(temp + "/tmp.dbf"));
    // In the third row tmp1.dbf survives while tmp.dbf is gone, so one failure does not keep the
    // other file from being deleted.
    QCOMPARE(QFileInfo::exists(temp + "/tmp1.dbf"), undeletable);
    QVERIFY(QFileInfo::exists(other));  // no other file is removed
  }

  // The import leaves its staging table open; closing still deletes silently.
  void closeWhileTheStagingTableIsOpen() {
    const QString temp = dataPath("c/temp");
    QDir(temp).removeRecursively();
    QDir().mkpath(temp);
    // A real dBASE table is needed here, since Table2 has to open it; the one-letter files of the
    // test above would not do.
    writeDbaseTable((temp + "/tmp1.dbf").toStdString());
    SeenBoxes seen;
    {
      TForm1 form;
      form.Table2->open();
      QVERIFY(form.Table2->active());
      QVERIFY(form.close());
    }
    QVERIFY(seen.boxes.empty());
  }
};

// The data, the configuration and the login handler must be in place before the first form starts
// the engine. Everything is then taken down in the opposite direction: application, session,
// server table and, at the return, the scratch folder.
int main(int argc, char** argv) {
  QTemporaryDir dir;
  // Comes before all other set-up, because each path below is built from it.
  scratch = &dir;
  QDir().mkpath(dataPath("dbase"));
  QDir().mkpath(dataPath("c/temp"));
  writeDbaseTable(dataPath("dbase/customers.dbf").toStdString());
  writeSqliteFile(dataPath("lite.sqlite").toStdString());
  writePostgresTable();
  writeConfiguration(dataPath("kestrel.ini"));
  qputenv("KESTREL_CONFIG", dataPath("kestrel.ini").toUtf8());
  installLoginHandler();
  int result = 0;
  {
    widgets::TApplication app(argc, argv);
    MainWindowTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  // The session stops before the table is dropped: a connection still holding a lock on that table
  // would make DROP TABLE wait. It also stops while the scratch folder with its database files
  // still exists.
  dbengine::Session::instance().stop();
  dropPostgresTable();
  return result;
}

#include "main_window_qtest.moc"
