#include "automation/excel/dbase_saver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "automation/automation_error.h"
#include "automation/excel/row_pipe.h"
#include "automation/readers/sheet_reader.h"
#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/dbase/value_text.h"
#include "dbengine/status.h"
#include "platform/file.h"

namespace automation::excel {

namespace {

namespace dbase = dbengine::dbase;

constexpr int kCodePage = 1252;
// A sheet with a character that code page 1252 lacks (Cyrillic, CJK, emoji) is written in UTF-8
// instead (no language driver, a .cpg sidecar), so that no text is refused or changed.
constexpr int kFallbackCodePage = dbase::kUtf8CodePage;
constexpr int kMaxFields = 255;
constexpr int kMaxCharacterBytes = 254;
constexpr int kMaxNumberWidth = 20;
constexpr int kMaxNumberDecimals = 15;

// What a cell holds, as far as the choice of a field type goes.
enum class ValueClass { number, date, dateTime, time, boolean, text };

unsigned bit(ValueClass c) {
  return 1u << static_cast<unsigned>(c);
}

// The error that ends a save, before anything is written.
struct SaveProblem {
  std::string detail;
};

constexpr std::size_t kRowsBetweenStopChecks = 1024;

[[noreturn]] void fail(const std::string& detail) {
  throw SaveProblem{detail};
}

// Where a cell is, named only when something about it must be told.
struct CellAt {
  const std::string& sheet;
  int row = 0, column = 0;
  std::string name() const { return cellName(sheet, row, column); }
};

// What the choice of an N field needs of a number: its sign and digits in its plain text.
struct NumberShape {
  bool negative = false;
  int integerDigits = 0;  // without leading zeros (0 for zero)
  int decimals = 0;       // without trailing zeros
};

// One non-empty cell, read and checked.
struct CellValue {
  ValueClass cls = ValueClass::text;
  std::string text;              // its text form for a character field (UTF-8)
  int bytes = 0;                 // that text's length in the code page (UTF-8 when it lacks one)
  int utf8Bytes = 0;             // that text's length in UTF-8
  bool inCodePage = true;        // whether the code page holds every character
  NumberShape number;            // numbers
  readers::CivilDateTime civil;  // dates, date-times, times
  bool fictitiousDate = false;   // 1900-02-29 or 1900-01-00
  bool boolean = false;
};

dbengine::Date dateOf(const readers::CivilDateTime& c) {
  return {c.year, c.month, c.day};
}
dbengine::Time timeOf(const readers::CivilDateTime& c) {
  return {c.hour, c.minute, c.second, c.millisecond};
}

// The date as the sheet shows it ("1900-02-29" and "1900-01-00" included), with its time after a
// blank when `withTime`, into v.text.
void assignShownDate(CellValue& v, double serial, bool withTime) {
  char text[dbase::kDateTimeTextMax];
  const std::size_t length =
      dbase::writeDateTimeText(dbengine::DateTime{dateOf(v.civil), timeOf(v.civil)}, text);
  std::string_view shown(text, length);
  const std::size_t blank = shown.find(' ');
  if (!withTime) shown = shown.substr(0, blank);
  if (std::floor(serial) == 0) {
    v.text.assign("1900-01-00");
    v.text.append(shown.substr(std::min(blank, shown.size())));
    return;
  }
  v.text.assign(shown);
}

// A number's plain text (as dbase::canonicalNumber writes it) and shape into `v`. Whole numbers,
// most of a sheet's, are written here without the heap; the rest as canonicalNumber has them.
void readNumber(double number, const CellAt& at, CellValue& v) {
  v.cls = ValueClass::number;
  if (std::fabs(number) < 1e15 && std::trunc(number) == number &&
      !(number == 0 && std::signbit(number))) {
    const auto whole = static_cast<std::int64_t>(number);
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, whole);
    v.text.assign(digits, written.ptr);
    v.number.negative = whole < 0;
    v.number.integerDigits = whole == 0 ? 0 : static_cast<int>(v.text.size()) - (whole < 0);
    v.number.decimals = 0;
    return;
  }
  const auto text = dbase::canonicalNumber(number);
  const auto parts = text ? dbase::splitDecimalViews(*text) : std::nullopt;
  if (!parts || text->empty() || text->front() == ' ' || text->back() == ' ')
    fail(at.name() + ": the value is not a number that a dBASE table can hold");
  v.number.negative = parts->negative;
  v.number.integerDigits = static_cast<int>(parts->integer.size());
  v.number.decimals = static_cast<int>(parts->fraction.size());
  v.text.assign(*text);
}

// Reads one cell into `v` (reusing the storage it holds); false for an empty one. Throws
// SaveProblem for what no field can hold.
bool readCell(const Cell& cell, const dbase::TextCodec& codec, const CellAt& at, CellValue& v) {
  v.boolean = false;
  v.fictitiousDate = false;
  v.inCodePage = true;
  switch (cell.kind) {
    case CellKind::empty:
      return false;
    case CellKind::text: {
      if (cell.text.empty()) return false;
      v.cls = ValueClass::text;
      v.text.assign(cell.text);
      v.utf8Bytes = static_cast<int>(v.text.size());
      if (dbengine::dbase::isAscii(v.text)) {  // the same bytes in the code page
        v.bytes = v.utf8Bytes;
        return true;
      }
      const auto converted = codec.fromUtf8(v.text);
      v.inCodePage = converted.has_value();
      v.bytes = converted ? static_cast<int>(converted->size()) : v.utf8Bytes;
      return true;
    }
    case CellKind::boolean:
      v.cls = ValueClass::boolean;
      v.boolean = cell.boolean;
      v.text.assign(cell.boolean ? "TRUE" : "FALSE");
      break;
    case CellKind::number:
      readNumber(cell.number, at, v);
      break;
    case CellKind::date:
    case CellKind::dateTime:
    case CellKind::time: {
      try {
        v.civil = readers::civilFromSerial(cell.number);
      } catch (const std::out_of_range&) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.15g", cell.number);
        fail(at.name() + ": the date serial " + shown + " is outside 1900-01-01 to 9999-12-31");
      }
      const double day = std::floor(cell.number);
      const bool hasTime = timeOf(v.civil) != dbengine::Time{};
      v.fictitiousDate = day == 0 || day == 60;
      if (cell.kind == CellKind::time && day == 0) {
        v.cls = ValueClass::time;
        v.text.assign(dbase::timeText(timeOf(v.civil)));
      } else if (cell.kind == CellKind::date && !hasTime) {
        v.cls = ValueClass::date;
        assignShownDate(v, cell.number, false);
      } else {
        v.cls = ValueClass::dateTime;
        assignShownDate(v, cell.number, true);
      }
      break;
    }
  }
  v.bytes = v.utf8Bytes = static_cast<int>(v.text.size());  // numbers, dates, truth values: ASCII
  return true;
}

