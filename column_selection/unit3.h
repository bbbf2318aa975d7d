// Module Unit3: the column selection dialog. It lists the fields of an open table, every one
// marked; the user unmarks or marks fields with the left mouse button on their marker boxes and
// confirms with "&Yes", which leaves "select <marked names joined by ','> from <table>" in
// ColumnQuery. "Cancel", Esc and the close box leave ColumnQuery empty.
//
//   column_selection::ShowColumnSelection(Table1);       // modal
//   if (!column_selection::ColumnQuery.isEmpty()) ...    // the user confirmed
//
// A name goes into the text as it stands where the table's database reads that bare word as
// exactly this field or table, and quoted as an identifier where it would not (blanks, quotes,
// reserved words, letters whose case the database folds). The tick picture drawn in marked boxes is
// CheckBitmap (check_bitmap.h), loaded at start.
#pragma once

#include <QDialog>
#include <QString>

#include "widgets/string_grid.h"

class QGroupBox;
class QPainter;

namespace dataaccess {
class TTable;
}
namespace widgets {
class TBitBtn;
}

namespace column_selection {

// The table whose fields the dialog lists; not owned.
extern dataaccess::TTable* SelectionTable;
// Empty, or the select text built by the "&Yes" button during the last dialog.
extern QString ColumnQuery;
// The marker cell texts of a marked ("check") and an unmarked ("nocheck") field.
extern QString CheckedMark;
extern QString UncheckedMark;

class TCOL_SEL : public QDialog {
  Q_OBJECT
 public:
  // Builds the form and runs FormCreate, which reads SelectionTable.
  explicit TCOL_SEL(QWidget* owner = nullptr);
  ~TCOL_SEL() override;

  QGroupBox* GroupBox1 = nullptr;
  widgets::TStringGrid* S1 = nullptr;
  widgets::TBitBtn* BitBtn1 = nullptr;
  widgets::TBitBtn* BitBtn2 = nullptr;

  void FormCreate(QObject* sender);
  void S1DrawCell(QObject* sender, QPainter& canvas, int aCol, int aRow,
                  const widgets::CellRect& rect, widgets::TGridDrawState state);
  void S1MouseDown(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x,
                   int y);
  void BitBtn1Click(QObject* sender);
};

// Shows the dialog modally for `table` (kept in SelectionTable) and destroys it afterwards, also
// when showing ends in an exception, which then propagates. The outcome is ColumnQuery.
void ShowColumnSelection(dataaccess::TTable* table);

// The box drawn in a marker cell: centred, 12 pixels across (13 for odd cell sizes) for cells of
// 22 pixels and more, the cell less twice its quarter below that. Right/bottom exclusive.
widgets::CellRect MarkerBox(const widgets::CellRect& cell);

// The module's end step: empties ColumnQuery, CheckedMark and UncheckedMark. Runs by itself when
// the program ends.
void FinalizeColumnSelection();

}  // namespace column_selection
