/*
 * Turns a compound document held in memory into the contents of its root streams. The constructor
 * checks the header and then loads three tables in a fixed order: the FAT, the directory, whose
 * sectors are chained through the FAT, and the MiniFAT, chained the same way. rootStream looks a
 * name up among the root's children and copies the content out, through the FAT for large streams
 * or through the MiniFAT and a cached container for small ones. ChainWalk follows the chains of
 * both tables, and damage is reported by throwing.
 */
#include "automation/readers/cfb_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace automation::readers {

namespace {

constexpr std::array<unsigned char, 8> kSignature{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;
// The list starts at byte 76 of the header, so 109 entries of 4 bytes end at 76 + 436 = 512,
// exactly kHeaderBytes.
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntryBytes = 128;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// The casts to unsigned char keep bytes of 0x80 and above from turning negative: FE FF gives
// 0xFFFE. Indexing is unchecked, so callers must know that at + 1 lies inside bytes.
std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(le16(bytes, at)) |
         static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}

[[noreturn]] void damaged(const std::string& what) {
  throw CompoundFileError(what);
}

char16_t foldAscii(char16_t c) {
  return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return foldAscii(x) == foldAscii(y); });
}

// Follows a chain of a sector table, checking each index and refusing a second visit.
class ChainWalk {
 public:
  // The walk refers to the table without copying it, so the table must outlive it. The limit is
  // the smaller of the sector count and the table size, so an accepted index is valid for both.
  ChainWalk(const std::vector<std::uint32_t>& table, std::uint32_t limit, std::uint32_t start,
            const char* what)
      : table_(table),
        limit_(std::min<std::size_t>(limit, table.size())),
        next_(start),
        what_(what),
        seen_(limit_, false) {}

  bool atEnd() const { return next_ == kEndOfChain; }

  std::uint32_t take() {
    if (next_ >= limit_) {
      damaged(std::string("the sector chain of ") + what_ + " points outside the file");
    }
    // An index is taken at most once, which bounds the walk to limit_ steps even when links run in
    // a circle, such as 5 to 7 to 5.
    if (seen_[next_]) damaged(std::string("the sector chain of ") + what_ + " loops");
    seen_[next_] = true;
    const std::uint32_t current = next_;
    next_ = table_[current];
    return current;
  }

 private:
  const std::vector<std::uint32_t>& table_;
  // Must stay declared before seen_, which is sized from it during construction.
  std::size_t limit_;
  std::uint32_t next_;
  const char* what_;
  std::vector<bool> seen_;
};

}  // namespace

bool hasCompoundFileSignature(std::string_view bytes) {
  return bytes.size() >= kSignature.size() &&
         std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) == 0;
}

CompoundFile::CompoundFile(std::string_view bytes) : bytes_(bytes) {
  if (!hasCompoundFileSignature(bytes)) damaged("the file is not a compound document");
  // The fixed header offsets read from here on, the location list included, all lie below this
  // size and are not checked again.
  if (bytes.size() < kHeaderBytes) damaged("the file ends inside the header");
  if (le16(bytes, 28) != 0xFFFE) damaged("the header is not valid");
  sectorShift_ = le16(bytes, 30);
  miniSectorShift_ = le16(bytes, 32);
  miniStreamCutoff_ = le32(bytes, 56);
  // Shifts 9 and 12 mean sectors of 512 and 4096 bytes, and mini shift 6 means 64. The readers
  // below shift and divide by these values, so they must be settled first.
  if ((sectorShift_ != 9 && sectorShift_ != 12) || miniSectorShift_ != 6 ||
      miniStreamCutoff_ != 4096) {
    damaged("the header declares sector sizes that are not valid");
  }
  readFat();
  readDirectory();
  readMiniFat();
}

std::uint32_t CompoundFile::sectorCount() const {
  const std::size_t size = std::size_t{1} << sectorShift_;
  if (bytes_.size() <= size) return 0;
  // Rounds up so that a cut-short last sector counts. With 512-byte sectors, 1600 bytes leave 1088
  // after the header, and (1088 + 511) >> 9 = 3 sectors, the last holding 64 bytes.
  const std::size_t count = (bytes_.size() - size + size - 1) >> sectorShift_;
  // The cap keeps valid indices below kEndOfChain and kNoEntry.
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, 0xFFFFFFFA));
}

