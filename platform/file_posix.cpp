// POSIX files behind platform::File: pread/pwrite on an owned descriptor, OFD locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string describe(int errorNumber, const std::string& fileName) {
  return fileName + ": " + std::strerror(errorNumber);
}

// The error number arrives by value, so library calls made while building the message cannot
// change the code that is thrown.
[[noreturn]] void fail(int errorNumber, const std::string& fileName) {
  throw FileError(errorNumber, fileName, describe(errorNumber, fileName));
}

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice. The destructor drops close()'s result, so a caller who needs it must call reset first.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Returns close()'s result, 0 when nothing was open.
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Cleared even when close() failed: Linux has released the number by then, and a second close
    // could hit a file opened since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string name, bool writable)
      : fd_(fd), name_(std::move(name)), writable_(writable) {}

  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    // pread may deliver less than asked before the end of the file. If 60 of 100 bytes arrive, the
    // next round asks for 40 at offset + 60; only a result of 0 means the end.
    while (done < count) {
      const ssize_t n = ::pread(fd(), out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        // A signal interrupted the call before it moved any data, so the same request is simply
        // repeated.
        if (errno == EINTR) continue;
        fail(errno, name_);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void writeAt(std::uint64_t offset, const void* data, std::size_t count) override {
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pwrite(fd(), in + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, name_);
      }
      // Without this, a pwrite that stores nothing and reports no error would keep the loop
      // running forever. Bytes written by earlier rounds stay in the file when a later one fails.
      if (n == 0) fail(ENOSPC, name_);
      done += static_cast<std::size_t>(n);
    }
  }

  std::uint64_t size() override {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) fail(errno, name_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  void truncate(std::uint64_t size) override {
    if (::ftruncate(fd(), static_cast<off_t>(size)) != 0) fail(errno, name_);
  }

  void sync() override {
    if (::fsync(fd()) != 0) fail(errno, name_);
  }

  void close() override {
    // Closing twice is harmless: the second reset finds no descriptor and returns 0.
    if (fd_.reset() != 0) fail(errno, name_);
  }

  bool tryLock(LockMode mode) override {
    // The system grants a write lock only on a descriptor open for writing, so an exclusive
    // request on a file opened with OpenMode::read takes a read lock instead.
    return setLock(mode == LockMode::exclusive && writable_ ? F_WRLCK : F_RDLCK);
  }

  void unlock() override {
    // After close there is nothing to unlock, and going on would make fd() throw EBADF.
    if (fd_.get() >= 0) setLock(F_UNLCK);
  }

  bool isWritable() const override { return writable_; }
  const std::string& name() const override { return name_; }

  std::string identity() const override {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) fail(errno, name_);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  int fd() const {
    // Turns use after close into a FileError before any system call sees the descriptor -1.
    if (fd_.get() < 0) fail(EBADF, name_);
    return fd_.get();
  }

  bool setLock(short type) {
    // Zeroing the structure matters: open-file-description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however it grows
    if (::fcntl(fd(), F_OFD_SETLK, &lock) == 0) return true;
    // These two codes mean that another holder conflicts, which is an answer and not a failure.
    // The call does not wait for the lock.
    if (errno == EAGAIN || errno == EACCES) return false;
    fail(errno, name_);
  }

  Descriptor fd_;
  std::string name_;
  bool writable_;
};

class PosixFileSystem : public FileSystem {
 public:
  std::unique_ptr<File> open(const fs::path& path, OpenMode mode) override {
    // Keeps programs started later from inheriting the descriptor, which would also keep its lock
    // alive after this process closes the file.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::read:
        flags |= O_RDONLY;
        break;
      case OpenMode::readWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::createNew:
        // O_EXCL makes the test for an existing file and its creation one step, so two processes
        // cannot both succeed.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::createOrTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(errno, path.string());
    struct stat st {};
    // A folder can be opened read-only without an error, so it is refused here. No Descriptor owns
    // fd yet, hence the close by hand before fail throws.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fail(EISDIR, path.string());
    }
    return std::make_unique<PosixFile>(fd, path.string(), mode != OpenMode::read);
  }

  void rename(const fs::path& from, const fs::path& to) override { renameFile(from, to); }

  bool remove(const fs::path& path) noexcept override { return ::unlink(path.c_str()) == 0; }

  bool exists(const fs::path& path) override {
    struct stat st {};
    // Any failure of stat counts as absent, including a link whose target is missing or a folder
    // that may not be searched.
    return ::stat(path.c_str(), &st) == 0;
  }
};

}  // namespace

FileError::FileError(int errorNumber, const std::string& fileName, const std::string& what)
    : std::runtime_error(what), errorNumber_(errorNumber), fileName_(fileName) {}

void File::readExact(std::uint64_t offset, void* buffer, std::size_t count) {
  // Relies on readAt returning fewer bytes only at the end of the file. The bytes that were read
  // are left in the buffer even when this throws.
  if (readAt(offset, buffer, count) != count)
    throw FileError(EIO, name(), name() + ": unexpected end of file");
}

FileSystem& realFileSystem() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static PosixFileSystem instance;
  return instance;
}

void renameFile(const fs::path& from, const fs::path& to) {
  // An existing target is replaced in one step. Both paths must lie on the same file system, or
  // the call fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, to.string());
}

}  // namespace platform
