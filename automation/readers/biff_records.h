// The record layer of BIFF8 (the Workbook stream of an .xls): records, CONTINUE chains and
// Unicode strings.
//
// A BiffCursor hands out the records of a stream one at a time; a record that claims more bytes
// than BIFF8 allows or than the stream holds is a BiffError. A ContinuedReader reads a record
// body and the CONTINUE records after it as one run of bytes, with BIFF8's rule for strings
// split at a record boundary: the continued characters start with a fresh option-flags byte
// that says whether they are compressed (Latin-1) or UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace automation::readers {

// A damaged or unsupported workbook stream; the text is the reason in a user's words
// ("the workbook is damaged (a record runs past the end of the workbook stream)").
class BiffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxBiffRecordBytes = 8224;

namespace biff {
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kDateMode = 0x0022;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kWindow1 = 0x003D;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kArray = 0x0221;
constexpr std::uint16_t kTable = 0x0236;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kSharedFormula = 0x04BC;
constexpr std::uint16_t kBof = 0x0809;
// The BOF records of the versions before BIFF5 (which are not compound documents).
constexpr std::uint16_t kBofBiff2 = 0x0009;
constexpr std::uint16_t kBofBiff3 = 0x0209;
constexpr std::uint16_t kBofBiff4 = 0x0409;
}  // namespace biff

std::uint16_t readLe16(std::string_view bytes, std::size_t at);
std::uint32_t readLe32(std::string_view bytes, std::size_t at);
double readLeDouble(std::string_view bytes, std::size_t at);

struct BiffRecord {
  std::uint16_t type = 0;
  std::string_view body;
  std::size_t offset = 0;  // of the record header in the stream
  std::size_t end() const { return offset + 4 + body.size(); }
};

class BiffCursor {
 public:
  BiffCursor(std::string_view stream, std::size_t at) : stream_(stream), at_(at) {}
  // The record at the cursor, advancing past it; false at the end of the stream.
  bool next(BiffRecord& record);
  // The record at the cursor without advancing; false at the end of the stream.
  bool peek(BiffRecord& record) const;
  std::size_t position() const { return at_; }
  void seek(std::size_t at) { at_ = at; }

 private:
  std::string_view stream_;
  std::size_t at_;
};

class ContinuedReader {
 public:
  // `what` names the data in messages ("the shared string table").
  ContinuedReader(std::vector<std::string_view> segments, const char* what);
  // The body of `first` and the CONTINUE records that follow it in `cursor` (consumed).
  static std::vector<std::string_view> segmentsFrom(const BiffRecord& first, BiffCursor& cursor);

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  void skip(std::uint64_t count);
  std::size_t bytesLeft() const;

  // A BIFF8 Unicode string whose character count is `countBytes` (1 or 2) wide, followed by
  // the option flags, and for rich or phonetic strings their run and extension data (skipped).
  // Returned as UTF-8. Throws BiffError past kMaxCellCharacters characters.
  std::string unicodeString(int countBytes);

 private:
  std::string_view take(std::size_t count);
  void nextSegment();
  [[noreturn]] void endsEarly() const;

  std::vector<std::string_view> segments_;
  std::size_t segment_ = 0, at_ = 0;
  const char* what_;
};

}  // namespace automation::readers
