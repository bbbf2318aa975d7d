/*
 * Splits a workbook stream into records and reads values that may run across several of them.
 * BiffCursor checks each header and length before giving out a view of the body; segmentsFrom
 * collects a record with its continuations, and ContinuedReader walks those segments by segment
 * index and offset. Bodies are views rather than copies, so the stream must outlive the records
 * and readers made from it. Data that ends early surfaces as a BiffError.
 */
#include "automation/readers/biff_records.h"

#include <algorithm>
#include <cstring>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/xml_stream.h"

namespace automation::readers {

// The caller must make sure that at + 1 is inside `bytes`. The casts keep bytes from 0x80 up from
// being sign-extended into the upper half.
std::uint16_t readLe16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t readLe32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(readLe16(bytes, at)) |
         static_cast<std::uint32_t>(readLe16(bytes, at + 2)) << 16;
}

double readLeDouble(std::string_view bytes, std::size_t at) {
  const std::uint64_t bits =
      readLe32(bytes, at) | static_cast<std::uint64_t>(readLe32(bytes, at + 4)) << 32;
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

namespace {

[[noreturn]] void damaged(const std::string& detail) {
  throw BiffError("the workbook is damaged (" + detail + ")");
}

}  // namespace

bool BiffCursor::peek(BiffRecord& record) const {
  if (at_ >= stream_.size()) return false;
  // The checks subtract from the stream size instead of adding to at_. This cannot wrap, because
  // at_ is known to be below the size here, and the 4 header bytes are known to exist before the
  // second subtraction.
  if (stream_.size() - at_ < 4) damaged("a record runs past the end of the workbook stream");
  const std::size_t length = readLe16(stream_, at_ + 2);
  if (length > kMaxBiffRecordBytes) damaged("a record is longer than the format allows");
  if (stream_.size() - at_ - 4 < length)
    damaged("a record runs past the end of the workbook stream");
  record.type = readLe16(stream_, at_);
  record.body = stream_.substr(at_ + 4, length);
  record.offset = at_;
  return true;
}

bool BiffCursor::next(BiffRecord& record) {
  if (!peek(record)) return false;
  at_ = record.end();
  return true;
}

ContinuedReader::ContinuedReader(std::vector<std::string_view> segments, const char* what)
    : segments_(std::move(segments)), what_(what) {
  // One empty segment keeps segments_[segment_] valid; reading from it then reports an early end.
  if (segments_.empty()) segments_.emplace_back();
}

// `cursor` must already stand just past `first`. The record that ends the chain is only peeked at,
// so the caller's next read still gets it.
std::vector<std::string_view> ContinuedReader::segmentsFrom(const BiffRecord& first,
                                                            BiffCursor& cursor) {
  std::vector<std::string_view> segments{first.body};
  BiffRecord record;
  while (cursor.peek(record) && record.type == biff::kContinue) {
    segments.push_back(record.body);
    cursor.next(record);
  }
  return segments;
}

void ContinuedReader::endsEarly() const {
  damaged(std::string(what_) + " ends too early");
}

void ContinuedReader::nextSegment() {
  if (segment_ + 1 >= segments_.size()) endsEarly();
  ++segment_;
  at_ = 0;
}

std::size_t ContinuedReader::bytesLeft() const {
  std::size_t left = 0;
  for (std::size_t i = segment_; i < segments_.size(); ++i) left += segments_[i].size();
  // The loop counts the current segment in full, so the part already read is taken off here.
  return left - at_;
}

// `count` bytes that may span segments, copied together when they do.
std::string_view ContinuedReader::take(std::size_t count) {
  // A result that spans segments lives in this buffer and is overwritten by the next such call on
  // the same thread, so callers must use it at once.
  static thread_local std::string joined;
  // Stepping over used-up and empty segments first lets a value that starts exactly at a boundary
  // be returned without copying.
  while (segment_ < segments_.size() && at_ == segments_[segment_].size() && count > 0) {
    nextSegment();
  }
  if (segment_ < segments_.size() && segments_[segment_].size() - at_ >= count) {
    const std::string_view out = segments_[segment_].substr(at_, count);
    at_ += count;
    return out;
  }
  joined.clear();
  // For 4 bytes with 3 left in the segment, the first pass copies 3 and the second takes 1 from
  // the next.
  while (joined.size() < count) {
    if (at_ == segments_[segment_].size()) nextSegment();
    const std::size_t n = std::min(count - joined.size(), segments_[segment_].size() - at_);
    joined.append(segments_[segment_].substr(at_, n));
    at_ += n;
  }
  return joined;
}

std::uint8_t ContinuedReader::u8() {
  return static_cast<std::uint8_t>(take(1)[0]);
}
std::uint16_t ContinuedReader::u16() {
  return readLe16(take(2), 0);
}
std::uint32_t ContinuedReader::u32() {
  return readLe32(take(4), 0);
}

void ContinuedReader::skip(std::uint64_t count) {
  while (count > 0) {
    if (at_ == segments_[segment_].size()) nextSegment();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, segments_[segment_].size() - at_));
    at_ += n;
    count -= n;
  }
}

