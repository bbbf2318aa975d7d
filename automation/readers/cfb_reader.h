// Reading the streams of a compound document (the container of .xls workbooks) held in memory.
//
// The header, the sector allocation tables (FAT through the DIFAT, MiniFAT) and the directory
// are checked before use: every sector index against the file, every chain for loops and for
// its length against the size it must carry, every declared size against the file's size, so
// no allocation exceeds what the file itself could hold and the cost stays linear in its size.
// A damaged container is a CompoundFileError whose text says what is wrong in a user's words.
//
//   CompoundFile container(bytes);  // bytes must outlive the object
//   if (auto stream = container.rootStream(u"Workbook")) { ... *stream ... }
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace automation::readers {

class CompoundFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `bytes` begin with the compound document signature.
bool hasCompoundFileSignature(std::string_view bytes);

class CompoundFile {
 public:
  // Reads the header, the allocation tables and the directory. Throws CompoundFileError.
  explicit CompoundFile(std::string_view bytes);

  // The content of the stream `name` (ASCII letters compared without regard to case) directly
  // in the root storage; nothing when there is no such stream. Throws CompoundFileError when
  // the stream's sectors are damaged.
  std::optional<std::string> rootStream(std::u16string_view name) const;

  // The names of the streams and storages directly in the root storage, in UTF-16.
  std::vector<std::u16string> rootNames() const;

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    std::uint32_t left = 0, right = 0, child = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };

  std::string_view sector(std::uint32_t index) const;
  std::uint32_t sectorCount() const;
  void readFat();
  void readDirectory();
  void readMiniFat();
  std::vector<std::uint32_t> rootChildren() const;
  std::string readChain(std::uint32_t start, std::uint64_t size, const char* what) const;
  std::string readMiniChain(std::uint32_t start, std::uint64_t size) const;

  std::string_view bytes_;
  unsigned sectorShift_ = 9;
  unsigned miniSectorShift_ = 6;
  std::uint32_t miniStreamCutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> miniFat_;
  std::vector<Entry> entries_;
  mutable std::optional<std::string> miniStream_;
};

}  // namespace automation::readers
