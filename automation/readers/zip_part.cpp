/*
 * Opens a zip archive from a file or from memory, checks its directory and streams single entries
 * out of it, inflated where needed. ZipPackage::open() runs readDirectory(), which locates the end
 * records and fills entries_, giving each entry the offset its data may not pass. A ZipPart finds
 * one entry by name, compares its local header with the directory, and then read() delivers the
 * bytes through readStored() or readDeflated(). Length and checksum are settled in finish(), which
 * runs when read() meets the end, so a caller must read until it gets 0 before relying on the
 * content. Each part keeps its package alive and tracks its own position.
 */
#include "automation/readers/zip_part.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cctype>
#include <numeric>

#include "platform/file.h"

namespace automation::readers {

namespace {

// Zip numbers are little-endian, so this signature stands in the file as the bytes 50 4B 05 06,
// "PK" and two more.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These are the lengths of the fixed portions; names, extra fields and comments of variable length
// follow them.
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kLocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kInputBytes = 1 << 16;

// Putting the value together byte by byte works at unaligned addresses and on hosts of either byte
// order.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// a + b, or nothing when it overflows.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Tested before adding, because an unsigned sum would wrap to a small value and pass the bounds
  // checks of the callers.
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for negative values, which a plain char
           // can hold for non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void notAZip(const std::filesystem::path& file, const std::string& reason) {
  throw cannotOpen(file, "the file is not a valid workbook (" + reason + ")");
}

// The end of central directory record (and, where the archive has them, the zip64 end records):
// where the directory lies, how long it is, how many entries it holds.
struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  std::uint64_t end = 0;  // where the end records begin: the directory must lie before it
};

// The last end record whose comment reaches the end of the file; failing that, the last whose
// comment fits in the file (some tools append bytes after the archive).
std::optional<std::size_t> findEndRecord(const std::vector<unsigned char>& tail) {
  std::optional<std::size_t> fitting;
  // `tail` must hold at least kEndBytes. The search runs backwards from the last place a record
  // fits: a 100-byte tail is first tried at 78. The signature can also occur inside a comment or
  // in data, so a match counts only if its comment length fits.
  for (std::size_t at = tail.size() - kEndBytes + 1; at-- > 0;) {
    if (le32(&tail[at]) != kEndSignature) continue;
    const std::size_t commentEnd = at + kEndBytes + le16(&tail[at + 20]);
    if (commentEnd == tail.size()) return at;
    if (commentEnd < tail.size() && !fitting) fitting = at;
  }
  return fitting;
}

}  // namespace

ZipPackage::ZipPackage(std::filesystem::path file, std::unique_ptr<platform::File> source)
    : file_(std::move(file)), source_(std::move(source)) {}

ZipPackage::~ZipPackage() = default;

std::shared_ptr<ZipPackage> ZipPackage::open(std::unique_ptr<platform::File> source,
                                             const std::filesystem::path& file) {
  // The package must be owned by a shared_ptr, since readAll() calls shared_from_this(). It is
  // returned only after its directory has passed the checks.
  std::shared_ptr<ZipPackage> package(new ZipPackage(file, std::move(source)));
  try {
    package->size_ = package->source_->size();
    package->readDirectory();
  } catch (const platform::FileError& error) {
    throw cannotOpen(file, error.what());
  }
  return package;
}

std::shared_ptr<ZipPackage> ZipPackage::openFile(const std::filesystem::path& file) {
  std::unique_ptr<platform::File> source;
  try {
    source = platform::realFileSystem().open(file, platform::OpenMode::read);
  } catch (const platform::FileError& error) {
    throw cannotOpen(file, error.what());
  }
  return open(std::move(source), file);
}

std::shared_ptr<ZipPackage> ZipPackage::openBuffer(std::shared_ptr<const std::string> bytes,
                                                   const std::filesystem::path& file) {
  return open(platform::makeMemoryFile(*bytes, file.string()), file);
}

// May return fewer bytes than asked for, so callers compare the count with what they need. A
// request for nothing returns before the source is touched, which covers an empty directory.
std::size_t ZipPackage::readAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (size == 0) return 0;
  try {
    return source_->readAt(offset, buffer, size);
  } catch (const platform::FileError& error) {
    throw cannotOpen(file_, error.what());
  }
}