int numberWidth(bool negative, int integerDigits, int decimals) {
  return (negative ? 1 : 0) + std::max(1, integerDigits) + (decimals ? decimals + 1 : 0);
}

struct CellProblem {
  int row = 0, column = 0;
  std::string detail;
  CellProblem(const CellAt& at, const std::string& why)
      : row(at.row), column(at.column), detail(at.name() + ": " + why) {}
};

bool earlier(const CellProblem& a, const CellProblem& b) {
  return a.row != b.row ? a.row < b.row : a.column < b.column;
}

// What the survey learnt about one column.
struct ColumnSurvey {
  unsigned classes = 0;
  int textBytes = 0;
  int utf8Bytes = 0;
  bool negative = false;
  int integerDigits = 0;
  int decimals = 0;
  bool subSecond = false;
  std::optional<CellProblem> numberProblem;  // matters when the field is N
  std::optional<CellProblem> dateProblem;    // matters when the field is D

  // Returns whether the value changed what the column's plan depends on.
  bool observe(const CellValue& v, const CellAt& at) {
    const auto before = planned();
    classes |= bit(v.cls);
    textBytes = std::max(textBytes, v.bytes);
    utf8Bytes = std::max(utf8Bytes, v.utf8Bytes);
    if (v.cls == ValueClass::dateTime || v.cls == ValueClass::time)
      subSecond |= v.civil.millisecond != 0;
    if (v.cls == ValueClass::date && v.fictitiousDate && !dateProblem)
      dateProblem = CellProblem(
          at, v.text + " is not a calendar date and cannot be held by a dBASE date field");
    if (v.cls == ValueClass::number) observeNumber(v, at);
    return planned() != before;
  }