namespace {

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf8FromUtf16(const std::u16string& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // second unit is then skipped.
      appendUtf8(out, 0x10000 + ((char32_t{c} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

constexpr std::uint8_t kHighByte = 0x01;
constexpr std::uint8_t kPhonetic = 0x04;
constexpr std::uint8_t kRich = 0x08;

}  // namespace

std::string ContinuedReader::unicodeString(int countBytes) {
  const std::size_t count = countBytes == 1 ? u8() : u16();
  std::uint8_t flags = u8();
  // Checked before the reserve below, so a false count cannot cause a large allocation.
  if (count > kMaxCellCharacters) {
    throw BiffError("a text holds more characters than a cell can (" +
                    std::to_string(kMaxCellCharacters) + ")");
  }
  // The run count and phonetic size stand before the characters, while the data they describe
  // comes after them. Both depend on the first flags byte, since `flags` may be replaced in the
  // loop.
  const std::uint16_t runs = (flags & kRich) != 0 ? u16() : 0;
  const std::uint32_t phoneticBytes = (flags & kPhonetic) != 0 ? u32() : 0;
  std::u16string units;
  units.reserve(count);
  while (units.size() < count) {
    // Reached only while characters are still missing. A string that ends exactly at the boundary
    // takes no flags byte from the next segment.
    if (at_ == segments_[segment_].size()) {
      // Characters continued in the next record start with their own option flags.
      nextSegment();
      if (segments_[segment_].empty()) endsEarly();
      // The width can change in mid-string: of 10 characters, 6 may be single bytes here and the
      // other 4 fill 8 bytes after the new flags.
      flags = static_cast<std::uint8_t>(segments_[segment_][0]);
      at_ = 1;
    }
    const std::string_view here = segments_[segment_].substr(at_);
    const bool wide = (flags & kHighByte) != 0;
    const std::size_t fit = wide ? here.size() / 2 : here.size();
    if (fit == 0) endsEarly();  // one odd byte before a boundary
    const std::size_t n = std::min(fit, count - units.size());
    for (std::size_t i = 0; i < n; ++i) {
      units.push_back(wide ? static_cast<char16_t>(readLe16(here, 2 * i))
                           : static_cast<char16_t>(static_cast<unsigned char>(here[i])));
    }
    at_ += wide ? 2 * n : n;
  }
  // Each run takes 4 bytes. The sum is made in 64 bits because the phonetic size alone can fill
  // 32. Skipping leaves the reader at the start of whatever follows the string.
  skip(std::uint64_t{runs} * 4 + phoneticBytes);
  return utf8FromUtf16(units);
}

}  // namespace automation::readers
