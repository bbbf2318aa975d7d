// Cross-process claims on the tables of one SQLite file.
//
// SQLite itself locks whole files only while a transaction runs, so the engine's "open for
// exclusive use" is kept beside the database: an open-file-description lock on one byte of the
// sidecar "<database file>.kestrel-lock", at an offset derived from the table's name. Exclusive
// opens take a write lock, shared opens a read lock; the lock ends with the object (or the
// process), never on another descriptor's close.
#pragma once

#include <string>

namespace dbengine::sqlite {

class TableLock {
 public:
  // Throws EngineError(tableInUse) naming `tableName` when another holder refuses the claim, or
  // fileOpenFailed naming the lock file when it cannot be opened.
  TableLock(const std::string& databasePath, const std::string& tableName, bool exclusive);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  static std::string lockFilePath(const std::string& databasePath);

 private:
  int fd_ = -1;
};

}  // namespace dbengine::sqlite
