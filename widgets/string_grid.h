// TStringGrid: a grid of text cells that paints itself cell by cell, in the manner of the old
// platform's string grid, so that owner-drawing handlers see exactly the geometry they expect.
//
// Geometry: column c occupies colWidth(c) pixels followed by a 1-pixel grid line; the same holds
// for rows. A cell rectangle never contains its grid lines (they lie right of and below it).
// Fixed columns and rows (at the left and top) never scroll; the others scroll by whole cells.
// Coordinates given to and taken from the grid (mouse positions, cell rectangles) are those of
// its client area, the area inside its sunken border and beside its scroll bars.
//
// Painting of a cell: the default drawing (background, then the text 2 pixels in from the left
// and top edges) and then the OnDrawCell handler, which paints on the QPainter it is given.
//
//   TStringGrid grid(parent);
//   grid.setColCount(3); grid.setRowCount(5); grid.setFixedCols(1); grid.setFixedRows(1);
//   grid.setCell(1, 0, "FieldName");
//   grid.setOnDrawCell([](QObject*, QPainter& p, int col, int row, const CellRect& r,
//                         TGridDrawState state) { ... });
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFlags>
#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>
#include <vector>

class QLineEdit;
class QPainter;

namespace widgets {

// A cell rectangle in client coordinates; right and bottom are exclusive (width = right - left).
struct CellRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  QRect toQRect() const { return QRect(left, top, width(), height()); }
  friend bool operator==(const CellRect&, const CellRect&) = default;
};

enum TGridOption {
  goFixedVertLine = 0x001,  // vertical lines between fixed cells
  goFixedHorzLine = 0x002,  // horizontal lines between fixed cells
  goVertLine = 0x004,       // vertical lines between scrolling cells
  goHorzLine = 0x008,       // horizontal lines between scrolling cells
  goRangeSelect = 0x010,    // dragging or Shift extends the selection to a range of cells
  goColSizing = 0x020,      // column borders in the fixed rows can be dragged
  goEditing = 0x040,        // scrolling cells can be edited in place
};
Q_DECLARE_FLAGS(TGridOptions, TGridOption)

enum TGridDrawStateFlag {
  gdSelected = 0x1,  // inside the selected range
  gdFocused = 0x2,   // the current cell, while the grid has the keyboard focus
  gdFixed = 0x4,     // a fixed cell
};
Q_DECLARE_FLAGS(TGridDrawState, TGridDrawStateFlag)

// A range of cells, inclusive on every side, in column/row numbers.
struct GridRange {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool contains(int col, int row) const {
    return col >= left && col <= right && row >= top && row <= bottom;
  }
  friend bool operator==(const GridRange&, const GridRange&) = default;
};

class TStringGrid : public QAbstractScrollArea {
  Q_OBJECT
 public:
  using DrawCellHandler = std::function<void(QObject* sender, QPainter& canvas, int col, int row,
                                             const CellRect& rect, TGridDrawState state)>;
  using MouseDownHandler = std::function<void(QObject* sender, Qt::MouseButton button,
                                              Qt::KeyboardModifiers modifiers, int x, int y)>;

  explicit TStringGrid(QWidget* parent = nullptr);
  ~TStringGrid() override;

  // Counts. A row count at or below the fixed rows lowers the fixed rows to one less (likewise
  // for columns), so there is always a scrolling cell; counts below 1 become 1.
  int colCount() const { return colCount_; }
  void setColCount(int count);
  int rowCount() const { return rowCount_; }
  void setRowCount(int count);
  int fixedCols() const { return fixedCols_; }
  // Values at or above the count are clamped to count - 1.
  void setFixedCols(int count);
  int fixedRows() const { return fixedRows_; }
  void setFixedRows(int count);

  // Sizes in pixels. Setting a default resets every column (row) to it.
  int defaultColWidth() const { return defaultColWidth_; }
  void setDefaultColWidth(int width);
  int defaultRowHeight() const { return defaultRowHeight_; }
  void setDefaultRowHeight(int height);
  int colWidths(int col) const;
  void setColWidths(int col, int width);
  int rowHeights(int row) const;
  void setRowHeights(int row, int height);

