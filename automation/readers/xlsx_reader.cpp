// The .xlsx/.xlsm reader: a zip package of XML parts, read with our zip reader and expat.
// A binary .xlsb package (xl/workbook.bin) is refused in words the user can act on.
//
// Opening reads the small parts once (package and workbook relationships, workbook.xml,
// styles.xml) and the shared string table (within kMaxSharedStringsBytes); a sheet part is then
// streamed through expat chunk by chunk, a row at a time, so memory stays flat however long the
// sheet is. The sheet's <dimension> is never consulted: cells are placed by their own r
// references.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include "automation/readers/part_pipe.h"
#include "automation/readers/sheet_reader.h"
#include "automation/readers/sheet_scanner.h"
#include "automation/readers/xlsx_reader.h"
#include "automation/readers/xml_stream.h"
#include "automation/readers/zip_part.h"
#include "platform/plain_number.h"

namespace automation::readers {

namespace {

constexpr std::uint64_t kMaxSmallPartBytes = 64ULL << 20;
constexpr std::size_t kChunkBytes = 1 << 16;
// Cell text is held to the application's cell limit; UTF-8 takes up to 4 bytes a character.
constexpr std::size_t kMaxCellTextBytes = kMaxCellCharacters * 4;

const char* const kSheetPartsMessage = "the workbook lists no sheets";

// Streams one part through `handler`. Throws ReadError.
void parsePart(const std::shared_ptr<ZipPackage>& package, const std::string& name,
               std::uint64_t limit, XmlHandler& handler) {
  ZipPart part(package, name, limit);
  XmlStream xml(handler, package->file(), name);
  std::string buffer(kChunkBytes, '\0');
  while (const std::size_t got = part.read(buffer.data(), buffer.size())) {
    throwIfStopRequested(package->file());
    xml.feed(buffer.data(), got, false);
  }
  xml.feed(nullptr, 0, true);
}

// The folder part of a part name ("xl/workbook.xml" -> "xl/").
std::string folderOf(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target resolved against the folder of its source part, "../" folded.
std::string resolveTarget(const std::string& sourceFolder, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/'
                           ? std::string(target.substr(1))
                           : sourceFolder + std::string(target);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find('/', start), joined.size());
    const std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& piece : pieces) out += (out.empty() ? "" : "/") + piece;
  return out;
}

std::string relsPartOf(const std::string& part) {
  const auto folder = folderOf(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

class RelationshipsHandler : public XmlHandler {
 public:
  explicit RelationshipsHandler(std::string sourceFolder) : folder_(std::move(sourceFolder)) {}
  std::map<std::string, Relationship> byId;

  void startElement(std::string_view name, const char** attributes) override {
    if (name != "Relationship") return;
    const char* id = findAttribute(attributes, "Id");
    const char* type = findAttribute(attributes, "Type");
    const char* target = findAttribute(attributes, "Target");
    const char* mode = findAttribute(attributes, "TargetMode");
    if (id == nullptr || target == nullptr) return;
    if (mode != nullptr && std::string_view(mode) == "External") return;
    byId[id] = Relationship{type != nullptr ? type : "", resolveTarget(folder_, target)};
  }
  void endElement(std::string_view) override {}
  void characters(std::string_view) override {}

 private:
  std::string folder_;
};

// Relationships of `part`; none when the package has no relationships part for it.
std::map<std::string, Relationship> readRelationships(const std::shared_ptr<ZipPackage>& package,
                                                      const std::string& part) {
  const std::string rels = relsPartOf(part);
  RelationshipsHandler handler(folderOf(part));
  if (package->find(rels)) parsePart(package, rels, kMaxSmallPartBytes, handler);
  return std::move(handler.byId);
}

std::optional<std::string> targetOfType(const std::map<std::string, Relationship>& rels,
                                        std::string_view typeTail) {
  for (const auto& [id, rel] : rels) {
    if (endsWith(rel.type, typeTail)) return rel.target;
  }
  return std::nullopt;
}

bool isTrue(const char* value) {
  return value != nullptr && (std::string_view(value) == "1" || std::string_view(value) == "true");
}

class WorkbookHandler : public XmlHandler {
 public:
  struct Sheet {
    std::string name;
    std::string relationshipId;
  };
  std::vector<Sheet> sheets;
  std::size_t activeTab = 0;
  bool date1904 = false;

  void startElement(std::string_view name, const char** attributes) override {
    if (name == "sheet") {
      const char* sheetName = findAttribute(attributes, "name");
      const char* id = findAttribute(attributes, "id");
      sheets.push_back({sheetName != nullptr ? sheetName : "", id != nullptr ? id : ""});
    } else if (name == "workbookPr") {
      date1904 = isTrue(findAttribute(attributes, "date1904"));
    } else if (name == "workbookView" && !sawView_) {
      sawView_ = true;
      if (const char* tab = findAttribute(attributes, "activeTab")) {
        std::size_t value = 0;
        const std::string_view text(tab);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) activeTab = value;
      }
    }
  }
  void endElement(std::string_view) override {}
  void characters(std::string_view) override {}

 private:
  bool sawView_ = false;  // the first view is the one the application opens with
};

class StylesHandler : public XmlHandler {
 public:
  std::vector<DateKind> cellFormats;  // by cellXfs index

  void startElement(std::string_view name, const char** attributes) override {
    if (name == "numFmt") {
      const char* id = findAttribute(attributes, "numFmtId");
      const char* code = findAttribute(attributes, "formatCode");
      if (id != nullptr && code != nullptr)
        customKinds_[std::atoi(id)] = dateKindOfFormatCode(code);
    } else if (name == "cellXfs") {
      inCellXfs_ = true;
    } else if (name == "xf" && inCellXfs_) {
      const char* id = findAttribute(attributes, "numFmtId");
      cellFormats.push_back(kindOf(id != nullptr ? std::atoi(id) : 0));
    }
  }
  void endElement(std::string_view name) override {
    if (name == "cellXfs") inCellXfs_ = false;
  }
  void characters(std::string_view) override {}

 private:
  DateKind kindOf(int id) const {
    const auto custom = customKinds_.find(id);
    return custom != customKinds_.end() ? custom->second : dateKindOfBuiltinFormat(id);
  }
  std::map<int, DateKind> customKinds_;
  bool inCellXfs_ = false;
};

// Collects the text of <t> elements (rich text runs joined) inside a string item, leaving out
// phonetic runs (<rPh>).
class StringItemText {
 public:
  void start(std::string_view name) {
    if (is(name, "rPh")) ++phonetic_;
    if (is(name, "t") && phonetic_ == 0) inText_ = true;
  }
  void end(std::string_view name) {
    if (is(name, "rPh")) --phonetic_;
    if (is(name, "t")) inText_ = false;
  }
  // Appends `text` when inside a <t>; false when the item grows past the cell limit.
  bool add(std::string_view text) {
    if (!inText_) return true;
    raw_ += text;
    return raw_.size() <= kMaxCellTextBytes;
  }
  std::string take() {
    std::string out = decodeEscapes(raw_);
    reset();
    return out;
  }
  // The item's text as read, escapes not yet decoded.
  const std::string& raw() const { return raw_; }
  void reset() {
    raw_.clear();
    inText_ = false;
    phonetic_ = 0;
  }

 private:
  std::string raw_;
  bool inText_ = false;
  int phonetic_ = 0;
};

constexpr std::size_t kMaxSharedStrings = 1 << 24;

class SharedStringsHandler : public XmlHandler {
 public:
  SharedStringsHandler(SharedStrings& out, const std::filesystem::path& file)
      : out_(out), file_(file) {}

  void startElement(std::string_view name, const char**) override {
    if (is(name, "si")) {
      inItem_ = true;
      item_.reset();
    } else if (inItem_) {
      item_.start(name);
    }
  }
  void endElement(std::string_view name) override {
    if (is(name, "si") && inItem_) {
      inItem_ = false;
      if (out_.size() >= kMaxSharedStrings) {
        throw cannotOpen(file_, "the shared string table holds too many strings");
      }
      out_.add(item_.take());
    } else if (inItem_) {
      item_.end(name);
    }
  }
  void characters(std::string_view text) override {
    if (inItem_ && !item_.add(text)) {
      throw cannotOpen(file_, "a shared string is longer than a cell can hold");
    }
  }

 private:
  SharedStrings& out_;
  const std::filesystem::path& file_;
  StringItemText item_;
  bool inItem_ = false;
};

// The 0-based column of a cell reference "BC12", or nothing for a malformed one; columns and
// rows past the sheet limits throw. `checkedRow` holds digits already read as a valid row (those
// of the cell's row element): a row part that is just those is not read again.
std::optional<std::uint32_t> parseCellColumn(std::string_view ref, std::string_view checkedRow,
                                             const std::filesystem::path& file) {
  std::size_t i = 0;
  std::uint64_t column = 0;
  // Column letters are ASCII whatever the locale says of other bytes.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  while (i < ref.size() && letter(ref[i])) {
    const char upper = ref[i] >= 'a' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
    column = column * 26 + static_cast<std::uint64_t>(upper - 'A' + 1);
    if (column > kMaxColumns) throw cannotOpen(file, "a cell lies beyond the last column");
    ++i;
  }
  if (column == 0) return std::nullopt;
  const auto out = static_cast<std::uint32_t>(column - 1);
  const std::string_view rowPart = ref.substr(i);
  if (rowPart.empty() || rowPart == checkedRow) return out;
  std::uint64_t row = 0;
  for (const char c : rowPart) {
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
    if (row > kMaxRows) throw cannotOpen(file, "a cell lies beyond the last row");
  }
  if (row == 0) return std::nullopt;
  return out;
}

// The 0-based row of a row element's r attribute. Throws past the last row.
std::optional<std::uint32_t> parseRowNumber(std::string_view text,
                                            const std::filesystem::path& file) {
  std::uint64_t row = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), row);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && row > kMaxRows)) {
    throw cannotOpen(file, "a row lies beyond the last row");
  }
  if (ec != std::errc() || end != text.data() + text.size() || row == 0) return std::nullopt;
  return static_cast<std::uint32_t>(row - 1);
}

