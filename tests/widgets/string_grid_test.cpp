// TStringGrid: cell geometry, the default drawing and the draw-cell event, mouse presses, column
// sizing, range selection, in-place editing and scrolling, driven through real Qt events.
#include "widgets/string_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <memory>
#include <vector>

namespace {

using widgets::CellRect;
using widgets::TGridDrawState;
using widgets::TGridOptions;
using widgets::TStringGrid;

// A QApplication for the whole run, offscreen unless the caller chose a platform.
class GuiEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. If an application already exists it is kept and app_ stays
  // null, so TearDown then has nothing to destroy.
  void SetUp() override {
    if (QApplication::instance()) return;
    // Must come before the QApplication is built, because its constructor picks the platform
    // plugin from this variable.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static and not locals of SetUp.
    static int argc = 1;
    static char name[] = "string_grid_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  // Destroys the application while main() is still running, not during static destruction, when
  // Qt's own globals may already be going away.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
// Registers during static initialisation, so no main() of its own is needed. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kGuiEnvironment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// The grid of the column selection dialog: 3 columns (20, 100, 64 wide), 5 rows of 24, one
// fixed column and row, inside a 209 x 145 frame.
std::unique_ptr<TStringGrid> makeDialogGrid(int rows = 5) {
  // One pixel of line follows each cell, so columns start at x 0, 21 and 122 and rows at y 0, 25,
  // 50, 75 and 100. The pixel positions in the tests below are worked out from these starts;
  // changing a size here moves them all.
  auto grid = std::make_unique<TStringGrid>();
  grid->setColCount(3);
  grid->setRowCount(rows);
  grid->setFixedCols(1);
  grid->setFixedRows(1);
  grid->setDefaultColWidth(64);
  grid->setDefaultRowHeight(24);
  grid->setColWidths(0, 20);
  grid->setColWidths(1, 100);
  // goEditing is left out on purpose of the shared setup: the editing tests add it, and the others
  // can click and type without an editor opening.
  grid->setOptions(TGridOptions(widgets::goFixedVertLine) | widgets::goFixedHorzLine |
                   widgets::goVertLine | widgets::goHorzLine | widgets::goRangeSelect |
                   widgets::goColSizing);
  grid->resize(209, 145);
  grid->show();
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // the grid.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
  return grid;
}

// grab() paints the viewport at once, so a draw-cell handler has run by the time it returns. Image
// pixels and cellRect share the viewport's origin and can be compared directly at a device pixel
// ratio of 1.
QImage clientImage(TStringGrid& grid) {
  return grid.viewport()->grab().toImage();
}

// ---- geometry ---------------------------------------------------------------------------------

TEST(StringGridGeometry, CellRectanglesLeaveOnePixelGridLinesBetweenCells) {
  auto grid = makeDialogGrid();
  EXPECT_EQ(grid->cellRect(0, 0), (CellRect{0, 0, 20, 24}));
  // Right and bottom are exclusive: column 1 covers x 21 to 120, pixel 121 is its grid line and
  // column 2 starts at 122.
  EXPECT_EQ(grid->cellRect(1, 0), (CellRect{21, 0, 121, 24}));
  EXPECT_EQ(grid->cellRect(2, 1), (CellRect{122, 25, 186, 49}));
  EXPECT_EQ(grid->cellRect(2, 4), (CellRect{122, 100, 186, 124}));
  EXPECT_EQ(grid->cellRect(2, 1).width(), 64);
}

TEST(StringGridGeometry, ClientAreaIsInsideATwoPixelSunkenBorder) {
  auto grid = makeDialogGrid();
  // 209 - 2 * 2 = 205 and 145 - 2 * 2 = 141. The cells need 186 x 124, so no scroll bar takes a
  // share of the viewport.
  EXPECT_EQ(grid->viewport()->geometry(), QRect(2, 2, 205, 141));
}

// One point and the cell expected under it, with -1, -1 for no cell. The name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
struct CellAt {
  const char* name;
  int x, y;
  int col, row;
};
// GoogleTest finds this by argument lookup; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const CellAt& c, std::ostream* os) {
  *os << c.name;
}
class StringGridMouseToCell : public ::testing::TestWithParam<CellAt> {};

TEST_P(StringGridMouseToCell, FindsTheCellUnderAPoint) {
  auto grid = makeDialogGrid();
  // 99 is neither a cell of this grid nor the -1 for "outside", so an output that mouseToCell
  // leaves unwritten fails in every case.
  int col = 99, row = 99;
  grid->mouseToCell(GetParam().x, GetParam().y, col, row);
  EXPECT_EQ(col, GetParam().col);
  EXPECT_EQ(row, GetParam().row);
}

// A grid line counts as part of the cell before it: x 121 still gives column 1, y 49 still row 1.
// One coordinate outside is enough to make both results -1, as at (130, 130), where x alone would
// be column 2.
INSTANTIATE_TEST_SUITE_P(Points, StringGridMouseToCell,
                         ::testing::Values(CellAt{"TopLeftCorner", 0, 0, 0, 0},
                                           CellAt{"HeaderOfColumn1", 50, 10, 1, 0},
                                           CellAt{"FirstMarker", 122, 25, 2, 1},
                                           CellAt{"LastPixelOfMarker", 185, 48, 2, 1},
                                           CellAt{"VerticalLineBelongsLeft", 121, 30, 1, 1},
                                           CellAt{"HorizontalLineBelongsAbove", 130, 49, 2, 1},
                                           CellAt{"RightOfLastColumn", 195, 30, -1, -1},
                                           CellAt{"BelowLastRow", 130, 130, -1, -1},
                                           CellAt{"NegativePoint", -1, 10, -1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringGridCounts, RowCountAtTheFixedRowsLowersThemSoACellCanStillBeCurrent) {
  TStringGrid grid;
  grid.setColCount(3);
  grid.setRowCount(3);
  grid.setFixedRows(1);
  // One row with one fixed row would leave nothing to select, so fixedRows has to fall from 1 to 0
  // and row 0 becomes current.
  grid.setRowCount(1);
  EXPECT_EQ(grid.rowCount(), 1);
  EXPECT_EQ(grid.fixedRows(), 0);
  EXPECT_EQ(grid.row(), 0);
}

TEST(StringGridCounts, GrowingKeepsTextsAndWidths) {
  TStringGrid grid;
  grid.setColCount(3);
  grid.setRowCount(2);
  grid.setCell(2, 1, "kept");
  grid.setColWidths(2, 40);
  // Growing the columns after a text is stored matters: in a row-by-row layout cell (2, 1) would
  // move from index 1 * 3 + 2 = 5 to 1 * 4 + 2 = 6, and the text has to follow it.
  grid.setRowCount(10);
  grid.setColCount(4);
  EXPECT_EQ(grid.cell(2, 1), "kept");
  EXPECT_EQ(grid.colWidths(2), 40);
  EXPECT_EQ(grid.colWidths(3), grid.defaultColWidth());
  EXPECT_EQ(grid.cell(3, 9), "");
  EXPECT_EQ(grid.cell(7, 7), "");  // outside: empty, no crash
  // A write outside the grid is dropped; it neither grows the grid nor shows up in a later read.
  grid.setCell(7, 7, "ignored");
  EXPECT_EQ(grid.cell(7, 7), "");
}

// ---- painting ---------------------------------------------------------------------------------

TEST(StringGridPainting, DrawCellRunsAfterTheDefaultDrawingWithExclusiveRectangles) {
  auto grid = makeDialogGrid();
  grid->setColor(Qt::white);
  grid->setCell(1, 1, QString(8, QChar(0x2588)));  // full blocks: plenty of ink
  struct Call {
    int col, row;
    CellRect rect;
    TGridDrawState state;
    QRgb under;  // what the default drawing left at the rectangle's top-left corner
  };
  std::vector<Call> calls;
  grid->setOnDrawCell([&](QObject* sender, QPainter& canvas, int col, int row, const CellRect& r,
                          TGridDrawState state) {
    EXPECT_EQ(sender, grid.get());
    calls.push_back({col, row, r, state, 0});
    if (col == 2 && row == 2) canvas.fillRect(r.toQRect(), Qt::red);
  });
  // Painting happens inside this call, so the handler has to be set before it. One pass over 3
  // columns and 5 rows gives the 15 calls checked next.
  const QImage image = clientImage(*grid);
  ASSERT_EQ(calls.size(), 15u);
  EXPECT_EQ(calls[0].col, 0);
  EXPECT_TRUE(calls[0].state & widgets::gdFixed);
  // Calls arrive row by row, so column 2 of row 2 is entry 2 * 3 + 2 = 8.
  const Call& marker = calls[2 * 3 + 2];
  EXPECT_EQ(marker.rect, (CellRect{122, 50, 186, 74}));
  EXPECT_FALSE(marker.state & widgets::gdFixed);
  // The handler's paint covers exactly the rectangle; the grid lines beside it stay.
  EXPECT_EQ(image.pixelColor(122, 50), QColor(Qt::red));
  // (185, 73) is the last pixel inside, since 186 and 74 are exclusive. The three checks after it
  // probe the lines to the right, below and to the left.
  EXPECT_EQ(image.pixelColor(185, 73), QColor(Qt::red));
  EXPECT_NE(image.pixelColor(186, 60), QColor(Qt::red));
  EXPECT_NE(image.pixelColor(150, 74), QColor(Qt::red));
  EXPECT_NE(image.pixelColor(121, 60), QColor(Qt::red));
}

TEST(StringGridPainting, TextStartsTwoPixelsInFromTheLeftAndTop) {
  auto grid = makeDialogGrid();
  grid->setColor(Qt::white);
  grid->setCurrentCell(2, 4);  // keep the focus frame and highlight away from the text cell
  grid->setCell(1, 2, "HHHH");
  const QImage image = clientImage(*grid);
  const CellRect r = grid->cellRect(1, 2);
  // Both start at the exclusive ends, so the first ink pixel lowers them, and a value still at
  // r.right means that no ink was found.
  int inkLeft = r.right, inkTop = r.bottom;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (image.pixelColor(x, y) != QColor(Qt::white)) {
        inkLeft = std::min(inkLeft, x);
        inkTop = std::min(inkTop, y);
      }
  ASSERT_LT(inkLeft, r.right) << "no text drawn";
  EXPECT_GE(inkLeft, r.left + 2);
  // The upper bound leaves three pixels for the blank space a font puts before its first letter.
  // For this cell, which starts at x 21, ink has to begin between 23 and 26.
  EXPECT_LE(inkLeft, r.left + 5);
  EXPECT_GE(inkTop, r.top + 2);
}

TEST(StringGridPainting, GridLinesFollowTheOptions) {
  auto grid = makeDialogGrid();
  grid->setColor(Qt::white);
  // Replaces the whole set, which switches off goVertLine and goHorzLine while the fixed cells
  // keep their lines.
  grid->setOptions(TGridOptions(widgets::goFixedVertLine) | widgets::goFixedHorzLine);
  QImage image = clientImage(*grid);
  EXPECT_EQ(image.pixelColor(20, 40), QColor(Qt::black));   // fixed column's right line
  EXPECT_EQ(image.pixelColor(60, 24), QColor(Qt::black));   // fixed row's bottom line
  // (121, 60) is on the line between columns 1 and 2 in row 2, (60, 49) on the line between rows 1
  // and 2 in column 1. Both are outside the fixed cells.
  EXPECT_EQ(image.pixelColor(121, 60), QColor(Qt::white));  // no line between scrolling cells
  EXPECT_EQ(image.pixelColor(60, 49), QColor(Qt::white));
  grid->setOptions(grid->options() | widgets::goVertLine | widgets::goHorzLine);
  image = clientImage(*grid);
  EXPECT_NE(image.pixelColor(121, 60), QColor(Qt::white));
  EXPECT_NE(image.pixelColor(60, 49), QColor(Qt::white));
}

TEST(StringGridPainting, FixedCellsUseTheFixedColourAndOthersTheGridColour) {
  auto grid = makeDialogGrid();
  grid->setColor(QColor(250, 250, 250));
  grid->setFixedColor(QColor(200, 100, 50));
  // Moves the highlight to the last row, away from (150, 40), which is in cell (2, 1) and must
  // show the plain grid colour.
  grid->setCurrentCell(1, 4);
  const QImage image = clientImage(*grid);
  EXPECT_EQ(image.pixelColor(10, 40), QColor(200, 100, 50));
  EXPECT_EQ(image.pixelColor(60, 12), QColor(200, 100, 50));
  EXPECT_EQ(image.pixelColor(150, 40), QColor(250, 250, 250));
}

// ---- mouse ------------------------------------------------------------------------------------

TEST(StringGridMouse, MouseDownReportsClientCoordinatesAfterTheGridMovedItsCurrentCell) {
  auto grid = makeDialogGrid();
  struct Press {
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
    int x, y, currentCol, currentRow;
  };
  std::vector<Press> presses;
  // The handler reads col() and row() while the press is being handled, so the record shows
  // whether the grid had already moved its current cell by then.
  grid->setOnMouseDown([&](QObject*, Qt::MouseButton b, Qt::KeyboardModifiers m, int x, int y) {
    presses.push_back({b, m, x, y, grid->col(), grid->row()});
  });
  // x 130 is in column 2 (122 to 185) and y 80 in row 3 (75 to 98), hence the expected 2 and 3.
  QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(130, 80));
  QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(130, 80));
  // This point is in cell (1, 1), so a right press that did move the current cell would leave
  // col() at 1.
  QTest::mousePress(grid->viewport(), Qt::RightButton, Qt::ControlModifier, QPoint(30, 30));
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].button, Qt::LeftButton);
  EXPECT_EQ(presses[0].x, 130);
  EXPECT_EQ(presses[0].y, 80);
  EXPECT_EQ(presses[0].currentCol, 2);
  EXPECT_EQ(presses[0].currentRow, 3);
  EXPECT_EQ(presses[1].button, Qt::RightButton);
  EXPECT_EQ(presses[1].modifiers, Qt::ControlModifier);
  EXPECT_EQ(grid->col(), 2);  // the right button does not move the current cell
}