  std::tuple<unsigned, int, int, bool, int, int, bool, bool> planned() const {
    return std::tuple(classes, textBytes, utf8Bytes, negative, integerDigits, decimals, subSecond,
                      numberProblem.has_value());
  }

  void observeNumber(const CellValue& v, const CellAt& at) {
    const int ownDigits = v.number.integerDigits;
    const int ownDecimals = v.number.decimals;
    negative |= v.number.negative;
    integerDigits = std::max(integerDigits, ownDigits);
    decimals = std::max(decimals, ownDecimals);
    if (numberProblem) return;
    const bool alone = numberWidth(v.number.negative, ownDigits, ownDecimals) > kMaxNumberWidth ||
                       ownDecimals > kMaxNumberDecimals;
    if (alone)
      numberProblem = CellProblem(at, v.text +
                                          " needs more than a dBASE number field holds (20 "
                                          "characters, 15 decimals)");
    else if (numberWidth(negative, integerDigits, decimals) > kMaxNumberWidth)
      numberProblem = CellProblem(at, v.text +
                                          " and the numbers above it in the column need more "
                                          "than the 20 characters of a dBASE number field");
  }
};

// How a column is written.
enum class Shape { character, number, date, dateTimeText, timeText, logical, memo };

struct ColumnPlan {
  Shape shape = Shape::character;
  dbase::DbaseFieldSpec spec;
};

ColumnPlan planColumn(const ColumnSurvey& s, const std::string& name, bool utf8) {
  const unsigned c = s.classes;
  const unsigned dates = bit(ValueClass::date) | bit(ValueClass::dateTime);
  // Numbers that no N field holds together (1/3 beside 12345.678901234, 1E300) go as their
  // plain texts, with their 15 significant digits, rather than failing the save.
  if (c == bit(ValueClass::number) && !s.numberProblem)
    return {Shape::number,
            {name, 'N', numberWidth(s.negative, s.integerDigits, s.decimals), s.decimals}};
  if (c == bit(ValueClass::date)) return {Shape::date, {name, 'D', 8, 0}};
  if (c != 0 && (c & ~dates) == 0)
    return {Shape::dateTimeText, {name, 'C', s.subSecond ? 23 : 19, 0}};
  if (c == bit(ValueClass::time)) return {Shape::timeText, {name, 'C', s.subSecond ? 12 : 8, 0}};
  if (c == bit(ValueClass::boolean)) return {Shape::logical, {name, 'L', 1, 0}};
  const int bytes = utf8 ? s.utf8Bytes : s.textBytes;
  if (bytes > kMaxCharacterBytes) return {Shape::memo, {name, 'M', 10, 0}};
  return {Shape::character, {name, 'C', std::max(1, bytes), 0}};
}

// The problem that the chosen field types make fatal, earliest in the sheet first.
std::optional<CellProblem> firstProblem(const std::vector<ColumnSurvey>& surveys,
                                        const std::vector<ColumnPlan>& plans) {
  std::optional<CellProblem> first;
  auto consider = [&](const std::optional<CellProblem>& p) {
    if (p && (!first || earlier(*p, *first))) first = p;
  };
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].shape == Shape::date) consider(surveys[i].dateProblem);
  }
  return first;
}

