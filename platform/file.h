// One seam for file I/O: positional reads and writes, whole-file locks and renames.
//
// Readers and writers of table files go through File and FileSystem only, so the same code runs
// over real files (POSIX, RAII descriptors), over bytes in memory (fuzzers) and under a
// fault-injecting wrapper that makes the n-th write, truncate, sync or rename fail (tests of
// crash safety).
//
//   auto file = platform::realFileSystem().open(path, platform::OpenMode::readWrite);
//   if (!file->tryLock(platform::LockMode::exclusive)) ...   // someone else has it open
//   file->readExact(0, header, 32);
//
// Failures throw FileError carrying errno and the file's name; callers above translate it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

class FileError : public std::runtime_error {
 public:
  FileError(int errorNumber, const std::string& fileName, const std::string& what);
  int errorNumber() const noexcept { return errorNumber_; }
  const std::string& fileName() const noexcept { return fileName_; }

 private:
  int errorNumber_;
  std::string fileName_;
};

enum class OpenMode {
  read,              // existing file, read only
  readWrite,         // existing file
  createNew,         // new file; fails when it exists
  createOrTruncate,  // new or emptied file
};

// Open-file-description locks: a shared lock admits other shared holders, an exclusive lock none.
// They conflict across processes and between two opens within one process alike.
enum class LockMode { shared, exclusive };

class File {
 public:
  virtual ~File() = default;

  // Reads up to `count` bytes at `offset`; returns fewer only at the end of the file.
  virtual std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) = 0;
  // Writes all `count` bytes at `offset` or throws.
  virtual void writeAt(std::uint64_t offset, const void* data, std::size_t count) = 0;
  virtual std::uint64_t size() = 0;
  virtual void truncate(std::uint64_t size) = 0;
  virtual void sync() = 0;
  virtual void close() = 0;
  // Takes or converts the whole-file lock; false when another holder conflicts.
  virtual bool tryLock(LockMode mode) = 0;
  virtual void unlock() = 0;
  virtual bool isWritable() const = 0;
  virtual const std::string& name() const = 0;
  // Names the underlying file whatever path opened it (device and inode for real files).
  virtual std::string identity() const = 0;

  // Reads exactly `count` bytes; throws FileError (EIO, "unexpected end of file") when short.
  void readExact(std::uint64_t offset, void* buffer, std::size_t count);
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Throws FileError when the operating system refuses.
  virtual std::unique_ptr<File> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // Replaces `to` by `from` atomically; throws FileError.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Returns false when nothing was removed.
  virtual bool remove(const std::filesystem::path& path) noexcept = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
};

// The operating system's files.
FileSystem& realFileSystem();
void renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A file held in memory; `contents` is its initial data. Locks always succeed.
std::unique_ptr<File> makeMemoryFile(std::string contents = {}, std::string name = "memory");

// Fault injection for tests: counts the mutating calls (write, truncate, sync, rename) of every
// file and file system it wraps and makes call number `failAt` (1-based) fail once.
enum class FaultKind {
  shortWrite,  // a write stores half of its bytes, then fails with ENOSPC
  noSpace,     // fails with ENOSPC, nothing written
  ioError,     // fails with EIO, nothing written
};

class FaultInjector {
 public:
  FaultInjector(int failAt, FaultKind kind) : failAt_(failAt), kind_(kind) {}
  int calls() const { return calls_; }
  bool fired() const { return fired_; }
  FaultKind kind() const { return kind_; }
  // Counts one call; true when this one must fail.
  bool nextCallFails();

 private:
  int failAt_;
  FaultKind kind_;
  int calls_ = 0;
  bool fired_ = false;
};

std::unique_ptr<File> wrapWithFaults(std::unique_ptr<File> file,
                                     std::shared_ptr<FaultInjector> injector);

class FaultyFileSystem : public FileSystem {
 public:
  FaultyFileSystem(FileSystem& base, std::shared_ptr<FaultInjector> injector)
      : base_(base), injector_(std::move(injector)) {}
  std::unique_ptr<File> open(const std::filesystem::path& path, OpenMode mode) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool remove(const std::filesystem::path& path) noexcept override { return base_.remove(path); }
  bool exists(const std::filesystem::path& path) override { return base_.exists(path); }

 private:
  FileSystem& base_;
  std::shared_ptr<FaultInjector> injector_;
};

}  // namespace platform
