// Module Unit1: the three transfer commands of the main window.
//
// Each runs on the GUI thread from start to end and raises its errors: what a command did before
// a failure stays done, and the error reaches the application's default error display. Only the
// clean-up steps written out below run on the way out.
#include <QString>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "column_selection/unit3.h"
#include "dataaccess/batch_move.h"
#include "dbengine/dbase/dbase_driver.h"
#include "field_comparison/unit2.h"
#include "main_window/instantiate_query_answer.h"
#include "main_window/staging_file.h"
#include "main_window/transfers.h"
#include "main_window/unit1.h"
#include "platform/paths.h"
#include "widgets/message_box.h"

namespace main_window {
namespace {

using automation::DispatchPtr;
using automation::Variant;

constexpr const char* kExcelClass = "Excel.Application";
constexpr int kPauseMilliseconds = 1000;
constexpr int xlWorkbookNormal = -4143;
constexpr int xlDBF4 = 11;
constexpr int xlExclusive = 3;
constexpr int xlUserResolution = 1;
constexpr int xlWindows = 2;
constexpr int xlDelimited = 1;
constexpr int xlTextQualifierDoubleQuote = 1;

// Every object obtained from the application along a chain of calls, held until the command ends
// and then let go, the application last.
class HeldObjects {
 public:
  DispatchPtr keep(DispatchPtr object) {
    held_.push_back(object);
    return object;
  }
  DispatchPtr object(const DispatchPtr& from, const char* member) {
    return keep(automation::getObject(from, member));
  }
  DispatchPtr range(const DispatchPtr& application, const char* from, const char* to) {
    Variant cells = automation::getProperty(application, "Range", {from, to});
    return keep(cells.asObject());
  }
  void letGo() {
    while (!held_.empty()) held_.pop_back();
  }
  ~HeldObjects() { letGo(); }

 private:
  std::vector<DispatchPtr> held_;
};

// Holds Table1's data-aware controls still from the moment it is made; lets them go once, on
// success or on the way out of a failure.
class ControlsHeld {
 public:
  explicit ControlsHeld(dataaccess::TTable* table) : table_(table) { table_->disableControls(); }
  ~ControlsHeld() { release(); }
  void release() {
    if (table_) std::exchange(table_, nullptr)->enableControls();
  }

