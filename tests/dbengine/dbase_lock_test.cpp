// Exclusive and shared opens across processes (a forked child tries while the parent holds the
// table) and within one process (a query reading the table the user holds exclusively).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;
using dbase_test::statusOf;

namespace {

// Checks who may open or change a table while somebody else has it open. A test usually opens a
// holder with openAs, then lets inChild fork a second process that tries the same file and returns
// its status as an exit code; other tests use several handles inside one process. The order of
// opening and resetting handles is what is being tested: a holder must exist before the attempt
// that should fail and be gone before the one that should succeed.
enum class Hold { none, shared, exclusive };

std::unique_ptr<DbaseTable> openAs(const std::filesystem::path& p, bool exclusive) {
  DbaseOpenOptions options;
  options.exclusive = exclusive;
  return DbaseTable::open(p, options);
}

// Runs `body` in a forked child; returns its status (0 ok, else the engine status' low byte,
// 255 for anything else).
int inChild(const std::function<Status()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 255 when the body throws. The child leaves through _exit, which runs no destructors,
    // so the table and folder objects it inherited from the parent are not torn down a second
    // time.
    int code = 255;
    try {
      // An exit code carries eight bits, so the status is cut to its low byte, and the
      // expectations below mask theirs the same way.
      code = body() & 0xFF;
    } catch (...) {
    }
    ::_exit(code);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // 254 stands for a child that did not exit normally, for instance one killed by a signal, and
  // keeps that apart from the 255 of an exception.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 254;
}

void makeTable(const std::filesystem::path& p) {
  auto w = DbaseTableWriter::create(p, {{"A", 'C', 5, 0}});
  w->append({std::string("one")});
  w->commit();
}

}  // namespace

// One pairing of holder and newcomer; admitted tells whether the child's open should succeed while
// the parent's hold lasts.
struct Contention {
  const char* label;
  Hold parent;
  bool childExclusive;
  bool admitted;
};

class DbaseLockAcrossProcesses : public ::testing::TestWithParam<Contention> {};

