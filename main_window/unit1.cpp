// The main window; see unit1.h.
#include "main_window/unit1.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QResizeEvent>

#include "dbengine/dbase/dbase_driver.h"
#include "main_window/transfers.h"
#include "platform/paths.h"
#include "widgets/application.h"
#include "widgets/db_grid.h"

// Resources of a static library are registered by hand, outside any namespace.
static void initButtonImages() { Q_INIT_RESOURCE(images); }

namespace main_window {

// The constructor does not assign this pointer; the destructor resets it when it refers to the
// window being destroyed.
TForm1* Form1 = nullptr;

namespace {

// Places and sizes in client pixels at 96 dots per inch.
constexpr QPoint kWindowPosition(393, 238);
constexpr QSize kClientSize(396, 306);
constexpr int kGroupBoxHeight = 65;
constexpr int kGridHeight = 171;
constexpr int kStatusBarHeight = 19;

// Base for the button and label fonts, which change only weight or size and so keep the same
// fallback hint.
QFont windowFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);  // the nearest sans font where that one is missing
  font.setPointSize(8);
  return font;
}

QFont buttonFont() {
  QFont font = windowFont();
  font.setBold(true);
  return font;
}

QFont labelFont() {
  QFont font = windowFont();
  font.setPointSize(10);
  return font;
}

QComboBox* makeComboBox(QWidget* parent, const QString& name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setEditable(true);  // pick an item or type any text; typing completes from the items
  // Typed text is used as it stands and never added to the list when Enter is pressed.
  box->setInsertPolicy(QComboBox::NoInsert);
  return box;
}

TBitBtn* makeButton(QWidget* parent, const QString& name, const QString& caption) {
  auto* button = new TBitBtn(parent);
  button->setObjectName(name);
  button->setText(caption);
  button->setFont(buttonFont());
  button->setAutoDefault(false);
  return button;
}

// The glyph is read from the registered image resource, so initButtonImages must have run first.
// The button starts disabled; DataSource1DataChange enables it once Table1 is open.
TBitBtn* makeCommandButton(QWidget* parent, const QString& name, const QString& caption,
                           const QString& image) {
  TBitBtn* button = makeButton(parent, name, caption);
  button->setGlyph(QImage(QStringLiteral(":/images/") + image));
  button->setEnabled(false);
  return button;
}

QLabel* makeLabel(QWidget* parent, const QString& name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(labelFont());
  return label;
}

// Replaces the items of a combo box, leaving its edit text as it was and no item selected.
void replaceItems(QComboBox* box, const QStringList& items) {
  // The text has to be saved first and restored last: clear() empties the edit field, adding items
  // to an empty box selects the first one, and setting the index to -1 blanks the field again.
  const QString text = box->currentText();
  box->clear();
  box->addItems(items);
  box->setCurrentIndex(-1);
  box->setEditText(text);
}

}  // namespace

// The order matters: resources are registered before the glyphs load, and components exist before
// anything places, connects or chains them. Handlers are connected before FormCreate runs.
TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  initButtonImages();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("KESTREL"));
  // Child widgets inherit this font unless they set their own, as the buttons and labels do.
  setFont(windowFont());
  createComponents();
  placeControls();
  connectEvents();
  setTabOrder();
  move(kWindowPosition);
  resize(kClientSize);
  ComboBox1->setFocus();
  // An error while the window is being created is shown, and the window opens all the same.
  widgets::runGuarded([this] { FormCreate(this); });
}

// The components are children of the window and are deleted by the base class destructor after
// this body, so their pointers are still valid here.
TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
  // Tables close before the connection ends.
  Table1->close();
  Table2->close();
  Database1->close();
}

