// Delimited text (.csv with ',' or ';', other text with tabs) as a workbook of one sheet.
//
// Records follow RFC 4180: a field that starts with a double quote runs to the matching quote,
// may hold delimiters and line breaks, and a doubled quote inside it is one quote. Line ends are
// CRLF, LF or CR. A UTF-8 byte order mark at the start is skipped. The text is read through a
// fixed buffer, a record at a time; a field longer than a cell, a record wider than a sheet or
// more records than a sheet has rows is an error rather than a silent cut.
#include "automation/readers/text_reader.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace automation::readers {

// ---- typing ----------------------------------------------------------------------------

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

char localeDecimalPoint() {
  const std::lconv* conv = std::localeconv();
  return conv != nullptr && conv->decimal_point != nullptr && conv->decimal_point[0] != '\0'
             ? conv->decimal_point[0]
             : '.';
}

// A plain decimal number: sign, digits, one decimal separator ('.' or the locale's), an
// optional exponent. Nothing for anything else, for a leading zero before further digits
// ("007") and for more than 15 significant digits, which a number cell would not keep.
std::optional<double> parseTextNumber(std::string_view text) {
  std::string normal;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) normal += text[i++];
  const std::size_t digitsStart = i;
  int significant = 0;
  bool leadingZeros = true, sawPoint = false, sawDigit = false;
  const char localePoint = localeDecimalPoint();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (c != '0') leadingZeros = false;
      if (!leadingZeros) ++significant;
      sawDigit = true;
      normal += c;
    } else if ((c == '.' || c == localePoint) && !sawPoint) {
      sawPoint = true;
      normal += '.';
    } else {
      break;
    }
  }
  if (!sawDigit || significant > 15) return std::nullopt;
  // "007" and "00.5" stay text; "0", "0.5" and "-0.25" are numbers.
  const std::string_view digits = text.substr(digitsStart);
  if (digits.size() > 1 && digits[0] == '0' &&
      std::isdigit(static_cast<unsigned char>(digits[1]))) {
    return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    normal += text.substr(i);
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto* begin = normal.data() + (normal[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, normal.data() + normal.size(), value);
  if (ec != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
  return value;
}

// "hh:mm" or "hh:mm:ss" at the start of `text`; the count of characters used, 0 if none.
std::size_t parseClock(std::string_view text, CivilDateTime& v) {
  int h = 0, m = 0, s = 0, used = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%2d:%2d:%2d%n", &h, &m, &s, &used) == 3 ||
      (s = 0, std::sscanf(copy.c_str(), "%2d:%2d%n", &h, &m, &used) == 2)) {
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || copy[0] == '-' || copy[0] == '+' ||
        copy[0] == ' ') {
      return 0;
    }
    v.hour = h, v.minute = m, v.second = s;
    return static_cast<std::size_t>(used);
  }
  return 0;
}

// "yyyy-mm-dd", optionally followed by ' ' or 'T' and a clock; or a clock alone.
std::optional<Cell> parseTextDate(std::string_view text) {
  CivilDateTime v{1899, 12, 31};
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    v.year = std::stoi(std::string(text.substr(0, 4)));
    v.month = std::stoi(std::string(text.substr(5, 2)));
    v.day = std::stoi(std::string(text.substr(8, 2)));
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > kDays[v.month - 1]) return std::nullopt;
    const bool leap = (v.year % 4 == 0 && v.year % 100 != 0) || v.year % 400 == 0;
    if (v.month == 2 && v.day == 29 && !leap) return std::nullopt;
    DateKind kind = DateKind::date;
    if (text.size() > 10) {
      if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
      if (parseClock(text.substr(11), v) != text.size() - 11) return std::nullopt;
      kind = DateKind::dateTime;
    }
    try {
      return Cell::ofDate(serialFromCivil(v), kind);
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  if (!text.empty() && parseClock(text, v) == text.size()) {
    return Cell::ofDate(serialFromCivil(v), DateKind::time);
  }
  return std::nullopt;
}

}  // namespace

Cell typeTextValue(std::string_view text) {
  if (text.empty()) return Cell{};
  if (equalsNoCase(text, "true")) return Cell::ofBoolean(true);
  if (equalsNoCase(text, "false")) return Cell::ofBoolean(false);
  if (const auto number = parseTextNumber(text)) return Cell::ofNumber(*number);
  if (auto date = parseTextDate(text)) return *date;
  return Cell::ofText(std::string(text));
}

// ---- records ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

