// Module Unit1: the main window TForm1, owner of every data-access component, with the browsing
// commands ("Connect", "open"), the rule that enables the three transfer buttons, the status line
// and the removal of the scratch tables when the window closes.
//
// Handlers throw; an exception escaping one reaches TApplication::notify, which shows it through
// the default error display.
//
//   auto* form = new TForm1;   // builds the components and runs FormCreate (lists the aliases)
//   form->show();
#pragma once

#include <QWidget>

#include "dataaccess/batch_move.h"
#include "dataaccess/dataaccess.h"
#include "widgets/bit_btn.h"
#include "widgets/file_dialogs.h"
#include "widgets/status_bar.h"

class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;

namespace widgets {
class TDBGrid;
}

namespace main_window {

using dataaccess::TDatabase;
using dataaccess::TDataSource;
using dataaccess::TTable;
using widgets::TBitBtn;
using widgets::TOpenDialog;
using widgets::TSaveDialog;
using widgets::TStatusBar;

// The close action a FormClose handler may change; the window always closes with caFree here.
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Components, in declaration order. The window owns them all.
  QComboBox* ComboBox1;
  TDataSource* DataSource1;
  widgets::TDBGrid* DBGrid1;
  TTable* Table1;
  TDatabase* Database1;
  QLabel* Label3;
  QGroupBox* GroupBox1;
  TBitBtn* EXCEL_DB;
  TBitBtn* DB_DBF;
  TBitBtn* DB_TO_EXCEL;
  QLabel* Label4;
  TBitBtn* BitBtn4;
  QComboBox* ComboBox2;
  TTable* Table2;
  TSaveDialog* SaveDialog1;
  TBitBtn* BitBtn3;
  TOpenDialog* OpenDialog1;
  dataaccess::TBatchMove* BatchMove1;
  TStatusBar* StatusBar1;

  // Event handlers, in declaration order.
  void EXCEL_DBClick(QObject* Sender);
  void DB_DBFClick(QObject* Sender);
  void FormCreate(QObject* Sender);
  void BitBtn4Click(QObject* Sender);
  void DB_TO_EXCELClick(QObject* Sender);
  void BitBtn3Click(QObject* Sender);
  void DataSource1DataChange(QObject* Sender, dataaccess::TField* Field);
  void FormClose(QObject* Sender, TCloseAction& Action);

  // Replaces the text of the status line, panel 0 of StatusBar1.
  void setStatusText(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void createComponents();
  void placeControls();
  void connectEvents();
  void setTabOrder();
};

// The one main window of the run; set while it exists.
extern TForm1* Form1;

}  // namespace main_window
