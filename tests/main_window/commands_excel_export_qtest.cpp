// "DB-->EXCEL" through the real main window: the automation calls of one export, the saved
// workbook read back from disk, the status texts, the scratch files, Table1's controls held and
// released, and the failures at each stage.
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QTest>

#include "main_window/instantiate_query_answer.h"
#include "tests/automation/recorded_calls.h"
#include "tests/automation/xlsx_inspect.h"
#include "tests/main_window/commands_fixture.h"

using namespace commands_test;
using automation::InvokeKind;
using automation::RecordedArgument;
using automation::RecordedCall;
using automation::VariantKind;

namespace {

using namespace recorded_calls;

// The calls of one export saved as `chosen`, in order: 21 steps, of which 9, 10 and 16 make more
// than one call.
std::vector<RecordedCall> exportCalls(const std::string& chosen) {
  // Only SaveAs depends on `chosen`, so exportCalls("").size() is good enough as a plain count: 25
  // calls. The order carries meaning: A2 is selected before FreezePanes, which freezes the rows
  // above the selection, and A1 is selected before its entire row is made bold. The failure test
  // also counts from the end, with SaveAs third from last and ScreenUpdating and visible after it,
  // so a call added at the tail changes those indexes too.
  return {
      {"Application", "ScreenUpdating", kPut, {b(false)}},
      {"Application", "visible", kPut, {b(false)}},
      {"Application", "Workbooks", kGetObject, {}},
      {"Workbooks",
       "OpenText",
       kCall,
       {s("c:\\temp\\tmp.txt"), i(2), i(1), i(1), i(1), b(false), b(true), b(false), b(false),
        b(false), b(false)}},
      {"Application", "Range", kGet, {s("A2"), s("A2")}},
      {"Range", "Select", kCall, {}},
      {"Application", "ActiveWindow", kGetObject, {}},
      {"Window", "FreezePanes", kPut, {b(true)}},
      {"Application", "Range", kGet, {s("A1"), s("A1")}},
      {"Range", "Select", kCall, {}},
      {"Application", "activecell", kGetObject, {}},
      {"Range", "EntireRow", kGetObject, {}},
      {"Range", "Font", kGetObject, {}},
      {"Font", "bold", kPut, {b(true)}},
      {"Application", "Cells", kGetObject, {}},
      {"Range", "ShrinkToFit", kPut, {b(true)}},
      {"Application", "Columns", kGetObject, {}},
      {"Range", "AutoFit", kCall, {}},
      {"Application", "Range", kGet, {s("A1"), s("A1")}},
      {"Range", "Select", kCall, {}},
      {"Application", "DisplayAlerts", kPut, {b(false)}},
      {"Application", "ActiveWorkbook", kGetObject, {}},
      {"Workbook",
       "SaveAs",
       kCall,
       {{VariantKind::stringRef, "\"" + chosen + "\""},
        i(-4143),
        s(""),
        s(""),
        b(false),
        b(false),
        i(3),
        i(1),
        b(false),
        i(0),
        i(0)}},
      {"Application", "ScreenUpdating", kPut, {b(true)}},
      {"Application", "visible", kPut, {b(true)}},
  };
}

// A missing cell and a cell with an empty value both compare equal to QString() here. A test that
// must know whether the cell exists at all asks cells.count() instead, as the checks on C1 and A5
// do.
QString cellText(const std::map<std::string, xlsx_inspect::XlsxCell>& cells, const char* ref) {
  auto it = cells.find(ref);
  return it == cells.end() ? QString() : QString::fromStdString(it->second.value);
}

// The program's c:\temp is the folder c/temp inside the scratch folder. The disk is asked on each
// call, so the answer is about the moment of the check, not about the whole export.
bool scratchFile(const char* name) {
  return QFileInfo::exists(scratchPath("c/temp/") + name);
}

// Counts the data-set changes that DataSource1 passes on to the grid.
struct GridEvents {
  int dataSetChanges = 0;
  // The count starts at construction, so the tests create this after the Window and the events of
  // opening the table are not included. A disable and enable pair on Table1 then shows up as
  // exactly one change.
  explicit GridEvents(dataaccess::TDataSource* source) {
    QObject::connect(source, &dataaccess::TDataSource::dataEvent, &context,
                     [this](dataaccess::TDataEvent event, dataaccess::TField*) {
                       if (event == dataaccess::TDataEvent::deDataSetChange) ++dataSetChanges;
                     });
  }
  // Receiver of the connection: when it is destroyed the connection goes with it, so the lambda
  // cannot run on a dead `this`. Declared after the counter, it is destroyed before it.
  QObject context;
};

// A shell script in the scratch folder standing in for a desktop program: it writes its
// arguments (and, for an opener, where its standard input and output go and its session) to
// `record`, then exits with `exitCode`.
QString writeStandIn(const QString& name, const QString& record, int exitCode) {
  const QString path = scratchPath(name);
  QFile script(path);
  script.open(QIODevice::WriteOnly | QIODevice::Truncate);
  // The record holds the argument count, the arguments, standard input, standard output and the
  // session, one per line. Inside $(...) the shell's $$ is still the script's own process, so fd/1
  // is the script's output and not the pipe of the substitution. The text goes to a .part file
  // that is then renamed, so a test waiting for the record to exist finds it complete. Session is
  // field 6 of the stat line, counted by blanks, so the script's name must contain none; the
  // record's path must contain no single quote.
  script.write(QStringLiteral("#!/bin/sh\n"
                              "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                              "session=$(cut -d' ' -f6 /proc/$$/stat)\n"
                              "{ echo \"$#\"; printf '%s\\n' \"$@\"; echo \"$in\"; echo \"$out\"; "
                              "echo \"$session\"; } > '%1.part'\n"
                              "mv '%1.part' '%1'\n"
                              "exit %2\n")
                   .arg(record)
                   .arg(exitCode)
                   .toUtf8());
  // Closing flushes the buffered text, so the script is complete on disk before anything starts
  // it.
  script.close();
  // A file created by QFile has no execute permission, and without it the script could not be
  // started as a program.
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeUser);
  return path;
}

