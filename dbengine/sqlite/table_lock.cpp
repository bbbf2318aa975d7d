#include "dbengine/sqlite/table_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dbengine/sql_common.h"
#include "dbengine/status.h"

namespace dbengine::sqlite {

std::string TableLock::lockFilePath(const std::string& databasePath) {
  return databasePath + ".kestrel-lock";
}

TableLock::TableLock(const std::string& databasePath, const std::string& tableName,
                     bool exclusive) {
  const std::string path = lockFilePath(databasePath);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0)
    throw EngineError::fromStatus(status::fileOpenFailed, {std::strerror(errno), "File: " + path});
  struct flock claim {};
  claim.l_type = exclusive ? F_WRLCK : F_RDLCK;
  claim.l_whence = SEEK_SET;
  // Well inside off_t; collisions of two names only make them share a claim.
  claim.l_start = static_cast<off_t>(sql::tableLockKey(tableName) & ((1ull << 40) - 1));
  claim.l_len = 1;
  claim.l_pid = 0;
  if (::fcntl(fd_, F_OFD_SETLK, &claim) == 0) return;
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EAGAIN || error == EACCES)
    throw EngineError::fromStatus(status::tableInUse, {"Table: " + tableName});
  throw EngineError::fromStatus(status::fileOpenFailed, {std::strerror(error), "File: " + path});
}

TableLock::~TableLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dbengine::sqlite