// The value `v` is written as in a field of `shape`, into `out`; a text reuses the storage that
// `out` holds from the row before.
void assignValueFor(const CellValue& v, Shape shape, dbengine::Value& out) {
  switch (shape) {
    case Shape::number:
      dbengine::holding<dbengine::Decimal>(out).text.assign(v.text);
      return;
    case Shape::date:
      out = dateOf(v.civil);
      return;
    case Shape::logical:
      out = v.boolean;
      return;
    case Shape::dateTimeText: {
      std::string& text = dbengine::holding<std::string>(out);
      text.assign(v.text);
      if (v.cls == ValueClass::date) text += " 00:00:00";
      return;
    }
    default:
      dbengine::holding<std::string>(out).assign(v.text);
      return;
  }
}

// The checked cells of the survey, kept in an unnamed temporary file in large blocks for the
// writing pass, so the sheet is read once and memory stays flat however many rows it has.
class CellSpool {
 public:
  CellSpool() : file_(openTemporary()) {
    if (!file_) fail("no temporary file for the sheet's cells (" + errorText() + ")");
  }

  // A cell is its column, its class (with the truth value in the top bit), a date's calendar day
  // when it is a date (the one thing of a date the writing takes besides its text), and its text
  // after its length in 7-bit groups: most cells take 4 bytes besides their texts.
  static constexpr std::uint16_t kEndOfRow = 0xFFFF;
  static_assert(kMaxColumns < kEndOfRow);

  void beginRow(int row) { putValue(row); }
  void endRow() { putValue(kEndOfRow); }
  void addCell(std::uint32_t column, const CellValue& v) {
    // Past the grid's columns (which no sheet has) the save fails on its field count before it
    // writes, so the cell need not be kept.
    if (column >= kEndOfRow) return;
    putValue(static_cast<std::uint16_t>(column));
    putValue(static_cast<std::uint8_t>(static_cast<unsigned>(v.cls) | (v.boolean ? 0x80u : 0u)));
    if (v.cls == ValueClass::date)
      putValue(Day{static_cast<std::int16_t>(v.civil.year),
                   static_cast<std::uint8_t>(v.civil.month),
                   static_cast<std::uint8_t>(v.civil.day)});
    std::size_t length = v.text.size();
    for (; length >= 0x80; length >>= 7) putValue(static_cast<std::uint8_t>(length | 0x80));
    putValue(static_cast<std::uint8_t>(length));
    put(v.text.data(), v.text.size());
  }
  // Ends writing; the cells are read back from the start.
  void rewind() {
    flush();
    if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
      fail("the sheet's cells cannot be kept (" + errorText() + ")");
    used_ = at_ = 0;
  }
  // Reads the next row's number; false after the last.
  bool nextRow(int& row) { return getValue(row, true); }
  // Reads the row's next cell; false at the row's end.
  bool nextCell(std::uint32_t& column, CellValue& v) {
    std::uint16_t at = 0;
    getValue(at);
    if (at == kEndOfRow) return false;
    column = at;
    std::uint8_t kind = 0;
    getValue(kind);
    v.cls = static_cast<ValueClass>(kind & 0x7F);
    v.boolean = (kind & 0x80) != 0;
    if (v.cls == ValueClass::date) {
      Day day;
      getValue(day);
      v.civil.year = day.year;
      v.civil.month = day.month;
      v.civil.day = day.day;
    }
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 28) fail("the sheet's cells cannot be read back");
      std::uint8_t group = 0;
      getValue(group);
      length |= static_cast<std::size_t>(group & 0x7F) << shift;
      if ((group & 0x80) == 0) break;
    }
    v.text.resize(length);
    get(v.text.data(), length);
    return true;
  }

 private:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  // An unnamed file in the temporary folder (TMPDIR honoured), gone when closed; nullptr on
  // failure with errno set.
  static std::FILE* openTemporary() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without unnamed files: a named one, removed at once
      std::string name = (folder / "kestrel-cells-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) ::close(fd);
    return file;
  }

  struct Day {
    std::int16_t year;
    std::uint8_t month, day;
  };
  static std::string errorText() { return std::strerror(errno); }

  // put() and get() of one fixed-size value, copied in place while the block has room for it
  // (the spool holds several values a cell, so this is the common case).
  template <typename T>
  void putValue(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (used_ + sizeof(T) > kBlockBytes) return put(&value, sizeof(T));
    std::memcpy(block_.get() + used_, &value, sizeof(T));
    used_ += sizeof(T);
  }
  template <typename T>
  bool getValue(T& value, bool mayEnd = false) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (used_ - at_ < sizeof(T)) return get(&value, sizeof(T), mayEnd);
    std::memcpy(&value, block_.get() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }

  void put(const void* data, std::size_t size) {
    if (used_ + size > kBlockBytes) flush();
    if (size > kBlockBytes) {
      write(data, size);
      return;
    }
    std::memcpy(block_.get() + used_, data, size);
    used_ += size;
  }
  void flush() {
    write(block_.get(), used_);
    used_ = 0;
  }
  void write(const void* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size)
      fail("the sheet's cells cannot be kept (" + errorText() + ")");
  }
  // Copies the next `size` bytes out; false only at a clean end when `mayEnd`.
  bool get(void* data, std::size_t size, bool mayEnd = false) {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
      if (at_ == used_) {
        used_ = std::fread(block_.get(), 1, kBlockBytes, file_.get());
        at_ = 0;
        if (used_ == 0) {
          if (mayEnd && out == data) return false;
          fail("the sheet's cells cannot be read back");
        }
      }
      const std::size_t take = std::min(size, used_ - at_);
      std::memcpy(out, block_.get() + at_, take);
      at_ += take;
      out += take;
      size -= take;
    }
    return true;
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  // One block, for writing and then for reading back.
  std::unique_ptr<char[]> block_ = std::make_unique<char[]>(kBlockBytes);
  std::size_t used_ = 0;  // bytes in the block
  std::size_t at_ = 0;    // reading position in the block
};

