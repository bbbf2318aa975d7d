// TStringGrid: geometry, painting, selection, column sizing and in-place editing.
#include "widgets/string_grid.h"

#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace widgets {

namespace {

// The geometry counts this pixel after each column and row even when the options draw no line
// there, so switching lines on or off moves no cell.
constexpr int kLineWidth = 1;
constexpr int kTextInset = 2;
constexpr int kSizingSlop = 2;  // pixels either side of a column border that start a drag
constexpr int kMinSizedWidth = 0;
const QColor kFixedLineColor(0, 0, 0);
const QColor kLineColor(192, 192, 192);

}  // namespace

TStringGrid::TStringGrid(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(2);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tracking delivers mouse moves with no button held, which mouseMoveEvent needs to change the
  // cursor over a column border.
  viewport()->setMouseTracking(true);
  // paintEvent fills the whole viewport itself, so Qt need not fill it beforehand.
  viewport()->setAutoFillBackground(false);
  color_ = palette().color(QPalette::Base);
  fixedColor_ = palette().color(QPalette::Button);
  options_ =
      TGridOptions(goFixedVertLine) | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect;
  // The three vectors must match the counts before updateScrollBars runs, because it reads the
  // sizes of the last row and column.
  colWidths_.assign(colCount_, defaultColWidth_);
  rowHeights_.assign(rowCount_, defaultRowHeight_);
  cells_.resize(static_cast<size_t>(colCount_) * rowCount_);
  updateScrollBars();
}

TStringGrid::~TStringGrid() = default;

// ---- counts and sizes -------------------------------------------------------------------------

void TStringGrid::resizeStorage(int newCols, int newRows) {
  // Cells are stored row by row, so a new column count changes their indices: cell (1, 2) sits at
  // 11 with 5 columns and at 7 with 3. The texts that fit both sizes are therefore moved one by
  // one into a fresh vector, and the others are dropped.
  std::vector<QString> cells(static_cast<size_t>(newCols) * newRows);
  for (int r = 0; r < std::min(rowCount_, newRows); ++r)
    for (int c = 0; c < std::min(colCount_, newCols); ++c)
      cells[static_cast<size_t>(r) * newCols + c] = std::move(cells_[cellIndex(c, r)]);
  cells_ = std::move(cells);
  colWidths_.resize(newCols, defaultColWidth_);
  rowHeights_.resize(newRows, defaultRowHeight_);
  // The counts change last because cellIndex, used in the loop above, must still work with the old
  // column count.
  colCount_ = newCols;
  rowCount_ = newRows;
}

void TStringGrid::setColCount(int count) {
  count = std::max(count, 1);
  if (count == colCount_) return;
  // The commit has to come before the storage changes, since it writes to the edited cell by its
  // index in the old layout.
  hideEditor(true);
  // Keeps one scrolling column, which the std::clamp calls in clampCurrent rely on: their lower
  // bound fixedCols_ may not exceed colCount_ - 1. With 3 fixed columns, a count of 3 leaves 2
  // fixed.
  if (count <= fixedCols_) fixedCols_ = count - 1;
  resizeStorage(count, rowCount_);
  clampCurrent();
  updateScrollBars();
  viewport()->update();
}

void TStringGrid::setRowCount(int count) {
  count = std::max(count, 1);
  if (count == rowCount_) return;
  // Same order as in setColCount: commit, lower the fixed rows, move the storage, then bring the
  // current cell and the scroll position back into range.
  hideEditor(true);
  if (count <= fixedRows_) fixedRows_ = count - 1;
  resizeStorage(colCount_, count);
  clampCurrent();
  updateScrollBars();
  viewport()->update();
}

void TStringGrid::setFixedCols(int count) {
  fixedCols_ = std::clamp(count, 0, colCount_ - 1);
  // If the fixed area has grown over the current cell, selection or scroll position, this pushes
  // them out to the first scrolling column.
  clampCurrent();
  updateScrollBars();
  viewport()->update();
}

void TStringGrid::setFixedRows(int count) {
  fixedRows_ = std::clamp(count, 0, rowCount_ - 1);
  clampCurrent();
  updateScrollBars();
  viewport()->update();
}

void TStringGrid::setDefaultColWidth(int width) {
  defaultColWidth_ = std::max(width, 0);
  colWidths_.assign(colCount_, defaultColWidth_);
  updateScrollBars();
  placeEditor();
  viewport()->update();
}