// Buffered byte reading with a look at the first buffer before anything is consumed.
class ByteSource {
 public:
  explicit ByteSource(std::unique_ptr<std::istream> in) : in_(std::move(in)) { fill(); }
  int get() {
    if (at_ == size_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  int peek() {
    if (at_ == size_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  std::string_view lookahead() const { return std::string_view(buffer_).substr(at_, size_ - at_); }
  void skip(std::size_t count) { at_ += std::min(count, size_ - at_); }

 private:
  bool fill() {
    if (buffer_.size() != kBufferBytes) buffer_.resize(kBufferBytes);
    in_->read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    size_ = static_cast<std::size_t>(in_->gcount());
    at_ = 0;
    return size_ > 0;
  }
  std::unique_ptr<std::istream> in_;
  std::string buffer_;
  std::size_t size_ = 0, at_ = 0;
};

// ';' when the first line holds more semicolons than commas outside quotes, else ','.
char sniffDelimiter(std::string_view head) {
  std::size_t commas = 0, semicolons = 0;
  bool quoted = false;
  for (char c : head) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    commas += c == ',';
    semicolons += c == ';';
  }
  return semicolons > commas ? ';' : ',';
}

std::size_t utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

class TextRowStream : public RowStream {
 public:
  TextRowStream(std::unique_ptr<std::istream> in, std::filesystem::path file, char delimiter)
      : source_(std::move(in)), file_(std::move(file)) {
    if (source_.lookahead().substr(0, 3) == "\xEF\xBB\xBF") source_.skip(3);
    delimiter_ = delimiter != 0 ? delimiter : sniffDelimiter(source_.lookahead());
  }

  bool next(Row& row) override {
    while (!atEnd_) {
      row.index = nextRow_;
      row.cells.clear();
      readRecord(row.cells);
      ++nextRow_;
      while (!row.cells.empty() && row.cells.back().kind == CellKind::empty) row.cells.pop_back();
      if (!row.cells.empty()) return true;
    }
    return false;
  }

 private:
  // Reads one record into `cells`; sets atEnd_ when the input ends with it.
  void readRecord(std::vector<Cell>& cells) {
    if (source_.peek() == EOF) {
      atEnd_ = true;
      return;
    }
    if (nextRow_ >= kMaxRows) throw cannotOpen(file_, "the text has more rows than a sheet");
    std::string field;
    for (;;) {
      const int end = readField(field);
      if (cells.size() >= kMaxColumns) {
        throw cannotOpen(file_, "a line of the text has more fields than a sheet has columns");
      }
      if (utf8Length(field) > kMaxCellCharacters) {
        throw cannotOpen(file_, "a field of the text is longer than a cell can hold");
      }
      cells.push_back(typeTextValue(field));
      if (end != delimiter_) {
        atEnd_ = end == EOF;
        return;
      }
    }
  }

  void append(std::string& field, int c) {
    field += static_cast<char>(c);
    if (field.size() > kMaxCellCharacters * 4) {
      throw cannotOpen(file_, "a field of the text is longer than a cell can hold");
    }
  }

  // Reads one field; returns what ended it: the delimiter, '\n' (any line end) or EOF.
  int readField(std::string& field) {
    field.clear();
    int c = source_.get();
    if (c == '"') {
      for (;;) {
        c = source_.get();
        if (c == EOF) return EOF;  // an unclosed quote keeps what it holds
        if (c == '"') {
          if (source_.peek() != '"') break;
          c = source_.get();
        }
        append(field, c);
      }
      c = source_.get();
    }
    // Unquoted text, or text after a closing quote, runs to the delimiter or line end.
    for (;; c = source_.get()) {
      if (c == EOF || c == delimiter_) return c;
      if (c == '\n') return '\n';
      if (c == '\r') {
        if (source_.peek() == '\n') source_.get();
        return '\n';
      }
      append(field, c);
    }
  }

  ByteSource source_;
  std::filesystem::path file_;
  char delimiter_ = ',';
  std::uint32_t nextRow_ = 0;
  bool atEnd_ = false;
};

using StreamOpener = std::function<std::unique_ptr<std::istream>()>;

class TextReader : public SheetReader {
 public:
  TextReader(StreamOpener open, std::filesystem::path file, char delimiter)
      : open_(std::move(open)), file_(std::move(file)), delimiter_(delimiter) {
    std::string name = file_.stem().string();
    names_.push_back(name.empty() ? "Sheet1" : name);
  }
  const std::vector<std::string>& sheetNames() const override { return names_; }
  std::size_t activeSheet() const override { return 0; }
  std::unique_ptr<RowStream> rows(std::size_t sheet) override {
    if (sheet != 0) throw cannotOpen(file_, "the text has only one sheet");
    auto in = open_();
    if (!in || !*in) throw cannotOpen(file_, "the file cannot be read");
    return std::make_unique<TextRowStream>(std::move(in), file_, delimiter_);
  }

 private:
  StreamOpener open_;
  std::filesystem::path file_;
  char delimiter_;
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<SheetReader> openTextReaderFromBuffer(std::string bytes,
                                                      const std::filesystem::path& file,
                                                      char delimiter) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  return std::make_unique<TextReader>(
      [shared] { return std::make_unique<std::istringstream>(*shared); }, file, delimiter);
}

std::unique_ptr<SheetReader> openTextReader(const std::filesystem::path& file, char delimiter) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw cannotOpen(file, "the file does not exist or is not a regular file");
  }
  if (!std::ifstream(file, std::ios::binary)) throw cannotOpen(file, "the file cannot be read");
  return std::make_unique<TextReader>(
      [file] { return std::make_unique<std::ifstream>(file, std::ios::binary); }, file, delimiter);
}

}  // namespace automation::readers