// The bytes of one sector; the file's last sector may be cut short.
std::string_view CompoundFile::sector(std::uint32_t index) const {
  // The index must be below sectorCount(), or the subtraction below would wrap. The header takes
  // up one whole sector, so with 4096-byte sectors, sector 0 begins at 4096 and not at 512.
  const std::size_t size = std::size_t{1} << sectorShift_;
  const std::size_t at = (static_cast<std::size_t>(index) + 1) << sectorShift_;
  return bytes_.substr(at, std::min(size, bytes_.size() - at));
}

void CompoundFile::readFat() {
  const std::uint32_t fatSectors = le32(bytes_, 44);
  const std::uint32_t sectors = sectorCount();
  // This bounds the two vectors built below by the size of the file, whatever the header claims.
  if (fatSectors > sectors) damaged("the header declares more table sectors than the file holds");
  std::vector<std::uint32_t> locations;
  for (std::size_t i = 0; i < kHeaderDifatEntries && locations.size() < fatSectors; ++i) {
    locations.push_back(le32(bytes_, 76 + 4 * i));
  }
  // Further locations sit in a chain of DIFAT sectors, each ending with the next one's index.
  std::uint32_t next = le32(bytes_, 68);
  std::vector<bool> seen(sectors, false);
  // The last slot holds the link to the next DIFAT sector: 127 locations in 512 bytes, 1023 in
  // 4096.
  const std::size_t perSector = (std::size_t{1} << sectorShift_) / 4 - 1;
  while (locations.size() < fatSectors) {
    if (next >= sectors) damaged("the table of allocation sectors points outside the file");
    if (seen[next]) damaged("the table of allocation sectors loops");
    seen[next] = true;
    const std::string_view difat = sector(next);
    if (difat.size() < (perSector + 1) * 4) damaged("the file ends inside an allocation table");
    for (std::size_t i = 0; i < perSector && locations.size() < fatSectors; ++i) {
      locations.push_back(le32(difat, 4 * i));
    }
    next = le32(difat, 4 * perSector);
  }
  const std::size_t perFatSector = (std::size_t{1} << sectorShift_) / 4;
  fat_.reserve(locations.size() * perFatSector);
  for (const std::uint32_t location : locations) {
    if (location >= sectors) damaged("an allocation table sector lies outside the file");
    const std::string_view fat = sector(location);
    if (fat.size() < perFatSector * 4) damaged("the file ends inside an allocation table");
    // Entry n of fat_ describes sector n, so the order of locations matters: with 512-byte
    // sectors, the second one supplies entries 128 to 255.
    for (std::size_t i = 0; i < perFatSector; ++i) fat_.push_back(le32(fat, 4 * i));
  }
}

void CompoundFile::readDirectory() {
  const bool version3 = sectorShift_ == 9;
  ChainWalk walk(fat_, sectorCount(), le32(bytes_, 48), "the directory");
  while (!walk.atEnd()) {
    const std::string_view bytes = sector(walk.take());
    for (std::size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
      const std::string_view raw = bytes.substr(at, kEntryBytes);
      Entry entry;
      // The length field counts bytes, and the clamp keeps the loop inside the 64-byte name field
      // whatever it says. The loop also ends at a zero unit, so a counted terminator is not kept.
      const std::size_t nameBytes = std::min<std::size_t>(le16(raw, 64), 64);
      for (std::size_t i = 0; i + 1 < nameBytes; i += 2) {
        const char16_t c = static_cast<char16_t>(le16(raw, i));
        if (c == 0) break;
        entry.name.push_back(c);
      }
      entry.type = static_cast<std::uint8_t>(raw[66]);
      entry.left = le32(raw, 68);
      entry.right = le32(raw, 72);
      entry.child = le32(raw, 76);
      entry.start = le32(raw, 116);
      // Version 3 files may leave garbage in the size's high half.
      entry.size = le32(raw, 120) | (version3 ? 0 : std::uint64_t{le32(raw, 124)} << 32);
      // Unused entries are kept too, because left, right and child are positions in this vector.
      entries_.push_back(std::move(entry));
    }
  }
  // Later code reads entries_[0] without a check and relies on this one.
  if (entries_.empty() || entries_[0].type != 5) damaged("the directory has no root entry");
}