void ZipPackage::readDirectory() {
  if (size_ < kEndBytes) notAZip(file_, "too short for a zip archive");
  // The comment length is a 16-bit field, so the end record starts within the last 22 + 65,535
  // bytes of the file.
  const std::size_t tailBytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(size_, kEndBytes + 0xFFFF));
  std::vector<unsigned char> tail(tailBytes);
  const std::uint64_t tailStart = size_ - tailBytes;
  if (readAt(tailStart, tail.data(), tail.size()) != tail.size()) notAZip(file_, "cut short");
  const auto endAt = findEndRecord(tail);
  if (!endAt) notAZip(file_, "no end of central directory");
  const unsigned char* end = &tail[*endAt];
  // The 32-bit record gives offset, size and entry count in this order of fields; the last value
  // turns the position in `tail` into a file offset.
  DirectoryPlace place{le32(end + 16), le32(end + 12), le16(end + 10), tailStart + *endAt};
  const std::uint16_t disk = le16(end + 4), directoryDisk = le16(end + 6);
  const std::uint16_t entriesHere = le16(end + 8);

  // A zip64 locator sits right before the end record; its end record then holds the values the
  // 32-bit fields could not (the 32-bit ones that are not saturated must agree with it).
  bool zip64 = false;
  if (place.end >= kLocatorBytes) {
    unsigned char locator[kLocatorBytes];
    if (readAt(place.end - kLocatorBytes, locator, sizeof locator) == sizeof locator &&
        le32(locator) == kZip64LocatorSignature) {
      zip64 = true;
      const std::uint64_t recordAt = le64(locator + 8);
      if (le32(locator + 4) != 0 || le32(locator + 16) > 1) notAZip(file_, "spans several disks");
      // The record must end before the locator that points to it. add() keeps a huge recordAt from
      // wrapping round to a small end.
      const auto recordEnd = add(recordAt, kZip64EndBytes);
      if (!recordEnd || *recordEnd > place.end - kLocatorBytes) {
        notAZip(file_, "the zip64 end record lies outside the file");
      }
      unsigned char record[kZip64EndBytes];
      // The record's own length field leaves out the signature and itself, 12 bytes together, so
      // the least valid value is 56 - 12 = 44.
      if (readAt(recordAt, record, sizeof record) != sizeof record ||
          le32(record) != kZip64EndSignature || le64(record + 4) < kZip64EndBytes - 12) {
        notAZip(file_, "the zip64 end record is damaged");
      }
      if (le32(record + 16) != 0 || le32(record + 20) != 0 ||
          le64(record + 24) != le64(record + 32)) {
        notAZip(file_, "spans several disks");
      }
      const DirectoryPlace wide{le64(record + 48), le64(record + 40), le64(record + 32), recordAt};
      const bool agrees = (place.entries == 0xFFFF || place.entries == wide.entries) &&
                          (place.size == 0xFFFFFFFF || place.size == wide.size) &&
                          (place.offset == 0xFFFFFFFF || place.offset == wide.offset);
      if (!agrees) notAZip(file_, "its end records disagree");
      // From here on the wide values count, and place.end becomes the start of the zip64 record,
      // so the directory has to end before that.
      place = wide;
    }
  }
  // Only checked without zip64, where these short fields are the real values; with zip64 the wide
  // record's disk fields were checked above.
  if (!zip64 && (disk != 0 || directoryDisk != 0 || entriesHere != place.entries)) {
    notAZip(file_, "spans several disks");
  }
  const auto directoryEnd = add(place.offset, place.size);
  if (!directoryEnd || *directoryEnd > place.end) {
    notAZip(file_, "the central directory lies outside the file");
  }
  // Both limits come before the allocations below, so their size does not depend on unchecked
  // numbers from the file.
  if (place.size > kMaxDirectoryBytes || place.entries > kMaxEntries) {
    notAZip(file_, "the central directory is too large");
  }
  // Each entry takes at least 46 bytes, so a directory of 100 bytes can hold two at most. This
  // also bounds the reserve() further down.
  if (place.entries > place.size / kCentralBytes) {
    notAZip(file_, "the central directory holds fewer entries than it declares");
  }

  std::vector<unsigned char> directory(static_cast<std::size_t>(place.size));
  if (readAt(place.offset, directory.data(), directory.size()) != directory.size()) {
    notAZip(file_, "cut short");
  }
  entries_.reserve(static_cast<std::size_t>(place.entries));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < place.entries; ++i) {
    // `at` never exceeds directory.size(), because it advances only by lengths already checked;
    // the subtraction therefore cannot wrap.
    if (directory.size() - at < kCentralBytes || le32(&directory[at]) != kCentralSignature) {
      notAZip(file_, "the central directory is damaged");
    }
    const unsigned char* h = &directory[at];
    const std::size_t nameBytes = le16(h + 28), extraBytes = le16(h + 30),
                      commentBytes = le16(h + 32);
    if (directory.size() - at - kCentralBytes < nameBytes + extraBytes + commentBytes) {
      notAZip(file_, "the central directory is damaged");
    }
    ZipEntry entry;
    entry.flags = le16(h + 8);
    entry.method = le16(h + 10);
    entry.crc = le32(h + 16);
    entry.compressedSize = le32(h + 20);
    entry.size = le32(h + 24);
    std::uint32_t startDisk = le16(h + 34);
    entry.headerOffset = le32(h + 42);
    entry.name.assign(reinterpret_cast<const char*>(h + kCentralBytes), nameBytes);
    // The zip64 extra field holds, in this order, only the values whose own field is saturated.
    const unsigned char* extra = h + kCentralBytes + nameBytes;
    // The extra area is a run of fields, each with a two-byte id, a two-byte length and that many
    // bytes of data. Fields with other ids are skipped by their length.
    for (std::size_t e = 0; e + 4 <= extraBytes;) {
      const std::uint16_t id = le16(extra + e), length = le16(extra + e + 2);
      if (length > extraBytes - e - 4) break;  // a short tail of padding, as some writers leave
      if (id == kZip64ExtraId) {
        const unsigned char* field = extra + e + 4;
        std::size_t left = length;
        // Each call takes the next eight bytes, so the order of the calls below must not change.
        // If only the header offset is saturated, it is the first value in the field.
        auto take64 = [&](std::uint64_t& value) {
          if (left < 8) notAZip(file_, "the zip64 field of " + entry.name + " is too short");
          value = le64(field);
          field += 8;
          left -= 8;
        };
        if (entry.size == 0xFFFFFFFF) take64(entry.size);
        if (entry.compressedSize == 0xFFFFFFFF) take64(entry.compressedSize);
        if (entry.headerOffset == 0xFFFFFFFF) take64(entry.headerOffset);
        if (startDisk == 0xFFFF) {
          if (left < 4) notAZip(file_, "the zip64 field of " + entry.name + " is too short");
          startDisk = le32(field);
        }
      }
      e += 4 + length;
    }
    if (startDisk != 0) notAZip(file_, "spans several disks");
    entries_.push_back(std::move(entry));
    at += kCentralBytes + nameBytes + extraBytes + commentBytes;
  }

  // Each entry's local header and data must end before the next entry begins: what lies between
  // is its own, so no byte of the archive inflates twice.
  std::vector<std::size_t> order(entries_.size());
  // Indexes are sorted rather than the entries, so entries_ keeps the directory's order, in which
  // find() searches.
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].headerOffset < entries_[b].headerOffset;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    ZipEntry& entry = entries_[order[k]];
    // With entries at 0 and 500 and the directory at 900, the regions end at 500 and 900. Two
    // entries sharing one offset give the first an empty region, which the test below refuses.
    entry.regionEnd = k + 1 < order.size() ? entries_[order[k + 1]].headerOffset : place.offset;
    // This is only a lower bound: the length of the local extra field is not known until the local
    // header is read, so the ZipPart constructor tests again with the exact start.
    const auto least = add(entry.headerOffset, kLocalBytes + entry.name.size());
    const auto leastEnd = least ? add(*least, entry.compressedSize) : std::nullopt;
    if (!leastEnd || *leastEnd > entry.regionEnd) {
      notAZip(file_, "the entry " + entry.name + " overlaps another or the central directory");
    }
  }
}