// Creates every component first and sets properties afterwards, because some properties refer to
// other components. Each one has the window or GroupBox1 as its Qt parent, which deletes it.
void TForm1::createComponents() {
  ComboBox1 = makeComboBox(this, QStringLiteral("ComboBox1"));
  DataSource1 = new TDataSource(this);
  DataSource1->setObjectName(QStringLiteral("DataSource1"));
  DBGrid1 = new widgets::TDBGrid(this);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
  Table1 = new TTable(QStringLiteral("Table1"), this);
  Database1 = new TDatabase(QStringLiteral("Database1"), this);
  Label3 = makeLabel(this, QStringLiteral("Label3"), QStringLiteral("table name"));
  GroupBox1 = new QGroupBox(this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  EXCEL_DB = makeCommandButton(GroupBox1, QStringLiteral("EXCEL_DB"), QStringLiteral("EXCEL--> DB"),
                               QStringLiteral("excel_to_db.bmp"));
  DB_DBF = makeCommandButton(GroupBox1, QStringLiteral("DB_DBF"), QStringLiteral("DB-->DBF"),
                             QStringLiteral("db_to_dbf.bmp"));
  DB_TO_EXCEL = makeCommandButton(GroupBox1, QStringLiteral("DB_TO_EXCEL"),
                                  QStringLiteral("DB-->EXCEL"), QStringLiteral("db_to_excel.bmp"));
  Label4 = makeLabel(this, QStringLiteral("Label4"), QStringLiteral("database"));
  BitBtn4 = makeButton(this, QStringLiteral("BitBtn4"), QStringLiteral("Connect"));
  ComboBox2 = makeComboBox(this, QStringLiteral("ComboBox2"));
  Table2 = new TTable(QStringLiteral("Table2"), this);
  SaveDialog1 = new TSaveDialog(this);
  BitBtn3 = makeButton(this, QStringLiteral("BitBtn3"), QStringLiteral("open"));
  OpenDialog1 = new TOpenDialog(this);
  BatchMove1 = new dataaccess::TBatchMove(QStringLiteral("BatchMove1"), this);
  StatusBar1 = new TStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));

  Database1->setDatabaseName(QStringLiteral("db"));
  Database1->setSessionName(QStringLiteral("Default"));
  Database1->setLoginPrompt(true);
  Database1->setKeepConnection(true);
  // The same name as Database1's database name above; BitBtn4Click later chooses the alias behind
  // it.
  Table1->setDatabaseName(QStringLiteral("db"));
  Table1->setExclusive(true);
  DataSource1->setDataSet(Table1);
  DBGrid1->setDataSource(DataSource1);
  // Starting values only: the two spreadsheet commands set folder and table name again before
  // opening Table2, to tmp.dbf for export and tmp1.dbf for import.
  Table2->setDatabaseName(QStringLiteral("C:\\TEMP"));
  Table2->setTableName(QStringLiteral("TMP1.DBF"));
  Table2->setTableType(TTable::TableType::ttDBase);
  BatchMove1->setSource(Table2);
  BatchMove1->setDestination(Table1);
  // EXCEL_DBClick chooses the mode anew before each run, depending on whether Table1 has index
  // fields.
  BatchMove1->setMode(dataaccess::TBatchMode::batAppendUpdate);
}

void TForm1::placeControls() {
  GroupBox1->setGeometry(0, 0, kClientSize.width(), kGroupBoxHeight);
  // Button coordinates are relative to GroupBox1, their parent. The three stand edge to edge: 8 +
  // 121 = 129, and 129 + 113 = 242.
  EXCEL_DB->setGeometry(8, 16, 121, 41);
  DB_TO_EXCEL->setGeometry(129, 16, 113, 41);
  DB_DBF->setGeometry(242, 16, 113, 41);
  Label4->setGeometry(8, 72, 58, 16);
  ComboBox1->setGeometry(8, 88, 105, 21);
  BitBtn4->setGeometry(114, 88, 57, 21);
  Label3->setGeometry(184, 70, 67, 16);
  ComboBox2->setGeometry(184, 88, 145, 21);
  BitBtn3->setGeometry(331, 87, 57, 21);
  // The top is 306 - 19 - 171 = 116, just below the combo boxes, which end at 88 + 21 = 109.
  // resizeEvent repeats this formula with the current height, so change both together.
  DBGrid1->setGeometry(0, kClientSize.height() - kStatusBarHeight - kGridHeight,
                       kClientSize.width(), kGridHeight);
  StatusBar1->setGeometry(0, kClientSize.height() - kStatusBarHeight, kClientSize.width(),
                          kStatusBarHeight);
}

// Only widths grow; heights stay fixed. In a client area 506 high the grid starts at 506 - 19 -
// 171 = 316, and the extra space opens above it.
void TForm1::resizeEvent(QResizeEvent* event) {
  // The group box and the grid stretch; the grid sits directly above the status bar.
  const int width = event->size().width();
  const int height = event->size().height();
  GroupBox1->resize(width, kGroupBoxHeight);
  StatusBar1->setGeometry(0, height - kStatusBarHeight, width, kStatusBarHeight);
  DBGrid1->setGeometry(0, height - kStatusBarHeight - kGridHeight, width, kGridHeight);
  QWidget::resizeEvent(event);
}

