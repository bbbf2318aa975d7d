// The data grid over a real dBASE table, driven through real key and mouse events: editing
// stores the value once the row changes, Ctrl+Del asks first, the grid and the table follow each
// other, it stands still while controls are held, and a large table is read only where shown.
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QtTest/QTest>

#include "dataaccess/dataaccess.h"
#include "fixtures.h"
#include "widgets/db_grid.h"
#include "widgets/message_box.h"

using namespace dataaccess;
using kestrel_test::DataAccessTest;
using widgets::DBGridModel;
using widgets::TDBGrid;

namespace {

// Fixture that wires a database, a table, a data source and a grid together, so each test drives
// the real chain and checks both ends of it, the grid model and the table.
class GridTest : public DataAccessTest {
 protected:
  // The session has to run on the alias before the table opens, and the shared name "db" ties the
  // table to the database component.
  void openOn(const dbengine::Alias& alias) {
    startSession({alias});
    db.setDatabaseName("db");
    db.setAliasName(QString::fromStdString(alias.name));
    table.setDatabaseName("db");
    table.setTableName("people");
    source.setDataSet(&table);
    grid.setDataSource(&source);
    grid.resize(400, 300);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    // Opened only after the grid is connected and on screen, so the rows reach the grid through
    // the table's own notification, not through a fresh attachment.
    table.open();
    QApplication::processEvents();  // paints, as the event loop would
  }
  void openPeople(const std::vector<std::string>& names) { openOn(peopleFolder("PEOPLE", names)); }
  QModelIndex cell(int row, int column) const { return grid.model()->index(row, column); }
  // Scrolls first because visualRect works in viewport coordinates: the centre of a row scrolled
  // out of view would lie outside the widget. The click goes to the viewport, which is where an
  // item view receives its mouse events.
  void clickCell(int row, int column) {
    grid.scrollTo(cell(row, column));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                      grid.visualRect(cell(row, column)).center());
  }
  QString shown(int row, int column) const { return cell(row, column).data().toString(); }
  // Answers confirmations with `answer` and records every box.
  void answerBoxes(QMessageBox::StandardButton answer) {
    // The hook captures this, so it must not outlive the fixture; the base TearDown clears it
    // before the members are destroyed.
    widgets::setMessageHook([this, answer](const widgets::MessageRequest& r) {
      boxes.push_back(r);
      // Errors and other notices get Ok whatever the answer is, so only a question is steered by
      // the test.
      return r.kind == widgets::MessageKind::Confirmation ? answer : QMessageBox::Ok;
    });
  }
  // Return commits through a queued call of the delegate; let it run.
  void pressReturnInEditor() {
    // The key goes to whatever has the focus, which is the open editor and not the grid.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QApplication::processEvents();
  }
  // Makes the cell current, opens an editor on it and types `text` into it.
  void typeInto(int row, int column, const QString& text) {
    // Leaves the editor open with the text uncommitted; the caller decides whether Return, Tab, a
    // click elsewhere or closing the table ends it.
    grid.setFocus();
    grid.setCurrentIndex(cell(row, column));
    grid.edit(grid.currentIndex());
    // The editor is found through the focus; the cast gives null when no line edit holds it, which
    // the assertion then reports.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr) << "no editor opened";
    // Selecting everything makes the typed text replace the old value: "Amy" over "Ann" gives
    // "Amy", not "AnnAmy".
    editor->selectAll();
    QTest::keyClicks(editor, text);
  }

  // Members are destroyed in reverse order, so the grid goes first, then the source, the table and
  // the database, each before the one it refers to.
  TDatabase db{"Database1"};
  TTable table{"Table1"};
  TDataSource source;
  TDBGrid grid;
  std::vector<widgets::MessageRequest> boxes;
};

