// Bounded reading of the parts of a zip package (an .xlsx is one), by our own central-directory
// reader over the platform::File seam and ISA-L's raw inflate.
//
// The central directory is the archive's own account of its entries: sizes, checksums and where
// each local header lies come from it (with the zip64 end records and extra fields where the
// 32-bit fields are saturated). The local header is read only to find where the data begins, so
// the things writers legitimately leave different there (a zip64 extra field with zero sizes, a
// higher "version needed", zero sizes and checksum under a data descriptor) do not matter.
//
// What could exhaust memory or time is refused, naming the file and the part:
//  - a directory past kMaxDirectoryBytes or kMaxEntries, or one that does not fit in the file
//    before its end records;
//  - entries whose local header and data overlap another entry or the directory (the
//    overlapping-entries bomb);
//  - a declared size past the caller's limit, a compression ratio beyond kMaxCompressionRatio
//    on entries past kRatioCheckFrom, data that inflates past (or short of) its declared size,
//    or whose checksum differs from the directory's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/readers/sheet_reader.h"

namespace platform {
class File;
}

namespace automation::readers {

constexpr std::uint64_t kRatioCheckFrom = 1 << 20;
constexpr std::uint64_t kMaxCompressionRatio = 1000;
// Far past any workbook: a part takes about 50 bytes of directory, and a workbook holds a few
// parts per sheet, picture and chart.
constexpr std::uint64_t kMaxDirectoryBytes = 64ULL << 20;
constexpr std::uint64_t kMaxEntries = 1 << 20;

struct ZipEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t headerOffset = 0;
  std::uint64_t regionEnd = 0;  // where the next entry (or the directory) begins
};

class ZipPackage : public std::enable_shared_from_this<ZipPackage> {
 public:
  // Opens a zip file read-only, or a zip held in memory. Throws ReadError (naming `file`) when
  // it is not a readable zip.
  static std::shared_ptr<ZipPackage> openFile(const std::filesystem::path& file);
  static std::shared_ptr<ZipPackage> openBuffer(std::shared_ptr<const std::string> bytes,
                                                const std::filesystem::path& file);
  // Over any file of the seam (tests and fuzzers).
  static std::shared_ptr<ZipPackage> open(std::unique_ptr<platform::File> source,
                                          const std::filesystem::path& file);
  ~ZipPackage();

  const std::filesystem::path& file() const { return file_; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The entry by name (case-insensitive, the first of equal names), or nothing.
  std::optional<std::size_t> find(const std::string& name) const;
  // The whole entry as text, within `limit` bytes. Throws ReadError.
  std::string readAll(const std::string& name, std::uint64_t limit) const;
  // Reads up to `size` bytes at `offset` of the archive (safe from several threads at once).
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t size) const;

 private:
  ZipPackage(std::filesystem::path file, std::unique_ptr<platform::File> source);
  void readDirectory();

  std::filesystem::path file_;
  std::unique_ptr<platform::File> source_;
  std::uint64_t size_ = 0;
  std::vector<ZipEntry> entries_;
};

class ZipPart {
 public:
  // Opens entry `name` of `package` for streaming. Throws ReadError when the entry is missing,
  // damaged, or its declared size or compression ratio is past the limits.
  ZipPart(std::shared_ptr<ZipPackage> package, const std::string& name, std::uint64_t limit);
  ~ZipPart();
  ZipPart(const ZipPart&) = delete;
  ZipPart& operator=(const ZipPart&) = delete;
  // Reads up to `size` bytes; 0 at the end. Throws ReadError on a damaged entry or one that
  // inflates past (or short of) its declared size or the limit.
  std::size_t read(char* buffer, std::size_t size);

 private:
  struct Inflater;
  [[noreturn]] void fail(const std::string& reason) const;
  std::size_t readStored(char* buffer, std::size_t size);
  std::size_t readDeflated(char* buffer, std::size_t size);
  void finish();

  std::shared_ptr<ZipPackage> package_;
  std::string name_;
  const ZipEntry* entry_ = nullptr;
  std::uint64_t dataOffset_ = 0;
  std::uint64_t consumed_ = 0;  // compressed bytes taken from the archive
  std::uint64_t seen_ = 0;      // bytes handed out
  std::uint32_t crc_ = 0;
  bool ended_ = false;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace automation::readers
