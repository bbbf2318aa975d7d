// Shared pieces of the data-access tests: real dBASE files written byte by byte in the
// published format, real SQLite databases, and a fixture that starts the engine session on a
// temporary configuration and puts every global hook back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/session.h"

namespace kestrel_test {

struct DbfField {
  std::string name;  // at most 10 characters
  char type;         // 'C', 'N', 'L', 'D'
  int length;
  int decimals = 0;
};

using DbfRecord = std::vector<std::string>;  // field texts; padded by the writer

// Writes a dBASE III table without memo, code page 1252.
void writeDbf(const std::filesystem::path& path, const std::vector<DbfField>& fields,
              const std::vector<DbfRecord>& records);
// The same for `count` records made one at a time (large tables).
void writeDbf(const std::filesystem::path& path, const std::vector<DbfField>& fields,
              std::int64_t count, const std::function<DbfRecord(std::int64_t)>& record);

// Creates the SQLite database `path` and runs `sql` (several statements) in it.
void makeSqlite(const std::filesystem::path& path, const std::string& sql);

class DataAccessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path folder() const { return std::filesystem::path(tmp_.path().toStdString()); }
  // Starts the session on exactly these aliases.
  void startSession(std::vector<dbengine::Alias> aliases);
  // A folder alias over folder()/<sub> holding the table "people" (ID N(5), NAME C(20)) with
  // the given names, IDs 1..n.
  dbengine::Alias peopleFolder(const std::string& aliasName, const std::vector<std::string>& names,
                               const std::string& sub = "dbf");

 private:
  QTemporaryDir tmp_;
};

}  // namespace kestrel_test
