// Module Unit2: the field comparison dialog; see unit2.h.
#include "field_comparison/unit2.h"

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <memory>

#include "widgets/bit_btn.h"
#include "widgets/form.h"
#include "widgets/string_grid.h"

namespace field_comparison {

// ShowFieldDefDialog sets both before it builds the dialog, and FormCreate reads them; either may
// be null.
dataaccess::TTable* SourceTable = nullptr;
dataaccess::TTable* DestinationTable = nullptr;

namespace {

constexpr QSize kClientSize(425, 258);

// Row 0 and column 0 are fixed and serve as headings. The five rows are only a starting size,
// since fillGrid sets the count to match the table.
widgets::TStringGrid* makeGrid(QWidget* parent, const QString& name, int left, int width,
                               bool editing) {
  auto* grid = new widgets::TStringGrid(parent);
  grid->setObjectName(name);
  grid->setGeometry(left, 32, 201, 169);
  grid->setColCount(3);
  grid->setRowCount(5);
  grid->setFixedCols(1);
  grid->setFixedRows(1);
  grid->setDefaultColWidth(width);
  grid->setDefaultRowHeight(24);
  widgets::TGridOptions options =
      widgets::TGridOptions(widgets::goFixedVertLine) | widgets::goFixedHorzLine |
      widgets::goVertLine | widgets::goHorzLine | widgets::goRangeSelect | widgets::goColSizing;
  if (editing) options |= widgets::goEditing;
  grid->setOptions(options);
  return grid;
}

QLabel* makeLabel(QWidget* parent, const QString& name, const QString& text, QRect place) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(place);
  return label;
}

// Fills one grid with a table's field names and type labels, one row per field.
void fillGrid(widgets::TStringGrid* grid, dataaccess::TTable* table) {
  // A null table counts as having no fields, leaving just the heading row.
  const int fields = table ? table->fieldCount() : 0;
  grid->setRowCount(fields + 1);
  grid->setCell(1, 0, QStringLiteral("FieldName"));
  grid->setCell(2, 0, QStringLiteral("FieldType"));
  // Columns 0 and 1 get their own widths; column 2 keeps the default from makeGrid. On the left
  // that makes 20 + 100 + 65 = 185 of the grid's 201 pixels.
  grid->setColWidths(0, 20);
  grid->setColWidths(1, 100);
  if (!table) return;
  const QList<dataaccess::TFieldDef> defs = table->fieldDefs();
  for (int i = 1; i <= fields; ++i) {
    // Row i shows field i - 1, because row 0 holds the titles. Names come from the fields but
    // types from the definitions, a separate list that may be shorter; a row beyond its end gets a
    // name and no type label.
    grid->setCell(1, i, table->field(i - 1)->fieldName());
    if (i - 1 < defs.size()) grid->setCell(2, i, FieldTypeLabel(defs[i - 1].dataType));
  }
}

}  // namespace

// The result is meant for display: several types share "ftUnknown", so a label can't be turned
// back into a type.
QString FieldTypeLabel(dataaccess::TFieldType type) {
  using dataaccess::TFieldType;
  switch (type) {
    case TFieldType::ftString:
      return QStringLiteral("ftString");
    case TFieldType::ftInteger:
      return QStringLiteral("ftInteger");
    case TFieldType::ftBoolean:
      return QStringLiteral("ftBoolean");
    case TFieldType::ftFloat:
      return QStringLiteral("ftFloat");
    case TFieldType::ftBCD:
      return QStringLiteral(" ftBCD");
    case TFieldType::ftDateTime:
      return QStringLiteral("ftDateTime");
    default:
      return QStringLiteral("ftUnknown");
  }
}

// The widgets are children of the dialog or of GroupBox1, so Qt deletes them with it and the
// pointers need no cleanup.
TFieldDef::TFieldDef(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("FieldDef"));
  setWindowTitle(QStringLiteral("FieldDef"));
  widgets::setUpFixedDialog(this, kClientSize);

  GroupBox1 = new QGroupBox(this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(QRect(QPoint(0, 0), kClientSize));
  S1 = makeGrid(GroupBox1, QStringLiteral("S1"), 8, 65, true);
  S2 = makeGrid(GroupBox1, QStringLiteral("S2"), 216, 64, false);
  BitBtn1 = new widgets::TBitBtn(widgets::TBitBtn::bkOK, GroupBox1);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry(184, 208, 75, 25);
  // Passing `this` as context ends the connection with the dialog, so the captured pointer can't
  // outlive it.
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(BitBtn1); });
  Label1 = makeLabel(GroupBox1, QStringLiteral("Label1"), QStringLiteral("SOURCE"),
                     QRect(80, 16, 45, 13));
  Label2 = makeLabel(GroupBox1, QStringLiteral("Label2"), QStringLiteral("DESTINATION"),
                     QRect(280, 16, 73, 13));

  setTabOrder(S1, S2);
  setTabOrder(S2, BitBtn1);
  S1->setFocus(Qt::OtherFocusReason);
  widgets::centreOnDesktop(this);

  // This has to follow makeGrid for S1 and S2, as FormCreate writes into both grids.
  FormCreate(this);
}

TFieldDef::~TFieldDef() = default;

// The sender is ignored. The grids take a snapshot of the tables' fields, so later changes to a
// table don't show until this runs again.
void TFieldDef::FormCreate(QObject*) {
  fillGrid(S1, SourceTable);
  fillGrid(S2, DestinationTable);
}

void TFieldDef::BitBtn1Click(QObject*) {}

void ShowFieldDefDialog(dataaccess::TTable* source, dataaccess::TTable* destination) {
  // Both pointers must be set before the dialog is constructed, because its constructor already
  // fills the grids from them.
  SourceTable = source;
  DestinationTable = destination;
  auto dialog = std::make_unique<TFieldDef>(nullptr);
  // Blocks until the dialog closes. The result is dropped, so the caller can't tell how the user
  // closed it.
  dialog->exec();
}

}  // namespace field_comparison
