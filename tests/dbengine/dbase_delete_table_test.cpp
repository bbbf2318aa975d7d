// Deleting a dBASE table takes the files the engine wrote with it: the memo file and the code
// page file. A table someone has open stays whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dbengine/dbase/dbase_driver.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace dbengine;

// Each test works in a folder of its own, named with the process id so that test programs running
// side by side do not meet. The constructor first clears what an interrupted run with the same id
// may have left, and the destructor runs after the test's locals are gone, so a table opened in a
// test is closed before its folder goes.
class DeleteTable : public ::testing::Test {
 protected:
  DeleteTable() {
    folder_ = fs::temp_directory_path() / ("kestrel-delete-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~DeleteTable() override { fs::remove_all(folder_); }

  // A table with a memo field, so the writer leaves tmp.dbf, tmp.dbt and tmp.cpg.
  fs::path writeTableWithMemo() {
    const fs::path table = folder_ / "tmp.dbf";
    auto writer =
        dbase::DbaseTableWriter::create(table.string(), {{"ID", 'N', 4, 0}, {"NOTE", 'M', 10, 0}});
    writer->append({Value(std::int64_t{1}), Value(std::string(600, 'x'))});
    writer->commit();
    return table;
  }
  // Sorted, because directory_iterator gives no particular order and the tests compare with a
  // literal list.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(DeleteTable, TakesTheMemoAndCodePageFilesWithTheTable) {
  const fs::path table = writeTableWithMemo();
  ASSERT_EQ(files(), (std::vector<std::string>{"tmp.cpg", "tmp.dbf", "tmp.dbt"}));
  EXPECT_TRUE(dbase::deleteTable(table.string()));
  EXPECT_TRUE(files().empty());
}

TEST_F(DeleteTable, CompanionsOfATableAlreadyGoneAreRemovedAndOthersStay) {
  const fs::path table = writeTableWithMemo();
  // Only the .dbf goes here; tmp.dbt and tmp.cpg stay behind as orphans, and deleteTable must
  // still report success for them.
  fs::remove(table);
  // The name begins with "tmp" too, so matching companions by prefix instead of by the whole stem
  // would take this file as well.
  std::ofstream(folder_ / "tmp1.cpg") << "1252";
  EXPECT_TRUE(dbase::deleteTable(table.string()));
  EXPECT_EQ(files(), (std::vector<std::string>{"tmp1.cpg"}));
}

TEST_F(DeleteTable, ATableSomeoneHasOpenStaysWithItsCompanions) {
  const fs::path table = writeTableWithMemo();
  dbase::DbaseOpenOptions options;
  options.exclusive = true;
  auto open = dbase::DbaseTable::open(table, options);
  // The refusal is a false result, not an exception, and has to come before any companion is
  // removed.
  EXPECT_FALSE(dbase::deleteTable(table.string()));
  EXPECT_EQ(files(), (std::vector<std::string>{"tmp.cpg", "tmp.dbf", "tmp.dbt"}));
  open.reset();
  EXPECT_TRUE(dbase::deleteTable(table.string()));
  EXPECT_TRUE(files().empty());
}

}  // namespace
