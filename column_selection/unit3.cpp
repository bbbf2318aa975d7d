// Module Unit3: the column selection dialog; see unit3.h.
#include "column_selection/unit3.h"

#include <QFont>
#include <QGroupBox>
#include <QPainter>
#include <algorithm>
#include <memory>

#include "column_selection/check_bitmap.h"
#include "dataaccess/dataaccess.h"
#include "widgets/bit_btn.h"
#include "widgets/form.h"

namespace column_selection {

// Lets the user tick fields of a table in a modal dialog and turns the ticked ones into a select
// statement. ShowColumnSelection sets the table and builds the dialog, whose FormCreate empties
// the query and fills one grid row per field. Clicks swap the marker words in the grid, and the
// Yes button reads those words back to build ColumnQuery. The grid cells are the only record of
// the choice. The result is left in a module variable, so a query still empty after the dialog
// means that Yes was not clicked.
dataaccess::TTable* SelectionTable = nullptr;
QString ColumnQuery;
// The two marker words are compared as cell text when drawing, toggling and building the query, so
// they must not change while a dialog is open.
QString CheckedMark;
QString UncheckedMark;

namespace {

constexpr QSize kClientSize(222, 201);
constexpr int kMarkerCol = 2;
constexpr int kNameCol = 1;

// The module's end step, run when the program's static objects go away.
struct Finalization {
  // The object is defined after the module's strings, and statics are destroyed in reverse order,
  // so the strings still exist when this clears them.
  ~Finalization() { FinalizeColumnSelection(); }
} finalization;

}  // namespace

// Centres a box of at most 12 by 12 pixels that takes about half of a smaller cell. A 64 by 24
// cell at the origin gives left 26, top 6, right 38, bottom 18; a cell 16 wide gives 4 to 12, as
// the quarter margins then win. Right and bottom are exclusive.
widgets::CellRect MarkerBox(const widgets::CellRect& cell) {
  const int w = cell.width();
  const int h = cell.height();
  return {std::max(cell.left + w / 4, cell.left + w / 2 - 6),
          std::max(cell.top + h / 4, cell.top + h / 2 - 6),
          std::min(cell.right - w / 4, cell.right - w / 2 + 6),
          std::min(cell.bottom - h / 4, cell.bottom - h / 2 + 6)};
}

TCOL_SEL::TCOL_SEL(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("COL_SEL"));
  setWindowTitle(QStringLiteral("COLUMN SELECTION"));
  widgets::setUpFixedDialog(this, kClientSize);

  GroupBox1 = new QGroupBox(this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(QRect(QPoint(0, 0), kClientSize));

  S1 = new widgets::TStringGrid(GroupBox1);
  S1->setObjectName(QStringLiteral("S1"));
  S1->setGeometry(8, 16, 209, 145);
  S1->setColCount(3);
  // A placeholder; FormCreate sets the real count from the table.
  S1->setRowCount(5);
  S1->setFixedCols(1);
  S1->setFixedRows(1);
  S1->setDefaultColWidth(64);
  S1->setDefaultRowHeight(24);
  S1->setColor(palette().color(QPalette::Base));         // window colour
  S1->setFixedColor(palette().color(QPalette::Button));  // button face
  S1->setOptions(widgets::TGridOptions(widgets::goFixedVertLine) | widgets::goFixedHorzLine |
                 widgets::goVertLine | widgets::goHorzLine | widgets::goRangeSelect |
                 widgets::goColSizing);
  S1->setOnDrawCell(
      [this](QObject* sender, QPainter& canvas, int col, int row, const widgets::CellRect& rect,
             widgets::TGridDrawState state) { S1DrawCell(sender, canvas, col, row, rect, state); });
  S1->setOnMouseDown([this](QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift,
                            int x, int y) { S1MouseDown(sender, button, shift, x, y); });

  BitBtn1 = new widgets::TBitBtn(widgets::TBitBtn::bkYes, GroupBox1);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry(32, 168, 75, 25);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(BitBtn1); });

  BitBtn2 = new widgets::TBitBtn(widgets::TBitBtn::bkCancel, GroupBox1);
  BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
  BitBtn2->setGeometry(112, 168, 75, 25);

  setTabOrder(S1, BitBtn1);
  setTabOrder(BitBtn1, BitBtn2);
  S1->setFocus(Qt::OtherFocusReason);
  widgets::centreOnDesktop(this);

  // Comes last because it fills S1, which has to exist by then.
  FormCreate(this);
}

TCOL_SEL::~TCOL_SEL() = default;

