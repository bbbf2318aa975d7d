// A buffered writer for text files that the program makes anew (the staging text file).
//
// Opening creates the file or empties an existing one (never appends) and takes the whole-file
// write lock on it, so a second writer of ours fails with I/O error 32 while readers may still
// read. Bytes are written as given; nothing is converted. Every failure raises InOutError
// (platform/os_error.h) from the call in whose course it happened: write() when a full buffer
// could not be written out, flush() and close() for what was still buffered.
//
//   platform::TextFileWriter out(platform::toNativePath("c:\\temp\\tmp.txt"));
//   out.write("Name\tCity\r\n");
//   out.close();
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/os_error.h"

namespace platform {

class TextFileWriter {
 public:
  static constexpr std::size_t defaultBufferSize = 256 * 1024;

  // Creates or empties `path` and locks it for writing; throws InOutError when that fails
  // (missing folder 3, folder in the file's place 5, no permission 5, locked by another writer
  // 32, too many open files 4). A file locked by another writer is left as it is.
  explicit TextFileWriter(const std::filesystem::path& path,
                          std::size_t bufferSize = defaultBufferSize,
                          FileSystem& fileSystem = realFileSystem());
  // Writes out what is buffered (errors ignored) unless an earlier write failed, then closes.
  ~TextFileWriter();
  TextFileWriter(const TextFileWriter&) = delete;
  TextFileWriter& operator=(const TextFileWriter&) = delete;

  // Appends bytes; writes the buffer out when it is full. Throws InOutError when that write
  // fails or the writer is closed.
  void write(std::string_view bytes);
  // As write() of the bytes that `fill(std::string& buffer)` appends to the buffer, built there
  // in place (a line of values) rather than copied in: the same bytes go out at the same calls,
  // and failures are raised the same way. When `fill` throws, what it appended is dropped.
  template <typename Fill>
  void writeWith(Fill&& fill) {
    if (!file_) throw InOutError(ioerror::invalidHandle);
    const std::size_t mark = buffer_.size();
    try {
      fill(buffer_);
    } catch (...) {
      buffer_.resize(mark);
      throw;
    }
    if (buffer_.size() >= capacity_) settleFullBuffer(mark);
  }
  // Writes out everything buffered; throws InOutError on failure.
  void flush();
  // Flushes and closes; throws InOutError when either fails. The file is closed afterwards in
  // any case; closing a closed writer does nothing.
  void close();
  bool isOpen() const noexcept { return file_ != nullptr; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void writeOut(const char* data, std::size_t size);
  // After a piece was appended at `mark` and filled the buffer: what write() would have done.
  void settleFullBuffer(std::size_t mark);

  std::filesystem::path path_;
  std::unique_ptr<File> file_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::size_t capacity_;
  bool failed_ = false;
};

}  // namespace platform
