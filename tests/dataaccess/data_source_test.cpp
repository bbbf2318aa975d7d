// The data source's data-change rule: one report when the table has opened, one after each
// scroll, field change, record change and content change while open, none on close, none while
// the controls are held, one when they are released.
#include "dataaccess/dataaccess.h"
#include "fixtures.h"

using namespace dataaccess;
using kestrel_test::DataAccessTest;

namespace {

// The tests share one source bound to one table of three people. Setup leaves the table closed, so
// a test can measure the opening itself, and reportsOf() counts only the calls made during the
// action it is given.
class DataChangeRule : public DataAccessTest {
 protected:
  void SetUp() override {
    DataAccessTest::SetUp();
    startSession({peopleFolder("PEOPLE", {"Ann", "Bob", "Cid"})});
    db.setDatabaseName("db");
    db.setAliasName("PEOPLE");
    table.setDatabaseName("db");
    table.setTableName("people");
    table.setExclusive(true);
    source.setDataSet(&table);
    // These checks run inside every report, so a report sent too early in opening or too late in
    // closing fails even where the count is right. A failed ASSERT_NE leaves only this lambda,
    // before the report is counted.
    source.setOnDataChange([this](QObject* sender, TField* field) {
      EXPECT_EQ(sender, &source);
      ASSERT_NE(source.dataSet(), nullptr);
      EXPECT_TRUE(source.dataSet()->active()) << "reported while the table is closed";
      ++changes;
      lastField = field;
    });
  }
  // The number of reports `action` causes.
  template <typename F>
  int reportsOf(F action) {
    // Drops reports from earlier steps such as open(). lastField is not reset and keeps the field
    // of the latest report.
    changes = 0;
    action();
    return changes;
  }

  TDatabase db{"Database1"};
  TTable table{"Table1"};
  // Declared after the table, so it is destroyed before it.
  TDataSource source;
  int changes = 0;
  TField* lastField = nullptr;
};

TEST_F(DataChangeRule, OpeningReportsOnceAfterTheTableCountsAsOpen) {
  EXPECT_EQ(reportsOf([&] { table.open(); }), 1);
  EXPECT_EQ(lastField, nullptr);
}

TEST_F(DataChangeRule, ClosingAndBeingClosedReportNothing) {
  table.open();
  EXPECT_EQ(reportsOf([&] { table.close(); }), 0);
  EXPECT_EQ(reportsOf([&] { table.close(); }), 0);
  EXPECT_EQ(reportsOf([&] { db.close(); }), 0);
}

TEST_F(DataChangeRule, EachMoveToAnotherRecordReportsOnce) {
  table.open();
  EXPECT_EQ(reportsOf([&] { table.next(); }), 1);
  EXPECT_EQ(reportsOf([&] { table.last(); }), 1);
  // Already on the last record, so this only reaches the end: eof() turns true without a report.
  EXPECT_EQ(reportsOf([&] { table.next(); }), 0) << "no move past the last record";
  EXPECT_TRUE(table.eof());
  EXPECT_EQ(reportsOf([&] { table.first(); }), 1);
  EXPECT_EQ(reportsOf([&] { table.prior(); }), 0);
  EXPECT_EQ(reportsOf([&] { table.setRecNo(3); }), 1);
}

TEST_F(DataChangeRule, EditingReportsFieldAndRecordChanges) {
  table.open();
  EXPECT_EQ(reportsOf([&] { table.edit(); }), 0) << "a state change is no data change";
  EXPECT_EQ(reportsOf([&] { table.field(1)->setAsString("Ada"); }), 1);
  EXPECT_EQ(lastField, table.field(1));
  EXPECT_EQ(reportsOf([&] { table.post(); }), 1);
  // No edit() precedes this assignment after post(), yet it must be accepted and reported once.
  EXPECT_EQ(reportsOf([&] { table.field(1)->setAsString("Eve"); }), 1);
  EXPECT_EQ(reportsOf([&] { table.cancel(); }), 1);
  EXPECT_EQ(reportsOf([&] { table.insert(); }), 1);
  EXPECT_EQ(reportsOf([&] { table.cancel(); }), 1);
  EXPECT_EQ(reportsOf([&] { table.deleteRecord(); }), 1);
}

TEST_F(DataChangeRule, HeldControlsHearNothingAndReleaseReportsOnce) {
  table.open();
  std::vector<TDataEvent> forwarded;
  QObject::connect(&source, &TDataSource::dataEvent,
                   [&](TDataEvent e, TField*) { forwarded.push_back(e); });
  // The holds nest: two disables and one enable leave one hold. Without it the move, the
  // assignment, the post and the second move would give four reports.
  EXPECT_EQ(reportsOf([&] {
              table.disableControls();
              table.disableControls();
              table.next();
              table.field(1)->setAsString("Zed");
              table.post();
              table.last();
              table.enableControls();
            }),
            0)
      << "still held after one of two releases";
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(reportsOf([&] { table.enableControls(); }), 1);
  ASSERT_EQ(forwarded.size(), 1u);
  // Whatever happened during the hold, listeners get a single event for the whole data set, not a
  // replay of the separate ones.
  EXPECT_EQ(forwarded[0], TDataEvent::deDataSetChange);
}

TEST_F(DataChangeRule, ReleaseOfAClosedTableReportsNothing) {
  table.open();
  table.disableControls();
  table.close();
  EXPECT_EQ(reportsOf([&] { table.enableControls(); }), 0);
}

TEST_F(DataChangeRule, OpeningWhileHeldReportsOnlyAtRelease) {
  // The hold is taken on a closed table and must survive the opening.
  table.disableControls();
  EXPECT_EQ(reportsOf([&] { table.open(); }), 0);
  EXPECT_EQ(reportsOf([&] { table.enableControls(); }), 1);
}

TEST_F(DataChangeRule, ReopeningReportsAgain) {
  table.open();
  table.close();
  EXPECT_EQ(reportsOf([&] { table.open(); }), 1);
}

TEST_F(DataChangeRule, SourceStopsListeningToATableThatIsGone) {
  auto other = std::make_unique<TTable>("Table9");
  other->setDatabaseName("db");
  other->setTableName("people");
  source.setDataSet(other.get());
  other->open();
  // Destroys the table while it is open and still attached; the source must drop its pointer or it
  // would dangle.
  other.reset();
  EXPECT_EQ(source.dataSet(), nullptr);
  EXPECT_EQ(reportsOf([&] { table.open(); }), 0) << "no longer the source's table";
}

}  // namespace
