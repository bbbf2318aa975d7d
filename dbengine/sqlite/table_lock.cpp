#include "dbengine/sqlite/table_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dbengine/sql_common.h"
#include "dbengine/status.h"

namespace dbengine::sqlite {
namespace {

// A write lock needs a descriptor open for writing; a database the user may only read is opened
// read-only, and its claims are then read locks (nobody can change it through us either).
int openForClaims(const std::string& path, bool& writable) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

std::int64_t TableLock::claimOffset(const std::string& tableName) {
  // Collisions of two names only make them share a claim.
  return kClaimsStart + static_cast<std::int64_t>(sql::tableLockKey(tableName) %
                                                  static_cast<std::uint64_t>(kClaimsLength));
}

TableLock::TableLock(const std::string& databasePath, const std::string& tableName,
                     bool exclusive) {
  bool writable = false;
  fd_ = openForClaims(databasePath, writable);
  if (fd_ < 0)
    throw EngineError::fromStatus(status::fileOpenFailed,
                                  {std::strerror(errno), "File: " + databasePath});
  struct flock claim {};
  claim.l_type = exclusive && writable ? F_WRLCK : F_RDLCK;
  claim.l_whence = SEEK_SET;
  claim.l_start = static_cast<off_t>(claimOffset(tableName));
  claim.l_len = 1;
  claim.l_pid = 0;
  if (::fcntl(fd_, F_OFD_SETLK, &claim) == 0) return;
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EAGAIN || error == EACCES)
    throw EngineError::fromStatus(status::tableInUse, {"Table: " + tableName});
  throw EngineError::fromStatus(status::fileOpenFailed,
                                {std::strerror(error), "File: " + databasePath});
}

TableLock::~TableLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dbengine::sqlite
