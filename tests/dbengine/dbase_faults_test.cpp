// Crash safety: every write, truncate, sync and rename is made to fail in turn (each n once),
// and the table left behind must always agree with its header: no record counted that is not
// there, no failed append visible, and a replaced table whole or absent, never half new.
#include <gtest/gtest.h>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;

namespace {

// The memo field makes each record touch two files, so the injected faults fall on the .dbt as
// well as on the .dbf.
const std::vector<DbaseFieldSpec> kSpecs = {{"ID", 'N', 5, 0}, {"NOTE", 'M', 10, 0}};

// Runs on the real file system, outside the injector, so its calls do not use up any of the
// counted ones.
void makeTable(const std::filesystem::path& p, int rows, const std::string& prefix) {
  auto w = DbaseTableWriter::create(p, kSpecs);
  for (int i = 0; i < rows; ++i) w->append({std::int64_t{i}, prefix + std::to_string(i)});
  w->commit();
}

// Reads every live record through a fresh, fault-free open; fails the test on any error.
std::vector<Row> readBack(const std::filesystem::path& p) {
  std::vector<Row> rows;
  auto t = DbaseTable::open(p);
  Row row;
  for (std::int64_t i = 0; i < t->recordCount(); ++i) {
    t->readRecord(i, row);
    rows.push_back(row);
  }
  return rows;
}

// A temporary is recognised by the leading dot of its name.
std::vector<std::string> strayTemporaries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

class DbaseFaults : public ::testing::TestWithParam<platform::FaultKind> {};

// Each round builds a new table and lets call n fail, with n rising until a round ends without the
// fault firing; 200 is only a ceiling. The model is changed after a call has returned, so when a
// call throws it still holds the state that a fresh open has to show.
TEST_P(DbaseFaults, CursorEditsNeverLeaveAHeaderThatDisagreesWithTheRecords) {
  int failures = 0;
  for (int n = 1; n < 200; ++n) {
    ScratchFolder dir;
    const auto path = dir / "t.dbf";
    makeTable(path, 3, "row ");
    std::vector<Row> model = readBack(path);
    int failedUpdate = -1;

    auto injector = std::make_shared<platform::FaultInjector>(n, GetParam());
    // The options keep a plain pointer to this object, so it must outlive the table. The table
    // lives inside the try block and is therefore closed before the file is read back.
    platform::FaultyFileSystem faulty(platform::realFileSystem(), injector);
    DbaseOpenOptions options;
    options.fileSystem = &faulty;
    try {
      auto t = DbaseTable::open(path, options);
      for (int i = 10; i < 13; ++i) {
        Row r{std::int64_t{i}, std::string("added ") + std::to_string(i)};
        t->appendRecord(r);
        model.push_back(r);
      }
      // Marks record 0 as uncertain just before the update and is cleared just after it, so it
      // stays set only if updateRecord itself throws.
      failedUpdate = 0;
      t->updateRecord(0, {std::int64_t{99}, std::string("updated")});
      model[0] = {std::int64_t{99}, std::string("updated")};
      failedUpdate = -1;
      t->deleteRecord(1);
      model.erase(model.begin() + 1);
      t->appendRecord({std::int64_t{20}, Null{}});
      model.push_back({std::int64_t{20}, Null{}});
      t->flush();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::ioError) << e.what();
      // "t.d" matches both t.dbf and t.dbt, since the failing call may belong to either file.
      EXPECT_NE(std::string(e.what()).find("t.d"), std::string::npos) << e.what();
      ++failures;
    }
    // Nothing failed in this round, so every call of the sequence has had its turn.
    if (!injector->fired()) break;

    // A fresh open validates the header against the file; then every counted record must read.
    std::vector<Row> back;
    ASSERT_NO_THROW(back = readBack(path)) << "fault at call " << n;
    ASSERT_EQ(back.size(), model.size()) << "fault at call " << n;
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (static_cast<int>(i) == failedUpdate) continue;  // a torn update may show either value
      EXPECT_EQ(back[i], model[i]) << "fault at call " << n << ", record " << i;
    }
    const std::string bytes = dbase_test::readBytes(path);
    // The end-of-file mark must be the last byte even after a failed append, so no part of a
    // record may be left behind it.
    EXPECT_EQ(bytes.back(), '\x1A') << "fault at call " << n;
  }
  EXPECT_GT(failures, 10);  // the loop reached every kind of call
}

// Overwrites a finished table through the faulty file system. A fault during the appends leaves
// newRows short, a fault in commit leaves it complete, so the file may then hold either set, but
// no mixture.
TEST_P(DbaseFaults, ReplacedTableIsWholeOldOrWholeNewOrAbsent) {
  int failures = 0;
  for (int n = 1; n < 200; ++n) {
    ScratchFolder dir;
    const auto path = dir / "t.dbf";
    makeTable(path, 4, "old ");
    const auto oldRows = readBack(path);

    auto injector = std::make_shared<platform::FaultInjector>(n, GetParam());
    platform::FaultyFileSystem faulty(platform::realFileSystem(), injector);
    std::vector<Row> newRows;
    try {
      // The writer is local to the try block, so it is already destroyed when the folder is
      // searched for temporaries.
      auto w = DbaseTableWriter::create(path, kSpecs,
                                        {.level = 4, .codePage = 1252, .fileSystem = &faulty});
      for (int i = 0; i < 40; ++i) {
        // At 700 characters a memo is longer than a 512-byte block, so the replacement's memo file
        // takes writes of more than one block per record.
        Row r{std::int64_t{100 + i}, std::string(700, 'n') + std::to_string(i)};
        w->append(r);
        newRows.push_back(r);
      }
      w->commit();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), status::ioError) << e.what();
      ++failures;
    }
    if (!injector->fired()) break;

    EXPECT_TRUE(strayTemporaries(dir.path()).empty()) << "fault at call " << n;
    if (!std::filesystem::exists(path)) continue;  // absent is allowed
    std::vector<Row> back;
    ASSERT_NO_THROW(back = readBack(path)) << "fault at call " << n;
    EXPECT_TRUE(back == oldRows || back == newRows) << "fault at call " << n;
  }
  // If the injector never fired, the loop would stop at n = 1 having checked nothing; this bound
  // makes that a failure.
  EXPECT_GT(failures, 5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DbaseFaults,
                         ::testing::Values(platform::FaultKind::shortWrite,
                                           platform::FaultKind::noSpace,
                                           platform::FaultKind::ioError),
                         [](const auto& info) {
                           switch (info.param) {
                             case platform::FaultKind::shortWrite:
                               return "ShortWrite";
                             case platform::FaultKind::noSpace:
                               return "NoSpace";
                             default:
                               return "IoError";
                           }
                         });
