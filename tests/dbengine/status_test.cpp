/*
 * Pins down how EngineError builds its message and when check throws. A table of cases hands
 * composeMessage a status and lines directly; the other tests go through fromStatus and check.
 */
#include "dbengine/status.h"

#include <gtest/gtest.h>

namespace {

using dbengine::EngineError;

struct ComposeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  dbengine::Status code;
  std::vector<std::string> lines;
  std::string expected;
};

class ComposeMessage : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeMessage, FollowsTheJoiningRule) {
  const auto& c = GetParam();
  EXPECT_EQ(EngineError::composeMessage(c.code, c.lines), c.expected);
}

// A repeat is dropped even when it is not adjacent: A, "", B, A, B, C keeps the first A and B and
// gives A, B, C.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeMessage,
    ::testing::Values(
        ComposeCase{"NoTextGivesHexStatus", 0x2a0f, {}, "BDE error $2A0F"},
        ComposeCase{"OnlyEmptyLinesGiveHexStatus", 0x0001, {"", ""}, "BDE error $0001"},
        ComposeCase{"LinesJoinedByBreaks", 0x2702, {"Table does not exist", "File: a.dbf"},
                    "Table does not exist\nFile: a.dbf"},
        ComposeCase{"RepeatsAndEmptiesDropped", 0x2702, {"A", "", "B", "A", "B", "C"}, "A\nB\nC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineErrorTest, FromStatusPutsTheStatusTextFirst) {
  const auto error = EngineError::fromStatus(dbengine::status::noSuchTable, {"Table: orders"});
  EXPECT_EQ(error.status(), dbengine::status::noSuchTable);
  EXPECT_STREQ(error.what(), "Table does not exist\nTable: orders");
}

TEST(EngineErrorTest, CheckThrowsOnlyOnFailure) {
  EXPECT_NO_THROW(dbengine::check(dbengine::status::ok));
  EXPECT_THROW(dbengine::check(dbengine::status::ioError, {"x"}), EngineError);
}

}  // namespace