// The real file system without the waits for the disk: the table a sheet is saved to is the
// staging table of an import, read once and then deleted, so its writes are not forced to the
// disk (the spreadsheet application's own saves are not either). The writer still renames the
// finished files into place, so a reader finds the table whole or not at all.
class UnsyncedFileSystem final : public platform::FileSystem {
 public:
  std::unique_ptr<platform::File> open(const std::filesystem::path& path,
                                       platform::OpenMode mode) override {
    return std::make_unique<UnsyncedFile>(base().open(path, mode));
  }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    base().rename(from, to);
  }
  bool remove(const std::filesystem::path& path) noexcept override { return base().remove(path); }
  bool exists(const std::filesystem::path& path) override { return base().exists(path); }

 private:
  class UnsyncedFile final : public platform::File {
   public:
    explicit UnsyncedFile(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
    std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) override {
      return file_->readAt(offset, buffer, count);
    }
    void writeAt(std::uint64_t offset, const void* data, std::size_t count) override {
      file_->writeAt(offset, data, count);
    }
    std::uint64_t size() override { return file_->size(); }
    void truncate(std::uint64_t size) override { file_->truncate(size); }
    void sync() override {}
    void close() override { file_->close(); }
    bool tryLock(platform::LockMode mode) override { return file_->tryLock(mode); }
    void unlock() override { file_->unlock(); }
    bool isWritable() const override { return file_->isWritable(); }
    const std::string& name() const override { return file_->name(); }
    std::string identity() const override { return file_->identity(); }

   private:
    std::unique_ptr<platform::File> file_;
  };

  static platform::FileSystem& base() { return platform::realFileSystem(); }
};

