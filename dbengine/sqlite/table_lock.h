// Cross-process claims on the tables of one SQLite file.
//
// SQLite itself locks whole files only while a transaction runs, so the engine's "open for
// exclusive use" is an open-file-description lock on one byte of the database file itself, at
// an offset derived from the table's name in a range far above the bytes SQLite locks (its lock
// bytes start at 1 GiB and span 512 bytes; ours start at 1 TiB). Nothing is ever written there
// and no file is made beside the database. Exclusive opens take a write lock, shared opens a read
// lock; the lock ends with the object (or the process), never on another descriptor's close.
#pragma once

#include <cstdint>
#include <string>

namespace dbengine::sqlite {

class TableLock {
 public:
  // The first byte of the claims' range and its length: clear of SQLite's lock bytes
  // (0x40000000 .. 0x400001ff), of any database size SQLite allows below it, and well inside
  // off_t.
  static constexpr std::int64_t kClaimsStart = std::int64_t{1} << 40;
  static constexpr std::int64_t kClaimsLength = std::int64_t{1} << 32;

  // Throws EngineError(tableInUse) naming `tableName` when another holder refuses the claim, or
  // fileOpenFailed naming the database file when it cannot be opened.
  TableLock(const std::string& databasePath, const std::string& tableName, bool exclusive);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // The byte claimed for `tableName`.
  static std::int64_t claimOffset(const std::string& tableName);

 private:
  int fd_ = -1;
};

}  // namespace dbengine::sqlite
