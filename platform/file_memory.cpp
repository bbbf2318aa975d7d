// Files held in memory, and the fault-injecting wrappers used by crash-safety tests.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/file.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Keeps the whole file in one string. Locking has no state here, so two users of the same object
// never conflict.
class MemoryFile : public File {
 public:
  MemoryFile(std::string contents, std::string name)
      : data_(std::move(contents)), name_(std::move(name)) {}

  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    checkOpen();
    // Besides answering reads past the end, this keeps the subtraction below from wrapping around.
    // With 10 bytes stored, a read of 5 at offset 8 returns 2.
    if (offset >= data_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(count, data_.size() - offset);
    std::memcpy(buffer, data_.data() + offset, n);
    return n;
  }

  void writeAt(std::uint64_t offset, const void* data, std::size_t count) override {
    checkOpen();
    // Comparing against kMaxSize - offset avoids computing offset + count before it is known not
    // to overflow.
    if (offset > kMaxSize || count > kMaxSize - offset)
      throw FileError(EFBIG, name_, name_ + ": file too large");
    // A write beyond the end fills the gap with zeros: 2 bytes written at offset 10 of a 4-byte
    // file make it 12 bytes long, with zeros from 4 to 9. A write inside the data leaves the size
    // alone.
    if (offset + count > data_.size()) data_.resize(offset + count, '\0');
    std::memcpy(data_.data() + offset, data, count);
  }

  std::uint64_t size() override { return data_.size(); }

  void truncate(std::uint64_t size) override {
    checkOpen();
    if (size > kMaxSize) throw FileError(EFBIG, name_, name_ + ": file too large");
    data_.resize(size, '\0');
  }

  void sync() override { checkOpen(); }
  void close() override { closed_ = true; }
  bool tryLock(LockMode) override { return true; }
  void unlock() override {}
  bool isWritable() const override { return true; }
  const std::string& name() const override { return name_; }
  std::string identity() const override {
    // The object's address tells apart two live files that share a name. It can come up again once
    // an object has been destroyed.
    return "memory:" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  }

 private:
  // The limit itself is still allowed, since the checks refuse only larger sizes.
  static constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 31;

  void checkOpen() const {
    if (closed_) throw FileError(EBADF, name_, name_ + ": file is closed");
  }

  std::string data_;
  std::string name_;
  bool closed_ = false;
};

[[noreturn]] void injectFailure(const FaultInjector& injector, const std::string& name) {
  const int error = injector.kind() == FaultKind::ioError ? EIO : ENOSPC;
  throw FileError(error, name, name + ": " + std::strerror(error) + " (injected)");
}

// Counts write, truncate and sync on the injector before passing them on; the other calls go
// straight to the base file. The injector is shared, so one count can run across several files and
// their file system.
class FaultyFile : public File {
 public:
  FaultyFile(std::unique_ptr<File> base, std::shared_ptr<FaultInjector> injector)
      : base_(std::move(base)), injector_(std::move(injector)) {}

  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    return base_->readAt(offset, buffer, count);
  }

  void writeAt(std::uint64_t offset, const void* data, std::size_t count) override {
    if (injector_->nextCallFails()) {
      // A write of 7 bytes stores the first 3 and then fails. A single byte has no smaller half to
      // store, so nothing is written. The partial write goes to the base directly and is not
      // counted again.
      if (injector_->kind() == FaultKind::shortWrite && count > 1)
        base_->writeAt(offset, data, count / 2);
      injectFailure(*injector_, base_->name());
    }
    base_->writeAt(offset, data, count);
  }

  std::uint64_t size() override { return base_->size(); }

  void truncate(std::uint64_t size) override {
    // The failure comes before the base file is touched, so its length stays as it was.
    if (injector_->nextCallFails()) injectFailure(*injector_, base_->name());
    base_->truncate(size);
  }

  void sync() override {
    if (injector_->nextCallFails()) injectFailure(*injector_, base_->name());
    base_->sync();
  }

  void close() override { base_->close(); }
  bool tryLock(LockMode mode) override { return base_->tryLock(mode); }
  void unlock() override { base_->unlock(); }
  bool isWritable() const override { return base_->isWritable(); }
  const std::string& name() const override { return base_->name(); }
  std::string identity() const override { return base_->identity(); }

 private:
  std::unique_ptr<File> base_;
  std::shared_ptr<FaultInjector> injector_;
};

}  // namespace

std::unique_ptr<File> makeMemoryFile(std::string contents, std::string name) {
  return std::make_unique<MemoryFile>(std::move(contents), std::move(name));
}

bool FaultInjector::nextCallFails() {
  // Counting first makes the numbers start at 1, and it goes on after the fault. With failAt 3,
  // calls 1 and 2 pass, 3 fails and 4 passes. With failAt 0 nothing fails, and calls() then tells
  // how many mutating calls a run makes.
  ++calls_;
  if (fired_ || calls_ != failAt_) return false;
  fired_ = true;
  return true;
}

std::unique_ptr<File> wrapWithFaults(std::unique_ptr<File> file,
                                     std::shared_ptr<FaultInjector> injector) {
  return std::make_unique<FaultyFile>(std::move(file), std::move(injector));
}

std::unique_ptr<File> FaultyFileSystem::open(const fs::path& path, OpenMode mode) {
  // Opening is not counted as a mutating call, even in a mode that creates or empties the file;
  // counting starts with the calls on the returned wrapper.
  return wrapWithFaults(base_.open(path, mode), injector_);
}

void FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  // The error carries the target's name, as renameFile's does.
  if (injector_->nextCallFails()) injectFailure(*injector_, to.string());
  base_.rename(from, to);
}

}  // namespace platform