void TStringGrid::setDefaultRowHeight(int height) {
  defaultRowHeight_ = std::max(height, 0);
  rowHeights_.assign(rowCount_, defaultRowHeight_);
  updateScrollBars();
  placeEditor();
  viewport()->update();
}

int TStringGrid::colWidths(int col) const {
  return col >= 0 && col < colCount_ ? colWidths_[col] : defaultColWidth_;
}

void TStringGrid::setColWidths(int col, int width) {
  if (col < 0 || col >= colCount_) return;
  colWidths_[col] = std::max(width, 0);
  updateScrollBars();
  // Placed after updateScrollBars, because a new width can change leftCol_ and so move the cell
  // beneath the editor.
  placeEditor();
  viewport()->update();
}

int TStringGrid::rowHeights(int row) const {
  return row >= 0 && row < rowCount_ ? rowHeights_[row] : defaultRowHeight_;
}

void TStringGrid::setRowHeights(int row, int height) {
  if (row < 0 || row >= rowCount_) return;
  rowHeights_[row] = std::max(height, 0);
  updateScrollBars();
  placeEditor();
  viewport()->update();
}

void TStringGrid::setOptions(TGridOptions options) {
  options_ = options;
  // Switching editing off while the editor is open keeps what was typed.
  if (!(options_ & goEditing)) hideEditor(true);
  viewport()->update();
}

void TStringGrid::setColor(const QColor& color) {
  color_ = color;
  viewport()->update();
}

void TStringGrid::setFixedColor(const QColor& color) {
  fixedColor_ = color;
  viewport()->update();
}

QString TStringGrid::cell(int col, int row) const {
  if (col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) return {};
  return cells_[cellIndex(col, row)];
}

void TStringGrid::setCell(int col, int row, const QString& text) {
  if (col < 0 || row < 0 || col >= colCount_ || row >= rowCount_) return;
  cells_[cellIndex(col, row)] = text;
  viewport()->update();
}

// ---- current cell and scrolling ---------------------------------------------------------------

void TStringGrid::clampCurrent() {
  // Needs fixed counts below the total counts and vectors already resized, since maxTopRow and
  // maxLeftCol read them.
  curCol_ = std::clamp(curCol_, fixedCols_, colCount_ - 1);
  curRow_ = std::clamp(curRow_, fixedRows_, rowCount_ - 1);
  auto clampCol = [&](int c) { return std::clamp(c, fixedCols_, colCount_ - 1); };
  auto clampRow = [&](int r) { return std::clamp(r, fixedRows_, rowCount_ - 1); };
  selection_ = {clampCol(selection_.left), clampRow(selection_.top), clampCol(selection_.right),
                clampRow(selection_.bottom)};
  // A selection that does not hold the current cell collapses to that one cell.
  if (!selection_.contains(curCol_, curRow_)) selection_ = {curCol_, curRow_, curCol_, curRow_};
  anchor_ = QPoint(clampCol(anchor_.x()), clampRow(anchor_.y()));
  topRow_ = std::clamp(topRow_, fixedRows_, std::max(fixedRows_, maxTopRow()));
  leftCol_ = std::clamp(leftCol_, fixedCols_, std::max(fixedCols_, maxLeftCol()));
}

void TStringGrid::setCurrentCell(int col, int row) {
  moveCurrent(col, row, false);
}

void TStringGrid::moveCurrent(int col, int row, bool extend) {
  // Clamping here lets the key handler pass curCol_ - 1 or curRow_ + page unchecked; at an edge
  // the current cell just stays put.
  col = std::clamp(col, fixedCols_, colCount_ - 1);
  row = std::clamp(row, fixedRows_, rowCount_ - 1);
  // An open editor is committed only when the current cell really changes.
  if (col != curCol_ || row != curRow_) hideEditor(true);
  curCol_ = col;
  curRow_ = row;
  // The anchor is the fixed corner of a range. A plain move takes it along, giving a one-cell
  // selection; an extending move leaves it behind, unless goRangeSelect is off.
  if (!extend || !(options_ & goRangeSelect)) anchor_ = QPoint(col, row);
  // The minimum and maximum allow a range to grow in any direction: with the anchor at (3, 3),
  // extending to (1, 2) selects columns 1 to 3 and rows 2 to 3.
  selection_ = {std::min(anchor_.x(), col), std::min(anchor_.y(), row), std::max(anchor_.x(), col),
                std::max(anchor_.y(), row)};
  makeVisible(col, row);
  viewport()->update();
}

