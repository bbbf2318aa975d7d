// File input/output errors with the program's texts and Windows-like error codes.
//
// A failed file operation raises InOutError. Its code follows the numbering the program's users
// know (2 file not found, 3 invalid filename/path, 4 too many open files, 5 access denied, 32
// sharing violation, 112 disk full, ...); the message is the text for that code:
//
//   2 "File not found"   3 "Invalid filename"   4 "Too many open files"
//   5 "File access denied"   any other n: "I/O error n"
//
// errno values map as follows (windowsErrorCode):
//   ENOENT -> 3 when the parent folder is missing, else 2; ENOTDIR -> 3;
//   EMFILE, ENFILE -> 4; EACCES, EPERM, EROFS, EISDIR -> 5; EBADF -> 6; ENOMEM -> 8;
//   ETXTBSY, EAGAIN/EWOULDBLOCK (lock conflict) -> 32; EEXIST -> 80; EINVAL -> 87;
//   EPIPE -> 109; ENOSPC, EDQUOT -> 112; ENAMETOOLONG -> 206; EFBIG -> 223; ELOOP -> 1921;
//   EIO -> 1117; anything else -> 31 (general failure).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform {

// Windows-like codes used by InOutError.
namespace ioerror {
constexpr int fileNotFound = 2;
constexpr int pathNotFound = 3;
constexpr int tooManyOpenFiles = 4;
constexpr int accessDenied = 5;
constexpr int invalidHandle = 6;
constexpr int notEnoughMemory = 8;
constexpr int generalFailure = 31;
constexpr int sharingViolation = 32;
constexpr int fileExists = 80;
constexpr int invalidParameter = 87;
constexpr int brokenPipe = 109;
constexpr int diskFull = 112;
constexpr int filenameTooLong = 206;
constexpr int fileTooLarge = 223;
constexpr int ioDevice = 1117;
constexpr int cannotResolveFilename = 1921;
}  // namespace ioerror

class InOutError : public std::runtime_error {
 public:
  explicit InOutError(int errorCode);
  int errorCode() const noexcept { return errorCode_; }

 private:
  int errorCode_;
};

// "File not found" for 2, ... "I/O error <code>" for codes without a text of their own.
std::string inOutErrorText(int errorCode);

// The code for an errno value; `path` (may be empty) tells a missing file (2) from a missing
// folder (3) on ENOENT.
int windowsErrorCode(int errnoValue, const std::filesystem::path& path = {});

// Throws InOutError(windowsErrorCode(errnoValue, path)).
[[noreturn]] void throwInOutError(int errnoValue, const std::filesystem::path& path = {});

}  // namespace platform