// The table written while the sheet is still being read, in the layout that the rows so far
// call for: a field that later rows need wider is laid out anew in the records already written.
// A row that calls for what those records cannot be laid out into (another field type, a memo,
// more fields, another code page), a value the layout refuses, or rewriting that has cost as much
// as the writing gives the table up; it is then written from the spool after the reading, which
// also reports any problem. Used on the thread that surveys the rows.
class TableWhileReading {
 public:
  using Planner = std::function<std::vector<ColumnPlan>()>;

  explicit TableWhileReading(const std::filesystem::path& target) : target_(target) {}

  // A row with values begins; it has `columns` cells, empty ones included.
  void beginRow(std::size_t columns) {
    if (writer_ && columns > plans_.size()) giveUp();
    if (!active_) return;
    if (!writer_) early_.emplace_back();
  }

  void addCell(std::uint32_t column, const CellValue& v) {
    if (!active_) return;
    if (!writer_) {
      early_.back().emplace_back(column, v);
      earlyBytes_ += sizeof(CellValue) + v.text.size();
      return;
    }
    assignValueFor(v, plans_[column].shape, record_[column]);
    filled_[column] = 1;
  }

  // Ends the row begun; `changed` tells whether it changed what the plans depend on.
  void endRow(bool changed, const Planner& plan, int codePage) {
    if (!active_) return;
    if (!writer_) {
      if (early_.size() >= kPlanningRows || earlyBytes_ >= kPlanningBytes) start(plan(), codePage);
      return;
    }
    if (codePage != codePage_) return giveUp();
    if (changed && !follow(plan())) return;
    append();
  }

  // Commits the table when it was written in the layout `plans` and `codePage` call for; false
  // (and nothing kept) otherwise.
  bool commitAs(const std::vector<ColumnPlan>& plans, int codePage) {
    if (active_ && !writer_) start(plans, codePage);
    if (!active_ || codePage != codePage_ || !samePlans(plans)) {
      giveUp();
      return false;
    }
    writer_->commit();
    return true;
  }

 private:
  static constexpr std::size_t kPlanningRows = 4096;
  static constexpr std::size_t kPlanningBytes = std::size_t{4} << 20;

  void start(std::vector<ColumnPlan> plans, int codePage) {
    plans_ = std::move(plans);
    codePage_ = codePage;
    if (plans_.empty() || plans_.size() > static_cast<std::size_t>(kMaxFields)) return giveUp();
    std::vector<dbase::DbaseFieldSpec> specs;
    for (const auto& p : plans_) specs.push_back(p.spec);
    try {
      writer_ = dbase::DbaseTableWriter::create(
          target_, specs, {.level = 4, .codePage = codePage_, .fileSystem = &files_});
    } catch (const dbengine::EngineError&) {
      return giveUp();
    }
    record_.resize(plans_.size());
    filled_.assign(plans_.size(), 0);
    for (const auto& row : early_) {
      for (const auto& [column, v] : row) addCell(column, v);
      if (!append()) return;
    }
    early_.clear();
    early_.shrink_to_fit();
  }