// A linear search; of several names that differ only in case, the first in the directory is found.
std::optional<std::size_t> ZipPackage::find(const std::string& name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (sameNameIgnoringCase(entries_[i].name, name)) return i;
  }
  return std::nullopt;
}

// The constructor applies `limit` to the declared size, and read() refuses content beyond that
// size, so the text cannot outgrow `limit`. Looping until 0 also makes finish() check the length
// and checksum.
std::string ZipPackage::readAll(const std::string& name, std::uint64_t limit) const {
  ZipPart part(std::const_pointer_cast<ZipPackage>(shared_from_this()), name, limit);
  std::string text;
  char buffer[1 << 16];
  while (const std::size_t got = part.read(buffer, sizeof buffer)) text.append(buffer, got);
  return text;
}

// ---- one entry ----------------------------------------------------------------------------

// ISA-L's raw inflate: about twice zlib's speed on sheet parts.
struct ZipPart::Inflater {
  inflate_state state{};
  // next_in points into this buffer between calls, so unused input has to stay here until a later
  // read() takes it up.
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputBytes);
  bool ended = false;  // the deflate stream reached its end
  Inflater() {
    isal_inflate_init(&state);
    // Zip entries hold bare deflate data without a gzip or zlib wrapper, so no header or trailer
    // is expected; ZipPart computes the checksum itself.
    state.crc_flag = ISAL_DEFLATE;
  }
};