int TStringGrid::fixedWidth() const {
  int w = 0;
  for (int c = 0; c < fixedCols_; ++c) w += colWidths_[c] + kLineWidth;
  return w;
}

int TStringGrid::fixedHeight() const {
  int h = 0;
  for (int r = 0; r < fixedRows_; ++r) h += rowHeights_[r] + kLineWidth;
  return h;
}

int TStringGrid::maxTopRow() const {
  // The smallest top row with which the last row is still wholly inside the client area.
  int room = viewport()->height() - fixedHeight();
  // Walks up from the last row, which is taken even if it does not fit. With 5 rows of 24, one of
  // them fixed, and a height of 100, the room is 75: rows 4, 3 and 2 use 25 each and fill it, so
  // the result is 2.
  int top = rowCount_ - 1;
  int used = rowHeights_[top] + kLineWidth;
  while (top > fixedRows_ && used + rowHeights_[top - 1] + kLineWidth <= room) {
    --top;
    used += rowHeights_[top] + kLineWidth;
  }
  return std::max(top, fixedRows_);
}

int TStringGrid::maxLeftCol() const {
  int room = viewport()->width() - fixedWidth();
  // The same walk over columns: five of 64 with one fixed in a width of 200 leave 135, which holds
  // columns 4 and 3 at 65 each, so the result is 3.
  int left = colCount_ - 1;
  int used = colWidths_[left] + kLineWidth;
  while (left > fixedCols_ && used + colWidths_[left - 1] + kLineWidth <= room) {
    --left;
    used += colWidths_[left] + kLineWidth;
  }
  return std::max(left, fixedCols_);
}

void TStringGrid::updateScrollBars() {
  // Changing the bars can call back into scrollContentsBy, and showing or hiding one resizes the
  // viewport and leads here again. The flag stops both, so a half-updated bar does not overwrite
  // topRow_ or leftCol_.
  if (updatingScrollBars_) return;
  updatingScrollBars_ = true;
  // Showing one bar narrows the room of the other, so settle twice.
  for (int pass = 0; pass < 2; ++pass) {
    // Bar values count from the first scrolling row: with 1 fixed row and a maxTopRow of 3 the
    // range is 0 to 2, and value 2 stands for topRow_ 3. A range of 0 to 0 lets the bar disappear.
    verticalScrollBar()->setRange(0, maxTopRow() - fixedRows_);
    horizontalScrollBar()->setRange(0, maxLeftCol() - fixedCols_);
  }
  topRow_ = std::clamp(topRow_, fixedRows_, maxTopRow());
  leftCol_ = std::clamp(leftCol_, fixedCols_, maxLeftCol());
  // Set after the ranges, because a scroll bar clamps its value to the range it has at that
  // moment.
  verticalScrollBar()->setValue(topRow_ - fixedRows_);
  horizontalScrollBar()->setValue(leftCol_ - fixedCols_);
  updatingScrollBars_ = false;
}

void TStringGrid::setTopRow(int row) {
  topRow_ = std::clamp(row, fixedRows_, maxTopRow());
  // When this changes the value, scrollContentsBy runs and works out the same topRow_ from the
  // bar.
  verticalScrollBar()->setValue(topRow_ - fixedRows_);
  placeEditor();
  viewport()->update();
}

void TStringGrid::setLeftCol(int col) {
  leftCol_ = std::clamp(col, fixedCols_, maxLeftCol());
  horizontalScrollBar()->setValue(leftCol_ - fixedCols_);
  placeEditor();
  viewport()->update();
}

void TStringGrid::scrollContentsBy(int, int) {
  // While updateScrollBars is at work the members hold the true position; otherwise the bars do.
  // The pixel deltas are ignored because the grid moves by whole cells and repaints fully.
  if (updatingScrollBars_) return;
  topRow_ = fixedRows_ + verticalScrollBar()->value();
  leftCol_ = fixedCols_ + horizontalScrollBar()->value();
  placeEditor();
  viewport()->update();
}