  // Lays out anew the fields whose plans changed; false when the table was given up.
  bool follow(std::vector<ColumnPlan> plans) {
    if (plans.size() != plans_.size()) return giveUp(), false;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (plans[i].shape != plans_[i].shape) return giveUp(), false;
      if (plans[i].spec == plans_[i].spec) continue;
      // Values whose room grows a little at a time would have the records rewritten again and
      // again: once the rewriting has cost as much as the writing, the spool is cheaper.
      const auto written = writer_->recordCount();
      if (relayedRecords_ > written || !writer_->relayField(i, plans[i].spec))
        return giveUp(), false;
      relayedRecords_ += written;
    }
    plans_ = std::move(plans);
    return true;
  }

  bool append() {
    for (std::size_t c = 0; c < record_.size(); ++c)
      if (!filled_[c]) record_[c] = dbengine::Null{};
    std::fill(filled_.begin(), filled_.end(), 0);
    try {
      writer_->append(record_);
      return true;
    } catch (const dbengine::EngineError&) {
      giveUp();
      return false;
    }
  }

  bool samePlans(const std::vector<ColumnPlan>& plans) const {
    if (plans.size() != plans_.size()) return false;
    for (std::size_t i = 0; i < plans.size(); ++i)
      if (plans[i].shape != plans_[i].shape || !(plans[i].spec == plans_[i].spec)) return false;
    return true;
  }

  void giveUp() {
    active_ = false;
    writer_.reset();  // its temporary files go with it
    early_.clear();
    early_.shrink_to_fit();
  }

  std::filesystem::path target_;
  UnsyncedFileSystem files_;
  bool active_ = true;
  std::vector<std::vector<std::pair<std::uint32_t, CellValue>>> early_;  // rows before the plan
  std::size_t earlyBytes_ = 0;
  std::vector<ColumnPlan> plans_;
  int codePage_ = 0;
  std::unique_ptr<dbase::DbaseTableWriter> writer_;
  dbengine::Row record_;
  std::vector<char> filled_;
  std::int64_t relayedRecords_ = 0;  // records rewritten for fields laid out anew
};

// The header cell's text; empty for an empty cell.
std::string headerText(const Cell& cell, const dbase::TextCodec& codec, const CellAt& at) {
  CellValue v;
  return readCell(cell, codec, at, v) ? v.text : std::string();
}

class SheetSaver {
 public:
  SheetSaver(const Worksheet& sheet, const std::filesystem::path& target)
      : sheet_(sheet), target_(target), codec_(kCodePage), table_(target) {}

  void save() {
    if (!sheet_.data) fail(sheet_.name + " holds no cells");
    survey();
    if (columns_ == 0) fail(sheet_.name + " holds no cells");
    if (columns_ > kMaxFields)
      fail(sheet_.name + " has " + std::to_string(columns_) +
           " columns; a dBASE IV table holds at most 255 fields");
    plan();
    write();
  }

 private:
  CellAt at(int row, std::size_t column) const {
    return {sheet_.name, row, static_cast<int>(column)};
  }

  // Reads the sheet on this thread while a worker surveys and spools its rows, in order. A
  // problem the worker finds in a row comes before any the reading finds further on.
  void survey() {
    RowPipe rows([this](int row, std::span<const Cell> cells) { surveyRow(row, cells); });
    try {
      sheet_.data->forEachRow(
          [&rows](int row, std::span<const Cell> cells) { rows.add(row, cells); });
    } catch (...) {
      rows.finish();  // throws the earlier problem, if the worker found one
      throw;
    }
    rows.finish();
    spool_.rewind();
    surveys_.resize(static_cast<std::size_t>(columns_));
  }