// A missing record gives an empty list, and the callers read it with value(), which returns an
// empty string for an index out of range, so a short record fails a comparison instead of
// crashing. Skipping empty parts drops the final newline, but an empty argument would vanish too
// and shift the lines after it.
QStringList recordLines(const QString& record) {
  QFile file(record);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Standard error goes to a file while it lives; the text is read back with text().
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const QString& file) : file_(file) {
    // The original descriptor is duplicated before dup2 replaces it, or there would be no way
    // back. Working on the descriptor rather than on a stream catches output from C, C++ and Qt
    // alike, and from child processes that inherit it.
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // A failing QVERIFY or QCOMPARE returns from the test at once; the destructor then still gives
  // standard error back to the tests that follow.
  ~CapturedStandardError() { restore(); }
  // May be called repeatedly: the first call sets saved_ to -1, so a later one, such as the
  // destructor's after an explicit restore, does nothing and closes no descriptor twice.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(std::exchange(saved_, -1));
  }
  // Reads the file by name through a handle of its own, so it works after restore() as well as
  // before it.
  QString text() const {
    QFile in(file_);
    in.open(QIODevice::ReadOnly);
    return QString::fromUtf8(in.readAll());
  }

 private:
  QString file_;
  int saved_ = -1;
};

// Showing switched on with the test's own programs and display, all restored at the end.
struct ShowingSetUp {
  // The initializer list reads both variables before the body overwrites them; reading them later
  // would save the test's own values. WAYLAND_DISPLAY is removed so that DISPLAY alone describes
  // the display, which the "no display" row needs even when the tests are run from a Wayland
  // session.
  ShowingSetUp(const automation::DesktopPrograms& programs, const QByteArray& display)
      : display_(qgetenv("DISPLAY")), wayland_(qgetenv("WAYLAND_DISPLAY")) {
    automation::setDesktopPrograms(programs);
    automation::setDesktopShowingEnabled(true);
    qputenv("DISPLAY", display);
    qunsetenv("WAYLAND_DISPLAY");
  }
  // Showing is switched off before the test's programs are dropped, so there is no moment at which
  // it is enabled with programs other than the test's.
  ~ShowingSetUp() {
    automation::setDesktopShowingEnabled(false);
    automation::setDesktopPrograms(std::nullopt);
    qputenv("DISPLAY", display_);
    if (!wayland_.isEmpty()) qputenv("WAYLAND_DISPLAY", wayland_);
  }
  QByteArray display_, wayland_;
};

}  // namespace