TEST_F(GridTest, ShowsTitlesAndRowsFromTheFirstRecord) {
  openPeople({"Ann", "Bob", "Cid"});
  EXPECT_EQ(grid.model()->rowCount(), 3);
  EXPECT_EQ(grid.model()->headerData(0, Qt::Horizontal).toString(), "ID");
  EXPECT_EQ(grid.model()->headerData(1, Qt::Horizontal).toString(), "NAME");
  EXPECT_EQ(shown(2, 1), "Cid");
  EXPECT_EQ(grid.currentIndex().row(), 0);
  // The triangle in the row header marks the current record while it is only being browsed.
  EXPECT_EQ(grid.model()->headerData(0, Qt::Vertical).toString(), QString::fromUtf8("\u25B6"));
  EXPECT_EQ(grid.horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
}

TEST_F(GridTest, EditStoresTheValueWhenMovingToAnotherRow) {
  openPeople({"Ann", "Bob", "Cid"});
  clickCell(1, 1);
  // Grid rows count from 0 and record numbers from 1, so row 1 is record 2.
  EXPECT_EQ(table.recNo(), 2) << "clicking a row moves the table";
  typeInto(1, 1, "Zoe");
  // This one click has to do two things: commit the text still in the editor, then post the record
  // because the row changes.
  clickCell(2, 1);
  EXPECT_EQ(table.state(), TDataSetState::dsBrowse) << "moving to another row posted";
  EXPECT_EQ(table.recNo(), 3);
  EXPECT_EQ(shown(1, 1), "Zoe");
  // Reopening and reading record 2 through the table shows that the value survived outside the
  // grid and the open dataset.
  table.close();
  table.open();
  table.setRecNo(2);
  EXPECT_EQ(table.field(1)->displayText(), "Zoe") << "stored in the file";
}

TEST_F(GridTest, TabFromTheEditorCommitsAndLeavingTheRowPosts) {
  openPeople({"Ann", "Bob"});
  typeInto(0, 0, "7");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(grid.currentIndex(), cell(0, 1));
  // Tab hands the value to the field, but the record stays in edit until the row is left; the
  // header shows "I" meanwhile.
  EXPECT_EQ(table.state(), TDataSetState::dsEdit) << "same row: not posted yet";
  EXPECT_EQ(grid.model()->headerData(0, Qt::Vertical).toString(), "I");
  EXPECT_EQ(shown(0, 0), "7");
  typeInto(0, 1, "Amy");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // last column: on to the next row
  EXPECT_EQ(grid.currentIndex(), cell(1, 0));
  EXPECT_EQ(table.state(), TDataSetState::dsBrowse);
  EXPECT_EQ(table.recNo(), 2);
  // Both values went in with the single post, so the first record is read back through the table
  // for each column.
  table.first();
  EXPECT_EQ(table.field(0)->displayText(), "7");
  EXPECT_EQ(table.field(1)->displayText(), "Amy");
}

TEST_F(GridTest, TabMovesBetweenColumns) {
  openPeople({"Ann", "Bob"});
  grid.setFocus();
  grid.setCurrentIndex(cell(0, 0));
  QTest::keyClick(&grid, Qt::Key_Tab);
  EXPECT_EQ(grid.currentIndex(), cell(0, 1));
}

TEST_F(GridTest, EscapeDropsTheEdit) {
  openPeople({"Ann", "Bob"});
  typeInto(0, 1, "Amy");
  pressReturnInEditor();
  EXPECT_EQ(table.state(), TDataSetState::dsEdit);
  EXPECT_EQ(grid.model()->headerData(0, Qt::Vertical).toString(), "I");
  // Return has already closed the editor, so Escape reaches the grid itself and cancels the whole
  // record edit, bringing "Ann" back.
  QTest::keyClick(&grid, Qt::Key_Escape);
  EXPECT_EQ(table.state(), TDataSetState::dsBrowse);
  EXPECT_EQ(shown(0, 1), "Ann");
}

TEST_F(GridTest, TextThatDoesNotFitTheFieldIsRefusedWithItsMessage) {
  openPeople({"Ann"});
  answerBoxes(QMessageBox::Ok);
  typeInto(0, 0, "abc");
  pressReturnInEditor();
  // A fatal check, because the lines below index boxes[0] and must not run on an empty list.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, widgets::MessageKind::Error);
  EXPECT_EQ(boxes[0].text, "'abc' is not a valid integer value for field 'ID'");
  // The refused text leaves no edit pending, and the cell shows the stored 1 again.
  EXPECT_EQ(table.state(), TDataSetState::dsBrowse);
  EXPECT_EQ(shown(0, 0), "1");
}

struct DeleteCase {
  QMessageBox::StandardButton answer;
  // Counted from the three records the test starts with: 2 after Yes, 3 after No.
  int rowsAfter;
};

class GridDelete : public GridTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(GridDelete, CtrlDelAsksAndDeletesOnlyOnYes) {
  openPeople({"Ann", "Bob", "Cid"});
  answerBoxes(GetParam().answer);
  // The click makes Bob's row the current record, which is the one Ctrl+Del acts on.
  clickCell(1, 0);
  QTest::keyClick(&grid, Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, widgets::MessageKind::Confirmation);
  EXPECT_EQ(boxes[0].text, "Delete record?");
  EXPECT_EQ(table.recordCount(), GetParam().rowsAfter);
  EXPECT_EQ(grid.model()->rowCount(), GetParam().rowsAfter);
  // After Yes, Cid moves up into row 1; after No, Bob is still there.
  EXPECT_EQ(shown(1, 1), GetParam().rowsAfter == 2 ? "Cid" : "Bob");
}

INSTANTIATE_TEST_SUITE_P(Answers, GridDelete,
                         ::testing::Values(DeleteCase{QMessageBox::Yes, 2},
                                           DeleteCase{QMessageBox::No, 3}),
                         [](const auto& info) {
                           // Gives the two cases readable test names, ending in Yes and No.
                           return std::string(info.param.answer == QMessageBox::Yes ? "Yes" : "No");
                         });

TEST_F(GridTest, DownFromTheLastRowAppendsAndTheNewRecordIsPostedOnLeaving) {
  openPeople({"Ann"});
  grid.setFocus();
  grid.setCurrentIndex(cell(0, 1));
  // Down on the last row has no row to go to, so the grid starts an insert; the model counts the
  // unposted record at once, giving 2 rows.
  QTest::keyClick(&grid, Qt::Key_Down);
  EXPECT_EQ(table.state(), TDataSetState::dsInsert);
  EXPECT_EQ(grid.model()->rowCount(), 2);
  EXPECT_EQ(grid.currentIndex().row(), 1);
  EXPECT_EQ(grid.model()->headerData(1, Qt::Vertical).toString(), "*");
  typeInto(1, 1, "Bob");
  pressReturnInEditor();
  // Going up leaves the new row, which posts it just as leaving an edited row does.
  QTest::keyClick(&grid, Qt::Key_Up);
  EXPECT_EQ(table.state(), TDataSetState::dsBrowse);
  EXPECT_EQ(table.recordCount(), 2);
  EXPECT_EQ(shown(1, 1), "Bob");
}

TEST_F(GridTest, GridFollowsTheTable) {
  openPeople({"Ann", "Bob", "Cid", "Dan"});
  // Moved from the table's side this time: record 3 is grid row 2, and the marker leaves row 0.
  table.setRecNo(3);
  EXPECT_EQ(grid.currentIndex().row(), 2);
  EXPECT_EQ(grid.model()->headerData(2, Qt::Vertical).toString(), QString::fromUtf8("\u25B6"));
  EXPECT_TRUE(grid.model()->headerData(0, Qt::Vertical).toString().isEmpty());
  table.last();
  EXPECT_EQ(grid.currentIndex().row(), 3);
}

TEST_F(GridTest, HeldControlsKeepTheGridStillUntilReleased) {
  openPeople({"Ann", "Bob", "Cid"});
  table.disableControls();
  table.last();
  // Assigning to the field puts the table into edit by itself, so post can follow directly.
  table.field(1)->setAsString("Cy");
  table.post();
  EXPECT_EQ(grid.currentIndex().row(), 0);
  EXPECT_EQ(shown(2, 1), "Cid") << "still what it showed";
  // Releasing the controls brings the grid up to date in one go, both the position (row 2) and the
  // changed value.
  table.enableControls();
  EXPECT_EQ(grid.currentIndex().row(), 2);
  EXPECT_EQ(shown(2, 1), "Cy");
}

TEST_F(GridTest, ClosingTheTableEmptiesTheGridAndDropsAnOpenEditor) {
  openPeople({"Ann"});
  typeInto(0, 1, "Lost");
  table.close();
  EXPECT_EQ(grid.model()->rowCount(), 0);
  EXPECT_EQ(grid.model()->columnCount(), 0);
  // Runs whatever closing the table queued, so a late commit from the dropped editor would show up
  // in the checks after reopening.
  QApplication::processEvents();
  table.open();
  EXPECT_EQ(shown(0, 1), "Ann");
  EXPECT_EQ(table.state(), TDataSetState::dsBrowse);
}

TEST_F(GridTest, LargeTableIsReadOnlyWhereShown) {
  const auto dir = folder() / "big";
  std::filesystem::create_directories(dir);
  // Large enough that holding every row in the model would break the cache limit checked below.
  constexpr std::int64_t kRows = 1'000'000;
  kestrel_test::writeDbf(
      dir / "people.dbf", {{"ID", 'N', 7}, {"NAME", 'C', 10}}, kRows, [](std::int64_t r) {
        // The widest values still fit their fields: "1000000" fills the 7 of ID, and "n1000000"
        // takes 8 of the 10 in NAME.
        return kestrel_test::DbfRecord{std::to_string(r + 1), "n" + std::to_string(r + 1)};
      });
  openOn(dbengine::Alias{"BIG", "DBASE", {{"PATH", dir.string()}}});
  auto* model = grid.gridModel();
  EXPECT_EQ(model->rowCount(), kRows);
  QApplication::processEvents();
  // The most rows the model may hold at a time: the rows in a block times the blocks it keeps.
  const int bound = DBGridModel::kBlockRows * DBGridModel::kMaxBlocks;
  // Guards against a trivial pass: painting must have read some rows for the limit to mean
  // anything.
  EXPECT_GT(model->cachedRowCount(), 0);
  EXPECT_LE(model->cachedRowCount(), bound);
  table.last();
  QApplication::processEvents();
  EXPECT_EQ(shown(kRows - 1, 1), "n1000000");
  EXPECT_EQ(grid.currentIndex().row(), kRows - 1);
  // Touches 50 rows spread 20,000 apart (0, 20000, up to 980000), so the reads keep landing far
  // from each other and the cache has to stay within its limit.
  for (int row = 0; row < kRows; row += kRows / 50) (void)shown(row, 0);
  EXPECT_LE(model->cachedRowCount(), bound);
}

}  // namespace