TEST(StringGridMouse, EachPressOfADoubleClickIsReported) {
  auto grid = makeDialogGrid();
  int count = 0;
  grid->setOnMouseDown(
      [&](QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) { ++count; });
  // The platform delivers press, release, double click, release.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(130, 30));
  // Qt sends the second press as a double-click event and not as a press event, so a grid that
  // reports from its press handler alone would count 1 here.
  QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(130, 30));
  QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(130, 30));
  EXPECT_EQ(count, 2);
}

TEST(StringGridMouse, DraggingAHeaderBorderResizesTheColumn) {
  auto grid = makeDialogGrid();
  QWidget* vp = grid->viewport();
  // x 186 is the right border of column 2, which starts at 122. Dropping it at 150 leaves 150 -
  // 122 = 28.
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(186, 10));
  QTest::mouseMove(vp, QPoint(150, 10));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(150, 10));
  EXPECT_EQ(grid->colWidths(2), 28);
  // The same drag on a data row only selects.
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(121, 60));
  QTest::mouseMove(vp, QPoint(80, 60));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(80, 60));
  EXPECT_EQ(grid->colWidths(1), 100);
  // Without goColSizing the header border does nothing.
  grid->setOptions(grid->options() & ~TGridOptions(widgets::goColSizing));
  // With sizing on, this drag would make column 1 narrower: 90 - 21 = 69. The expected 100 shows
  // that the option is obeyed.
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(121, 10));
  QTest::mouseMove(vp, QPoint(90, 10));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(90, 10));
  EXPECT_EQ(grid->colWidths(1), 100);
}