void TStringGrid::makeVisible(int col, int row) {
  // A row above the view becomes the top row at once.
  if (row < topRow_) setTopRow(row);
  // A row below the view is approached one step at a time until its bottom fits, or until it is
  // itself the top row. With a height of 100, default sizes and topRow_ 1, row 4 ends at 124; with
  // topRow_ 2 it ends at 99 and the loop stops.
  while (row > topRow_ && rowTop(row) + rowHeights_[row] > viewport()->height() &&
         topRow_ < maxTopRow())
    setTopRow(topRow_ + 1);
  if (row > topRow_ && rowTop(row) < 0) setTopRow(row);
  if (col < leftCol_) setLeftCol(col);
  while (col > leftCol_ && colLeft(col) + colWidths_[col] > viewport()->width() &&
         leftCol_ < maxLeftCol())
    setLeftCol(leftCol_ + 1);
  if (col > leftCol_ && colLeft(col) < 0) setLeftCol(col);
}

void TStringGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // Added room lowers maxTopRow and maxLeftCol, so the clamping here scrolls back to fill it with
  // cells.
  updateScrollBars();
  placeEditor();
}

// ---- geometry ---------------------------------------------------------------------------------

int TStringGrid::colLeft(int col) const {
  if (col < 0 || col >= colCount_) return -1;
  if (col < fixedCols_) {
    int x = 0;
    for (int c = 0; c < col; ++c) x += colWidths_[c] + kLineWidth;
    return x;
  }
  // Columns hidden to the left give -1, but those beyond the right edge still get a position, so
  // callers test that side themselves. With widths of 64, one fixed column and leftCol_ 3, column
  // 2 gives -1, column 3 gives 65 and column 4 gives 130.
  if (col < leftCol_) return -1;
  int x = fixedWidth();
  for (int c = leftCol_; c < col; ++c) x += colWidths_[c] + kLineWidth;
  return x;
}

int TStringGrid::rowTop(int row) const {
  if (row < 0 || row >= rowCount_) return -1;
  if (row < fixedRows_) {
    int y = 0;
    for (int r = 0; r < row; ++r) y += rowHeights_[r] + kLineWidth;
    return y;
  }
  if (row < topRow_) return -1;
  // Scrolling rows are stacked from topRow_ directly below the fixed ones, so at default sizes the
  // top row starts at 25.
  int y = fixedHeight();
  for (int r = topRow_; r < row; ++r) y += rowHeights_[r] + kLineWidth;
  return y;
}

CellRect TStringGrid::cellRect(int col, int row) const {
  int x = colLeft(col);
  int y = rowTop(row);
  // A cell with just its start inside the viewport is returned at full size, reaching past the
  // edge.
  if (x < 0 || y < 0 || x >= viewport()->width() || y >= viewport()->height()) return {};
  return {x, y, x + colWidths_[col], y + rowHeights_[row]};
}

namespace {

// The index whose span [start, start + size + line) holds `pos`, walking the fixed entries and
// then the scrolled ones from `first`; -1 when none does.
int spanAt(int pos, const std::vector<int>& sizes, int fixed, int first) {
  int start = 0;
  for (int i = 0; i < fixed; ++i) {
    const int end = start + sizes[i] + kLineWidth;
    if (pos < end) return i;
    start = end;
  }
  // The running start carries over from the fixed entries. With sizes of 64, one fixed entry and
  // first at 3, position 64 is still entry 0 through its line, and 65 already belongs to entry 3.
  for (int i = first; i < static_cast<int>(sizes.size()); ++i) {
    const int end = start + sizes[i] + kLineWidth;
    if (pos < end) return i;
    start = end;
  }
  return -1;
}

}  // namespace

void TStringGrid::mouseToCell(int x, int y, int& col, int& row) const {
  col = -1;
  row = -1;
  if (x < 0 || y < 0 || x >= viewport()->width() || y >= viewport()->height()) return;
  const int c = spanAt(x, colWidths_, fixedCols_, leftCol_);
  const int r = spanAt(y, rowHeights_, fixedRows_, topRow_);
  // Missing on one axis leaves both results at -1, so callers never see half a cell.
  if (c < 0 || r < 0) return;
  col = c;
  row = r;
}

int TStringGrid::sizingColumnAt(int x, int y) const {
  // Without fixed rows fixedHeight is 0, so no point qualifies and columns cannot be dragged.
  if (!(options_ & goColSizing) || y < 0 || y >= fixedHeight()) return -1;
  for (int c = 0; c < colCount_; ++c) {
    int left = colLeft(c);
    if (left < 0) continue;
    int border = left + colWidths_[c];  // the grid line right of the column
    // For a first column of 64 the positions 62 to 66 match. Where the zones of narrow columns
    // overlap, the lower column number wins.
    if (std::abs(x - border) <= kSizingSlop) return c;
  }
  return -1;
}

