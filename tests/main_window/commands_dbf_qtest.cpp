// "DB-->DBF" through the real main window: the marked columns of dBASE, SQLite and PostgreSQL
// tables written as a dBASE file and read back through the engine's dBASE driver; the ways the
// command writes nothing; the engine's errors.
#include <QTest>

#include "main_window/instantiate_query_answer.h"
#include "tests/main_window/commands_fixture.h"

using namespace commands_test;

namespace {

// The text the default error display shows for the engine's own error on `query`.
QString engineErrorFor(TForm1& form, const QString& query) {
  try {
    InstantiateQueryAnswer(query.toStdString(), native("out/probe.dbf"), form.Database1->handle(),
                           "DBASE");
  } catch (const std::exception& e) {
    return widgets::errorDisplayText(QString::fromUtf8(e.what()));
  }
  return QStringLiteral("(the engine accepted the query)");
}

}  // namespace

class DbfCommandTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { resetTables(); }

  void writesTheMarkedColumnsAndEveryRecord_data() {
    QTest::addColumn<QString>("alias");
    QTest::newRow("dBASE folder") << "DBF";
    QTest::newRow("SQLite file") << "LITE";
    QTest::newRow("PostgreSQL") << "PG";
  }
  void writesTheMarkedColumnsAndEveryRecord() {
    QFETCH(QString, alias);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    Script script;
    const QString chosen = scratchPath("out/export.dbf");
    script.saveAnswers = {chosen};
    script.unmark = {"NAME"};
    Window w(alias, "orders");
    QVERIFY(w.form.Table1->active());
    const QString statusBefore = w.status();

    click(w.form.DB_DBF);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(script.steps, QStringList({"columns", "save"}));
    QCOMPARE(script.listedFields.join(',').toUpper(), QStringLiteral("ID,NAME,QTY"));
    const TableText written = readDbase(chosen);
    QCOMPARE(written.fields, QStringList({"ID", "QTY"}));
    QCOMPARE(written.rows, QStringList({"1|10", "2|20", "3|30"}));
    QCOMPARE(w.status(), statusBefore);  // no status text of its own
    QVERIFY(w.form.Table1->active());
    QCOMPARE(column_selection::ColumnQuery.toLower(),
             QStringLiteral("select id,qty from ") + tableOn(alias, "orders").toLower());
    QVERIFY(script.boxes.empty());
  }

  // A file already at the chosen name must survive every way of not confirming both dialogs.
  void writesNothingWithoutBothConfirmations_data() {
    QTest::addColumn<bool>("cancelColumns");
    QTest::addColumn<bool>("cancelSave");
    QTest::newRow("column selection cancelled") << true << false;
    QTest::newRow("both cancelled") << true << true;
    QTest::newRow("save dialog cancelled after a confirmed selection") << false << true;
  }
  void writesNothingWithoutBothConfirmations() {
    QFETCH(bool, cancelColumns);
    QFETCH(bool, cancelSave);
    Script script;
    const QString chosen = scratchPath("out/kept.dbf");
    std::ofstream(chosen.toStdString()) << "keep me";
    script.cancelColumns = cancelColumns;
    if (cancelSave) {
      script.saveAnswers = {std::nullopt};
    } else {
      script.saveAnswers = {chosen};
    }
    Window w("DBF", "orders");
    const QString statusBefore = w.status();

    click(w.form.DB_DBF);

    QCOMPARE(script.steps, QStringList({"columns", "save"}));  // the save dialog comes either way
    QVERIFY(script.boxes.empty());
    QCOMPARE(fileBytes(chosen), QByteArray("keep me"));
    QCOMPARE(QDir(scratchPath("out")).entryList(QDir::Files), QStringList({"kept.dbf"}));
    QCOMPARE(w.status(), statusBefore);
  }

  void replacesAnExistingFileWithoutAsking() {
    Script script;
    const QString chosen = scratchPath("out/old.dbf");
    std::ofstream(chosen.toStdString()) << "not a table at all";
    script.saveAnswers = {chosen};
    Window w("LITE", "orders");

    click(w.form.DB_DBF);

    QVERIFY(script.boxes.empty());
    const TableText written = readDbase(chosen);
    QCOMPARE(written.fields, QStringList({"ID", "NAME", "QTY"}));
    QCOMPARE(written.rows, QStringList({"1|bolt|10", "2||20", "3|Zoë|30"}));
  }

  // The name goes to the engine as typed; the engine names the file it writes.
  void takesANameWithoutExtensionAsTyped() {
    Script script;
    script.saveAnswers = {scratchPath("out/export")};
    Window w("DBF", "orders");

    click(w.form.DB_DBF);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(w.form.SaveDialog1->fileName(), scratchPath("out/export"));
    QVERIFY(!QFileInfo::exists(scratchPath("out/export")));
    QVERIFY(QFileInfo::exists(scratchPath("out/export.dbf")));
    QCOMPARE(readDbase(scratchPath("out/export.dbf")).rows.size(), 3);
  }

  // Choosing the open table's own file: the table is in use, so neither the removal nor the
  // writing may touch it; the engine's error tells why.
  void theOpenTableItselfIsNeverReplaced() {
    Script script;
    const QString own = scratchPath("dbase/orders.dbf");
    const QByteArray before = fileBytes(own);
    script.saveAnswers = {own};
    Window w("DBF", "orders");

    click(w.form.DB_DBF);

    QCOMPARE(script.errors().size(), 1);
    QCOMPARE(fileBytes(own), before);
    QCOMPARE(readDbase(own).rows, QStringList({"1|bolt|10", "2||20", "3|Zoë|30"}));
    QVERIFY(w.form.Table1->active());
  }

  void queryTheEngineRejectsShowsItsErrorAndWritesNoFile_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("reconnectFirst");
    QTest::newRow("no field marked, dBASE") << "DBF" << false;
    QTest::newRow("no field marked, SQLite") << "LITE" << false;
    QTest::newRow("table closed by a new Connect, dBASE") << "DBF" << true;
    QTest::newRow("table closed by a new Connect, SQLite") << "LITE" << true;
  }
  void queryTheEngineRejectsShowsItsErrorAndWritesNoFile() {
    QFETCH(QString, alias);
    QFETCH(bool, reconnectFirst);
    Script script;
    const QString chosen = scratchPath("out/never.dbf");
    script.saveAnswers = {chosen};
    script.unmark = {"ID", "NAME", "QTY"};
    Window w(alias, "orders");
    if (reconnectFirst) {
      click(w.form.BitBtn4);
      QVERIFY(!w.form.Table1->active());
      QVERIFY(w.form.DB_DBF->isEnabled());
    }
    const QString statusBefore = w.status();

    click(w.form.DB_DBF);

    QCOMPARE(script.listedFields.size(), reconnectFirst ? 0 : 3);
    QCOMPARE(column_selection::ColumnQuery, QStringLiteral("select  from orders"));
    QCOMPARE(script.errors().size(), 1);
    QCOMPARE(script.errors().first(), engineErrorFor(w.form, column_selection::ColumnQuery));
    QCOMPARE(script.boxes.front().caption, widgets::applicationTitle());
    QVERIFY(!QFileInfo::exists(chosen));
    QVERIFY(QDir(scratchPath("out")).entryList(QDir::Files).isEmpty());
    QCOMPARE(w.status(), statusBefore);
  }
};

int main(int argc, char** argv) {
  return runCommandTests<DbfCommandTest>(argc, argv);
}

#include "commands_dbf_qtest.moc"
