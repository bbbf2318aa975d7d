/*
 * Builds a zip archive strictly front to back: local headers and data go out as parts arrive, and
 * finish() writes the directory from the entries collected on the way. All output passes through
 * put(), which gathers small writes in a buffer. flushedBytes_ plus the buffer's size is therefore
 * the current archive offset, which is what gets recorded for each entry. A streamed part must be
 * begun, appended to and ended before another part is added or finish() is called.
 */
#include "automation/excel/zip_writer.h"

#include <ctime>
#include <stdexcept>

#include "automation/excel/xlsx_deflate.h"

namespace automation::excel {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kDataDescriptorFlag = 1 << 3;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Little-endian fields appended to a record.
class Record {
 public:
  Record& u16(std::uint64_t value) { return bytes(value, 2); }
  Record& u32(std::uint64_t value) { return bytes(value, 4); }
  Record& u64(std::uint64_t value) { return bytes(value, 8); }
  Record& text(std::string_view value) {
    data_ += value;
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  Record& bytes(std::uint64_t value, int count) {
    // The lowest byte goes first, so 0x04034b50 as four bytes becomes 50 4B 03 04. Bits above
    // `count` bytes are dropped, which is why callers replace values that are too large
    // beforehand.
    for (int n = 0; n < count; ++n) data_ += static_cast<char>((value >> (8 * n)) & 0xFF);
    return *this;
  }
  std::string data_;
};

// Packs local time into the two 16-bit DOS fields. Seconds are stored halved: 13:45:30 gives 13 <<
// 11 | 45 << 5 | 15 = 28079. The year counts from 1980, so an earlier clock is raised to that year
// to keep the field from going negative.
void dosNow(std::uint16_t& time, std::uint16_t& date) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int year = std::max(1980, local.tm_year + 1900);
  time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  date = static_cast<std::uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

}  // namespace

ZipWriter::ZipWriter(platform::File& file, std::uint64_t zip64Limit)
    : file_(file), zip64Limit_(zip64Limit) {
  dosNow(dosTime_, dosDate_);
  buffer_.reserve(kBufferBytes);
}

void ZipWriter::writeLocalHeader(const Entry& entry, bool sizesKnown) {
  // With unknown sizes the header holds the entry's zeros and no zip64 field; the descriptor and
  // the central directory give the real values later.
  const bool zip64 = sizesKnown && (needsZip64(entry.size) || needsZip64(entry.compressedSize));
  Record header;
  header.u32(0x04034b50)
      .u16(zip64 ? kVersionZip64 : kVersionDeflate)
      .u16(entry.flags)
      .u16(kDeflated)
      .u16(dosTime_)
      .u16(dosDate_)
      .u32(entry.crc)
      .u32(zip64 ? 0xFFFFFFFFu : entry.compressedSize)
      .u32(zip64 ? 0xFFFFFFFFu : entry.size)
      .u16(entry.name.size())
      .u16(zip64 ? 20 : 0)
      .text(entry.name);
  // The local zip64 field carries both sizes even if only one reached the limit: 2 bytes of id, 2
  // of length and 16 of data make the 20 announced above.
  if (zip64) header.u16(kZip64ExtraId).u16(16).u64(entry.size).u64(entry.compressedSize);
  put(header.data());
}

void ZipWriter::addPart(const std::string& name, std::string_view data) {
  Entry entry;
  entry.name = name;
  entry.localHeaderOffset = flushedBytes_ + buffer_.size();
  std::vector<unsigned char> compressed;
  PieceDeflater().deflate(data, compressed);
  // The deflater's output does not end the stream by itself; this block does, and it counts
  // towards the compressed size.
  compressed.insert(compressed.end(), finalDeflateBlock().begin(), finalDeflateBlock().end());
  entry.crc = crc32Of(data);
  entry.size = data.size();
  entry.compressedSize = compressed.size();
  writeLocalHeader(entry, true);
  put(compressed);
  entries_.push_back(std::move(entry));
}

void ZipWriter::beginStreamedPart(const std::string& name) {
  // The previous streamed entry was moved from, which leaves its numbers in place, so CRC and
  // sizes must start from zero again.
  streamed_ = Entry{};
  streamed_.name = name;
  streamed_.flags = kDataDescriptorFlag;
  streamed_.localHeaderOffset = flushedBytes_ + buffer_.size();
  writeLocalHeader(streamed_, false);
  streaming_ = true;
}

void ZipWriter::appendCompressed(std::span<const unsigned char> bytes, std::uint32_t crc,
                                 std::uint64_t inputSize) {
  put(bytes);
  // Derives the CRC of all data so far from the two partial CRCs and the length of the second run,
  // without seeing the data again. That works only when runs arrive in order, and `inputSize` must
  // be the uncompressed length.
  streamed_.crc = crc32Combine(streamed_.crc, crc, inputSize);
  streamed_.size += inputSize;
  streamed_.compressedSize += bytes.size();
}

void ZipWriter::endStreamedPart() {
  put(finalDeflateBlock());
  streamed_.compressedSize += finalDeflateBlock().size();
  Record descriptor;
  descriptor.u32(0x08074b50).u32(streamed_.crc);
  // Either size reaching the limit widens both fields. finish() applies the same test to this
  // entry, so the directory's zip64 field tells a reader which width to expect.
  if (needsZip64(streamed_.size) || needsZip64(streamed_.compressedSize))
    descriptor.u64(streamed_.compressedSize).u64(streamed_.size);
  else
    descriptor.u32(streamed_.compressedSize).u32(streamed_.size);
  put(descriptor.data());
  entries_.push_back(std::move(streamed_));
  streaming_ = false;
}

void ZipWriter::finish() {
  // An open part has no descriptor and is not yet in entries_, so the directory would omit it.
  if (streaming_) throw std::logic_error("a streamed part is still open");
  const std::uint64_t directoryOffset = flushedBytes_ + buffer_.size();
  for (const Entry& entry : entries_) {
    Record extra;
    const bool bigSize = needsZip64(entry.size) || needsZip64(entry.compressedSize);
    // The zip64 field holds, in this order, only the values whose 32-bit field is saturated.
    if (bigSize) extra.u64(entry.size).u64(entry.compressedSize);
    // An offset can need zip64 while the sizes do not, for example a small part after several
    // gigabytes. The field then holds just 8 bytes, and the extra length is 4 + 8 = 12.
    if (needsZip64(entry.localHeaderOffset)) extra.u64(entry.localHeaderOffset);
    const bool zip64 = !extra.data().empty();
    Record header;
    header.u32(0x02014b50)
        .u16(zip64 ? kVersionZip64 : kVersionDeflate)  // made by: MS-DOS attributes
        .u16(zip64 ? kVersionZip64 : kVersionDeflate)
        .u16(entry.flags)
        .u16(kDeflated)
        .u16(dosTime_)
        .u16(dosDate_)
        .u32(entry.crc)
        .u32(bigSize ? 0xFFFFFFFFu : entry.compressedSize)
        .u32(bigSize ? 0xFFFFFFFFu : entry.size)
        .u16(entry.name.size())
        .u16(zip64 ? 4 + extra.data().size() : 0)
        .u16(0)  // comment
        .u16(0)  // disk
        .u16(0)  // internal attributes
        .u32(0)  // external attributes
        .u32(needsZip64(entry.localHeaderOffset) ? 0xFFFFFFFFu : entry.localHeaderOffset)
        .text(entry.name);
    if (zip64) header.u16(kZip64ExtraId).u16(extra.data().size()).text(extra.data());
    put(header.data());
  }
  const std::uint64_t directoryEnd = flushedBytes_ + buffer_.size();
  const std::uint64_t directorySize = directoryEnd - directoryOffset;
  const std::uint64_t count = entries_.size();
  // 0xFFFF and 0xFFFFFFFF are themselves the markers for "see the zip64 record", so a value equal
  // to one of them already needs it. One zip64 entry is also enough to write the record.
  bool zip64 = needsZip64(directoryOffset) || needsZip64(directorySize) || count >= 0xFFFF;
  for (const Entry& entry : entries_)
    zip64 = zip64 || needsZip64(entry.size) || needsZip64(entry.compressedSize) ||
            needsZip64(entry.localHeaderOffset);
  if (zip64) {
    // The 44 counts the bytes after the size field itself: 2 + 2 + 4 + 4 + 4 × 8.
    Record end64;
    end64.u32(0x06064b50)
        .u64(44)
        .u16(kVersionZip64)
        .u16(kVersionZip64)
        .u32(0)
        .u32(0)
        .u64(count)
        .u64(count)
        .u64(directorySize)
        .u64(directoryOffset);
    // directoryEnd is also the offset of the zip64 end record, since that record directly follows
    // the directory.
    end64.u32(0x07064b50).u32(0).u64(directoryEnd).u32(1);  // the locator
    put(end64.data());
  }
  Record end;
  end.u32(0x06054b50)
      .u16(0)
      .u16(0)
      .u16(count >= 0xFFFF ? 0xFFFF : count)
      .u16(count >= 0xFFFF ? 0xFFFF : count)
      .u32(needsZip64(directorySize) ? 0xFFFFFFFFu : directorySize)
      .u32(needsZip64(directoryOffset) ? 0xFFFFFFFFu : directoryOffset)
      .u16(0);
  put(end.data());
  flush();
}

// Bytes that would overfill the buffer push its old contents out first. A block of kBufferBytes or
// more then finds the buffer empty and can go straight to the file without overtaking earlier
// bytes.
void ZipWriter::put(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) flush();
  if (bytes.size() >= kBufferBytes) {
    file_.writeAt(flushedBytes_, bytes.data(), bytes.size());
    flushedBytes_ += bytes.size();
    return;
  }
  buffer_ += bytes;
}

void ZipWriter::put(std::span<const unsigned char> bytes) {
  put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ZipWriter::flush() {
  if (buffer_.empty()) return;
  file_.writeAt(flushedBytes_, buffer_.data(), buffer_.size());
  flushedBytes_ += buffer_.size();
  buffer_.clear();
}

}  // namespace automation::excel