void TCOL_SEL::FormCreate(QObject*) {
  ColumnQuery.clear();
  CheckedMark = QStringLiteral("check");
  UncheckedMark = QStringLiteral("nocheck");
  // Without a table the count is 0 and only the header row remains, so the loop below that uses
  // SelectionTable never runs.
  const int fields = SelectionTable ? SelectionTable->fieldCount() : 0;
  S1->setRowCount(fields + 1);
  // Each field starts ticked, so clicking Yes straight away selects them all.
  for (int r = 1; r < S1->rowCount(); ++r) S1->setCell(kMarkerCol, r, CheckedMark);
  S1->setCell(kNameCol, 0, QStringLiteral("FieldName"));
  S1->setCell(kMarkerCol, 0, QStringLiteral("EXPORTED"));
  S1->setColWidths(0, 20);
  S1->setColWidths(1, 100);
  for (int r = 1; r < S1->rowCount(); ++r) {
    // Row 0 is the header, so grid row r stands for field r - 1.
    S1->setCell(kNameCol, r, SelectionTable->field(r - 1)->fieldName());
  }
}

void TCOL_SEL::S1DrawCell(QObject*, QPainter& canvas, int aCol, int aRow,
                          const widgets::CellRect& rect, widgets::TGridDrawState) {
  if (aCol != kMarkerCol || aRow <= 0) return;
  const QColor gridColour = S1->color();
  canvas.fillRect(rect.toQRect(), gridColour);  // hides the marker word

  widgets::CellRect box = MarkerBox(rect);
  // A column dragged down to no width leaves no box to draw.
  if (box.width() <= 0 || box.height() <= 0) return;
  canvas.fillRect(box.toQRect(), gridColour);
  // One-pixel sunken frame: shadow on top and left, highlight on right and bottom.
  const QColor shadow = palette().color(QPalette::Dark);      // button shadow
  const QColor highlight = palette().color(QPalette::Light);  // button highlight
  // The shadow lines stop one pixel short, which leaves the top right and bottom left corners to
  // the highlight.
  canvas.fillRect(QRect(box.left, box.top, box.width() - 1, 1), shadow);
  canvas.fillRect(QRect(box.left, box.top, 1, box.height() - 1), shadow);
  canvas.fillRect(QRect(box.right - 1, box.top, 1, box.height()), highlight);
  canvas.fillRect(QRect(box.left, box.bottom - 1, box.width(), 1), highlight);
  const widgets::CellRect inner{box.left + 1, box.top + 1, box.right - 1, box.bottom - 1};

  // Without a loaded picture a ticked cell shows just its empty frame.
  if (S1->cell(aCol, aRow) != CheckedMark || !CheckBitmap) return;
  // Centres the picture in the frame: with inner running from 27 to 37 and a picture 9 wide, x is
  // 27 + 5 - 4 = 28.
  const int x = inner.left + (inner.right - inner.left) / 2 - CheckBitmap->width() / 2;
  const int y = inner.top + (inner.bottom - inner.top) / 2 - CheckBitmap->height() / 2;
  // Unscaled; the picture's transparent pixels leave the box showing.
  canvas.drawImage(QPoint(x, y), *CheckBitmap);
}

void TCOL_SEL::S1MouseDown(QObject*, Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  if (button != Qt::LeftButton) return;
  // Starting at -1 makes the test below reject the click if mouseToCell sets no cell.
  int col = -1;
  int row = -1;
  S1->mouseToCell(x, y, col, row);
  if (col != kMarkerCol || row <= 0) return;
  // Anything other than the checked word becomes checked, so two clicks restore a ticked row.
  S1->setCell(col, row, S1->cell(col, row) == CheckedMark ? UncheckedMark : CheckedMark);
  S1->repaintNow();
}

// Names go in as the table's database writes them: as they stand where the bare word denotes
// exactly that field or table there, quoted where it would not (a blank, a quote, a reserved
// word, letters whose case the database folds), so no name can change what the query reads.
void TCOL_SEL::BitBtn1Click(QObject*) {
  ColumnQuery = QStringLiteral("select ");
  bool first = true;
  for (int r = 1; r < S1->rowCount(); ++r) {
    if (S1->cell(kMarkerCol, r) != CheckedMark) continue;
    // The comma depends on first rather than on the row number, since row 1 may be unticked: with
    // only rows 2 and 3 ticked, holding B and C, the list reads "B,C".
    if (!first) ColumnQuery += u',';
    const QString name = S1->cell(kNameCol, r);
    // The grid holds the plain field name; the form that the database needs is made only here.
    ColumnQuery += SelectionTable ? SelectionTable->fieldNameInSql(name) : name;
    first = false;
  }
  ColumnQuery += QStringLiteral(" from ");
  if (SelectionTable) ColumnQuery += SelectionTable->tableNameInSql();
}

void ShowColumnSelection(dataaccess::TTable* table) {
  // Has to be set before the dialog is built, because the constructor already reads the fields
  // through FormCreate. The table is not owned here, and the pointer stays set after the dialog
  // closes, so it must not be used once the caller has destroyed the table.
  SelectionTable = table;
  auto dialog = std::make_unique<TCOL_SEL>(nullptr);
  // Blocks until the dialog closes; callers then read ColumnQuery, which outlives the dialog.
  dialog->exec();
}

void FinalizeColumnSelection() {
  ColumnQuery.clear();
  CheckedMark.clear();
  UncheckedMark.clear();
}

}  // namespace column_selection