std::optional<double> parseNumber(std::string_view text) {
  if (const auto plain = platform::parsePlainDecimal(text)) return plain;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An ISO 8601 date, date-time or time of a t="d" cell, as a 1900-system serial.
std::optional<Cell> parseIsoDateCell(const std::string& s) {
  CivilDateTime v{1899, 12, 31};
  const bool hasDate = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (hasDate && std::sscanf(s.c_str(), "%4d-%2d-%2d", &v.year, &v.month, &v.day) != 3) {
    return std::nullopt;
  }
  const std::size_t tAt = s.find('T');
  const bool hasTime = tAt != std::string::npos || !hasDate;
  if (hasTime) {
    const char* time = s.c_str() + (tAt != std::string::npos ? tAt + 1 : 0);
    if (std::sscanf(time, "%2d:%2d:%2d.%3d", &v.hour, &v.minute, &v.second, &v.millisecond) < 2) {
      return std::nullopt;
    }
  }
  if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > 31 || v.hour < 0 || v.hour > 23 ||
      v.minute < 0 || v.minute > 59 || v.second < 0 || v.second > 59 || v.millisecond < 0) {
    return std::nullopt;
  }
  try {
    const double serial = serialFromCivil(v);
    if (!hasDate) return Cell::ofDate(serial, DateKind::time);
    return Cell::ofDate(serial, hasTime ? DateKind::dateTime : DateKind::date);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- the sheet stream -------------------------------------------------------------------

namespace {

// Builds rows from the events of either parser: the fast scanner (as a SheetSink) or expat (as
// an XmlHandler), so both read a sheet alike. The scanner's interface comes first: its calls, one
// per tag, then need no adjusting thunk.
class SheetHandler final : public SheetSink, public XmlHandler {
 public:
  SheetHandler(const XlsxBook& book) : book_(book) {}
  std::deque<Row> ready;
  std::size_t skip = 0;  // rows to pass over before filling `ready`

  // Takes back a delivered row's cells for a later row; they keep their texts' storage, which
  // the later row's texts reuse.
  void recycle(std::vector<Cell>&& cells) {
    if (cells.capacity() == 0) return;
    std::size_t bytes = cells.capacity() * sizeof(Cell);
    for (const Cell& cell : cells) bytes += cell.text.capacity();
    if (spareBytes_ + bytes > kSpareBytes) return;
    spareBytes_ += bytes;
    spare_.push_back({std::move(cells), bytes});
  }

  void startElement(std::string_view name, const char** attributes) override {
    if (is(name, "row")) {
      const auto r = attribute(attributes, "r");
      startRow(r ? &*r : nullptr);
    } else if (is(name, "c")) {
      const auto r = attribute(attributes, "r");
      const auto t = attribute(attributes, "t");
      const auto s = attribute(attributes, "s");
      startCell(r ? &*r : nullptr, t ? &*t : nullptr, s ? &*s : nullptr);
    } else {
      startOther(name);
    }
  }

  void startOther(std::string_view name) override {
    if (inCell_) {
      if (is(name, "v")) inValue_ = true;
      if (is(name, "is")) inInline_ = true;
      if (inInline_) inline_.start(name);
    }
  }

  void endElement(std::string_view name) override {
    if (is(name, "row")) {
      endRow();
    } else if (is(name, "c") && inCell_) {
      endCell();
    } else if (inCell_) {
      if (is(name, "v")) inValue_ = false;
      if (inInline_) inline_.end(name);
      if (is(name, "is")) inInline_ = false;
    }
  }

  void characters(std::string_view text) override {
    if (inValue_) {
      value_ += text;
      if (value_.size() > kMaxCellTextBytes) tooLong();
    } else if (inInline_ && !inline_.add(text)) {
      tooLong();
    }
  }

 private:
  [[noreturn]] void tooLong() {
    throw cannotOpen(book_.file, "a cell holds more text than a cell can");
  }

  static std::optional<std::string_view> attribute(const char** attributes, std::string_view name) {
    const char* value = findAttribute(attributes, name);
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  }

  void startRow(const std::string_view* r) override {
    std::optional<std::uint32_t> index;
    if (r) index = parseRowNumber(*r, book_.file);
    // The row's cells mostly repeat a valid r in their references: it is not read again there.
    rowDigits_.assign(index ? *r : std::string_view());
    if (!index) index = nextRow_;
    if (*index >= kMaxRows) throw cannotOpen(book_.file, "a row lies beyond the last row");
    row_.index = *index;
    width_ = 0;
    inRow_ = true;
    nextColumn_ = 0;
  }

  // Out of line, like endCell(): inlined, their frames would be set up for every end tag.
  [[gnu::noinline]] void endRow() {
    if (!inRow_) return;
    inRow_ = false;
    nextRow_ = row_.index + 1;
    if (width_ == 0) return;
    // Cells past the row's width are left from an earlier row.
    row_.cells.resize(width_);
    width_ = 0;
    if (skip > 0) {
      --skip;
      return;
    }
    ready.push_back(std::move(row_));
    row_ = Row{};
    if (!spare_.empty()) {
      row_.cells = std::move(spare_.back().cells);
      spareBytes_ -= spare_.back().bytes;
      spare_.pop_back();
    }
  }

  void startCell(const std::string_view* r, const std::string_view* t,
                 const std::string_view* s) override {
    if (!inRow_) return;  // a cell outside a row is not part of the grid
    std::optional<std::uint32_t> column;
    if (r) column = parseCellColumn(*r, rowDigits_, book_.file);
    column_ = column ? *column : nextColumn_;
    if (column_ >= kMaxColumns) throw cannotOpen(book_.file, "a cell lies beyond the last column");
    nextColumn_ = column_ + 1;
    type_ = t ? typeOf(*t) : CellType::number;
    style_ = s ? styleIndex(*s) : 0;
    value_.clear();
    inline_.reset();
    inCell_ = true;
    inValue_ = inInline_ = false;
  }

  // The cell types of the t attribute; any other reads as a number.
  enum class CellType { number, shared, inlineString, formulaString, error, boolean, date };
  static CellType typeOf(std::string_view t) {
    if (is(t, "s")) return CellType::shared;
    if (is(t, "inlineStr")) return CellType::inlineString;
    if (is(t, "str")) return CellType::formulaString;
    if (is(t, "e")) return CellType::error;
    if (is(t, "b")) return CellType::boolean;
    if (is(t, "d")) return CellType::date;
    return CellType::number;
  }

  // The s attribute read like strtoul: leading blanks and sign, digits up to the first other.
  static std::size_t styleIndex(std::string_view s) {
    // The usual plain digits without a library call; anything else as strtoul has it.
    if (!s.empty() && s.size() <= 18) {
      std::size_t value = 0;
      bool digits = true;
      for (const char c : s) {
        digits = digits && c >= '0' && c <= '9';
        value = value * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits) return value;
    }
    const std::string text(s);
    return static_cast<std::size_t>(std::strtoul(text.c_str(), nullptr, 10));
  }

  // The cell goes into its column of the row; an empty one leaves the row as it is. Cells of
  // the row's columns before it that have none become empty ones.
  [[gnu::noinline]] void endCell() {
    inCell_ = inValue_ = inInline_ = false;
    fillCell(cell_);
    if (cell_.kind == CellKind::empty) return;
    if (column_ >= width_) {
      for (std::uint32_t c = width_; c < column_ && c < row_.cells.size(); ++c) row_.cells[c] = {};
      if (row_.cells.size() < column_) row_.cells.resize(column_);
      if (row_.cells.size() == column_) row_.cells.emplace_back();
      width_ = column_ + 1;
    }
    putCell(row_.cells[column_], cell_);
  }

  // The cell goes into its slot of the row. A text trades storage with the slot's earlier one,
  // which the next cell reuses, without a third string; a cell without text just empties the
  // slot's.
  static void putCell(Cell& slot, Cell& cell) {
    slot.kind = cell.kind;
    slot.number = cell.number;
    slot.dateKind = cell.dateKind;
    if (cell.text.empty()) {
      slot.text.clear();
    } else {
      slot.text.swap(cell.text);
    }
  }

  // makeCell() into `out`, reusing the storage of its text for the common kinds: shared and
  // inline strings and numbers.
  void fillCell(Cell& out) {
    if (type_ == CellType::shared) {
      setText(out, sharedStringText());
    } else if (type_ == CellType::inlineString) {
      setText(out, inline_.raw());
      if (out.text.find("_x") != std::string::npos) out.text = decodeEscapes(out.text);
      inline_.reset();
    } else if (type_ == CellType::number && !value_.empty()) {
      const auto number = parseNumber(value_);
      if (!number) throw cannotOpen(book_.file, "a cell holds an invalid number");
      const Cell cell = numberCell(*number);
      out.kind = cell.kind;
      out.number = cell.number;
      out.dateKind = cell.dateKind;
      out.text.clear();
    } else {
      out = makeCell();
    }
  }

  static void setText(Cell& out, std::string_view text) {
    out.kind = CellKind::text;
    out.number = 0;
    out.dateKind = DateKind::none;
    out.text.assign(text);
  }

  Cell makeCell() {
    if (type_ == CellType::shared) return sharedString();
    if (type_ == CellType::inlineString) return Cell::ofText(inline_.take());
    if (type_ == CellType::formulaString) return Cell::ofText(decodeEscapes(value_));
    if (type_ == CellType::error) return value_.empty() ? Cell{} : Cell::ofError(value_);
    if (value_.empty()) return Cell{};
    if (type_ == CellType::boolean) return Cell::ofBoolean(value_ == "1" || value_ == "true");
    if (type_ == CellType::date) {
      if (auto cell = parseIsoDateCell(value_)) return *cell;
      return Cell::ofText(value_);
    }
    const auto number = parseNumber(value_);
    if (!number) throw cannotOpen(book_.file, "a cell holds an invalid number");
    return numberCell(*number);
  }

  Cell sharedString() { return Cell::ofText(std::string(sharedStringText())); }

  std::string_view sharedStringText() const {
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
    if (ec != std::errc() || end != value_.data() + value_.size() ||
        index >= book_.strings.size()) {
      throw cannotOpen(book_.file, "a cell refers to a shared string that does not exist");
    }
    return book_.strings.at(index);
  }

  Cell numberCell(double number) {
    const DateKind kind =
        style_ < book_.cellFormats.size() ? book_.cellFormats[style_] : DateKind::none;
    if (kind == DateKind::none) return Cell::ofNumber(number);
    const double serial = book_.date1904 ? number + k1904Offset : number;
    if (!(serial >= 0 && serial < 2958466)) return Cell::ofNumber(number);
    return Cell::ofDate(serial, kind);
  }

  const XlsxBook& book_;
  Row row_;
  bool inRow_ = false, inCell_ = false, inValue_ = false, inInline_ = false;
  std::uint32_t nextRow_ = 0, nextColumn_ = 0, column_ = 0;
  std::string rowDigits_;    // the row's r when it is a valid row, else empty
  std::uint32_t width_ = 0;  // the row's cells up to its last non-empty one so far
  Cell cell_;                // the cell being read, its storage reused
  CellType type_ = CellType::number;
  std::string value_;
  // Cell storage of rows the reader is done with, as much as the rows that one block of the
  // part makes at once, within a bound in bytes.
  struct SpareCells {
    std::vector<Cell> cells;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kSpareBytes = std::size_t{4} << 20;
  std::vector<SpareCells> spare_;
  std::size_t spareBytes_ = 0;
  std::size_t style_ = 0;
  StringItemText inline_;
};

// Streams a sheet part through the fast scanner and, once the part leaves what the scanner
// reads (or a cell in it is refused), reads the part again from the start through expat, passing
// over the rows already delivered: both build rows alike, so the caller sees one sequence, and
// expat alone decides what is refused and with which words.
class XlsxRowStream : public SheetRowStream {
 public:
  XlsxRowStream(std::shared_ptr<const XlsxBook> book, std::string part, SheetParsing parsing)
      : book_(std::move(book)),
        partName_(std::move(part)),
        pipe_(openPipe()),
        handler_(std::make_unique<SheetHandler>(*book_)) {
    if (parsing == SheetParsing::general) {
      useGeneralParser();
    } else {
      scanner_ = std::make_unique<SheetScanner>(*handler_);
    }
  }

  bool next(Row& row) override {
    while (handler_->ready.empty() && !done_) {
      throwIfStopRequested(book_->file);
      const std::string_view block = pipe_->next();
      done_ = block.empty();
      if (xml_) {
        xml_->feed(block.data(), block.size(), done_);
      } else if (!scan(block)) {
        fallBack();
      }
    }
    if (handler_->ready.empty()) return false;
    std::swap(row, handler_->ready.front());
    handler_->recycle(std::move(handler_->ready.front().cells));
    handler_->ready.pop_front();
    ++delivered_;
    return true;
  }

  bool fellBack() const override { return fellBack_; }

 private:
  // False when the scanner gives the part up.
  bool scan(std::string_view block) {
    try {
      return scanner_->feed(block.data(), block.size(), done_);
    } catch (const ReadError&) {
      return false;  // expat reads it again and refuses the same cell in its turn
    }
  }

  void useGeneralParser() { xml_ = std::make_unique<XmlStream>(*handler_, book_->file, partName_); }

  void fallBack() {
    scanner_.reset();
    pipe_.reset();
    pipe_ = openPipe();
    handler_ = std::make_unique<SheetHandler>(*book_);
    handler_->skip = delivered_;
    useGeneralParser();
    done_ = false;
    fellBack_ = true;
  }

  std::shared_ptr<const XlsxBook> book_;
  std::string partName_;
  std::unique_ptr<PartPipe> openPipe() const {
    return std::make_unique<PartPipe>(
        std::make_unique<ZipPart>(book_->package, partName_, kMaxSheetBytes));
  }

  std::unique_ptr<PartPipe> pipe_;
  std::unique_ptr<SheetHandler> handler_;
  std::unique_ptr<SheetScanner> scanner_;
  std::unique_ptr<XmlStream> xml_;
  std::size_t delivered_ = 0;
  bool done_ = false;
  bool fellBack_ = false;
};

class XlsxReader : public SheetReader {
 public:
  explicit XlsxReader(std::shared_ptr<const XlsxBook> book) : book_(std::move(book)) {}
  const std::vector<std::string>& sheetNames() const override { return book_->sheetNames; }
  std::size_t activeSheet() const override { return book_->activeSheet; }
  std::unique_ptr<RowStream> rows(std::size_t sheet) override {
    if (sheet >= book_->sheetParts.size()) {
      throw cannotOpen(book_->file, "the workbook has no sheet " + std::to_string(sheet + 1));
    }
    return openSheetRows(book_, sheet, SheetParsing::fast);
  }

 private:
  std::shared_ptr<const XlsxBook> book_;
};

}  // namespace

std::unique_ptr<SheetRowStream> openSheetRows(std::shared_ptr<const XlsxBook> book,
                                              std::size_t sheet, SheetParsing parsing) {
  if (sheet >= book->sheetParts.size()) {
    throw cannotOpen(book->file, "the workbook has no sheet " + std::to_string(sheet + 1));
  }
  std::string part = book->sheetParts[sheet];
  return std::make_unique<XlsxRowStream>(std::move(book), std::move(part), parsing);
}

// ---- opening ----------------------------------------------------------------------------

void SharedStrings::add(std::string_view text) {
  blob_.append(text);
  ends_.push_back(blob_.size());
}

std::string_view SharedStrings::at(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(blob_).substr(begin, ends_[index] - begin);
}

std::shared_ptr<const XlsxBook> loadXlsxBook(std::shared_ptr<ZipPackage> package) {
  auto book = std::make_shared<XlsxBook>();
  book->file = package->file();
  book->package = package;
  const auto rootRels = readRelationships(package, "");
  const std::string workbookPart =
      targetOfType(rootRels, "/officeDocument").value_or("xl/workbook.xml");
  if (endsWith(workbookPart, ".bin") || package->find("xl/workbook.bin")) {
    throw cannotOpen(book->file,
                     "binary .xlsb workbooks are not supported; save the workbook as .xlsx");
  }
  WorkbookHandler workbook;
  parsePart(package, workbookPart, kMaxSmallPartBytes, workbook);
  const auto rels = readRelationships(package, workbookPart);
  for (const auto& sheet : workbook.sheets) {
    const auto rel = rels.find(sheet.relationshipId);
    if (rel == rels.end()) {
      throw cannotOpen(book->file, "the sheet '" + sheet.name + "' has no part");
    }
    book->sheetNames.push_back(sheet.name);
    book->sheetParts.push_back(rel->second.target);
  }
  if (book->sheetParts.empty()) throw cannotOpen(book->file, kSheetPartsMessage);
  book->activeSheet = workbook.activeTab < book->sheetParts.size() ? workbook.activeTab : 0;
  book->date1904 = workbook.date1904;
  if (const auto styles = targetOfType(rels, "/styles"); styles && package->find(*styles)) {
    StylesHandler handler;
    parsePart(package, *styles, kMaxSmallPartBytes, handler);
    book->cellFormats = std::move(handler.cellFormats);
  }
  if (const auto strings = targetOfType(rels, "/sharedStrings");
      strings && package->find(*strings)) {
    SharedStringsHandler handler(book->strings, book->file);
    parsePart(package, *strings, kMaxSharedStringsBytes, handler);
  }
  return book;
}

std::unique_ptr<SheetReader> openXlsxReader(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw cannotOpen(file, "the file does not exist or is not a regular file");
  }
  return std::make_unique<XlsxReader>(loadXlsxBook(ZipPackage::openFile(file)));
}

std::unique_ptr<SheetReader> openXlsxReaderFromBuffer(std::shared_ptr<const std::string> bytes,
                                                      const std::filesystem::path& file) {
  return std::make_unique<XlsxReader>(loadXlsxBook(ZipPackage::openBuffer(std::move(bytes), file)));
}

}  // namespace automation::readers