  TGridOptions options() const { return options_; }
  void setOptions(TGridOptions options);

  // The grid's own colour (scrolling cells) and the colour of fixed cells.
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  QColor fixedColor() const { return fixedColor_; }
  void setFixedColor(const QColor& color);
  bool defaultDrawing() const { return defaultDrawing_; }
  void setDefaultDrawing(bool on) { defaultDrawing_ = on; }

  // Cell texts; reading outside the grid gives an empty text, writing outside is ignored.
  QString cell(int col, int row) const;
  void setCell(int col, int row, const QString& text);

  // The current cell and the selected range (always a scrolling cell / scrolling cells).
  int col() const { return curCol_; }
  int row() const { return curRow_; }
  void setCurrentCell(int col, int row);
  GridRange selection() const { return selection_; }
  int topRow() const { return topRow_; }
  void setTopRow(int row);
  int leftCol() const { return leftCol_; }
  void setLeftCol(int col);

  // The cell under a client point; col and row become -1 where no cell lies there (grid lines
  // belong to the cell left of / above them).
  void mouseToCell(int x, int y, int& col, int& row) const;
  // The client rectangle of a cell; all zero when the cell is not on screen.
  CellRect cellRect(int col, int row) const;

  bool editorMode() const;
  // Shows the in-place editor on the current cell when goEditing is set; false otherwise.
  bool showEditor();
  // Hides the editor, keeping (commit) or dropping what was typed.
  void hideEditor(bool commit);
  QLineEdit* inplaceEditor() const { return editor_; }

  void setOnDrawCell(DrawCellHandler handler) { onDrawCell_ = std::move(handler); }
  void setOnMouseDown(MouseDownHandler handler) { onMouseDown_ = std::move(handler); }

  // Repaints the whole grid now (the old platform's Repaint).
  void repaintNow();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Pixel start of a visible column/row in client coordinates, or -1 when scrolled away.
  int colLeft(int col) const;
  int rowTop(int row) const;
  int fixedWidth() const;
  int fixedHeight() const;
  int cellIndex(int col, int row) const { return row * colCount_ + col; }
  void resizeStorage(int newCols, int newRows);
  void clampCurrent();
  void updateScrollBars();
  int maxTopRow() const;
  int maxLeftCol() const;
  void moveCurrent(int col, int row, bool extend);
  void makeVisible(int col, int row);
  // The column whose right border lies under x inside the fixed rows, or -1.
  int sizingColumnAt(int x, int y) const;
  void paintCell(QPainter& painter, int col, int row, const CellRect& rect);
  void paintGridLines(QPainter& painter, int col, int row, const CellRect& rect);
  void placeEditor();

  int colCount_ = 5;
  int rowCount_ = 5;
  int fixedCols_ = 1;
  int fixedRows_ = 1;
  int defaultColWidth_ = 64;
  int defaultRowHeight_ = 24;
  std::vector<int> colWidths_;
  std::vector<int> rowHeights_;
  std::vector<QString> cells_;
  TGridOptions options_;
  QColor color_;
  QColor fixedColor_;
  bool defaultDrawing_ = true;

  int curCol_ = 1;
  int curRow_ = 1;
  GridRange selection_{1, 1, 1, 1};
  QPoint anchor_{1, 1};
  int topRow_ = 1;
  int leftCol_ = 1;
  bool selecting_ = false;
  int sizingCol_ = -1;  // column being widened by a drag, -1 when none
  int sizingOrigin_ = 0;
  bool updatingScrollBars_ = false;

  QLineEdit* editor_ = nullptr;
  int editCol_ = -1;
  int editRow_ = -1;

  DrawCellHandler onDrawCell_;
  MouseDownHandler onMouseDown_;
};

}  // namespace widgets

Q_DECLARE_OPERATORS_FOR_FLAGS(widgets::TGridOptions)
Q_DECLARE_OPERATORS_FOR_FLAGS(widgets::TGridDrawState)
