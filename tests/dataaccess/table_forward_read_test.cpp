// TTable::readForward over a real dBASE folder: every record in table order whatever the block
// size, a pending edit posted first, and the table left where a walk by next() leaves it, also
// when the consumer of the records fails part-way.
#include <string>
#include <vector>

#include "dataaccess/dataaccess.h"
#include "fixtures.h"

using namespace dataaccess;
using kestrel_test::DataAccessTest;

namespace {

const std::vector<std::string> kNames = {"Ann", "Bob", "Cid", "Dan", "Eve"};

std::string nameOf(const dbengine::Row& row) {
  return std::get<std::string>(row.at(1));
}

class ForwardRead : public DataAccessTest {
 protected:
  void openPeople(TTable& t, const std::vector<std::string>& names) {
    startSession({peopleFolder("PEOPLE", names)});
    t.setDatabaseName("PEOPLE");
    t.setTableName("people");
    t.open();
  }
};

struct BlockCase {
  const char* name;
  std::size_t blockRows;
};

class ForwardReadBlocks : public ForwardRead, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(ForwardReadBlocks, HandsOnEveryRecordInOrderAndEndsPastTheLast) {
  TTable t("Table2");
  openPeople(t, kNames);
  t.setRecNo(3);
  std::vector<std::string> seen;
  t.readForward(GetParam().blockRows,
                [&](const dbengine::Row& row) { seen.push_back(nameOf(row)); });
  EXPECT_EQ(seen, kNames) << "from the first record, wherever the table stood";
  EXPECT_TRUE(t.eof());
  EXPECT_FALSE(t.bof());
  EXPECT_EQ(t.recNo(), 5);
  EXPECT_EQ(t.field(1)->displayText(), "Eve") << "the fields show the last record";
}

// The consumer fails at each record in turn: the table stands on that record, its fields show
// it, and a later walk starts afresh.
TEST_P(ForwardReadBlocks, StandsOnTheRecordWhoseConsumerFailed) {
  TTable t("Table2");
  openPeople(t, kNames);
  for (int failAt = 1; failAt <= 5; ++failAt) {
    SCOPED_TRACE(failAt);
    int handed = 0;
    EXPECT_THROW(t.readForward(GetParam().blockRows,
                               [&](const dbengine::Row&) {
                                 if (++handed == failAt) throw std::runtime_error("full disk");
                               }),
                 std::runtime_error);
    EXPECT_EQ(t.recNo(), failAt);
    EXPECT_FALSE(t.eof());
    EXPECT_EQ(t.bof(), failAt == 1);
    EXPECT_EQ(t.field(1)->displayText().toStdString(), kNames[failAt - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ForwardReadBlocks,
                         ::testing::Values(BlockCase{"One", 1}, BlockCase{"Two", 2},
                                           BlockCase{"AllButOne", 4}, BlockCase{"All", 5},
                                           BlockCase{"MoreThanAll", 1000},
                                           BlockCase{"ZeroMeansOne", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardRead, PostsAPendingEditBeforeReading) {
  TTable t("Table2");
  openPeople(t, kNames);
  t.setRecNo(2);
  t.field(1)->setAsString("Bea");
  std::vector<std::string> seen;
  t.readForward(2, [&](const dbengine::Row& row) { seen.push_back(nameOf(row)); });
  EXPECT_EQ(t.state(), TDataSetState::dsBrowse);
  EXPECT_EQ(seen, (std::vector<std::string>{"Ann", "Bea", "Cid", "Dan", "Eve"}));
}

TEST_F(ForwardRead, EmptyTableHandsOnNothingAndIsBothEofAndBof) {
  TTable t("Table2");
  openPeople(t, {});
  int handed = 0;
  t.readForward(16, [&](const dbengine::Row&) { ++handed; });
  EXPECT_EQ(handed, 0);
  EXPECT_TRUE(t.eof() && t.bof());
  EXPECT_EQ(t.recNo(), 0);
}

TEST_F(ForwardRead, SingleRecordStaysBofAsAfterTheWalk) {
  TTable t("Table2");
  openPeople(t, {"Ann"});
  t.readForward(16, [](const dbengine::Row&) {});
  EXPECT_TRUE(t.eof() && t.bof());
  EXPECT_EQ(t.recNo(), 1);
}

// Controls follow the end of the walk once rather than every record on the way.
TEST_F(ForwardRead, ControlsHearOneScrollToTheLastRecord) {
  TTable t("Table2");
  openPeople(t, kNames);
  int scrolls = 0;
  QObject::connect(&t, &TTable::dataEvent, [&](TDataEvent event, TField*) {
    if (event == TDataEvent::deDataSetScroll) ++scrolls;
  });
  t.readForward(2, [](const dbengine::Row&) {});
  EXPECT_EQ(scrolls, 1);
}

TEST_F(ForwardRead, ClosedTableRefusesAsFirstDoes) {
  TTable t("Table2");
  int handed = 0;
  EXPECT_THROW(t.readForward(4, [&](const dbengine::Row&) { ++handed; }), EDatabaseError);
  EXPECT_EQ(handed, 0);
}

}  // namespace