TEST(StringGridMouse, DraggingSelectsARangeOnlyWithRangeSelect) {
  auto grid = makeDialogGrid();
  QWidget* vp = grid->viewport();
  // The drag runs from cell (1, 1) to cell (2, 4), which gives the range left 1, top 1, right 2,
  // bottom 4.
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(50, 30));
  QTest::mouseMove(vp, QPoint(150, 110));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(150, 110));
  EXPECT_EQ(grid->selection(), (widgets::GridRange{1, 1, 2, 4}));
  grid->setOptions(grid->options() & ~TGridOptions(widgets::goRangeSelect));
  QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, QPoint(50, 30));
  QTest::mouseMove(vp, QPoint(150, 110));
  QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, QPoint(150, 110));
  // Without the option the selection follows the pointer as a single cell, so it ends on the cell
  // under the release and not on the one first pressed.
  EXPECT_EQ(grid->selection(), (widgets::GridRange{2, 4, 2, 4}));
}

// ---- editing ----------------------------------------------------------------------------------

TEST(StringGridEditing, TypingEditsOnlyWithGoEditingAndEnterKeepsTheText) {
  auto grid = makeDialogGrid();
  grid->setCell(1, 1, "old");
  grid->setFocus();
  QTest::keyClicks(grid.get(), "abc");
  EXPECT_FALSE(grid->editorMode());
  EXPECT_EQ(grid->cell(1, 1), "old");

  grid->setOptions(grid->options() | widgets::goEditing);
  // The first key both opens the editor and replaces the old text, so the result is "xyz" and not
  // "oldxyz". Later keys are sent to the editor itself, because QTest delivers to the widget it is
  // given.
  QTest::keyClicks(grid.get(), "x");
  ASSERT_TRUE(grid->editorMode());
  QTest::keyClicks(grid->inplaceEditor(), "yz");
  QTest::keyClick(grid->inplaceEditor(), Qt::Key_Return);
  EXPECT_FALSE(grid->editorMode());
  EXPECT_EQ(grid->cell(1, 1), "xyz");
}

