// Bounded reading of the parts of a zip package (an .xlsx is one).
//
// ZipPackage owns the zip_t*; ZipPart streams one entry and refuses entries that could exhaust
// memory or time: a declared uncompressed size past the caller's limit, a compression ratio
// beyond kMaxCompressionRatio on entries past kRatioCheckFrom, and inflated data that runs
// past the declared size or the limit (counted while inflating, whatever the header says).
// Every refusal and every zip failure is a ReadError naming the workbook file.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

constexpr std::uint64_t kRatioCheckFrom = 1 << 20;
constexpr std::uint64_t kMaxCompressionRatio = 1000;

struct ZipCloser {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

class ZipPackage : public std::enable_shared_from_this<ZipPackage> {
 public:
  // Opens a zip file read-only, or a zip held in memory (`bytes` stays owned by the package).
  // Throws ReadError (naming `file`) when it is not a readable zip.
  static std::shared_ptr<ZipPackage> openFile(const std::filesystem::path& file);
  static std::shared_ptr<ZipPackage> openBuffer(std::shared_ptr<const std::string> bytes,
                                                const std::filesystem::path& file);

  const std::filesystem::path& file() const { return file_; }
  zip_t* handle() const { return zip_.get(); }
  // Held around every use of handle() and of the package's open entries: parts may be read on
  // other threads, and libzip serves one caller at a time per archive.
  std::mutex& lock() const { return lock_; }
  // The index of an entry by name (case-insensitive), or nothing.
  std::optional<zip_uint64_t> find(const std::string& name) const;
  // The whole entry as text, within `limit` bytes. Throws ReadError.
  std::string readAll(const std::string& name, std::uint64_t limit) const;

 private:
  ZipPackage(std::filesystem::path file, ZipHandle zip, std::shared_ptr<const std::string> bytes)
      : file_(std::move(file)), zip_(std::move(zip)), bytes_(std::move(bytes)) {}
  std::filesystem::path file_;
  ZipHandle zip_;
  std::shared_ptr<const std::string> bytes_;  // backing store of an in-memory package
  mutable std::mutex lock_;
};

class ZipPart {
 public:
  // Opens entry `name` of `package` for streaming. Throws ReadError when the entry is missing
  // or its declared size or compression ratio is past the limits.
  ZipPart(std::shared_ptr<ZipPackage> package, const std::string& name, std::uint64_t limit);
  ~ZipPart();
  ZipPart(const ZipPart&) = delete;
  ZipPart& operator=(const ZipPart&) = delete;
  // Reads up to `size` bytes; 0 at the end. Throws ReadError on a damaged entry or one that
  // inflates past its declared size or the limit.
  std::size_t read(char* buffer, std::size_t size);

 private:
  std::shared_ptr<ZipPackage> package_;
  ZipFileHandle file_;
  std::string name_;
  std::uint64_t declared_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t seen_ = 0;
};

}  // namespace automation::readers