QSize TStringGrid::sizeHint() const {
  return QSize(320, 160);
}

// ---- painting ---------------------------------------------------------------------------------

void TStringGrid::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  // This also colours the space beyond the last cell and the line pixels whose option is off.
  painter.fillRect(viewport()->rect(), color_);
  const int width = viewport()->width();
  const int height = viewport()->height();
  for (int r = 0; r < rowCount_; ++r) {
    int y = rowTop(r);
    // A scrolled-away row is skipped rather than ending the loop, since visible rows may follow
    // it. Tops never decrease among the rest, so the first one past the bottom ends it.
    if (y < 0) continue;
    if (y >= height) break;
    for (int c = 0; c < colCount_; ++c) {
      int x = colLeft(c);
      if (x < 0) continue;
      if (x >= width) break;
      CellRect rect{x, y, x + colWidths_[c], y + rowHeights_[r]};
      // Saving and restoring keeps a pen, font or clip set by the handler from reaching the grid
      // lines and the next cell.
      painter.save();
      paintCell(painter, c, r, rect);
      painter.restore();
      paintGridLines(painter, c, r, rect);
    }
  }
}

void TStringGrid::paintCell(QPainter& painter, int col, int row, const CellRect& rect) {
  TGridDrawState state;
  const bool fixed = col < fixedCols_ || row < fixedRows_;
  const bool current = !fixed && col == curCol_ && row == curRow_;
  if (fixed) state |= gdFixed;
  // The current cell lies within the selection, so a handler sees gdSelected for it although the
  // default drawing does not highlight it.
  if (!fixed && selection_.contains(col, row)) state |= gdSelected;
  if (current && hasFocus()) state |= gdFocused;

  painter.setFont(font());
  if (defaultDrawing_) {
    // The current cell keeps its normal colours; the rest of a selected range is highlighted.
    QColor background = fixed ? fixedColor_ : color_;
    QColor text = palette().color(QPalette::WindowText);
    if ((state & gdSelected) && !current) {
      background = palette().color(QPalette::Highlight);
      text = palette().color(QPalette::HighlightedText);
    }
    painter.fillRect(rect.toQRect(), background);
    painter.setPen(text);
    // Clipping stops a long text from running into the neighbouring cells; it is lifted again
    // before the handler paints.
    painter.setClipRect(rect.toQRect());
    QFontMetrics metrics(font());
    // drawText takes the baseline here, so the ascent is added: with an ascent of 12 the baseline
    // lies 14 pixels below the cell's top.
    painter.drawText(rect.left + kTextInset, rect.top + kTextInset + metrics.ascent(),
                     cell(col, row));
    painter.setClipping(false);
  }
  // Called even with default drawing off. The raised edge and the focus rectangle come later and
  // so lie over what the handler paints.
  if (onDrawCell_) onDrawCell_(this, painter, col, row, rect, state);
  if (defaultDrawing_ && fixed) {
    // A raised edge: light on the top and left, shadow on the bottom and right.
    const QRect r = rect.toQRect();
    // An empty QRect has its right edge left of its left edge, so a column of width 0 would
    // otherwise get edges drawn outside its cell.
    if (r.width() > 0 && r.height() > 0) {
      painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), palette().color(QPalette::Light));
      painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), palette().color(QPalette::Light));
      painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), palette().color(QPalette::Dark));
      painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), palette().color(QPalette::Dark));
    }
  }
  if ((state & gdFocused) && !editorMode()) {
    QPen pen(palette().color(QPalette::WindowText), 1, Qt::DotLine);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A one-pixel outline covers one pixel more than the rectangle's size, so shrinking by 1 keeps
    // it off the grid lines.
    painter.drawRect(rect.toQRect().adjusted(0, 0, -1, -1));
  }
}

void TStringGrid::paintGridLines(QPainter& painter, int col, int row, const CellRect& rect) {
  const bool fixed = col < fixedCols_ || row < fixedRows_;
  // A line belongs to the cell left of or above it, so the one between the last fixed column and
  // the first scrolling one follows the fixed options and colour.
  const bool vert = options_ & (fixed ? goFixedVertLine : goVertLine);
  const bool horz = options_ & (fixed ? goFixedHorzLine : goHorzLine);
  const QColor lineColor = fixed ? kFixedLineColor : kLineColor;
  // Each line also covers the crossing pixel below and right of the cell.
  if (vert) painter.fillRect(QRect(rect.right, rect.top, kLineWidth, rect.height() + 1), lineColor);
  if (horz)
    painter.fillRect(QRect(rect.left, rect.bottom, rect.width() + 1, kLineWidth), lineColor);
}

