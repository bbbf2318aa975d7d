// The column selection dialog over a real table: the select text for each way of ending the
// dialog, which presses toggle a marker, the marker box geometry and colours read back from the
// painted grid, and the dialog's own layout.
#include "column_selection/unit3.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

#include "column_selection/check_bitmap.h"
#include "tests/column_selection/dialog_fixture.h"
#include "tests/headless_main.h"
#include "widgets/bit_btn.h"

using column_selection::ColumnQuery;
using column_selection::TCOL_SEL;
using widgets::CellRect;

// Drives the column selection dialog over a real three-field SQLite table and checks the select
// text it leaves behind, the presses it reacts to, the pixels it paints and its layout. Tests
// about the resulting text go through runModal, which lets ShowColumnSelection block while a timer
// finds the dialog and acts on it. Tests about presses, painting and layout use showDialog, which
// shows the dialog without a modal loop so the test body can act directly. Both ways share
// module-wide state: the selected table, the query text and the tick bitmap, which the fixture
// loads before opening any table.
int main(int argc, char** argv) {
  return headless_test::runHeadlessTests(argc, argv);
}

namespace {

// Loads the shipped tick picture the way the program does: "check.bmp" in the working folder.
class ShippedCheckBitmap {
 public:
  // The picture is looked up in the working folder, so that folder is changed just around the load
  // and put back afterwards. Leaving it changed would send later relative paths into a scratch
  // folder that is removed with this object.
  ShippedCheckBitmap() {
    const QString shipped = QStringLiteral(KESTREL_SOURCE_DIR "/resources/check.bmp");
    EXPECT_TRUE(QFile::copy(shipped, dir_.filePath("check.bmp")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    column_selection::LoadCheckBitmap();
    QDir::setCurrent(previous);
  }
  ~ShippedCheckBitmap() { column_selection::FreeCheckBitmap(); }

 private:
  QTemporaryDir dir_;
};

class ColumnSelection : public ::testing::Test {
 protected:
  // The three columns of orders become grid rows 1 to 3, below the header in row 0, and the row
  // numbers in the cases refer to them. The second table has a blank in its own name and in one
  // field, and a reserved word as another field, for the quoting test.
  ColumnSelection()
      : tables_(
            "create table orders (ID INT, NAME VARCHAR(20), QTY INT);"
            "insert into orders values (1, 'bolt', 10);"
            "create table \"order lines\" (\"Line No\" INT, qty INT, \"select\" VARCHAR(5));") {
    orders_ = tables_.open("orders");
  }

  // A dialog shown without a modal loop, for presses and painting.
  std::unique_ptr<TCOL_SEL> showDialog() {
    // The constructor is given only a parent, so the table reaches the dialog through this global,
    // which must be set before the dialog is created.
    column_selection::SelectionTable = orders_.get();
    auto dialog = std::make_unique<TCOL_SEL>(nullptr);
    dialog->show();
    // Geometry and painting are only meaningful once the window is exposed. EXPECT is used because
    // an ASSERT returns without a value and cannot stand in a function that returns one.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }

  // The point is in viewport coordinates, so clicks that use it have to be sent to the grid's
  // viewport and not to the grid itself.
  static QPoint centreOf(TCOL_SEL& dialog, int col, int row) {
    return dialog.S1->cellRect(col, row).toQRect().center();
  }
  // Reads the marker texts from column 2, starting at row 1 because row 0 holds the headings.
  static QStringList marks(TCOL_SEL& dialog) {
    QStringList out;
    for (int r = 1; r < dialog.S1->rowCount(); ++r) out << dialog.S1->cell(2, r);
    return out;
  }

  // Declaration order matters here: destruction runs backwards, so the table goes before the
  // database and session it was opened through, and the bitmap is freed last.
  ShippedCheckBitmap tick_;
  dialog_test::DialogTables tables_;
  std::unique_ptr<dataaccess::TTable> orders_;
};

// Runs ShowColumnSelection modally; `act` drives the dialog once it is up.
void runModal(dataaccess::TTable* table, std::function<void(TCOL_SEL&)> act) {
  bool acted = false;
  // Checks once after 10 ms and schedules itself again until a TCOL_SEL is the active modal
  // window. The count is captured by value because the parameter is gone when the timer fires; the
  // other captures refer to locals of runModal.
  std::function<void(int)> poll = [&](int triesLeft) {
    QTimer::singleShot(10, [&, triesLeft] {
      if (auto* dialog = qobject_cast<TCOL_SEL*>(QApplication::activeModalWidget())) {
        acted = true;
        act(*dialog);
      } else if (triesLeft > 0) {
        poll(triesLeft - 1);
      }
    });
  };
  // The first timer has to be set before the call below, which blocks in the dialog's own event
  // loop; that loop is what lets the timer fire. With 500 retries at 10 ms the search lasts about
  // five seconds. The action must end the dialog, or ShowColumnSelection does not return.
  poll(500);
  column_selection::ShowColumnSelection(table);
  EXPECT_TRUE(acted) << "the dialog never showed";
}

// ---- the select text --------------------------------------------------------------------------

enum class Ending { YesButton, EnterKey, CancelButton, EscapeKey, CloseBox };

// Rows start out marked, so a press on a row unmarks it and a second press on the same row marks
// it again.
struct QueryCase {
  const char* name;
  std::vector<int> pressedRows;  // marker rows pressed with the left button, in order
  Ending ending;
  const char* expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const QueryCase& c, std::ostream* os) {
  *os << c.name;
}

class ColumnQueryCases : public ColumnSelection, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ColumnQueryCases, EndingTheDialogLeavesTheSelectText) {
  const QueryCase& c = GetParam();
  // Stale text is planted first so that the empty results expected from the cancelling cases prove
  // that the dialog cleared it, and not merely that nothing was ever written.
  ColumnQuery = QStringLiteral("left over from an earlier dialog");
  // Becomes null by itself when the dialog is destroyed, which the last check relies on.
  QPointer<TCOL_SEL> seen;
  runModal(orders_.get(), [&](TCOL_SEL& dialog) {
    seen = &dialog;
    EXPECT_TRUE(ColumnQuery.isEmpty()) << "creation empties the text";
    for (int row : c.pressedRows)
      QTest::mouseClick(dialog.S1->viewport(), Qt::LeftButton, Qt::NoModifier,
                        centreOf(dialog, 2, row));
    switch (c.ending) {
      case Ending::YesButton:
        QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
        break;
      case Ending::EnterKey:
        // The key goes to the grid, not to the button, so this case shows that Enter reaches the
        // default button while the grid has the focus. Escape is sent the same way.
        QTest::keyClick(dialog.S1, Qt::Key_Return);
        break;
      case Ending::CancelButton:
        QTest::mouseClick(dialog.BitBtn2, Qt::LeftButton);
        break;
      case Ending::EscapeKey:
        QTest::keyClick(dialog.S1, Qt::Key_Escape);
        break;
      case Ending::CloseBox:
        dialog.close();
        break;
    }
  });
  EXPECT_EQ(ColumnQuery.toStdString(), c.expected);
  // A dialog released with deleteLater is destroyed only when its deferred-delete event is
  // delivered, so those events are delivered now, before the pointer is checked.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(seen.isNull()) << "the dialog outlived ShowColumnSelection";
}

// Pressing rows 1, 3, 1 unmarks ID, unmarks QTY and marks ID again, which leaves ID,NAME: the list
// follows the table's field order, not the order of the presses. With nothing marked the list is
// empty, so the two blanks around it end up side by side.
INSTANTIATE_TEST_SUITE_P(
    Endings, ColumnQueryCases,
    ::testing::Values(
        QueryCase{"AllMarked", {}, Ending::YesButton, "select ID,NAME,QTY from orders"},
        QueryCase{"OneUnmarked", {2}, Ending::YesButton, "select ID,QTY from orders"},
        QueryCase{"OnlyLastMarked", {1, 2}, Ending::YesButton, "select QTY from orders"},
        QueryCase{"NoneMarked", {1, 2, 3}, Ending::YesButton, "select  from orders"},
        QueryCase{"EnterPressesYes", {1}, Ending::EnterKey, "select NAME,QTY from orders"},
        QueryCase{
            "RemarkedKeepsFieldOrder", {1, 3, 1}, Ending::YesButton, "select ID,NAME from orders"},
        QueryCase{"CancelAfterChanges", {2}, Ending::CancelButton, ""},
        QueryCase{"EscapeAfterChanges", {1, 3}, Ending::EscapeKey, ""},
        QueryCase{"CloseBoxAfterChanges", {2}, Ending::CloseBox, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A closed table leaves only the header row, yet Yes still yields a text that names the table,
// with the same empty list as when nothing is marked.
TEST_F(ColumnSelection, ClosedTableGivesNoRowsAndAnEmptyColumnList) {
  orders_->close();
  runModal(orders_.get(), [](TCOL_SEL& dialog) {
    EXPECT_EQ(dialog.S1->rowCount(), 1);
    QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton);
  });
  EXPECT_EQ(ColumnQuery.toStdString(), "select  from orders");
}

// Plain names stand as they are; a blank or a reserved word is quoted so that the text still
// names exactly these fields and this table.
TEST_F(ColumnSelection, NamesGoInTheTablesFieldOrderQuotedWhereTheBareWordWouldNotDenoteThem) {
  auto table = tables_.open("order lines");
  runModal(table.get(),
           [](TCOL_SEL& dialog) { QTest::mouseClick(dialog.BitBtn1, Qt::LeftButton); });
  EXPECT_EQ(ColumnQuery.toStdString(), R"(select "Line No",qty,"select" from "order lines")");
}

// ---- presses ----------------------------------------------------------------------------------

struct PressCase {
  const char* name;
  // The point is worked out from the live dialog at the time of the press, because the cases are
  // built before any dialog exists. A lambda used here must not capture anything, or it cannot
  // convert to a function pointer.
  QPoint (*where)(TCOL_SEL&);
  Qt::MouseButton button;
  int presses;
  QStringList expected;
};
void PrintTo(const PressCase& c, std::ostream* os) {
  *os << c.name;
}

class Presses : public ColumnSelection, public ::testing::WithParamInterface<PressCase> {};

TEST_P(Presses, OnlyALeftPressOnAMarkerTogglesIt) {
  auto dialog = showDialog();
  for (int i = 0; i < GetParam().presses; ++i)
    QTest::mouseClick(dialog->S1->viewport(), GetParam().button, Qt::NoModifier,
                      GetParam().where(*dialog));
  EXPECT_EQ(marks(*dialog), GetParam().expected);
}

// Serves both as the state of a fresh dialog and as the result of presses that must be ignored.
const QStringList kAllMarked{"check", "check", "check"};

// Columns of 20, 100 and 64 pixels with one-pixel lines between them end at x = 186, so x = 195
// lies right of the cells, and four rows of 24 end at y = 99, so y = 130 lies below them. The
// corner case presses the cell's first pixel, which is outside the drawn box: the whole cell
// reacts, not just the box.
INSTANTIATE_TEST_SUITE_P(
    Places, Presses,
    ::testing::Values(
        PressCase{"HeaderRow", [](TCOL_SEL& d) { return d.S1->cellRect(2, 0).toQRect().center(); },
                  Qt::LeftButton, 1, kAllMarked},
        PressCase{"FixedColumn",
                  [](TCOL_SEL& d) { return d.S1->cellRect(0, 2).toQRect().center(); },
                  Qt::LeftButton, 1, kAllMarked},
        PressCase{"NameColumn", [](TCOL_SEL& d) { return d.S1->cellRect(1, 2).toQRect().center(); },
                  Qt::LeftButton, 1, kAllMarked},
        PressCase{"RightOfTheCells", [](TCOL_SEL&) { return QPoint(195, 40); }, Qt::LeftButton, 1,
                  kAllMarked},
        PressCase{"BelowTheRows", [](TCOL_SEL&) { return QPoint(150, 130); }, Qt::LeftButton, 1,
                  kAllMarked},
        PressCase{"RightButton",
                  [](TCOL_SEL& d) { return d.S1->cellRect(2, 2).toQRect().center(); },
                  Qt::RightButton, 1, kAllMarked},
        PressCase{"LeftOnMarker",
                  [](TCOL_SEL& d) { return d.S1->cellRect(2, 2).toQRect().center(); },
                  Qt::LeftButton, 1, QStringList{"check", "nocheck", "check"}},
        PressCase{
            "MarkerCorner",
            [](TCOL_SEL& d) { return QPoint(d.S1->cellRect(2, 3).left, d.S1->cellRect(2, 3).top); },
            Qt::LeftButton, 1, QStringList{"check", "check", "nocheck"}},
        PressCase{"DoubleToggle",
                  [](TCOL_SEL& d) { return d.S1->cellRect(2, 1).toQRect().center(); },
                  Qt::LeftButton, 2, kAllMarked}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the exact text "check" counts as marked. Anything else is treated as unmarked, so the press
// turns it into "check" and not into "nocheck".
TEST_F(ColumnSelection, AMarkerWithAnotherTextBecomesMarkedOnThePress) {
  auto dialog = showDialog();
  dialog->S1->setCell(2, 2, "Check");  // case matters
  QTest::mouseClick(dialog->S1->viewport(), Qt::LeftButton, Qt::NoModifier,
                    centreOf(*dialog, 2, 2));
  EXPECT_EQ(dialog->S1->cell(2, 2), "check");
}

TEST_F(ColumnSelection, TheKeyboardCannotToggle) {
  auto dialog = showDialog();
  // The current cell is put on a marker first, so the keys would have something to toggle or edit
  // if the grid let them.
  dialog->S1->setCurrentCell(2, 1);
  dialog->S1->setFocus();
  for (auto key : {Qt::Key_Space, Qt::Key_F2, Qt::Key_X}) QTest::keyClick(dialog->S1, key);
  EXPECT_EQ(marks(*dialog), kAllMarked);
  EXPECT_FALSE(dialog->S1->editorMode());
}

TEST_F(ColumnSelection, ModuleEndEmptiesTheTexts) {
  auto dialog = showDialog();
  QTest::mouseClick(dialog->BitBtn1, Qt::LeftButton);
  // Without text present at this point, the emptiness checked after the finalizer would prove
  // nothing.
  ASSERT_FALSE(ColumnQuery.isEmpty());
  column_selection::FinalizeColumnSelection();
  EXPECT_TRUE(ColumnQuery.isEmpty());
  EXPECT_TRUE(column_selection::CheckedMark.isEmpty());
  EXPECT_TRUE(column_selection::UncheckedMark.isEmpty());
}

// ---- the marker box ---------------------------------------------------------------------------

struct BoxCase {
  const char* name;
  CellRect cell;
  CellRect box;
};
void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << c.name;
}
class MarkerBoxes : public ::testing::TestWithParam<BoxCase> {};

// The expected boxes fit an inset, equal on both sides, of the larger of size / 4 and size / 2 - 6
// in integer division. A width of 64 gives 26 and a box of 12, 16 gives 4 and a box of 8, and an
// odd 23 gives 5 and a box of 13. Right and bottom are exclusive, and an empty cell must give an
// empty box, not an inverted one.
TEST_P(MarkerBoxes, IsCentredAndTwelveAcrossWhenThereIsRoom) {
  EXPECT_EQ(column_selection::MarkerBox(GetParam().cell), GetParam().box);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, MarkerBoxes,
    ::testing::Values(BoxCase{"Default64x24", {122, 25, 186, 49}, {148, 31, 160, 43}},
                      BoxCase{"Narrowed16", {0, 0, 16, 24}, {4, 6, 12, 18}},
                      BoxCase{"Odd23x25", {10, 10, 33, 35}, {15, 16, 28, 29}},
                      BoxCase{"Exactly22", {0, 0, 22, 22}, {5, 5, 17, 17}},
                      BoxCase{"Tiny10x6", {0, 0, 10, 6}, {2, 1, 8, 5}},
                      BoxCase{"Empty", {5, 5, 5, 5}, {5, 5, 5, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

class MarkerPainting : public ColumnSelection {
 protected:
  // Shadow and highlight in colours that differ from the white cell, so every edge is visible.
  std::unique_ptr<TCOL_SEL> showDialog() {
    // This showDialog hides the fixture's function of the same name, hence the qualified call.
    // Tests in this class get the recoloured dialog.
    auto dialog = ColumnSelection::showDialog();
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Dark, QColor(128, 128, 128));
    pal.setColor(QPalette::Light, QColor(255, 255, 200));
    dialog->setPalette(pal);
    dialog->S1->setColor(Qt::white);
    return dialog;
  }
  // Grabbing the viewport alone gives the image the same origin as cellRect, so cell coordinates
  // index its pixels directly.
  QImage paint(TCOL_SEL& dialog) { return dialog.S1->viewport()->grab().toImage(); }
  QColor gridColour(TCOL_SEL& dialog) { return dialog.S1->color(); }
  QColor shadow(TCOL_SEL& dialog) { return dialog.palette().color(QPalette::Dark); }
  QColor highlight(TCOL_SEL& dialog) { return dialog.palette().color(QPalette::Light); }

  // Checks an unmarked box: grid colour around and inside, sunken frame on its outermost pixels.
  void expectEmptyBox(TCOL_SEL& dialog, const QImage& image, const CellRect& cell,
                      const CellRect& box) {
    for (int y = cell.top; y < cell.bottom; ++y) {
      for (int x = cell.left; x < cell.right; ++x) {
        QColor want = gridColour(dialog);
        const bool inBox = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
        // The right and bottom edges are tested first, so the top-right and bottom-left corner
        // pixels, which belong to two edges, are expected in the highlight colour.
        if (inBox && (x == box.right - 1 || y == box.bottom - 1)) {
          want = highlight(dialog);
        } else if (inBox && (x == box.left || y == box.top)) {
          want = shadow(dialog);
        }
        ASSERT_EQ(image.pixelColor(x, y), want) << "at " << x - cell.left << "," << y - cell.top;
      }
    }
  }
};

TEST_F(MarkerPainting, DefaultCellShowsA12By12SunkenBox26InAnd6Down) {
  auto dialog = showDialog();
  dialog->S1->setCell(2, 1, "nocheck");
  // Moves the current cell elsewhere, so that whatever the grid draws for it stays off the cell
  // being compared.
  dialog->S1->setCurrentCell(1, 3);
  const CellRect cell = dialog->S1->cellRect(2, 1);
  ASSERT_EQ(cell.width(), 64);
  ASSERT_EQ(cell.height(), 24);
  expectEmptyBox(*dialog, paint(*dialog), cell,
                 {cell.left + 26, cell.top + 6, cell.right - 26, cell.bottom - 6});
}

TEST_F(MarkerPainting, NarrowedColumnGivesAnEightPixelBoxFourIn) {
  auto dialog = showDialog();
  dialog->S1->setColWidths(2, 16);
  dialog->S1->setCell(2, 2, "nocheck");
  const CellRect cell = dialog->S1->cellRect(2, 2);
  expectEmptyBox(*dialog, paint(*dialog), cell,
                 {cell.left + 4, cell.top + 6, cell.right - 4, cell.bottom - 6});
}

// Insets of 5 across and 6 down leave 23 - 10 = 13 and 25 - 12 = 13 pixels, so the odd pixel goes
// into the box and the margins stay equal.
TEST_F(MarkerPainting, OddCellSizeGivesAThirteenPixelBox) {
  auto dialog = showDialog();
  dialog->S1->setColWidths(2, 23);
  dialog->S1->setRowHeights(3, 25);
  dialog->S1->setCell(2, 3, "something else");  // drawn as unmarked; the word never shows
  const CellRect cell = dialog->S1->cellRect(2, 3);
  expectEmptyBox(*dialog, paint(*dialog), cell,
                 {cell.left + 5, cell.top + 6, cell.left + 18, cell.top + 19});
}

TEST_F(MarkerPainting, TickIsDrawnUnscaledAndItsBackgroundLeavesTheBoxShowing) {
  auto dialog = showDialog();
  dialog->S1->setCurrentCell(1, 3);
  dialog->S1->setCell(2, 2, "nocheck");
  const QImage image = paint(*dialog);
  const CellRect marked = dialog->S1->cellRect(2, 1);
  const CellRect unmarked = dialog->S1->cellRect(2, 2);
  const QImage& tick = *column_selection::CheckBitmap;
  // 32 and 12 are half of the default 64 by 24 cell, so the tick is centred at its own size;
  // another cell size needs other numbers here.
  const int x0 = 32 - tick.width() / 2;
  const int y0 = 12 - tick.height() / 2;
  int opaque = 0, clear = 0;
  for (int y = 0; y < marked.height(); ++y) {
    for (int x = 0; x < marked.width(); ++x) {
      // An unmarked cell in the same image supplies the expected background. Outside the tick, and
      // where the tick is not fully opaque, the marked cell must match it exactly.
      QColor want = image.pixelColor(unmarked.left + x, unmarked.top + y);
      const int tx = x - x0, ty = y - y0;
      if (tx >= 0 && ty >= 0 && tx < tick.width() && ty < tick.height()) {
        if (tick.pixelColor(tx, ty).alpha() == 255) {
          want = tick.pixelColor(tx, ty);
          ++opaque;
        } else {
          ++clear;
        }
      }
      ASSERT_EQ(image.pixelColor(marked.left + x, marked.top + y), want) << "at " << x << "," << y;
    }
  }
  // Both counts must be above zero, because a picture that was entirely opaque or entirely clear
  // would leave one of the two branches unchecked.
  EXPECT_GT(opaque, 0);
  EXPECT_GT(clear, 0);
}

TEST_F(MarkerPainting, BoxesFollowAWidthChangedByDraggingTheHeaderBorder) {
  auto dialog = showDialog();
  const CellRect before = dialog->S1->cellRect(2, 0);
  QWidget* vp = dialog->S1->viewport();
  // The press lands on the border at the right of the marker column, within the header row.
  // Releasing it 16 pixels from the column's left edge makes the column 16 wide, and the box then
  // shrinks to 16 - 4 - 4 = 8 pixels.
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(before.right, 10));
  QTest::mouseMove(vp, QPoint(before.left + 16, 10));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(before.left + 16, 10));
  ASSERT_EQ(dialog->S1->colWidths(2), 16);
  // The drag begins and ends with the left button on the grid, so the markers are checked to show
  // that resizing does not toggle one.
  EXPECT_EQ(marks(*dialog), kAllMarked);
  dialog->S1->setCell(2, 1, "nocheck");
  const CellRect cell = dialog->S1->cellRect(2, 1);
  expectEmptyBox(*dialog, paint(*dialog), cell,
                 {cell.left + 4, cell.top + 6, cell.right - 4, cell.bottom - 6});
}

// ---- layout -----------------------------------------------------------------------------------

TEST_F(ColumnSelection, FormAndControlsStandWhereTheyBelong) {
  auto dialog = showDialog();
  EXPECT_EQ(dialog->windowTitle(), "COLUMN SELECTION");
  EXPECT_EQ(dialog->size(), QSize(222, 201));
  // Equal minimum and maximum sizes mean that the user cannot resize the form.
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  EXPECT_FALSE(dialog->windowFlags() &
               (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(dialog->GroupBox1->geometry(), QRect(0, 0, 222, 201));
  EXPECT_EQ(dialog->S1->geometry(), QRect(8, 16, 209, 145));
  EXPECT_EQ(dialog->BitBtn1->geometry(), QRect(32, 168, 75, 25));
  EXPECT_EQ(dialog->BitBtn2->geometry(), QRect(112, 168, 75, 25));
  EXPECT_EQ(dialog->BitBtn1->text(), "&Yes");
  EXPECT_EQ(dialog->BitBtn2->text(), "Cancel");
  EXPECT_TRUE(dialog->BitBtn1->isDefault());
  EXPECT_EQ(dialog->font().pixelSize(), 11);
  const QRect desktop = QGuiApplication::primaryScreen()->geometry();
  const QPoint offCentre = dialog->geometry().center() - desktop.center();
  // Centres are whole pixels and get rounded, so an offset of up to two pixels is accepted.
  EXPECT_LE(std::abs(offCentre.x()), 2);
  EXPECT_LE(std::abs(offCentre.y()), 2);
}

TEST_F(ColumnSelection, GridListsTheFieldsAllMarked) {
  auto dialog = showDialog();
  widgets::TStringGrid& g = *dialog->S1;
  EXPECT_EQ(g.colCount(), 3);
  // One header row plus the three fields of orders.
  EXPECT_EQ(g.rowCount(), 4);
  EXPECT_EQ(g.fixedCols(), 1);
  EXPECT_EQ(g.fixedRows(), 1);
  EXPECT_EQ(g.colWidths(0), 20);
  EXPECT_EQ(g.colWidths(1), 100);
  EXPECT_EQ(g.colWidths(2), 64);
  EXPECT_EQ(g.rowHeights(2), 24);
  // Editing stays off, in line with the keyboard test, while column sizing has to be on for the
  // header drag test to work.
  EXPECT_FALSE(g.options() & widgets::goEditing);
  EXPECT_TRUE(g.options() & widgets::goColSizing);
  EXPECT_TRUE(g.options() & widgets::goRangeSelect);
  EXPECT_EQ(g.cell(0, 0), "");
  EXPECT_EQ(g.cell(1, 0), "FieldName");
  EXPECT_EQ(g.cell(2, 0), "EXPORTED");
  EXPECT_EQ(g.cell(1, 1), "ID");
  EXPECT_EQ(g.cell(1, 2), "NAME");
  EXPECT_EQ(g.cell(1, 3), "QTY");
  EXPECT_EQ(marks(*dialog), kAllMarked);
  EXPECT_EQ(g.cell(0, 2), "");
}

}  // namespace
