// "EXCEL--> DB" through the real main window: workbooks written with libxlsxwriter, converted by
// the application object into the staging table and moved into dBASE, SQLite and PostgreSQL
// tables; the modes, the count message, the status texts and the stops part-way.
#include <xlsxwriter.h>

#include <QTest>
#include <variant>

#include "tests/main_window/commands_fixture.h"

using namespace commands_test;
using automation::InvokeKind;
using automation::RecordedArgument;
using automation::RecordedCall;
using automation::VariantKind;

namespace {

using Cell = std::variant<std::monostate, double, std::string>;
using Sheet = std::vector<std::vector<Cell>>;

// Writes `rows` into the first sheet of a new workbook at `path`.
void writeWorkbook(const QString& path, const Sheet& rows) {
  const std::string file = path.toStdString();
  // libxlsxwriter writes the file in workbook_close, so the deleter is what puts it on disk. That
  // happens when the function returns, which means a caller can hand the path to the import
  // straight away.
  auto close = [](lxw_workbook* w) { workbook_close(w); };
  std::unique_ptr<lxw_workbook, decltype(close)> book(workbook_new(file.c_str()), close);
  QVERIFY(book != nullptr);
  lxw_worksheet* sheet = workbook_add_worksheet(book.get(), nullptr);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      // A cell holding monostate matches neither branch and is left out of the sheet, as an empty
      // cell. The double is tried first, then the string.
      if (const double* n = std::get_if<double>(&rows[r][c]))
        worksheet_write_number(sheet, row, col, *n, nullptr);
      else if (const std::string* t = std::get_if<std::string>(&rows[r][c]))
        worksheet_write_string(sheet, row, col, t->c_str(), nullptr);
    }
  }
}

// The first sheet row supplies the field names of the staging table. These three match the fields
// of "orders", so the default header pairs with it one to one.
const std::vector<Cell> kHeader = {std::string("ID"), std::string("NAME"), std::string("QTY")};

// Takes the rows by value, so the header can be inserted at the front without touching the
// caller's data. With no rows the result is a sheet of one row, the header alone.
Sheet withHeader(std::vector<std::vector<Cell>> rows, std::vector<Cell> header = kHeader) {
  rows.insert(rows.begin(), std::move(header));
  return rows;
}

std::vector<Cell> rec(double id, const char* name, double qty) {
  return {id, std::string(name), qty};
}

// Writes into the scratch "out" folder, which resetTables empties before each test, and returns
// the full path, ready to be used as an answer in Script::openAnswers.
QString workbook(const QString& name, const Sheet& rows) {
  const QString path = scratchPath("out/" + name);
  writeWorkbook(path, rows);
  return path;
}

// The tests append the expected count to this prefix, so it must keep its trailing space: two
// records give "...applied: 2".
const QString kComplete = QStringLiteral("BatchMove complete. Number of records applied: ");

// The import's seven calls on the application for the workbook `path`.
std::vector<RecordedCall> importCalls(const QString& path) {
  // The order matters, because the list is compared with the recording index by index. String
  // arguments carry quotation marks since the recorder stores them as quoted text, and the path
  // goes to Open as a stringRef but to SaveAs as a plain string.
  return {
      {"Application", "visible", InvokeKind::propertyPut, {{VariantKind::boolean, "false"}}},
      {"Application", "Workbooks", InvokeKind::methodOrPropertyGet, {}},
      {"Workbooks",
       "Open",
       InvokeKind::method,
       {{VariantKind::stringRef, "\"" + path.toStdString() + "\""}}},
      {"Application", "DisplayAlerts", InvokeKind::propertyPut, {{VariantKind::boolean, "false"}}},
      {"Application", "ActiveWorkbook", InvokeKind::methodOrPropertyGet, {}},
      {"Workbook",
       "SaveAs",
       InvokeKind::method,
       {{VariantKind::string, "\"c:\\temp\\tmp1.dbf\""}, {VariantKind::integer, "11"}}},
      {"Application", "quit", InvokeKind::method, {}},
  };
}

}  // namespace