// What the directory alone can settle is checked first, then the local header, and the inflater
// with its buffer is created last. entry_ points into the package's entries, which package_ keeps
// alive.
ZipPart::ZipPart(std::shared_ptr<ZipPackage> package, const std::string& name, std::uint64_t limit)
    : package_(std::move(package)), name_(name) {
  const auto index = package_->find(name);
  if (!index) fail("is missing");
  entry_ = &package_->entries()[*index];
  if (entry_->flags & kEncryptedFlag) fail("is encrypted");
  if (entry_->method != kStored && entry_->method != kDeflated) {
    fail("is compressed with method " + std::to_string(entry_->method) +
         ", which is not supported");
  }
  if (entry_->size > limit) fail("is too large");
  if (entry_->method == kStored && entry_->compressedSize != entry_->size) fail("is damaged");
  // Small entries are exempt. The std::max avoids dividing by zero when the compressed size is
  // given as 0.
  if (entry_->size > kRatioCheckFrom &&
      entry_->size / std::max<std::uint64_t>(entry_->compressedSize, 1) > kMaxCompressionRatio) {
    fail("is compressed beyond any sane ratio");
  }
  unsigned char local[kLocalBytes];
  if (package_->readAt(entry_->headerOffset, local, sizeof local) != sizeof local ||
      le32(local) != kLocalSignature) {
    fail("is damaged (no local header)");
  }
  const std::size_t nameBytes = le16(local + 26), extraBytes = le16(local + 28);
  // The name and method must be the directory's; sizes and checksum may be left to a data
  // descriptor or a zip64 field, so the directory's values count.
  std::string localName(nameBytes, '\0');
  if (nameBytes != entry_->name.size() ||
      package_->readAt(entry_->headerOffset + kLocalBytes, localName.data(), nameBytes) !=
          nameBytes ||
      localName != entry_->name || le16(local + 8) != entry_->method) {
    fail("is damaged (its local header differs from the central directory)");
  }
  // Uses the extra length from the local header, which may differ from the directory's. A header
  // at 1000 with a 10-byte name and 20 extra bytes puts the data at 1060.
  dataOffset_ = entry_->headerOffset + kLocalBytes + nameBytes + extraBytes;
  const auto dataEnd = add(dataOffset_, entry_->compressedSize);
  if (!dataEnd || *dataEnd > entry_->regionEnd) {
    fail("is damaged (its data overlaps another entry)");
  }
  if (entry_->method == kDeflated) {
    inflater_ = std::make_unique<Inflater>();
  }
  crc_ = 0;
}

