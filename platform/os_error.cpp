/*
 * Translates errno values into Windows-like codes and raises them as InOutError. throwInOutError
 * takes errno and path through windowsErrorCode, and the exception's constructor then gets its
 * message from inOutErrorText. The path matters only for ENOENT, where the file system is asked
 * whether the parent folder exists.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <system_error>

namespace platform {

InOutError::InOutError(int errorCode)
    : std::runtime_error(inOutErrorText(errorCode)), errorCode_(errorCode) {}

std::string inOutErrorText(int errorCode) {
  switch (errorCode) {
    case ioerror::fileNotFound:
      return "File not found";
    case ioerror::pathNotFound:
      return "Invalid filename";
    case ioerror::tooManyOpenFiles:
      return "Too many open files";
    case ioerror::accessDenied:
      return "File access denied";
    default:
      // Codes without a text of their own show their number: 112 gives "I/O error 112".
      return "I/O error " + std::to_string(errorCode);
  }
}

int windowsErrorCode(int errnoValue, const std::filesystem::path& path) {
  switch (errnoValue) {
    case ENOENT: {
      if (path.empty()) return ioerror::fileNotFound;
      std::error_code ec;
      const auto parent = path.parent_path();
      // A bare name such as "a.txt" has an empty parent and means the current folder, so it counts
      // as present. Passing ec keeps is_directory from throwing; if the check fails, the result is
      // pathNotFound.
      const bool parentIsFolder = parent.empty() || std::filesystem::is_directory(parent, ec);
      return parentIsFolder ? ioerror::fileNotFound : ioerror::pathNotFound;
    }
    case ENOTDIR:
      return ioerror::pathNotFound;
    case EMFILE:
    case ENFILE:
      return ioerror::tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ioerror::accessDenied;
    case EBADF:
      return ioerror::invalidHandle;
    case ENOMEM:
      return ioerror::notEnoughMemory;
    case ETXTBSY:
    // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate label.
    case EAGAIN:
      return ioerror::sharingViolation;
    case EEXIST:
      return ioerror::fileExists;
    case EINVAL:
      return ioerror::invalidParameter;
    case EPIPE:
      return ioerror::brokenPipe;
    case ENOSPC:
    case EDQUOT:
      return ioerror::diskFull;
    case ENAMETOOLONG:
      return ioerror::filenameTooLong;
    case EFBIG:
      return ioerror::fileTooLarge;
    case EIO:
      return ioerror::ioDevice;
    case ELOOP:
      return ioerror::cannotResolveFilename;
    default:
      return ioerror::generalFailure;
  }
}

void throwInOutError(int errnoValue, const std::filesystem::path& path) {
  throw InOutError(windowsErrorCode(errnoValue, path));
}

}  // namespace platform
