// The field comparison dialog over real tables: both grids filled from their own table, the
// type labels, the layout, that typing in the left grid reaches no table, and that the OK button
// and the close box both end the dialog.
#include "field_comparison/unit2.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>

#include "tests/column_selection/dialog_fixture.h"
#include "tests/headless_main.h"
#include "widgets/bit_btn.h"
#include "widgets/string_grid.h"

using dataaccess::TFieldType;
using field_comparison::FieldTypeLabel;
using field_comparison::TFieldDef;

int main(int argc, char** argv) {
  return headless_test::runHeadlessTests(argc, argv);
}

namespace {

// ---- type labels ------------------------------------------------------------------------------

struct LabelCase {
  TFieldType type;
  // Compared character for character, so the leading space in " ftBCD" counts; the grid rows
  // expected further down carry it too.
  const char* label;
};
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LabelCase; otherwise a failure would show the parameter's raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) {
  *os << dbengine::fieldTypeName(c.type);
}
class TypeLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TypeLabels, SixTypesHaveTheirOwnLabelAndTheRestAreUnknown) {
  EXPECT_EQ(FieldTypeLabel(GetParam().type).toStdString(), GetParam().label);
}

// The test name comes from the type alone, so listing a type twice would give two tests one name,
// which googletest rejects.
INSTANTIATE_TEST_SUITE_P(
    EveryType, TypeLabels,
    ::testing::Values(
        LabelCase{TFieldType::ftUnknown, "ftUnknown"}, LabelCase{TFieldType::ftString, "ftString"},
        LabelCase{TFieldType::ftSmallint, "ftUnknown"},
        LabelCase{TFieldType::ftInteger, "ftInteger"}, LabelCase{TFieldType::ftWord, "ftUnknown"},
        LabelCase{TFieldType::ftBoolean, "ftBoolean"}, LabelCase{TFieldType::ftFloat, "ftFloat"},
        LabelCase{TFieldType::ftCurrency, "ftUnknown"}, LabelCase{TFieldType::ftBCD, " ftBCD"},
        LabelCase{TFieldType::ftDate, "ftUnknown"}, LabelCase{TFieldType::ftTime, "ftUnknown"},
        LabelCase{TFieldType::ftDateTime, "ftDateTime"},
        LabelCase{TFieldType::ftBytes, "ftUnknown"}, LabelCase{TFieldType::ftVarBytes, "ftUnknown"},
        LabelCase{TFieldType::ftAutoInc, "ftUnknown"}, LabelCase{TFieldType::ftBlob, "ftUnknown"},
        LabelCase{TFieldType::ftMemo, "ftUnknown"}, LabelCase{TFieldType::ftGraphic, "ftUnknown"},
        LabelCase{TFieldType::ftFmtMemo, "ftUnknown"},
        LabelCase{TFieldType::ftParadoxOle, "ftUnknown"},
        LabelCase{TFieldType::ftDBaseOle, "ftUnknown"},
        LabelCase{TFieldType::ftTypedBinary, "ftUnknown"},
        LabelCase{TFieldType::ftFixedChar, "ftUnknown"},
        LabelCase{TFieldType::ftLargeint, "ftUnknown"}),
    [](const auto& info) { return std::string(dbengine::fieldTypeName(info.param.type)); });

// ---- the dialog -------------------------------------------------------------------------------

class FieldComparison : public ::testing::Test {
 protected:
  // The table names tell the number of columns, on which the expected row counts rest. Only
  // "three" gets a record; "five" stays empty, and the typing test relies on both.
  FieldComparison()
      : tables_(
            "create table three (A INT, B VARCHAR(10), C REAL);"
            "create table five (V INT, W NUMERIC(10,2), X DATETIME, Y BOOLEAN, Z DATE);"
            "create table seven (F1 INT, F2 TIME, F3 TEXT, F4 VARCHAR(3), F5 BIGINT, F6 SMALLINT,"
            " F7 BLOB);"
            "create table four (G1 VARCHAR(8), G2 VARCHAR(8), G3 VARCHAR(8), G4 VARCHAR(8));"
            "insert into three values (1, 'one', 1.5);") {}

  // The dialog's constructor takes no tables, so both globals are set before it is built. The
  // caller owns the dialog and must keep the tables alive while it exists; the tests declare the
  // tables first, so they are destroyed last. The wait uses EXPECT_TRUE because an ASSERT cannot
  // be used in a function that returns a value.
  std::unique_ptr<TFieldDef> showDialog(dataaccess::TTable* source,
                                        dataaccess::TTable* destination) {
    field_comparison::SourceTable = source;
    field_comparison::DestinationTable = destination;
    auto dialog = std::make_unique<TFieldDef>(nullptr);
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }

  // The grid's data rows as "name|label".
  static QStringList rows(const widgets::TStringGrid& grid) {
    QStringList out;
    // Row 0 holds the headings and column 0 is left out, so a field A of type INT reads as
    // "A|ftInteger".
    for (int r = 1; r < grid.rowCount(); ++r) out << grid.cell(1, r) + "|" + grid.cell(2, r);
    return out;
  }

  dialog_test::DialogTables tables_;
};

struct SidesCase {
  const char* name;
  const char* source;
  const char* destination;
  QStringList left;
  QStringList right;
};
void PrintTo(const SidesCase& c, std::ostream* os) {
  *os << c.name;
}
// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from FieldComparison.
class Sides : public FieldComparison, public ::testing::WithParamInterface<SidesCase> {};

TEST_P(Sides, EachGridListsItsOwnTable) {
  auto source = tables_.open(GetParam().source);
  auto destination = tables_.open(GetParam().destination);
  auto dialog = showDialog(source.get(), destination.get());
  EXPECT_EQ(rows(*dialog->S1), GetParam().left);
  EXPECT_EQ(rows(*dialog->S2), GetParam().right);
  for (auto* grid : {dialog->S1, dialog->S2}) {
    EXPECT_EQ(grid->cell(1, 0), "FieldName");
    EXPECT_EQ(grid->cell(2, 0), "FieldType");
    EXPECT_EQ(grid->colWidths(0), 20);
    EXPECT_EQ(grid->colWidths(1), 100);
  }
  // The last column is checked outside the loop because its width differs by one pixel between the
  // grids.
  EXPECT_EQ(dialog->S1->colWidths(2), 65);
  EXPECT_EQ(dialog->S2->colWidths(2), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Sides,
    ::testing::Values(SidesCase{"ThreeAgainstFive",
                                "three",
                                "five",
                                {"A|ftInteger", "B|ftString", "C|ftFloat"},
                                {"V|ftInteger", "W| ftBCD", "X|ftDateTime", "Y|ftBoolean",
                                 "Z|ftUnknown"}},
                      SidesCase{"SevenAgainstFour",
                                "seven",
                                "four",
                                {"F1|ftInteger", "F2|ftUnknown", "F3|ftUnknown", "F4|ftString",
                                 "F5|ftUnknown", "F6|ftUnknown", "F7|ftUnknown"},
                                {"G1|ftString", "G2|ftString", "G3|ftString", "G4|ftString"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FieldComparison, TypingInTheLeftGridReachesNoTable) {
  auto source = tables_.open("three");
  auto destination = tables_.open("five");
  auto dialog = showDialog(source.get(), destination.get());
  widgets::TStringGrid& left = *dialog->S1;
  left.setFocus();
  // Column first, then row. Row 0 is the heading, so row 2 is the second field, B, which is index
  // 1 in the table checks below.
  left.setCurrentCell(1, 2);
  QTest::keyClick(&left, 'R');  // the first key opens the editor
  ASSERT_TRUE(left.editorMode());
  QTest::keyClicks(left.inplaceEditor(), "ENAMED");
  QTest::keyClick(left.inplaceEditor(), Qt::Key_Return);
  EXPECT_EQ(left.cell(1, 2), "RENAMED");
  // The dialog is destroyed before the tables are looked at, so a write made only on closing would
  // be caught as well.
  dialog.reset();

  EXPECT_EQ(source->field(1)->fieldName(), "B");
  EXPECT_EQ(source->fieldDefs().at(1).name, "B");
  source->first();
  EXPECT_EQ(source->field(1)->displayText(), "one");
  EXPECT_EQ(source->recordCount(), 1);
  // A second opening reads the field name from the database again, where the source object could
  // still hold the names it loaded earlier.
  auto fresh = tables_.open("three");
  EXPECT_EQ(fresh->field(1)->fieldName(), "B");
  EXPECT_EQ(destination->recordCount(), 0);
}

TEST_F(FieldComparison, TheRightGridCannotBeTypedInto) {
  auto source = tables_.open("three");
  auto destination = tables_.open("five");
  auto dialog = showDialog(source.get(), destination.get());
  widgets::TStringGrid& right = *dialog->S2;
  right.setFocus();
  right.setCurrentCell(1, 1);
  // Tries both a typed character and F2, as either could open an editor. The cell must still show
  // V, the first field of "five".
  QTest::keyClicks(&right, "X");
  QTest::keyClick(&right, Qt::Key_F2);
  EXPECT_FALSE(right.editorMode());
  EXPECT_EQ(right.cell(1, 1), "V");
}

TEST_F(FieldComparison, FormAndControlsStandWhereTheyBelong) {
  auto source = tables_.open("three");
  auto destination = tables_.open("five");
  auto dialog = showDialog(source.get(), destination.get());
  EXPECT_EQ(dialog->windowTitle(), "FieldDef");
  EXPECT_EQ(dialog->size(), QSize(425, 258));
  // Equal minimum and maximum sizes keep the user from resizing the form, so the fixed positions
  // below hold.
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
  EXPECT_EQ(dialog->GroupBox1->geometry(), QRect(0, 0, 425, 258));
  EXPECT_EQ(dialog->Label1->text(), "SOURCE");
  EXPECT_EQ(dialog->Label1->geometry(), QRect(80, 16, 45, 13));
  EXPECT_EQ(dialog->Label2->text(), "DESTINATION");
  EXPECT_EQ(dialog->Label2->geometry(), QRect(280, 16, 73, 13));
  EXPECT_EQ(dialog->S1->geometry(), QRect(8, 32, 201, 169));
  // The left grid ends at 8 + 201 = 209 and this one starts at 216, a gap of 7; it ends at 417,
  // which leaves 8 of the form's 425 pixels, the same margin as on the left.
  EXPECT_EQ(dialog->S2->geometry(), QRect(216, 32, 201, 169));
  EXPECT_TRUE(dialog->S1->options() & widgets::goEditing);
  EXPECT_FALSE(dialog->S2->options() & widgets::goEditing);
  EXPECT_EQ(dialog->BitBtn1->geometry(), QRect(184, 208, 75, 25));
  EXPECT_EQ(dialog->BitBtn1->text(), "OK");
  EXPECT_TRUE(dialog->BitBtn1->isDefault());
}

// The OK button and the close box both return from ShowFieldDefDialog, the dialog gone.
class Endings : public FieldComparison, public ::testing::WithParamInterface<bool> {};

// ShowFieldDefDialog returns only after the dialog has ended, so the click or close has to come
// from a timer set up beforehand that fires while the dialog's event loop runs.
TEST_P(Endings, ShowingReturnsAndTheDialogIsDestroyed) {
  auto source = tables_.open("seven");
  auto destination = tables_.open("four");
  // A QPointer turns null when its object is destroyed, but it also starts null. That is why acted
  // is asserted before seen is checked: without it, a dialog that never appeared would pass as
  // destroyed.
  QPointer<TFieldDef> seen;
  bool acted = false;
  // The function captures itself by reference to be able to call itself again, so it must outlive
  // the pending timer. The timer's lambda copies triesLeft, because that parameter is gone by the
  // time the timer fires.
  std::function<void(int)> poll = [&](int triesLeft) {
    QTimer::singleShot(10, [&, triesLeft] {
      // The active modal widget is null until the dialog is up, and the cast turns down a modal
      // window of another class; in both cases the poll tries again.
      if (auto* dialog = qobject_cast<TFieldDef*>(QApplication::activeModalWidget())) {
        seen = dialog;
        acted = true;
        // One heading row plus the fields: 7 + 1 for "seven" and 4 + 1 for "four".
        EXPECT_EQ(dialog->S1->rowCount(), 8);
        EXPECT_EQ(dialog->S2->rowCount(), 5);
        if (GetParam())
          QTest::mouseClick(dialog->BitBtn1, Qt::LeftButton);
        else
          dialog->close();
      } else if (triesLeft > 0) {
        poll(triesLeft - 1);
      }
    });
  };
  // With 10 ms between looks, 500 retries give the dialog about five seconds to appear.
  poll(500);
  field_comparison::ShowFieldDefDialog(source.get(), destination.get());
  ASSERT_TRUE(acted) << "the dialog never showed";
  EXPECT_TRUE(seen.isNull());
  // This test never sets the globals itself, so these checks show that ShowFieldDefDialog stored
  // its arguments there and left them in place after returning.
  EXPECT_EQ(field_comparison::SourceTable, source.get());
  EXPECT_EQ(field_comparison::DestinationTable, destination.get());
}

// The parameter picks the way out: true clicks BitBtn1, false calls close().
INSTANTIATE_TEST_SUITE_P(OkAndCloseBox, Endings, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OkButton" : "CloseBox"; });

}  // namespace