ZipPart::~ZipPart() = default;

void ZipPart::fail(const std::string& reason) const {
  throw cannotOpen(package_->file(), "the part " + name_ + " " + reason);
}

// Returns 0 at the end of the entry, and also for a zero `size`, which does not trigger the final
// checks. The call that delivers the last byte does not verify anything yet; the next one gets 0
// and runs finish().
std::size_t ZipPart::read(char* buffer, std::size_t size) {
  if (ended_ || size == 0) return 0;
  const std::size_t got =
      entry_->method == kStored ? readStored(buffer, size) : readDeflated(buffer, size);
  // The checksum covers the uncompressed bytes and is carried from call to call, so the sizes of
  // the reads do not affect it.
  crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buffer), got);
  seen_ += got;
  if (got == 0) finish();
  return got;
}

std::size_t ZipPart::readStored(char* buffer, std::size_t size) {
  // Never asks past the declared size, so at the end `want` is 0 and read() moves on to finish().
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, entry_->size - seen_));
  if (want == 0) return 0;
  const std::size_t got = package_->readAt(dataOffset_ + seen_, buffer, want);
  if (got != want) fail("is damaged (cut short)");
  return got;
}

std::size_t ZipPart::readDeflated(char* buffer, std::size_t size) {
  inflate_state& z = inflater_->state;
  if (inflater_->ended) return 0;
  // Room for one byte past the declared size, so an entry that inflates further is noticed.
  const std::uint64_t room = entry_->size + 1 - seen_;
  z.next_out = reinterpret_cast<std::uint8_t*>(buffer);
  // The cap keeps the value within the 32-bit field. `room` is at least 1 because seen_ never
  // passes the declared size, so the loop below always has space to write to.
  z.avail_out = static_cast<std::uint32_t>(std::min<std::uint64_t>({size, room, 1u << 30}));
  const std::uint32_t wanted = z.avail_out;
  // Goes on until at least one byte comes out, since read() takes 0 for the end of the entry.
  while (z.avail_out == wanted) {
    // Refills only when the earlier input is used up. consumed_ counts bytes loaded, not bytes
    // inflated, and stops at the compressed size, so the next entry's bytes are never fed in.
    if (z.avail_in == 0 && consumed_ < entry_->compressedSize) {
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(inflater_->input.size(), entry_->compressedSize - consumed_));
      if (package_->readAt(dataOffset_ + consumed_, inflater_->input.data(), take) != take) {
        fail("is damaged (cut short)");
      }
      consumed_ += take;
      z.next_in = inflater_->input.data();
      z.avail_in = static_cast<std::uint32_t>(take);
    }
    const int status = isal_inflate(&z);
    if (status != ISAL_DECOMP_OK) {
      fail(std::string("is damaged (") +
           (status == ISAL_INVALID_LOOKBACK ? "invalid distance too far back"
            : status == ISAL_INVALID_SYMBOL ? "invalid code in the compressed data"
                                            : "invalid block type") +
           ")");
    }
    // The last block is complete. Bytes produced by this call are still returned, and the next
    // call returns 0 through inflater_->ended.
    if (z.block_state == ISAL_BLOCK_FINISH) {
      inflater_->ended = true;
      break;
    }
    // Everything read and no more output: the stream stops before its last block.
    if (z.avail_in == 0 && consumed_ == entry_->compressedSize && z.avail_out == wanted) {
      fail("is damaged (its compressed data ends early)");
    }
  }
  const std::size_t got = wanted - z.avail_out;
  // An entry declaring 100 bytes is given room for 101 in total, and producing the 101st lands
  // here.
  if (seen_ + got > entry_->size) fail("is larger than it declares");
  return got;
}

// Content that is too long was already refused while reading, so a difference in length here means
// too short. For an empty entry crc_ is still 0, which is the CRC-32 of no data.
void ZipPart::finish() {
  ended_ = true;
  if (seen_ != entry_->size) fail("is shorter than it declares");
  if (crc_ != entry_->crc) fail("is damaged (its checksum does not match)");
}

}  // namespace automation::readers