// Each click runs its handler inside widgets::runGuarded and passes the button as sender. The
// data-change callback calls its handler directly, without that wrapper.
void TForm1::connectEvents() {
  connect(EXCEL_DB, &QPushButton::clicked, this,
          [this] { widgets::runGuarded([this] { EXCEL_DBClick(EXCEL_DB); }); });
  connect(DB_DBF, &QPushButton::clicked, this,
          [this] { widgets::runGuarded([this] { DB_DBFClick(DB_DBF); }); });
  connect(BitBtn4, &QPushButton::clicked, this,
          [this] { widgets::runGuarded([this] { BitBtn4Click(BitBtn4); }); });
  connect(DB_TO_EXCEL, &QPushButton::clicked, this,
          [this] { widgets::runGuarded([this] { DB_TO_EXCELClick(DB_TO_EXCEL); }); });
  connect(BitBtn3, &QPushButton::clicked, this,
          [this] { widgets::runGuarded([this] { BitBtn3Click(BitBtn3); }); });
  DataSource1->setOnDataChange(
      [this](QObject* sender, dataaccess::TField* field) { DataSource1DataChange(sender, field); });
}

void TForm1::setTabOrder() {
  // Window: ComboBox1, DBGrid1, GroupBox1 (EXCEL_DB, DB_DBF, DB_TO_EXCEL), BitBtn4, ComboBox2,
  // BitBtn3.
  const QList<QWidget*> chain = {ComboBox1, DBGrid1, EXCEL_DB, DB_DBF, DB_TO_EXCEL,
                                 BitBtn4,   ComboBox2, BitBtn3};
  // Eight widgets give seven neighbouring pairs, linked front to back because each call places the
  // second widget after the first. The QWidget:: qualifier is required, since this class's own
  // setTabOrder hides the static one.
  for (qsizetype i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
  GroupBox1->setFocusPolicy(Qt::NoFocus);
  Label3->setFocusPolicy(Qt::NoFocus);
  Label4->setFocusPolicy(Qt::NoFocus);
  StatusBar1->setFocusPolicy(Qt::NoFocus);
}

void TForm1::setStatusText(const QString& text) { StatusBar1->setPanelText(0, text); }

// FormClose does its clean-up first; the action it receives is not read back.
void TForm1::closeEvent(QCloseEvent* event) {
  TCloseAction action = TCloseAction::caFree;
  FormClose(this, action);
  event->accept();  // the main window always closes and the program ends
}

// ---- Handlers (the three transfer commands are in unit1_commands.cpp) ------------------------

void TForm1::FormCreate(QObject*) {
  // The first use of the engine: the session starts here.
  replaceItems(ComboBox1, dataaccess::sessionAliasNames());
}

// Connects to the alias picked or typed in ComboBox1 and lists its tables. There is no explicit
// open; requesting the table names makes the connection. If that throws, the status line keeps its
// previous text.
void TForm1::BitBtn4Click(QObject*) {
  if (Database1->connected()) Database1->close();
  Database1->setAliasName(ComboBox1->currentText());
  // The list empties first, so a failed connection leaves it empty.
  replaceItems(ComboBox2, {});
  QStringList names;
  Database1->getTableNames(names);
  replaceItems(ComboBox2, names);
  setStatusText(QStringLiteral("connected successfully"));
}

// The current table is closed before the new name is set. If opening throws, the earlier table is
// not reopened and the status text stays unchanged.
void TForm1::BitBtn3Click(QObject*) {
  Table1->close();
  Table1->setTableName(ComboBox2->currentText());
  Table1->open();
  setStatusText(QStringLiteral("open successfully"));
}

// Both arguments are ignored: the state is read from Table1 itself, so the three transfer buttons
// follow whether it is open, whatever kind of change was reported.
void TForm1::DataSource1DataChange(QObject*, dataaccess::TField*) {
  const bool open = Table1->active();
  DB_DBF->setEnabled(open);
  DB_TO_EXCEL->setEnabled(open);
  EXCEL_DB->setEnabled(open);
}

void TForm1::FormClose(QObject*, TCloseAction&) {
  // Outcomes are ignored: a missing file is skipped, one in use stays.
  dbengine::dbase::deleteTable(kAnswerTable);
  // The staging text needs no entry here, as SaveStagingTextAsWorkbook deletes it after its save
  // attempt.
  dbengine::dbase::deleteTable(kImportTable);
}

}  // namespace main_window