TEST(StringGridEditing, EscapeDropsWhatWasTyped) {
  auto grid = makeDialogGrid();
  grid->setOptions(grid->options() | widgets::goEditing);
  grid->setCell(2, 2, "keep");
  grid->setCurrentCell(2, 2);
  grid->setFocus();
  // F2 opens the editor with the cell's present text, unlike typing, which starts afresh.
  QTest::keyClick(grid.get(), Qt::Key_F2);
  ASSERT_TRUE(grid->editorMode());
  EXPECT_EQ(grid->inplaceEditor()->text(), "keep");
  QTest::keyClicks(grid->inplaceEditor(), "gone");
  QTest::keyClick(grid->inplaceEditor(), Qt::Key_Escape);
  EXPECT_FALSE(grid->editorMode());
  EXPECT_EQ(grid->cell(2, 2), "keep");
}

TEST(StringGridEditing, FixedCellsAreNeverEditedAndASecondPressOpensTheEditor) {
  auto grid = makeDialogGrid();
  grid->setOptions(grid->options() | widgets::goEditing);
  QWidget* vp = grid->viewport();
  QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(50, 10));  // header row
  EXPECT_FALSE(grid->editorMode());
  QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(10, 60));  // fixed column
  EXPECT_FALSE(grid->editorMode());
  // The first click only makes cell (1, 2) current; the same click again, now on the current cell,
  // opens the editor.
  QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(50, 60));
  EXPECT_FALSE(grid->editorMode());
  QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(50, 60));
  ASSERT_TRUE(grid->editorMode());
  EXPECT_EQ(grid->inplaceEditor()->geometry(), grid->cellRect(1, 2).toQRect());
}