TEST_P(DbaseLockAcrossProcesses, SecondProcessIsRefusedOrAdmitted) {
  ScratchFolder dir;
  const auto path = dir / "t.dbf";
  makeTable(path);
  const auto& c = GetParam();
  std::unique_ptr<DbaseTable> held;
  // With Hold::none the pointer stays null and the child meets a table nobody has open.
  if (c.parent != Hold::none) held = openAs(path, c.parent == Hold::exclusive);

  const int child = inChild([&] {
    std::string message;
    const Status s = statusOf([&] { openAs(path, c.childExclusive); }, &message);
    // The message cannot cross the process boundary, so the child checks it here: a refusal that
    // does not name the file is returned as 1 in place of tableInUse.
    if (s == status::tableInUse && message.find(path.string()) == std::string::npos)
      return Status{1};
    return s;
  });
  EXPECT_EQ(child, c.admitted ? 0 : (status::tableInUse & 0xFF));

  held.reset();  // once the holder is gone the table can be had
  EXPECT_EQ(inChild([&] { return statusOf([&] { openAs(path, true); }); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DbaseLockAcrossProcesses,
    ::testing::Values(Contention{"ExclusiveBlocksExclusive", Hold::exclusive, true, false},
                      Contention{"ExclusiveBlocksShared", Hold::exclusive, false, false},
                      Contention{"SharedBlocksExclusive", Hold::shared, true, false},
                      Contention{"SharedAdmitsShared", Hold::shared, false, true},
                      Contention{"NobodyAdmitsExclusive", Hold::none, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DbaseLock, SharedWriterWaitsForTheOtherReadersToGo) {
  ScratchFolder dir;
  const auto path = dir / "t.dbf";
  makeTable(path);
  auto reader = openAs(path, false);
  // The shared open stands outside statusOf, so if it threw, the child would return 255. Getting
  // tableInUse therefore shows that the open was admitted and just the append refused.
  const int refused = inChild([&] {
    auto t = openAs(path, false);
    return statusOf([&] { t->appendRecord({std::string("two")}); });
  });
  EXPECT_EQ(refused, status::tableInUse & 0xFF);
  reader.reset();
  const int written = inChild([&] {
    auto t = openAs(path, false);
    return statusOf([&] { t->appendRecord({std::string("two")}); });
  });
  EXPECT_EQ(written, 0);
  // One original record plus one from the second child: the refused append added nothing.
  EXPECT_EQ(openAs(path, false)->recordCount(), 2);
}

TEST(DbaseLock, SharedWriterSeesRecordsAppendedByOthers) {
  ScratchFolder dir;
  const auto path = dir / "t.dbf";
  makeTable(path);
  auto first = openAs(path, false);
  EXPECT_EQ(first->recordCount(), 1);
  {
    auto second = openAs(path, false);
    // Leaves second as the sole open handle before it appends.
    first.reset();
    second->appendRecord({std::string("two")});
  }
  first = openAs(path, false);
  ASSERT_EQ(first->recordCount(), 2);
  // Another handle on the same file comes and goes in this process, and first must still be able
  // to append afterwards.
  auto other = openAs(path, false);
  other.reset();
  first->appendRecord({std::string("three")});
  Row row;
  first->readRecord(2, row);
  EXPECT_EQ(row[0], Value(std::string("three")));
}

TEST(DbaseLock, WithinOneProcessASecondExclusiveOpenIsRefused) {
  ScratchFolder dir;
  makeTable(dir / "t.dbf");
  auto held = openAs(dir / "t.dbf", true);
  EXPECT_EQ(statusOf([&] { openAs(dir / "t.dbf", true); }), status::tableInUse);
}

TEST(DbaseLock, OwnExclusiveTableCanBeReadButNotChangedByASharedOpen) {
  ScratchFolder dir;
  makeTable(dir / "t.dbf");
  auto held = openAs(dir / "t.dbf", true);
  // A shared open is let in beside this process's own exclusive one, but read-only for as long as
  // that hold lasts.
  auto reader = openAs(dir / "t.dbf", false);
  EXPECT_TRUE(reader->isReadOnly());
  Row row;
  reader->readRecord(0, row);
  EXPECT_EQ(row[0], Value(std::string("one")));
  EXPECT_EQ(statusOf([&] { reader->appendRecord({std::string("x")}); }), status::tableInUse);
  // Another process still cannot get in.
  EXPECT_EQ(inChild([&] { return statusOf([&] { openAs(dir / "t.dbf", false); }); }),
            status::tableInUse & 0xFF);
  held.reset();
  // The reader still blocks a new exclusive open, here and, once it has read again, elsewhere.
  EXPECT_EQ(statusOf([&] { openAs(dir / "t.dbf", true); }), status::tableInUse);
  // This read has to come before the two checks below: with the exclusive holder gone, it turns
  // the reader into an ordinary shared open, which is writable and keeps other processes from
  // exclusive access.
  EXPECT_EQ(reader->recordCount(), 1);
  EXPECT_FALSE(reader->isReadOnly());
  EXPECT_EQ(inChild([&] { return statusOf([&] { openAs(dir / "t.dbf", true); }); }),
            status::tableInUse & 0xFF);
  reader.reset();
  EXPECT_EQ(statusOf([&] { openAs(dir / "t.dbf", true); }), status::ok);
}

TEST(DbaseLock, WriterDoesNotReplaceATableThatIsOpen) {
  ScratchFolder dir;
  makeTable(dir / "t.dbf");
  const std::string before = dbase_test::readBytes(dir / "t.dbf");
  auto held = openAs(dir / "t.dbf", false);
  // Creating the writer and appending to it succeed although the table is open; the refusal comes
  // at commit, when the old file would be replaced.
  auto w = DbaseTableWriter::create(dir / "t.dbf", {{"B", 'N', 3, 0}});
  w->append({std::int64_t{1}});
  EXPECT_EQ(statusOf([&] { w->commit(); }), status::tableInUse);
  // Destroys the writer before the comparison, so that its cleanup is covered by the check as
  // well.
  w.reset();
  EXPECT_EQ(dbase_test::readBytes(dir / "t.dbf"), before);
  held.reset();
  w = DbaseTableWriter::create(dir / "t.dbf", {{"B", 'N', 3, 0}});
  // Commits without any record, so the field name B is what shows that the new table took the old
  // one's place.
  w->commit();
  EXPECT_EQ(openAs(dir / "t.dbf", true)->fields()[0].name, "B");
}
