// The zip container of a workbook package, written front to back through platform::File.
//
// Small parts are added whole (compressed in one piece). A large part is streamed: its local
// header has bit 3 set and a data descriptor after the data carries the CRC and sizes, so
// nothing before the data needs rewriting. Zip64 records are written only when an entry's
// sizes or offset, or the central directory, reach the limit (4 GiB - 1 in the format; tests
// lower it to make small zip64 archives); a streamed entry's descriptor then has 8-byte sizes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace automation::excel {

constexpr std::uint64_t kZip64Limit = 0xFFFFFFFFu;

class ZipWriter {
 public:
  // Writes to `file` from offset 0; values from `zip64Limit` on are stored in zip64 records.
  explicit ZipWriter(platform::File& file, std::uint64_t zip64Limit = kZip64Limit);

  // Adds a whole part, deflated.
  void addPart(const std::string& name, std::string_view data);

  // A streamed part: begin, then compressed bytes in order (each run with the CRC and size of
  // the data it came from), then end. The compressed bytes must form one raw deflate stream.
  void beginStreamedPart(const std::string& name);
  void appendCompressed(std::span<const unsigned char> bytes, std::uint32_t crc,
                        std::uint64_t inputSize);
  void endStreamedPart();

  // Writes the central directory and the end records and flushes; the file is complete.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeaderOffset = 0;
  };

  void writeLocalHeader(const Entry& entry, bool sizesKnown);
  bool needsZip64(std::uint64_t value) const { return value >= zip64Limit_; }
  void put(std::string_view bytes);
  void put(std::span<const unsigned char> bytes);
  void flush();

  platform::File& file_;
  std::uint64_t zip64Limit_;
  std::uint16_t dosTime_ = 0, dosDate_ = 0;
  std::vector<Entry> entries_;
  Entry streamed_;
  bool streaming_ = false;
  std::string buffer_;
  std::uint64_t flushedBytes_ = 0;  // bytes written to the file so far
};

}  // namespace automation::excel