void CompoundFile::readMiniFat() {
  ChainWalk walk(fat_, sectorCount(), le32(bytes_, 60), "the small-stream table");
  while (!walk.atEnd()) {
    const std::string_view bytes = sector(walk.take());
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) miniFat_.push_back(le32(bytes, at));
  }
}

std::string CompoundFile::readChain(std::uint32_t start, std::uint64_t size,
                                    const char* what) const {
  // Must come before the reserve, which would otherwise request whatever size a damaged entry
  // declares.
  if (size > bytes_.size()) damaged(std::string(what) + " declares a size larger than the file");
  std::string out;
  out.reserve(size);
  ChainWalk walk(fat_, sectorCount(), start, what);
  // The size, not the end of the chain, stops the loop. A stream of 1000 bytes takes 512 and then
  // 488 from 512-byte sectors, and an empty stream never looks at its start.
  while (out.size() < size) {
    if (walk.atEnd()) damaged(std::string("the sector chain of ") + what + " ends too early");
    const std::string_view bytes = sector(walk.take());
    const std::size_t wanted = std::min<std::size_t>(bytes.size(), size - out.size());
    // A short last sector is accepted only when its bytes complete the stream.
    if (bytes.size() < (std::size_t{1} << sectorShift_) && wanted < size - out.size()) {
      damaged(std::string("the file ends inside ") + what);
    }
    out.append(bytes.substr(0, wanted));
  }
  return out;
}

std::string CompoundFile::readMiniChain(std::uint32_t start, std::uint64_t size) const {
  // The container is itself an ordinary FAT stream, described by the root entry. It is read on
  // first need and kept, so concurrent const calls on one object need outside locking.
  if (!miniStream_) {
    miniStream_ = readChain(entries_[0].start, entries_[0].size, "the small-stream container");
  }
  const std::size_t miniSize = std::size_t{1} << miniSectorShift_;
  // Rounds up: a container of 100 bytes has two mini sectors, the second with 36 usable bytes.
  const std::size_t miniSectors = (miniStream_->size() + miniSize - 1) / miniSize;
  std::string out;
  out.reserve(size);
  ChainWalk walk(miniFat_, static_cast<std::uint32_t>(std::min<std::size_t>(miniSectors, kNoEntry)),
                 start, "a small stream");
  while (out.size() < size) {
    if (walk.atEnd()) damaged("the sector chain of a small stream ends too early");
    const std::size_t at = static_cast<std::size_t>(walk.take()) * miniSize;
    const std::size_t wanted = std::min<std::size_t>(miniSize, size - out.size());
    if (at + wanted > miniStream_->size()) damaged("a small stream lies outside its container");
    out.append(*miniStream_, at, wanted);
  }
  return out;
}

// The siblings form a binary tree under the root's child link. An explicit stack walks it, so a
// deep tree cannot exhaust the call stack. Nested storages are listed, but their own children are
// not followed.
std::vector<std::uint32_t> CompoundFile::rootChildren() const {
  std::vector<std::uint32_t> found;
  std::vector<bool> seen(entries_.size(), false);
  std::vector<std::uint32_t> pending{entries_[0].child};
  while (!pending.empty()) {
    const std::uint32_t index = pending.back();
    pending.pop_back();
    if (index == kNoEntry) continue;
    if (index >= entries_.size()) damaged("the directory refers to an entry it does not hold");
    // Entry 0 is the root itself, so a link back to it is a loop as well.
    if (seen[index] || index == 0) damaged("the directory loops");
    seen[index] = true;
    found.push_back(index);
    pending.push_back(entries_[index].right);
    pending.push_back(entries_[index].left);
  }
  return found;
}

std::optional<std::string> CompoundFile::rootStream(std::u16string_view name) const {
  for (const std::uint32_t index : rootChildren()) {
    const Entry& entry = entries_[index];
    if (entry.type != 2 || !sameName(entry.name, name)) continue;
    // A stream of 4095 bytes is small and one of 4096 is not. This test also bounds the reserve in
    // readMiniChain, which has no size check of its own.
    if (entry.size < miniStreamCutoff_) return readMiniChain(entry.start, entry.size);
    return readChain(entry.start, entry.size, "a stream");
  }
  return std::nullopt;
}

std::vector<std::u16string> CompoundFile::rootNames() const {
  std::vector<std::u16string> names;
  for (const std::uint32_t index : rootChildren()) names.push_back(entries_[index].name);
  return names;
}

}  // namespace automation::readers
