#include "platform/text_file.h"

#include <cerrno>

#include "platform/os_error.h"

namespace platform {

namespace {

// Opens an existing file for writing without emptying it, or creates it; throws FileError.
std::unique_ptr<File> openOrCreate(FileSystem& fileSystem, const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    try {
      return fileSystem.open(path, OpenMode::readWrite);
    } catch (const FileError& error) {
      if (error.errorNumber() != ENOENT) throw;
    }
    try {
      return fileSystem.open(path, OpenMode::createNew);
    } catch (const FileError& error) {
      // Made by someone else between the two calls: open theirs, once.
      if (error.errorNumber() != EEXIST || attempt > 0) throw;
    }
  }
}

}  // namespace

TextFileWriter::TextFileWriter(const std::filesystem::path& path, std::size_t bufferSize,
                               FileSystem& fileSystem)
    : path_(path), capacity_(bufferSize == 0 ? 1 : bufferSize) {
  try {
    std::unique_ptr<File> file = openOrCreate(fileSystem, path);
    // Emptied only once the lock is ours, so a busy file stays as its writer has it.
    if (!file->tryLock(LockMode::exclusive)) throw InOutError(ioerror::sharingViolation);
    file->truncate(0);
    file_ = std::move(file);
  } catch (const FileError& error) {
    throwInOutError(error.errorNumber(), path);
  }
  buffer_.reserve(capacity_);
}

TextFileWriter::~TextFileWriter() {
  if (!file_) return;
  try {
    if (!failed_) flush();
    file_->close();
  } catch (const std::exception&) {
    // Nothing to report to from a destructor; a caller that wants the outcome calls close().
  }
}

void TextFileWriter::writeOut(const char* data, std::size_t size) {
  try {
    file_->writeAt(offset_, data, size);
  } catch (const FileError& error) {
    failed_ = true;
    throwInOutError(error.errorNumber(), path_);
  }
  offset_ += size;
}

void TextFileWriter::write(std::string_view bytes) {
  if (!file_) throw InOutError(ioerror::invalidHandle);
  if (buffer_.size() + bytes.size() < capacity_) {
    buffer_.append(bytes);
    return;
  }
  flush();
  if (bytes.size() >= capacity_) {
    writeOut(bytes.data(), bytes.size());
  } else {
    buffer_.append(bytes);
  }
}

void TextFileWriter::settleFullBuffer(std::size_t mark) {
  const std::size_t pieceSize = buffer_.size() - mark;
  // What was buffered before the piece goes out first, then the piece itself when it fills a
  // buffer on its own; a smaller piece stays buffered. A failure drops everything buffered.
  try {
    if (mark > 0) writeOut(buffer_.data(), mark);
    if (pieceSize >= capacity_) {
      writeOut(buffer_.data() + mark, pieceSize);
      buffer_.clear();
    } else {
      buffer_.erase(0, mark);
    }
  } catch (...) {
    buffer_.clear();
    throw;
  }
}

void TextFileWriter::flush() {
  if (!file_) throw InOutError(ioerror::invalidHandle);
  if (buffer_.empty()) return;
  // The buffer is dropped even when writing fails: the failure ends the file's writing.
  try {
    writeOut(buffer_.data(), buffer_.size());
  } catch (...) {
    buffer_.clear();
    throw;
  }
  buffer_.clear();
}

void TextFileWriter::close() {
  if (!file_) return;
  const std::unique_ptr<File> file = std::move(file_);
  file_ = nullptr;
  if (!buffer_.empty()) {
    try {
      file->writeAt(offset_, buffer_.data(), buffer_.size());
      offset_ += buffer_.size();
      buffer_.clear();
    } catch (const FileError& error) {
      buffer_.clear();
      try {
        file->close();
      } catch (const FileError&) {
        // The write's failure is the one to report.
      }
      throwInOutError(error.errorNumber(), path_);
    }
  }
  try {
    file->close();
  } catch (const FileError& error) {
    throwInOutError(error.errorNumber(), path_);
  }
}

}  // namespace platform