  void surveyRow(int row, std::span<const Cell> cells) {
    columns_ = std::max(columns_, static_cast<int>(cells.size()));
    if (surveys_.size() < cells.size()) surveys_.resize(cells.size());
    if (row == 0) {
      for (std::size_t c = 0; c < cells.size(); ++c)
        headers_.push_back(headerText(cells[c], codec_, at(0, c)));
      return;
    }
    bool any = false;  // a row without values is no record
    bool changed = false;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (readCell(cells[c], codec_, at(row, c), cell_)) {
        utf8_ = utf8_ || !cell_.inCodePage;
        changed |= surveys_[c].observe(cell_, at(row, c));
        if (!any) {
          spool_.beginRow(row);
          table_.beginRow(cells.size());
        }
        any = true;
        spool_.addCell(static_cast<std::uint32_t>(c), cell_);
        table_.addCell(static_cast<std::uint32_t>(c), cell_);
      }
    }
    if (!any) return;
    spool_.endRow();
    table_.endRow(
        changed, [this] { return planColumns(); }, codePage());
  }

  // The fields as the rows surveyed so far call for them.
  std::vector<ColumnPlan> planColumns() const {
    std::vector<std::string> names;
    for (int c = 0; c < columns_; ++c) {
      const std::string header =
          c < static_cast<int>(headers_.size()) ? headers_[static_cast<std::size_t>(c)] : "";
      names.push_back(header.empty() ? "FIELD" + std::to_string(c + 1) : header);
    }
    names = dbase::fitFieldNames(names, 10);
    std::vector<ColumnPlan> plans;
    for (int c = 0; c < columns_; ++c)
      plans.push_back(planColumn(surveys_[static_cast<std::size_t>(c)],
                                 names[static_cast<std::size_t>(c)], utf8_));
    return plans;
  }

  void plan() {
    plans_ = planColumns();
    if (const auto problem = firstProblem(surveys_, plans_)) fail(problem->detail);
  }

  void write() {
    if (table_.commitAs(plans_, codePage())) return;
    std::vector<dbase::DbaseFieldSpec> specs;
    for (const auto& p : plans_) specs.push_back(p.spec);
    auto writer = dbase::DbaseTableWriter::create(
        target_, specs, {.level = 4, .codePage = codePage(), .fileSystem = &files_});
    const auto columns = static_cast<std::size_t>(columns_);
    dbengine::Row record(columns);
    std::vector<char> filled(columns);
    int row = 0;
    std::uint32_t column = 0;
    CellValue v;
    std::size_t written = 0;
    while (spool_.nextRow(row)) {
      // Rows are written in microseconds: a stop request is asked every few milliseconds.
      if (++written % kRowsBetweenStopChecks == 0 && readers::stopRequested())
        fail("saving " + sheet_.name + " as a dBASE table was stopped");
      std::fill(filled.begin(), filled.end(), 0);
      while (spool_.nextCell(column, v)) {
        assignValueFor(v, plans_[column].shape, record[column]);
        filled[column] = 1;
      }
      for (std::size_t c = 0; c < columns; ++c)
        if (!filled[c]) record[c] = dbengine::Null{};
      try {
        writer->append(record);
      } catch (const dbengine::EngineError& error) {
        fail("row " + std::to_string(row + 1) + " of " + sheet_.name + ": " + error.what());
      }
    }
    writer->commit();
  }

  const Worksheet& sheet_;
  std::filesystem::path target_;
  int codePage() const { return utf8_ ? kFallbackCodePage : kCodePage; }

  dbase::TextCodec codec_;
  bool utf8_ = false;  // a text that code page 1252 lacks was seen
  int columns_ = 0;
  std::vector<std::string> headers_;
  std::vector<ColumnSurvey> surveys_;
  std::vector<ColumnPlan> plans_;
  CellSpool spool_;
  CellValue cell_;  // the cell being read, reused
  TableWhileReading table_;
  UnsyncedFileSystem files_;
};

std::string columnLetters(int column) {
  std::string letters;
  for (int n = column + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  return letters;
}

bool needsQuotes(const std::string& sheetName) {
  if (sheetName.empty() || std::isdigit(static_cast<unsigned char>(sheetName[0]))) return true;
  return !std::all_of(sheetName.begin(), sheetName.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return std::isalnum(u) || ch == '_' || ch == '.' || u >= 0x80;
  });
}

}  // namespace

std::string cellName(const std::string& sheetName, int row, int column) {
  std::string sheet = sheetName;
  if (needsQuotes(sheetName)) {
    sheet = "'";
    for (char ch : sheetName) sheet += ch == '\'' ? std::string("''") : std::string(1, ch);
    sheet += "'";
  }
  return sheet + "!" + columnLetters(column) + std::to_string(row + 1);
}

void saveDbase4(const Workbook& book, const std::filesystem::path& target,
                const std::string& shownName) {
  const std::string prefix = "'" + shownName + "' cannot be saved: ";
  try {
    SheetSaver(book.active(), target).save();
  } catch (const SaveProblem& problem) {
    throw AutomationError::application(prefix + problem.detail);
  } catch (const dbengine::EngineError& error) {
    throw AutomationError::application(prefix + error.what());
  }
}

}  // namespace automation::excel