void TStringGrid::repaintNow() {
  viewport()->repaint();
}

// ---- mouse ------------------------------------------------------------------------------------

void TStringGrid::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // If the editor has the focus, taking it away makes eventFilter commit the edit before this
  // press is handled.
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  if (event->button() == Qt::LeftButton) {
    int sizing = sizingColumnAt(pos.x(), pos.y());
    if (sizing >= 0) {
      hideEditor(true);
      sizingCol_ = sizing;
      // The column's left edge stays put during the drag, so mouseMoveEvent can take the width as
      // pointer position minus this origin.
      sizingOrigin_ = colLeft(sizing);
    } else {
      int col, row;
      mouseToCell(pos.x(), pos.y(), col, row);
      // Turns away fixed cells and also the -1 of a miss, which stays below the limit even with no
      // fixed columns or rows.
      if (col >= fixedCols_ && row >= fixedRows_) {
        // Must be worked out before moveCurrent, which makes the pressed cell the current one.
        const bool again =
            col == curCol_ && row == curRow_ && !(event->modifiers() & Qt::ShiftModifier);
        moveCurrent(col, row, event->modifiers() & Qt::ShiftModifier);
        selecting_ = true;
        // A press on the cell that was already current opens the editor.
        if (again && (options_ & goEditing)) showEditor();
      }
    }
  }
  // The handler runs after the grid has dealt with the press, as the old grid did.
  if (onMouseDown_) onMouseDown_(this, event->button(), event->modifiers(), pos.x(), pos.y());
}

void TStringGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click is a press like any other.
  mousePressEvent(event);
}

void TStringGrid::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (sizingCol_ >= 0) {
    // With the origin at 65, a pointer at 165 gives a width of 100; a pointer left of the origin
    // gives 0.
    setColWidths(sizingCol_, std::max(kMinSizedWidth, pos.x() - sizingOrigin_));
    return;
  }
  if (selecting_ && (event->buttons() & Qt::LeftButton)) {
    // Without range selection a drag just moves the current cell along.
    int col, row;
    mouseToCell(pos.x(), pos.y(), col, row);
    // Outside the viewport or over fixed cells the selection keeps its last extent.
    if (col >= fixedCols_ && row >= fixedRows_) moveCurrent(col, row, true);
    return;
  }
  viewport()->setCursor(sizingColumnAt(pos.x(), pos.y()) >= 0 ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void TStringGrid::mouseReleaseEvent(QMouseEvent*) {
  // With both drag states cleared, later moves go back to choosing the cursor.
  sizingCol_ = -1;
  selecting_ = false;
}

// ---- keyboard ---------------------------------------------------------------------------------

void TStringGrid::keyPressEvent(QKeyEvent* event) {
  const bool extend = event->modifiers() & Qt::ShiftModifier;
  // A page is counted in rows of the default height, ignoring individual heights: a viewport of
  // 100 with a fixed row of 24 gives 75 / 25 = 3. The lower limit of 1 keeps the paging keys
  // moving in a very low grid.
  const int page = std::max(
      1, (viewport()->height() - fixedHeight()) / std::max(1, defaultRowHeight_ + kLineWidth));
  switch (event->key()) {
    case Qt::Key_Left:
      moveCurrent(curCol_ - 1, curRow_, extend);
      return;
    case Qt::Key_Right:
      moveCurrent(curCol_ + 1, curRow_, extend);
      return;
    case Qt::Key_Up:
      moveCurrent(curCol_, curRow_ - 1, extend);
      return;
    case Qt::Key_Down:
      moveCurrent(curCol_, curRow_ + 1, extend);
      return;
    case Qt::Key_PageUp:
      moveCurrent(curCol_, curRow_ - page, extend);
      return;
    case Qt::Key_PageDown:
      moveCurrent(curCol_, curRow_ + page, extend);
      return;
    case Qt::Key_Home:
      // Home goes to the first scrolling column of the row; with Ctrl it goes to the first
      // scrolling row of the same column, not to the corner.
      moveCurrent(event->modifiers() & Qt::ControlModifier ? curCol_ : fixedCols_,
                  event->modifiers() & Qt::ControlModifier ? fixedRows_ : curRow_, extend);
      return;
    case Qt::Key_End:
      moveCurrent(event->modifiers() & Qt::ControlModifier ? curCol_ : colCount_ - 1,
                  event->modifiers() & Qt::ControlModifier ? rowCount_ - 1 : curRow_, extend);
      return;
    case Qt::Key_F2:
      // showEditor checks goEditing itself; if it refuses, the key falls through to ignore.
      if (showEditor()) return;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Without editing, Enter belongs to the dialog's default button.
      if ((options_ & goEditing) && showEditor()) return;
      break;
    default: {
      const QString text = event->text();
      // Ctrl and Alt combinations are left out so that shortcuts pass on. showEditor stands last
      // because it has an effect and may run only once the other tests hold.
      if ((options_ & goEditing) && !text.isEmpty() && text.at(0).isPrint() &&
          !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) && showEditor()) {
        // The typed character replaces the cell's text that showEditor has just loaded.
        editor_->setText(text);
        return;
      }
    }
  }
  // Ignoring the event lets Qt offer the key to the parent widget, for instance a dialog.
  event->ignore();
}

