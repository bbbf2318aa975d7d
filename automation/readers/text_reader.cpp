// Delimited text (.csv with ',' or ';', other text with tabs) as a workbook of one sheet.
//
// Records follow RFC 4180: a field that starts with a double quote runs to the matching quote,
// may hold delimiters and line breaks, and a doubled quote inside it is one quote. Line ends are
// CRLF, LF or CR. A UTF-8 byte order mark at the start is skipped. The text is read through a
// fixed buffer, a record at a time; a field longer than a cell, a record wider than a sheet or
// more records than a sheet has rows is an error rather than a silent cut.
#include "automation/readers/text_reader.h"

#include "automation/excel/text_typing.h"
#include "platform/regional.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace automation::readers {

// ---- typing ----------------------------------------------------------------------------

Cell typedCell(const excel::TextTyping& typing, std::string_view text) {
  const excel::Cell cell = typing.classify(text);
  switch (cell.kind) {
    case excel::CellKind::empty:
      return Cell{};
    case excel::CellKind::number:
      return Cell::ofNumber(cell.number);
    case excel::CellKind::boolean:
      return Cell::ofBoolean(cell.boolean);
    case excel::CellKind::date:
      return Cell::ofDate(cell.number, DateKind::date);
    case excel::CellKind::dateTime:
      return Cell::ofDate(cell.number, DateKind::dateTime);
    case excel::CellKind::time:
      return Cell::ofDate(cell.number, DateKind::time);
    case excel::CellKind::text:
      break;
  }
  return Cell::ofText(std::string(text));
}

Cell typeTextValue(std::string_view text) {
  return typedCell(excel::TextTyping(platform::currentRegionalSettings()), text);
}

// ---- records ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

// Buffered byte reading with a look at the first buffer before anything is consumed.
class ByteSource {
 public:
  ByteSource(std::unique_ptr<std::istream> in, std::filesystem::path file)
      : in_(std::move(in)), file_(std::move(file)) {
    fill();
  }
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
    throwIfStopRequested(file_);
    if (buffer_.size() != kBufferBytes) buffer_.resize(kBufferBytes);
    in_->read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    size_ = static_cast<std::size_t>(in_->gcount());
    at_ = 0;
    return size_ > 0;
  }
  std::unique_ptr<std::istream> in_;
  std::filesystem::path file_;  // for the message of a stopped read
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
      : source_(std::move(in), file),
        file_(std::move(file)),
        typing_(platform::currentRegionalSettings()) {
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
      cells.push_back(typedCell(typing_, field));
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
  excel::TextTyping typing_;  // the regional settings as the text is opened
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