 private:
  dataaccess::TTable* table_;
};

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

void SaveStagingTextAsWorkbook(std::string& fileName, const ScratchNames& scratch) {
  HeldObjects objects;
  const DispatchPtr excel = objects.keep(automation::createObject(kExcelClass));
  automation::setProperty(excel, "ScreenUpdating", Variant::boolean(false));
  automation::setProperty(excel, "visible", Variant::boolean(false));
  const DispatchPtr workbooks = objects.object(excel, "Workbooks");
  automation::callMethod(
      workbooks, "OpenText",
      {scratch.stagingText, xlWindows, 1, xlDelimited, xlTextQualifierDoubleQuote,
       Variant::boolean(false), Variant::boolean(true), Variant::boolean(false),
       Variant::boolean(false), Variant::boolean(false), Variant::boolean(false)});
  automation::callMethod(objects.range(excel, "A2", "A2"), "Select");
  automation::setProperty(objects.object(excel, "ActiveWindow"), "FreezePanes",
                          Variant::boolean(true));
  automation::callMethod(objects.range(excel, "A1", "A1"), "Select");
  const DispatchPtr activeCell = objects.object(excel, "activecell");
  const DispatchPtr entireRow = objects.object(activeCell, "EntireRow");
  automation::setProperty(objects.object(entireRow, "Font"), "bold", Variant::boolean(true));
  automation::setProperty(objects.object(excel, "Cells"), "ShrinkToFit", Variant::boolean(true));
  automation::callMethod(objects.object(excel, "Columns"), "AutoFit");
  automation::callMethod(objects.range(excel, "A1", "A1"), "Select");

  // The save replaces an earlier file of that name only once the new one is complete, so a failed
  // save leaves it as it was. Whatever happens in the save, Excel is shown again and the staging
  // text file goes.
  std::exception_ptr saveFailure;
  try {
    automation::setProperty(excel, "DisplayAlerts", Variant::boolean(false));
    const DispatchPtr workbook = objects.object(excel, "ActiveWorkbook");
    automation::callMethod(workbook, "SaveAs",
                           {Variant::byRef(fileName), xlWorkbookNormal, "", "",
                            Variant::boolean(false), Variant::boolean(false), xlExclusive,
                            xlUserResolution, Variant::boolean(false), 0, 0});
  } catch (...) {
    saveFailure = std::current_exception();
  }
  automation::setProperty(excel, "ScreenUpdating", Variant::boolean(true));
  automation::setProperty(excel, "visible", Variant::boolean(true));
  objects.letGo();
  platform::deleteFile(scratch.stagingText);
  if (saveFailure) std::rethrow_exception(saveFailure);
}

void SaveWorkbookAsStagingTable(dataaccess::TTable* stagingTable, std::string& workbookName,
                                int sheetNumber, const ScratchNames& scratch,
                                const TransferStepHook& onStep) {
  HeldObjects objects;
  const DispatchPtr excel = objects.keep(automation::createObject(kExcelClass));
  automation::setProperty(excel, "visible", Variant::boolean(false));
  // Whatever happens while Excel converts the workbook, it is told to quit and let go.
  std::exception_ptr conversionFailure;
  try {
    stagingTable->close();
    dbengine::dbase::deleteTable(scratch.importTable);
    if (onStep) onStep("reading workbook");
    automation::callMethod(objects.object(excel, "Workbooks"), "Open",
                           {Variant::byRef(workbookName)});
    if (sheetNumber > 0) {
      Variant sheet = automation::getProperty(excel, "Sheets", {sheetNumber});
      automation::callMethod(objects.keep(sheet.asObject()), "Activate");
    }
    automation::setProperty(excel, "DisplayAlerts", Variant::boolean(false));
    if (onStep) onStep("saving staging table");
    automation::callMethod(objects.object(excel, "ActiveWorkbook"), "SaveAs",
                           {scratch.importTable, xlDBF4});
  } catch (...) {
    conversionFailure = std::current_exception();
  }
  automation::callMethod(excel, "quit");
  objects.letGo();
  if (conversionFailure) std::rethrow_exception(conversionFailure);

}

void TForm1::DB_DBFClick(QObject*) {
  column_selection::ShowColumnSelection(Table1);
  if (!SaveDialog1->execute()) return;
  if (column_selection::ColumnQuery.isEmpty()) return;
  // The answer table replaces an earlier file of that name only once it is complete: a failed
  // export leaves that file as it was.
  const std::string fileName = utf8(SaveDialog1->fileName());
  InstantiateQueryAnswer(utf8(column_selection::ColumnQuery), fileName, Database1->handle(),
                         "DBASE");
}

void TForm1::DB_TO_EXCELClick(QObject*) {
  if (!SaveDialog1->execute()) return;
  std::string fileName = utf8(SaveDialog1->fileName());
  setStatusText(QStringLiteral("begin to load data....."));
  column_selection::ShowColumnSelection(Table1);
  Table2->close();
  dbengine::dbase::deleteTable(kAnswerTable);
  if (column_selection::ColumnQuery.isEmpty()) {
    setStatusText(QStringLiteral("cancel....."));
    return;
  }
  InstantiateQueryAnswer(utf8(column_selection::ColumnQuery), kAnswerTable, Database1->handle(),
                         "DBASE");

  ControlsHeld controls(Table1);
  platform::sleepMilliseconds(kPauseMilliseconds);
  Table2->setDatabaseName(QString::fromLatin1(kScratchFolder));
  Table2->setTableName(QStringLiteral("tmp.dbf"));
  Table2->open();
  WriteTabSeparatedFile(*Table2);

  SaveStagingTextAsWorkbook(fileName);

  controls.release();
  setStatusText(QStringLiteral("loading data complete "));
}

void TForm1::EXCEL_DBClick(QObject*) {
  if (!Table1->active()) {
    widgets::showNotice(QStringLiteral("Please open source db.."));
    return;
  }
  if (!OpenDialog1->execute()) return;
  setStatusText(QStringLiteral("begin to pump data....."));

  std::string workbookName = utf8(OpenDialog1->fileName());
  SaveWorkbookAsStagingTable(Table2, workbookName);

  platform::sleepMilliseconds(kPauseMilliseconds);
  Table2->setDatabaseName(QString::fromLatin1(kScratchFolder));
  Table2->setTableName(QStringLiteral("tmp1.dbf"));
  Table2->open();
  field_comparison::ShowFieldDefDialog(Table2, Table1);
  BatchMove1->setMode(Table1->indexFieldCount() > 0 ? dataaccess::TBatchMode::batAppendUpdate
                                                    : dataaccess::TBatchMode::batAppend);
  BatchMove1->execute();
  widgets::showInformation(QStringLiteral("BatchMove complete. Number of records applied: ") +
                           QString::number(BatchMove1->movedCount()));
  setStatusText(QStringLiteral("BatchMove complete "));
}

}  // namespace main_window