// ---- scrolling --------------------------------------------------------------------------------

TEST(StringGridScrolling, ScrollBarsAppearOnlyWhereCellsDoNotFit) {
  auto few = makeDialogGrid(5);
  EXPECT_FALSE(few->verticalScrollBar()->isVisible());
  EXPECT_FALSE(few->horizontalScrollBar()->isVisible());
  auto many = makeDialogGrid(12);
  EXPECT_TRUE(many->verticalScrollBar()->isVisible());
  EXPECT_FALSE(many->horizontalScrollBar()->isVisible());
  // The columns now need 21 + 300 + 1 + 64 = 386 pixels, more than the viewport has. Events are
  // processed afterwards so that posted layout work is done before the bar's visibility is
  // checked.
  many->setColWidths(1, 300);
  QApplication::processEvents();
  EXPECT_TRUE(many->horizontalScrollBar()->isVisible());
}

TEST(StringGridScrolling, ScrollingMovesRowsUnderTheFixedRow) {
  auto grid = makeDialogGrid(12);
  // The bar counts scrolled rows: 3 rows past the first scrolling row, 1, make row 4 the top one.
  // It takes the rectangle that row 1 had, and row 1, now hidden, gets an empty one.
  grid->verticalScrollBar()->setValue(3);
  EXPECT_EQ(grid->topRow(), 4);
  EXPECT_EQ(grid->cellRect(2, 4), (CellRect{122, 25, 186, 49}));
  EXPECT_EQ(grid->cellRect(2, 1), CellRect{});
  int col, row;
  grid->mouseToCell(130, 30, col, row);
  EXPECT_EQ(row, 4);
  // y 10 is in the fixed row, which stays row 0 however far the rest has scrolled.
  grid->mouseToCell(130, 10, col, row);
  EXPECT_EQ(row, 0);
  // Moving the current cell down past the last visible row scrolls it into view.
  grid->setTopRow(1);
  grid->setFocus();
  // Ten steps from row 1 reach row 11, the last of the 12.
  for (int i = 0; i < 10; ++i) QTest::keyClick(grid.get(), Qt::Key_Down);
  EXPECT_EQ(grid->row(), 11);
  const CellRect last = grid->cellRect(2, 11);
  // A hidden row has an empty rectangle with bottom 0, so this check is needed beside the upper
  // limit, which an empty rectangle would also pass.
  EXPECT_GT(last.bottom, 0);
  EXPECT_LE(last.bottom, grid->viewport()->height());
}

}  // namespace