// Each test creates its Script before its Window, so the hooks are in place before the first click
// and outlive the form. The answers for the open dialog have to be set before EXCEL_DB is clicked,
// because the modal steps run inside that click.
class ExcelImportCommandTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test calls init before each test function and again for each data row, so records imported
  // by one row never show up in the next.
  void init() { resetTables(); }

  void withoutAnOpenTableAsksToOpenOne() {
    Script script;
    Window w("DBF");                    // connected, no table opened
    // A disabled button ignores mouse clicks, so it is enabled by hand here to reach the command's
    // own check for an open table.
    w.form.EXCEL_DB->setEnabled(true);  // as after a failed attempt to open a table
    const QString statusBefore = w.status();

    click(w.form.EXCEL_DB);

    QCOMPARE(script.steps, QStringList({"box"}));  // no open dialog either
    QCOMPARE(script.boxes.front().kind, widgets::MessageKind::Notice);
    QCOMPARE(script.boxes.front().text, QStringLiteral("Please open source db.."));
    QCOMPARE(script.boxes.front().caption, widgets::applicationTitle());
    QVERIFY(!script.excelDriven());
    QCOMPARE(w.status(), statusBefore);
  }

  void cancelledOpenDialogChangesNothing() {
    Script script;
    // An empty optional stands for Cancel. The command has to stop there, before any call on the
    // application object and before the status text changes.
    script.openAnswers = {std::nullopt};
    Window w("LITE", "orders");
    const QString statusBefore = w.status();
    const QStringList before = tableRows(w.form.Table1);

    click(w.form.EXCEL_DB);

    QCOMPARE(script.steps, QStringList({"open"}));
    QVERIFY(!script.excelDriven());
    QCOMPARE(w.status(), statusBefore);
    QCOMPARE(tableRows(w.form.Table1), before);
  }

  void movesTheSheetIntoTheOpenTable_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QStringList>("expected");
    // The sheet brings IDs 2 and 4. Appending leaves the old "2||20" and adds a second record with
    // ID 2; append-update finds ID 2 by key, overwrites it with "2|new|5" and inserts just ID 4.
    // The lists therefore have five and four rows.
    const QStringList appended = {"1|bolt|10", "2||20", "3|Zoë|30", "2|new|5", "4|four|40"};
    const QStringList upserted = {"1|bolt|10", "2|new|5", "3|Zoë|30", "4|four|40"};
    QTest::newRow("dBASE in physical order: append") << "DBF" << false << appended;
    QTest::newRow("SQLite keyed: append-update") << "LITE" << true << upserted;
    QTest::newRow("PostgreSQL keyed: append-update") << "PG" << true << upserted;
  }
  void movesTheSheetIntoTheOpenTable() {
    QFETCH(QString, alias);
    QFETCH(bool, keyed);
    QFETCH(QStringList, expected);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    Script script;
    const QString book =
        workbook("import.xlsx", withHeader({rec(2, "new", 5), rec(4, "four", 40)}));
    script.openAnswers = {book};
    Window w(alias, "orders");

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(script.steps, QStringList({"open", "fields", "box"}));
    QCOMPARE(script.comparedSource, QStringList({"ID", "NAME", "QTY"}));
    // The PostgreSQL table is created with lower-case column names, so the destination names are
    // put in upper case before they are compared.
    QCOMPARE(script.comparedDestination.join(',').toUpper(), QStringLiteral("ID,NAME,QTY"));
    const std::vector<RecordedCall> expectedCalls = importCalls(book);
    // A failed QCOMPARE returns from the test, so the loop below cannot index past the end of the
    // recorded calls.
    QCOMPARE(script.calls.size(), expectedCalls.size());
    for (std::size_t n = 0; n < expectedCalls.size(); ++n)
      QVERIFY2(script.calls[n] == expectedCalls[n], qPrintable(QString::number(n)));
    // The mode follows from the table: without a key there is nothing to match records by, so the
    // dBASE table gets a plain append, while the keyed tables get an append-update.
    QCOMPARE(w.form.BatchMove1->mode(),
             keyed ? dataaccess::TBatchMode::batAppendUpdate : dataaccess::TBatchMode::batAppend);
    const widgets::MessageRequest& box = script.boxes.back();
    QCOMPARE(box.kind, widgets::MessageKind::Information);
    QCOMPARE(box.caption, QStringLiteral("Information"));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.text, kComplete + "2");
    QCOMPARE(w.status(), QStringLiteral("BatchMove complete "));
    QCOMPARE(tableRows(w.form.Table1), expected);
    QCOMPARE(w.form.Table1->recNo(), 1);
    QVERIFY(w.form.Table2->active());
    QCOMPARE(w.form.Table2->tableName(), QStringLiteral("tmp1.dbf"));
    // The [DRIVES] entry of the test configuration maps c: to the scratch folder "c", so this is
    // the file SaveAs wrote as c:\temp\tmp1.dbf. It holds the two sheet records and none from the
    // table.
    QCOMPARE(readDbase(scratchPath("c/temp/tmp1.dbf")).rows, QStringList({"2|new|5", "4|four|40"}));

    w.form.BitBtn3->click();  // reopened from the table itself: the records were stored
    QCOMPARE(tableRows(w.form.Table1), expected);
  }

  // The second run deletes the first run's staging table and moves what the workbook now holds.
  void aSecondImportWorksOnItsOwnStagingTable() {
    Script script;
    const QString book = workbook("twice.xlsx", withHeader({rec(7, "seven", 70)}));
    // Both answers name the same path. The workbook is replaced between the two clicks, so a
    // different result can come only from its new content.
    script.openAnswers = {book, book};
    Window w("DBF", "orders");

    click(w.form.EXCEL_DB);
    std::filesystem::remove(native("out/twice.xlsx"));
    writeWorkbook(book, withHeader({rec(8, "eight", 80)}));
    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors(), QStringList());
    // Each run reports its own single record. If the first staging table were still in use, record
    // 7 would be moved again and appear twice in the rows checked below.
    QCOMPARE(script.texts(widgets::MessageKind::Information),
             QStringList({kComplete + "1", kComplete + "1"}));
    QCOMPARE(tableRows(w.form.Table1),
             QStringList({"1|bolt|10", "2||20", "3|Zoë|30", "7|seven|70", "8|eight|80"}));
  }

  void theSameWorkbookTwiceAddsItsRecordsTwice() {
    Script script;
    const QString book = workbook("same.xlsx", withHeader({rec(7, "seven", 70)}));
    script.openAnswers = {book, book};
    Window w("DBF", "orders");
    click(w.form.EXCEL_DB);
    click(w.form.EXCEL_DB);
    QCOMPARE(script.errors(), QStringList());
    // The dBASE table has no key, so the second run has nothing to match record 7 against and
    // appends it again.
    QCOMPARE(tableRows(w.form.Table1).count("7|seven|70"), 2);
  }

  void stopsAtTheFirstRecordThatCannotBeStored_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("expected");
    // "uniq" already holds ID 3. Records 1 and 2 are stored, the third clashes with that ID, and
    // the fourth is never stored although it would fit. The old record stays first because it was
    // inserted first.
    QTest::newRow("SQLite: a unique value that clashes")
        << "LITE"
        << "uniq" << QStringList({"3|old|1", "1|a|1", "2|b|2"});
    QTest::newRow("dBASE: a number too wide for its field")
        << "DBF"
        << "narrow" << QStringList({"1|a|1", "2|b|2"});
  }
  void stopsAtTheFirstRecordThatCannotBeStored() {
    QFETCH(QString, alias);
    QFETCH(QString, table);
    QFETCH(QStringList, expected);
    Script script;
    // The value serves as both ID and QTY. In "uniq" the ID 3 clashes; in "narrow" 12345 fits the
    // six-digit ID but not the three-digit QTY, so that row fails on QTY.
    const double third = table == "uniq" ? 3 : 12345;
    script.openAnswers = {workbook(
        "clash.xlsx",
        withHeader(
            {rec(1, "a", 1), rec(2, "b", 2), {third, std::string("c"), third}, rec(4, "d", 4)}))};
    Window w(alias, table);

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors().size(), 1);
    QVERIFY(script.texts(widgets::MessageKind::Information).isEmpty());
    // The status stays at the text set when the pumping began, since the completion text is set
    // only after a full move.
    QCOMPARE(w.status(), QStringLiteral("begin to pump data....."));
    QCOMPARE(tableRows(w.form.Table1), expected);
    QCOMPARE(w.form.Table1->recNo(), 1);
    QVERIFY(w.form.Table1->active() && w.form.Table2->active());
    // The failure path has to enable the controls of both tables again, or the grids would stay
    // frozen after the error box.
    QVERIFY(!w.form.Table1->controlsDisabled() && !w.form.Table2->controlsDisabled());
    w.form.BitBtn3->click();
    QCOMPARE(tableRows(w.form.Table1), expected);  // what was stored before stays
  }

  void anUnpostedGridEditIsPostedFirst_data() {
    QTest::addColumn<QString>("pending");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("changed record")
        << "edit" << QStringList({"1|edited|10", "2||20", "3|Zoë|30", "4|four|40"});
    // QTY is never set for record 9, so its last value is empty. It is listed after record 4,
    // although it was posted before the import, because the table is ordered by ID.
    QTest::newRow("appended record")
        << "append" << QStringList({"1|bolt|10", "2||20", "3|Zoë|30", "4|four|40", "9|added|"});
    QTest::newRow("edit that changed nothing")
        << "untouched" << QStringList({"1|bolt|10", "2||20", "3|Zoë|30", "4|four|40"});
  }
  void anUnpostedGridEditIsPostedFirst() {
    QFETCH(QString, pending);
    QFETCH(QStringList, expected);
    Script script;
    script.openAnswers = {workbook("edit.xlsx", withHeader({rec(4, "four", 40)}))};
    Window w("LITE", "orders");
    if (pending == "edit") {
      w.form.Table1->edit();
      w.form.Table1->findField("NAME")->setAsString("edited");
    } else if (pending == "append") {
      w.form.Table1->append();
      w.form.Table1->findField("ID")->setAsString("9");
      w.form.Table1->findField("NAME")->setAsString("added");
    } else {
      // Enters edit mode without assigning a field. The import still has to bring the table back
      // to browse state and must leave record 1 as it was.
      w.form.Table1->edit();
    }

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(w.form.Table1->state(), dataaccess::TDataSetState::dsBrowse);
    QCOMPARE(tableRows(w.form.Table1), expected);
    // The posted grid edit is not counted: the number covers the one record from the sheet, even
    // where the table gained two.
    QCOMPARE(script.texts(widgets::MessageKind::Information), QStringList({kComplete + "1"}));
  }

  void sheetsWithMoreOrFewerColumns_data() {
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("more");
    QTest::addColumn<QString>("expected");
    QTest::newRow("more columns, dBASE") << "DBF" << true << "4|four|40";
    QTest::newRow("fewer columns, dBASE") << "DBF" << false << "4|four|";
    QTest::newRow("more columns, SQLite") << "LITE" << true << "4|four|40";
    QTest::newRow("fewer columns, SQLite") << "LITE" << false << "4|four|";
  }
  // Fields pair by position; a source field without partner is left out, a destination field
  // without one stays empty.
  void sheetsWithMoreOrFewerColumns() {
    QFETCH(QString, alias);
    QFETCH(bool, more);
    QFETCH(QString, expected);
    Script script;
    // With the extra column the sheet has four fields against three in "orders", so "extra" has no
    // partner. With two columns QTY has none, which gives "4|four|" with nothing after the last
    // bar.
    const Sheet sheet =
        more ? withHeader({{4.0, std::string("four"), 40.0, std::string("extra")}},
                          {std::string("ID"), std::string("NAME"), std::string("QTY"),
                           std::string("EXTRA")})
             : withHeader({{4.0, std::string("four")}}, {std::string("ID"), std::string("NAME")});
    script.openAnswers = {workbook("columns.xlsx", sheet)};
    Window w(alias, "orders");

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors(), QStringList());
    // The comparison dialog lists the whole source, including a field that has no partner in the
    // destination.
    QCOMPARE(script.comparedSource.size(), more ? 4 : 2);
    QCOMPARE(script.texts(widgets::MessageKind::Information), QStringList({kComplete + "1"}));
    QCOMPARE(tableRows(w.form.Table1).last(), expected);
  }

  void anUpdateFromFewerColumnsKeepsTheOtherFields_data() {
    QTest::addColumn<QString>("alias");
    QTest::newRow("SQLite") << "LITE";
    QTest::newRow("PostgreSQL") << "PG";
  }
  void anUpdateFromFewerColumnsKeepsTheOtherFields() {
    QFETCH(QString, alias);
    if (alias == "PG" && !havePostgres()) QSKIP("KESTREL_PG_HOST is not set");
    Script script;
    // ID 2 exists and ID 5 does not, so one sheet covers both cases. The update changes NAME and
    // keeps the stored QTY of 20, while the inserted record has no QTY to keep and leaves it
    // empty.
    script.openAnswers = {workbook(
        "update.xlsx", withHeader({{2.0, std::string("renamed")}, {5.0, std::string("five")}},
                                  {std::string("ID"), std::string("NAME")}))};
    Window w(alias, "orders");

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors(), QStringList());
    // Updated and inserted records count alike: one of each gives 2.
    QCOMPARE(script.texts(widgets::MessageKind::Information), QStringList({kComplete + "2"}));
    QCOMPARE(tableRows(w.form.Table1),
             QStringList({"1|bolt|10", "2|renamed|20", "3|Zoë|30", "5|five|"}));
  }

  void completionMessageCounts_data() {
    QTest::addColumn<int>("records");
    QTest::newRow("a sheet with the header only") << 0;
    QTest::newRow("twelve records") << 12;
  }
  void completionMessageCounts() {
    QFETCH(int, records);
    Script script;
    Sheet rows;
    // IDs start at 100, clear of the three records already in the table. With zero records the
    // loop adds nothing and the sheet is just its header, which must still complete, with a count
    // of 0.
    for (int n = 0; n < records; ++n) rows.push_back(rec(100 + n, "many", n));
    script.openAnswers = {workbook("count.xlsx", withHeader(rows))};
    Window w("DBF", "orders");

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors(), QStringList());
    QCOMPARE(script.boxes.size(), std::size_t(1));
    QCOMPARE(script.boxes.front().kind, widgets::MessageKind::Information);
    QCOMPARE(script.boxes.front().caption, QStringLiteral("Information"));
    QCOMPARE(script.boxes.front().text, kComplete + QString::number(records));
    QCOMPARE(w.status(), QStringLiteral("BatchMove complete "));
    // Three records come from resetTables, so the table ends with 3 or 15.
    QCOMPARE(tableRows(w.form.Table1).size(), 3 + records);
  }

  // Failures before the move: Excel (when there is one) is told to quit first, the staging
  // table of an earlier import is closed and gone, nothing reaches Table1.
  void failuresBeforeTheMove_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("excelQuits");
    QTest::newRow("not a workbook") << "bogus" << true;
    QTest::newRow("c:\\temp missing") << "no temp" << true;
    QTest::newRow("Excel not installed") << "no excel" << false;
  }
  void failuresBeforeTheMove() {
    QFETCH(QString, failure);
    QFETCH(bool, excelQuits);
    Script script;
    QString book = workbook("fine.xlsx", withHeader({rec(4, "four", 40)}));
    if (failure == "bogus") {
      book = scratchPath("out/not-a-workbook.xlsx");
      std::ofstream(book.toStdString()) << "plain text, no zip";
    }
    script.openAnswers = {book};
    // The optional lets one data row alone take Excel away. Its destructor registers the class
    // again at the end of the test, so later tests find Excel in place.
    std::optional<NoExcelInstalled> noExcel;
    if (failure == "no excel") noExcel.emplace();
    Window w("DBF", "orders");
    // Plays the staging table of an earlier import: a file with an unrelated field, left open in
    // Table2. The command has to close it and delete it before the new one can be written.
    writeDbase(scratchPath("c/temp/tmp1.dbf"), {{"OLD", 'C', 5, 0}}, {{text("old")}});
    w.form.Table2->setDatabaseName(QStringLiteral("c:\\temp"));
    w.form.Table2->setTableName(QStringLiteral("tmp1.dbf"));
    w.form.Table2->open();
    // Removing the folder leaves SaveAs nowhere to write, so Excel starts and opens the workbook
    // but fails at the save. The next resetTables creates the folder again.
    if (failure == "no temp") {
      w.form.Table2->close();
      QDir(scratchPath("c/temp")).removeRecursively();
    }

    click(w.form.EXCEL_DB);

    QCOMPARE(script.errors().size(), 1);
    QCOMPARE(script.steps, QStringList({"open", "box"}));  // no field comparison
    QCOMPARE(w.status(), QStringLiteral("begin to pump data....."));
    QCOMPARE(tableRows(w.form.Table1).size(), 3);
    QCOMPARE(script.excelDriven(), excelQuits);
    if (excelQuits) {
      // Quit has to be the last call even after a failure, or a hidden Excel would keep running.
      QCOMPARE(script.calls.back().member, std::string("quit"));
      QVERIFY(!w.form.Table2->active());
      QVERIFY(!QFileInfo::exists(scratchPath("c/temp/tmp1.dbf")));
    } else {
      // The object could not be created, so there was nothing to call or to quit, and the user
      // sees the text of the class-string error.
      QCOMPARE(script.errors().first(), QStringLiteral("Invalid class string."));
    }
  }
};

// runCommandTests needs to write the configuration and set KESTREL_CONFIG before it creates the
// application, so this replaces the usual Qt Test main macro.
int main(int argc, char** argv) {
  return runCommandTests<ExcelImportCommandTest>(argc, argv);
}

#include "commands_excel_import_qtest.moc"