// Each test puts the dialog answers into a Script, opens a Window on one alias and table, clicks
// the button, then compares what the Script recorded with the files on disk. Answers must be in
// place before the click, since the dialogs take them while it is being handled.
class ExcelExportCommandTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test runs this before each test function and again before each data row. It matters because
  // some tests damage their surroundings: one deletes the records of orders, another removes the
  // c/temp folder.
  void init() { resetTables(); }

  void exportsTheMarkedColumnsIntoASavedWorkbook_data() {
    QTest::addColumn<QString>("alias");
    QTest::newRow("dBASE folder") << "DBF";
    QTest::newRow("SQLite file") << "LITE";
    QTest::newRow("PostgreSQL") << "PG";
  }
  // ID unmarked, so NAME comes first and the second record's first value is empty.
  void exportsTheMarkedColumnsIntoASavedWorkbook() {
    QFETCH(QString, alias);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    Script script;
    const QString chosen = scratchPath("out/book.xlsx");
    script.saveAnswers = {chosen};
    script.unmark = {"ID"};
    Window w(alias, "orders");
    GridEvents gridEvents(w.form.DataSource1);

    click(w.form.DB_TO_EXCEL);

    QCOMPARE(script.errors(), QStringList());
    // The save dialog comes first here and the column selection second, the reverse of the dBASE
    // export.
    QCOMPARE(script.steps, QStringList({"save", "columns"}));
    QCOMPARE(w.status(), QStringLiteral("loading data complete "));
    const std::vector<RecordedCall> expected = exportCalls(chosen.toStdString());
    // The sizes are compared first because QCOMPARE leaves the test on a mismatch; the loop can
    // then index script.calls without running past its end.
    QCOMPARE(script.calls.size(), expected.size());
    for (std::size_t n = 0; n < expected.size(); ++n)
      QVERIFY2(
          script.calls[n] == expected[n],
          qPrintable(
              QString("call %1: %2").arg(n).arg(QString::fromStdString(script.calls[n].member))));

    xlsx_inspect::XlsxFile book(chosen.toStdString());
    const auto cells = book.cells(1);
    QCOMPARE(cellText(cells, "A1").toUpper(), QStringLiteral("NAME"));
    QCOMPARE(cellText(cells, "B1").toUpper(), QStringLiteral("QTY"));
    QVERIFY(book.style(cells.at("A1").styleIndex).bold);
    QVERIFY(book.style(cells.at("B1").styleIndex).bold);
    QCOMPARE(cellText(cells, "A2"), QStringLiteral("bolt"));
    QCOMPARE(cellText(cells, "B2"), QStringLiteral("10"));
    QCOMPARE(cellText(cells, "A3"), QString());  // the empty first value keeps its column
    QCOMPARE(cellText(cells, "B3"), QStringLiteral("20"));
    QCOMPARE(cellText(cells, "A4"), QStringLiteral("Zoë"));
    QCOMPARE(cellText(cells, "B4"), QStringLiteral("30"));
    // Two marked columns and three records fill A1 to B4, so a C1 would mean that ID was exported
    // as well and an A5 would mean an extra row.
    QVERIFY(!cells.count("C1") && !cells.count("A5"));
    const xlsx_inspect::XmlNode sheet = book.xml("xl/worksheets/sheet1.xml");
    // The frozen pane is the saved effect of FreezePanes with A2 selected: one row is held (ySplit
    // 1) and the scrolling part starts at A2.
    const xlsx_inspect::XmlNode* pane = sheet.find("sheetViews/sheetView/pane");
    QVERIFY(pane != nullptr);
    QCOMPARE(pane->attribute("topLeftCell"), std::string("A2"));
    QCOMPARE(pane->attribute("ySplit"), std::string("1"));
    QCOMPARE(pane->attribute("state"), std::string("frozen"));

    // The staging text is removed after a successful export, while the answer table stays, because
    // Table2 is left open on it.
    QVERIFY(!scratchFile("tmp.txt"));
    QVERIFY(scratchFile("tmp.dbf"));
    QVERIFY(w.form.Table2->active());
    QCOMPARE(w.form.Table2->tableName(), QStringLiteral("tmp.dbf"));
    QVERIFY(!w.form.Table1->controlsDisabled());
    QCOMPARE(gridEvents.dataSetChanges, 1);  // released once: the grid follows Table1 again
  }

  void cancelledSaveDialogChangesNothing() {
    Script script;
    script.saveAnswers = {std::nullopt};
    Window w("DBF", "orders");
    const QString statusBefore = w.status();

    click(w.form.DB_TO_EXCEL);

    // With no file chosen the command stops before the column selection, so "columns" must not
    // appear among the steps.
    QCOMPARE(script.steps, QStringList({"save"}));
    QCOMPARE(w.status(), statusBefore);
    QVERIFY(!script.excelDriven());
    QVERIFY(script.boxes.empty());
  }

  void cancelledColumnSelectionRemovesTheAnswerTableAndStartsNoExcel() {
    Script script;
    const QString chosen = scratchPath("out/kept.xlsx");
    std::ofstream(chosen.toStdString()) << "keep me";
    script.saveAnswers = {chosen};
    script.cancelColumns = true;
    // An answer table left by an earlier export, open in Table2 when the button is clicked.
    // Cancelling must therefore both close Table2 and remove the file; with no such table
    // beforehand the two checks below would prove little.
    writeDbase(scratchPath("c/temp/tmp.dbf"), {{"OLD", 'C', 5, 0}}, {{text("old")}});
    Window w("DBF", "orders");
    w.form.Table2->setDatabaseName(QStringLiteral("c:\\temp"));
    w.form.Table2->setTableName(QStringLiteral("tmp.dbf"));
    w.form.Table2->open();

    click(w.form.DB_TO_EXCEL);

    QCOMPARE(script.steps, QStringList({"save", "columns"}));
    QVERIFY(script.boxes.empty());
    QCOMPARE(w.status(), QStringLiteral("cancel....."));
    QVERIFY(!w.form.Table2->active());
    QVERIFY(!scratchFile("tmp.dbf"));
    QVERIFY(!script.excelDriven());
    QCOMPARE(fileBytes(chosen), QByteArray("keep me"));
    QVERIFY(!w.form.Table1->controlsDisabled());
  }

  void failures_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("chosenName");
    QTest::addColumn<bool>("excelShown");  // the save failed inside the protected block
    // True only for the row without Excel: there the text has already been written when the
    // application object cannot be created, and it is left behind. When the save itself fails, the
    // text is removed.
    QTest::addColumn<bool>("stagingTextStays");
    QTest::newRow("no column marked") << "unmark all"
                                      << "out/book.xlsx" << false << false;
    QTest::newRow("c:\\temp missing") << "no temp"
                                      << "out/book.xlsx" << false << false;
    QTest::newRow("Excel not installed") << "no excel"
                                         << "out/book.xlsx" << false << true;
    QTest::newRow("chosen folder cannot be written") << "none"
                                                     << "no-such-folder/book.xlsx" << true << false;
  }
  void failures() {
    QFETCH(QString, failure);
    QFETCH(QString, chosenName);
    QFETCH(bool, excelShown);
    QFETCH(bool, stagingTextStays);
    Script script;
    const QString chosen = scratchPath(chosenName);
    script.saveAnswers = {chosen};
    if (failure == "unmark all") script.unmark = {"ID", "NAME", "QTY"};
    if (failure == "no temp") QDir(scratchPath("c/temp")).removeRecursively();
    // The optional limits the missing Excel to its own row, yet keeps it in force until the end of
    // the test, past the click.
    std::optional<NoExcelInstalled> noExcel;
    if (failure == "no excel") noExcel.emplace();
    Window w("DBF", "orders");
    GridEvents gridEvents(w.form.DataSource1);

    click(w.form.DB_TO_EXCEL);

    QCOMPARE(script.errors().size(), 1);
    QVERIFY(!script.errors().first().isEmpty());
    // The status stays at the text set when loading began; the completion text is reached only by
    // an export that succeeds.
    QCOMPARE(w.status(), QStringLiteral("begin to load data....."));
    QVERIFY(!QFileInfo::exists(chosen));
    QVERIFY(!w.form.Table1->controlsDisabled());
    QCOMPARE(scratchFile("tmp.txt"), stagingTextStays);
    if (failure == "unmark all" || failure == "no temp") {
      // The expected text comes from running the same query against the same target again, while
      // the cause of the failure still holds, so no engine wording is fixed in the test. Should
      // the engine accept the query, the lambda returns an empty string, which cannot match
      // because the error was checked above to be non-empty.
      QCOMPARE(script.errors().first(), [&] {
        try {
          InstantiateQueryAnswer(column_selection::ColumnQuery.toStdString(), "c:\\temp\\tmp.dbf",
                                 w.form.Database1->handle(), "DBASE");
        } catch (const std::exception& e) {
          return widgets::errorDisplayText(QString::fromUtf8(e.what()));
        }
        return QString();
      }());
      QVERIFY(!script.excelDriven());
      QCOMPARE(gridEvents.dataSetChanges, 0);  // never held, nothing to release
      return;
    }
    QCOMPARE(gridEvents.dataSetChanges, 1);  // released after the failure
    QVERIFY(scratchFile("tmp.dbf"));
    if (failure == "no excel") {
      QVERIFY(!script.excelDriven());
      QCOMPARE(script.errors().first(), QStringLiteral("Invalid class string."));
      return;
    }
    // Only the row whose failure is "none" gets this far, the others having returned above. A new
    // row that reaches this point must set excelShown to true and fail in SaveAs.
    QVERIFY(excelShown);
    // The save failed; Excel is still redrawn and shown, and nothing follows.
    const std::vector<RecordedCall> expected = exportCalls(chosen.toStdString());
    QCOMPARE(script.calls.size(), expected.size());
    QCOMPARE(script.calls.back(), expected.back());
    QCOMPARE(script.calls[script.calls.size() - 2], expected[expected.size() - 2]);
    QCOMPARE(script.calls[script.calls.size() - 3].member, std::string("SaveAs"));
    QVERIFY2(script.errors().first().contains("book.xlsx"), qPrintable(script.errors().first()));
  }

  // Choosing the open table's own file as the workbook: the table is in use, so it is neither
  // removed nor overwritten; the save fails inside the protected block.
  void theOpenTableIsNeverReplacedByTheWorkbook() {
    Script script;
    const QString own = scratchPath("dbase/orders.dbf");
    const QByteArray before = fileBytes(own);
    script.saveAnswers = {own};
    Window w("DBF", "orders");

    click(w.form.DB_TO_EXCEL);

    QCOMPARE(script.errors().size(), 1);
    QCOMPARE(fileBytes(own), before);
    QCOMPARE(w.status(), QStringLiteral("begin to load data....."));
    // Excel is made visible again as the very last call although the save failed, and the staging
    // text is gone as well.
    QCOMPARE(script.calls.back().member, std::string("visible"));
    QVERIFY(!scratchFile("tmp.txt"));
  }

  // The second export closes the first one's staging table, replaces the answer table and the
  // staging text, and drives a new application object.
  void twoExportsInARow() {
    Script script;
    script.saveAnswers = {scratchPath("out/first.xlsx"), scratchPath("out/second.xlsx")};
    Window w("LITE", "orders");
    click(w.form.DB_TO_EXCEL);
    // The marks change between the two clicks, so leftovers of the first export would show: QTY is
    // in C1 of the first workbook but in B1 of the second, and a C1 in the second could only be
    // stale.
    script.unmark = {"NAME"};
    click(w.form.DB_TO_EXCEL);

    QCOMPARE(script.errors(), QStringList());
    // Twice the full sequence, 50 calls: the second export repeats every step and reuses nothing
    // from the first.
    QCOMPARE(script.calls.size(), 2 * exportCalls("").size());
    QCOMPARE(readDbase(scratchPath("c/temp/tmp.dbf")).fields, QStringList({"ID", "QTY"}));
    const auto first = xlsx_inspect::XlsxFile(native("out/first.xlsx")).cells(1);
    const auto second = xlsx_inspect::XlsxFile(native("out/second.xlsx")).cells(1);
    QCOMPARE(cellText(first, "C1").toUpper(), QStringLiteral("QTY"));
    QCOMPARE(cellText(second, "B1").toUpper(), QStringLiteral("QTY"));
    QVERIFY(!second.count("C1"));
    QCOMPARE(w.status(), QStringLiteral("loading data complete "));
  }

  // A table without records gives a workbook whose only row is the bold header.
  void emptyTableGivesTheHeaderRowOnly() {
    // The records are deleted before the Window opens the table, so the export meets an empty
    // table from the start.
    execSqlite("DELETE FROM orders");
    Script script;
    script.saveAnswers = {scratchPath("out/empty.xlsx")};
    Window w("LITE", "orders");
    click(w.form.DB_TO_EXCEL);
    QCOMPARE(script.errors(), QStringList());
    xlsx_inspect::XlsxFile book(native("out/empty.xlsx"));
    const auto cells = book.cells(1);
    // Three cells are the three field names in A1 to C1; a single cell from a data row would make
    // it four.
    QCOMPARE(cells.size(), std::size_t(3));
    QVERIFY(book.style(cells.at("A1").styleIndex).bold);
    QVERIFY(book.xml("xl/worksheets/sheet1.xml").find("sheetViews/sheetView/pane") != nullptr);
  }

  // The last step hands the saved workbook to the desktop. However that goes, the export ends
  // as a success; when nothing shows the workbook, standard error and a notification say where
  // it is, and no error box appears.
  void showingTheSavedWorkbook_data() {
    QTest::addColumn<QString>("opener");  // "missing", or the stand-in's exit code
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QString>("reason");  // in the notice; empty: the workbook is shown, no notice
    QTest::newRow("opener missing") << "missing" << QByteArray(":99") << "no program was found";
    QTest::newRow("opener failing") << "4" << QByteArray(":99") << "could not show it";
    QTest::newRow("opener succeeding") << "0" << QByteArray(":99") << "";
    QTest::newRow("no display") << "0" << QByteArray("") << "no display";
  }
  void showingTheSavedWorkbook() {
    QFETCH(QString, opener);
    QFETCH(QByteArray, display);
    QFETCH(QString, reason);
    const QString openerRecord = scratchPath("opener.record");
    const QString notifierRecord = scratchPath("notifier.record");
    // The rows share these two file names, and a record left by the row before would end the wait
    // below at once with old content.
    QFile::remove(openerRecord);
    QFile::remove(notifierRecord);
    automation::DesktopPrograms programs;
    programs.opener = {(opener == "missing" ? scratchPath("no-such-opener")
                                            : writeStandIn("opener", openerRecord, opener.toInt()))
                           .toStdString()};
    // The first element is the program and the second a fixed argument, which must reach it ahead
    // of the ones added for the notice.
    programs.notifier = {writeStandIn("notifier", notifierRecord, 0).toStdString(),
                         "--urgency=low"};
    ShowingSetUp showing(programs, display);

    Script script;
    // Blanks and shell characters in the name: it must reach the program as one argument.
    const QString chosen = scratchPath("out/my book $(touch nope).xlsx");
    script.saveAnswers = {chosen};
    Window w("LITE", "orders");
    CapturedStandardError standardError(scratchPath("stderr.txt"));
    click(w.form.DB_TO_EXCEL);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(w.status(), QStringLiteral("loading data complete "));
    QVERIFY(!scratchFile("tmp.txt"));
    const auto cells = xlsx_inspect::XlsxFile(chosen.toStdString()).cells(1);
    QCOMPARE(cellText(cells, "A1").toUpper(), QStringLiteral("ID"));
    QCOMPARE(cellText(cells, "B4"), QStringLiteral("Zoë"));

    // Shown: wait for the opener's record, as the program may still be running when the click
    // returns. With its single argument the lines are 0 count, 1 workbook name, 2 standard input,
    // 3 standard output, 4 session.
    if (reason.isEmpty()) {
      QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(openerRecord), 30000);
      const QStringList seen = recordLines(openerRecord);
      QCOMPARE(seen.value(0), QStringLiteral("1"));  // one argument, the workbook's full name
      QCOMPARE(seen.value(1), chosen);
      QCOMPARE(seen.value(2), QStringLiteral("/dev/null"));
      QCOMPARE(seen.value(3), QStringLiteral("/dev/null"));
      QVERIFY2(seen.value(4).toLong() != getsid(0), "the program runs in a session of its own");
      standardError.restore();
      QVERIFY2(!standardError.text().contains(chosen), qPrintable(standardError.text()));
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(notifierRecord), 30000);
      const QStringList notified = recordLines(notifierRecord);
      // Three arguments: the fixed option, then one text holding the workbook's full name and one
      // holding the reason.
      QCOMPARE(notified.value(0), QStringLiteral("3"));
      QCOMPARE(notified.value(1), QStringLiteral("--urgency=low"));
      QVERIFY2(notified.value(2).contains(chosen), qPrintable(notified.join('|')));
      QVERIFY2(notified.value(3).contains(reason), qPrintable(notified.join('|')));
      standardError.restore();
      const QString notice = standardError.text();
      QVERIFY2(notice.contains(chosen) && notice.contains(reason), qPrintable(notice));
      // Without a display the opener must not be started at all. This is checked after the
      // notifier's record has appeared, when the decision has already been made.
      if (display.isEmpty()) QVERIFY(!QFileInfo::exists(openerRecord));
    }
    // Had a shell expanded the workbook's name, the touch inside it would have created a file
    // called nope, either beside the workbook or in the current folder.
    QVERIFY(!QFileInfo::exists(scratchPath("out/nope")) && !QFileInfo::exists("nope"));
  }
};

int main(int argc, char** argv) {
  return runCommandTests<ExcelExportCommandTest>(argc, argv);
}

#include "commands_excel_export_qtest.moc"
