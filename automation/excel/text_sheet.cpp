#include "automation/excel/text_sheet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "automation/automation_error.h"
#include "automation/excel/column_width.h"

namespace automation::excel {

namespace {

// The bytes of `word` that are zero, as their high bits.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// The first tab, LF or CR in [begin, end), or `end`: eight bytes at a time, as every unquoted
// value of the file passes here twice.
const char* plainEnd(const char* begin, const char* end) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const char* p = begin;
  for (std::uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    const std::uint64_t found = zeroBytes(word ^ (kOnes * '\t')) |
                                zeroBytes(word ^ (kOnes * '\n')) | zeroBytes(word ^ (kOnes * '\r'));
    if (found) return p + std::countr_zero(found) / 8;
  }
  while (p != end && *p != '\t' && *p != '\n' && *p != '\r') ++p;
  return p;
}

// One value of a record: a view of the reader's buffer where the value lies there whole and
// as written, else of `storage` (a value across two reads, a doubled quote, text after a closing
// quote, bytes made UTF-8).
struct Field {
  std::string_view value;
  std::string storage;
  bool stored = false;     // `value` views `storage`
  bool qualified = false;  // the value was written inside the text qualifier

  void clear() {
    value = {};
    stored = false;
    qualified = false;
  }
  // Adds [begin, end) to the value: a view while the pieces follow one another in the buffer.
  void append(const char* begin, const char* end) {
    if (begin == end) return;
    if (!stored && (value.empty() || value.data() + value.size() == begin)) {
      value = std::string_view(value.empty() ? begin : value.data(),
                               value.size() + static_cast<std::size_t>(end - begin));
      return;
    }
    if (!stored) store();
    storage.append(begin, end);
    value = storage;
  }
  // Copies a value viewing the buffer into `storage`, before the buffer is read over.
  void store() {
    storage.assign(value);
    stored = true;
    value = storage;
  }
  void assign(std::string text) {
    storage = std::move(text);
    stored = true;
    value = storage;
  }
};

// Buffered reading of records from an open file, from its start.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd), buffer_(1 << 16) {}

  // Reads the next record; returns its number of values, 0 at the end of the file. The values
  // are in fields[0 .. n-1]; they stay valid until the next call. Throws AutomationError when
  // reading fails.
  std::size_t next(std::vector<Field>& fields) {
    if (peek() < 0) return 0;
    fields_ = &fields;
    count_ = 0;
    for (;;) {
      if (count_ == fields.size()) fields.emplace_back();
      Field& field = fields[count_++];
      field.clear();
      field.qualified = peek() == '"' && readQuoted(field);
      readPlain(field);
      const int c = get();
      if (c == '\t') continue;
      if (c == '\r' && peek() == '\n') get();
      fields_ = nullptr;
      return count_;
    }
  }

