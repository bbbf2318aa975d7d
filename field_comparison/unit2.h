// Module Unit2: the field comparison dialog shown before an import moves records. It lists the
// fields of the source (left, "SOURCE") and the destination (right, "DESTINATION") side by side,
// each with its name and a type label; row n on the left feeds row n on the right. It only
// informs: the left grid can be typed into, but nothing typed reaches a table.
//
//   field_comparison::ShowFieldDefDialog(Table2, Table1);   // modal; returns when closed
#pragma once

#include <QDialog>
#include <QString>

#include "dataaccess/dataaccess.h"

class QGroupBox;
class QLabel;

namespace widgets {
class TBitBtn;
class TStringGrid;
}  // namespace widgets

namespace field_comparison {

// The tables listed in the left and the right grid; not owned. Kept after the dialog is gone.
extern dataaccess::TTable* SourceTable;
extern dataaccess::TTable* DestinationTable;

// "ftString", "ftInteger", "ftBoolean", "ftFloat", " ftBCD" (leading blank), "ftDateTime";
// "ftUnknown" for every other type.
QString FieldTypeLabel(dataaccess::TFieldType type);

class TFieldDef : public QDialog {
  Q_OBJECT
 public:
  // Builds the form and runs FormCreate, which reads SourceTable and DestinationTable.
  explicit TFieldDef(QWidget* owner = nullptr);
  ~TFieldDef() override;

  QGroupBox* GroupBox1 = nullptr;
  widgets::TStringGrid* S1 = nullptr;
  widgets::TStringGrid* S2 = nullptr;
  widgets::TBitBtn* BitBtn1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;

  void FormCreate(QObject* sender);
  // Does nothing; the button's modal result closes the dialog.
  void BitBtn1Click(QObject* sender);
};

// Shows the dialog modally for the two tables and destroys it afterwards, also when showing ends
// in an exception, which then propagates.
void ShowFieldDefDialog(dataaccess::TTable* source, dataaccess::TTable* destination);

}  // namespace field_comparison