void TStringGrid::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  // gdFocused depends on hasFocus, so gaining the focus changes how the current cell looks.
  viewport()->update();
}

void TStringGrid::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

// ---- in-place editor --------------------------------------------------------------------------

bool TStringGrid::editorMode() const {
  // The editor is kept after its first use, so visibility, not existence, tells whether an edit is
  // in progress.
  return editor_ && editor_->isVisible();
}

bool TStringGrid::showEditor() {
  if (!(options_ & goEditing)) return false;
  if (curCol_ < fixedCols_ || curRow_ < fixedRows_) return false;
  if (!editor_) {
    // As a child of the viewport it shares the coordinates of cellRect and is deleted along with
    // the viewport.
    editor_ = new QLineEdit(viewport());
    editor_->setFrame(false);
    editor_->installEventFilter(this);
  }
  // The edited cell is remembered apart from the current one, so a later commit goes to the cell
  // the edit began on.
  editCol_ = curCol_;
  editRow_ = curRow_;
  editor_->setFont(font());
  editor_->setText(cell(editCol_, editRow_));
  editor_->selectAll();
  // Has to come before placeEditor, which does nothing while the editor is hidden.
  editor_->show();
  placeEditor();
  editor_->setFocus(Qt::OtherFocusReason);
  return true;
}

void TStringGrid::hideEditor(bool commit) {
  // Makes a repeated call harmless, so callers need not check whether an edit is open.
  if (!editorMode()) return;
  if (commit) cells_[cellIndex(editCol_, editRow_)] = editor_->text();
  // Asked before hiding, because a hidden widget loses the focus; afterwards the grid takes it
  // over so that the arrow keys go on working.
  const bool hadFocus = editor_->hasFocus();
  editor_->hide();
  editCol_ = editRow_ = -1;
  if (hadFocus) setFocus(Qt::OtherFocusReason);
  viewport()->update();
}

void TStringGrid::placeEditor() {
  if (!editorMode()) return;
  // Drops the text, since a commit would index a cell outside the grid.
  if (editCol_ >= colCount_ || editRow_ >= rowCount_) {
    hideEditor(false);
    return;
  }
  // If the cell is scrolled off screen the rectangle is all zero: the editor shrinks to nothing
  // but keeps its text, and regains its place when the cell returns.
  CellRect r = cellRect(editCol_, editRow_);
  editor_->setGeometry(r.toQRect());
}

bool TStringGrid::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_) {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      switch (key->key()) {
        case Qt::Key_Escape:
          hideEditor(false);
          return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
          hideEditor(true);
          // Returning true consumes the key, so Enter ends the edit without also reaching a
          // dialog's default button.
          return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
          // The edit is committed first, then the grid handles the same key and moves the current
          // cell up or down.
          hideEditor(true);
          keyPressEvent(key);
          return true;
        default:
          break;
      }
    } else if (event->type() == QEvent::FocusOut && editorMode()) {
      // The event still goes on to the base class below, so the line edit does its own focus
      // handling.
      hideEditor(true);
    }
  }
  return QAbstractScrollArea::eventFilter(watched, event);
}

}  // namespace widgets