 private:
  int peek() {
    if (pos_ == size_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  off_t tell() const { return start_ + static_cast<off_t>(pos_); }
  void seek(off_t offset) {
    start_ = offset;
    pos_ = size_ = 0;
  }
  bool fill() {
    // The record's values read so far view the buffer that is read over now.
    if (fields_)
      for (std::size_t i = 0; i < count_; ++i)
        if (!(*fields_)[i].stored && !(*fields_)[i].value.empty()) (*fields_)[i].store();
    start_ += static_cast<off_t>(size_);
    pos_ = size_ = 0;
    ssize_t n;
    do n = pread(fd_, buffer_.data(), buffer_.size(), start_);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw AutomationError::fromErrno(errno);
    size_ = static_cast<std::size_t>(n);
    return size_ > 0;
  }
  // Up to the next tab or line end, which stays unread.
  void readPlain(Field& field) {
    for (;;) {
      if (pos_ == size_ && !fill()) return;
      const char* begin = buffer_.data() + pos_;
      const char* end = buffer_.data() + size_;
      const char* stop = plainEnd(begin, end);
      field.append(begin, stop);
      pos_ += static_cast<std::size_t>(stop - begin);
      if (stop != end) return;
    }
  }
  // A value opened by a double quote, tabs and line breaks in it included; true when the quote
  // is closed. A quote never closed counts as an ordinary character.
  bool readQuoted(Field& field) {
    get();
    const off_t afterQuote = tell();
    for (;;) {
      if (pos_ == size_ && !fill()) break;
      // Everything up to the next quote in one piece.
      const char* begin = buffer_.data() + pos_;
      const char* end = buffer_.data() + size_;
      const auto* quote = static_cast<const char*>(std::memchr(begin, '"', end - begin));
      field.append(begin, quote ? quote : end);
      pos_ = quote ? pos_ + static_cast<std::size_t>(quote - begin) + 1 : size_;
      if (!quote) continue;
      if (peek() != '"') return true;
      get();
      static constexpr char kQuote = '"';
      field.append(&kQuote, &kQuote + 1);
    }
    seek(afterQuote);
    field.assign("\"");
    return false;
  }

  int fd_;
  std::vector<char> buffer_;
  off_t start_ = 0;  // file offset of buffer_[0]
  std::size_t pos_ = 0, size_ = 0;
  std::vector<Field>* fields_ = nullptr;  // the record being read
  std::size_t count_ = 0;                 // its values so far, the one being read included
};

// Length of the UTF-8 sequence at `i`, or 0 when the bytes there are not valid UTF-8.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2, code = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3, code = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4, code = lead & 0x07;
  else
    return 0;
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

// Makes `field` valid UTF-8 (stray bytes become the Latin-1 characters of the same value) and
// returns its length in UTF-16 units.
std::size_t normalizeText(Field& stored) {
  const std::string_view field = stored.value;
  // Plain ASCII, the common case, eight bytes at a time.
  std::size_t pos = 0;
  for (std::uint64_t word; pos + 8 <= field.size(); pos += 8) {
    std::memcpy(&word, field.data() + pos, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  // The last few bytes of a longer text in one more word, overlapping the ones checked.
  if (pos + 8 > field.size() && field.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, field.data() + field.size() - 8, 8);
    if (!(word & 0x8080808080808080ULL)) return field.size();
  }
  while (pos < field.size() && static_cast<unsigned char>(field[pos]) < 0x80) ++pos;
  if (pos == field.size()) return pos;
  std::size_t units = pos;
  bool valid = true;
  while (pos < field.size()) {
    const std::size_t length = utf8SequenceLength(field, pos);
    if (length == 0) {
      valid = false;
      break;
    }
    units += length == 4 ? 2 : 1;
    pos += length;
  }
  if (valid) return units;
  std::string fixed;
  units = 0;
  for (std::size_t i = 0; i < field.size();) {
    std::size_t length = utf8SequenceLength(field, i);
    if (length == 0) {
      const unsigned char byte = static_cast<unsigned char>(field[i]);
      fixed += static_cast<char>(0xC0 | (byte >> 6));
      fixed += static_cast<char>(0x80 | (byte & 0x3F));
      length = 1;
      units += 1;
    } else {
      fixed.append(field, i, length);
      units += length == 4 ? 2 : 1;
    }
    i += length;
  }
  stored.assign(std::move(fixed));
  return units;
}

}  // namespace

TextSheetData::TextSheetData(int fd, std::string shownName,
                             const platform::RegionalSettings& settings)
    : fd_(fd), shownName_(std::move(shownName)), typing_(settings) {}

TextSheetData::~TextSheetData() {
  close(fd_);
}

std::shared_ptr<TextSheetData> TextSheetData::load(const std::filesystem::path& file,
                                                   const std::string& shownName,
                                                   const platform::RegionalSettings& settings) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw AutomationError::application("'" + shownName + "' could not be found");
    throw AutomationError::application("'" + shownName +
                                       "' cannot be opened: " + std::strerror(errno));
  }
  std::shared_ptr<TextSheetData> sheet(new TextSheetData(fd, shownName, settings));
  if (fstat(fd, &sheet->loaded_) != 0 || S_ISDIR(sheet->loaded_.st_mode))
    throw AutomationError::application("'" + shownName + "' cannot be opened");
  sheet->scan(
      [&sheet](int row, std::span<const Cell> cells) {
        TextSheetData& s = *sheet;
        s.rows_ = row + 1;
        s.columns_ = std::max(s.columns_, static_cast<int>(cells.size()));
        if (s.extents_.size() < cells.size()) s.extents_.resize(cells.size());
        for (std::size_t c = 0; c < cells.size(); ++c) {
          if (cells[c].kind == CellKind::empty) continue;
          const int pixels = displayPixels(cells[c]);
          int& widest = row == 0 ? s.extents_[c].firstRowPixels : s.extents_[c].otherRowsPixels;
          widest = std::max(widest, pixels);
        }
      },
      false);
  return sheet;
}

void TextSheetData::forEachRow(const RowVisitor& visit) const {
  struct stat now {};
  if (fstat(fd_, &now) != 0 || now.st_size != loaded_.st_size ||
      now.st_mtim.tv_sec != loaded_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != loaded_.st_mtim.tv_nsec)
    throw AutomationError::application("'" + shownName_ +
                                       "' was changed after it was loaded, so its data is lost");
  scan(visit, true);
}

void TextSheetData::scan(const RowVisitor& visit, bool typed) const {
  RecordReader reader(fd_);
  std::vector<Field> fields;
  std::vector<Cell> cells;
  int row = 0;
  for (std::size_t count; (count = reader.next(fields)) != 0; ++row) {
    if (row >= kMaxRows)
      throw AutomationError::application("File not loaded completely: '" + shownName_ +
                                         "' has more than 1048576 rows");
    if (count > static_cast<std::size_t>(kMaxColumns))
      throw AutomationError::application("File not loaded completely: '" + shownName_ +
                                         "' has more than 16384 columns");
    cells.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
      if (normalizeText(fields[c]) > static_cast<std::size_t>(kMaxCellCharacters))
        throw AutomationError::application(
            "Text of more than 32767 characters in row " + std::to_string(row + 1) + ", column " +
            std::to_string(c + 1) + " of '" + shownName_ + "' cannot be loaded");
      // A qualified value is text exactly as written: "TRUE", "2024-01-02" or "-0" stay text.
      // Each cell is made in its place: a copy through the stack costs a stall per cell.
      static_assert(std::is_trivially_destructible_v<Cell>, "made over the cell it replaces");
      void* place = &cells[c];
      const std::string_view value = fields[c].value;
      if (fields[c].qualified)
        ::new (place) Cell(TextTyping::text(value));
      else if (typed)
        ::new (place) Cell(typing_.classify(value));
      else
        ::new (place) Cell(TextTyping::shown(value));
    }
    // Trailing empty values make no cells.
    while (!cells.empty() && cells.back().kind == CellKind::empty) cells.pop_back();
    visit(row, cells);
  }
}

}  // namespace automation::excel
