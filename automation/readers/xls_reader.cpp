// The .xls reader: BIFF8 workbooks in a compound document.
//
// Opening reads the file, takes its Workbook stream out of the compound document and reads the
// workbook globals once: the sheet list with the sheet the workbook shows (WINDOW1), the date
// system, the cell formats that show dates, and the shared string table. A sheet's rows are
// then read from its own part of the stream at every visit. Cells come row by row as the file
// stores them; a sheet whose rows are stored out of order (the format allows it, writers rarely
// do it) is read through an index of its cell records sorted by row.
//
// Every count, offset and length is checked against the data before use; the cost of reading
// is linear in the file's size and memory stays within a small multiple of it.
#include "automation/readers/xls_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "automation/readers/biff_records.h"
#include "automation/readers/cfb_reader.h"
#include "automation/readers/sheet_reader.h"
#include "automation/readers/xlsx_reader.h"

namespace automation::readers {

namespace {

// Stop requests are polled every so many records (each at most 8 KB) or shared strings (each
// up to 64 KB of characters), a few milliseconds of work.
constexpr std::size_t kRecordsBetweenStopChecks = 4096;
constexpr std::size_t kStringsBetweenStopChecks = 256;
constexpr std::uint16_t kBiff5 = 0x0500;
constexpr std::uint16_t kGlobalsSubstream = 0x0005;
constexpr std::uint16_t kWorkspaceSubstream = 0x0100;

const char* const kSaveHint = "; save it as .xlsx or as an Excel 97-2003 workbook (.xls)";

[[noreturn]] void damaged(const std::string& detail) {
  throw BiffError("the workbook is damaged (" + detail + ")");
}

std::string unsupportedVersion(const char* version, const char* program) {
  return std::string(version) + " (" + program + ") workbooks are not supported" + kSaveHint;
}

// The refusal for a BOF record of a format before BIFF8; nothing for a BIFF8 one.
std::optional<std::string> olderFormat(std::uint16_t bofType, std::string_view body) {
  switch (bofType) {
    case biff::kBofBiff2:
      return unsupportedVersion("BIFF2", "Excel 2");
    case biff::kBofBiff3:
      return unsupportedVersion("BIFF3", "Excel 3");
    case biff::kBofBiff4:
      return unsupportedVersion("BIFF4", "Excel 4");
    case biff::kBof:
      if (body.size() >= 2 && readLe16(body, 0) == kBiff5) {
        return unsupportedVersion("BIFF5", "Excel 5/95");
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string errorText(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      damaged("a cell holds an unknown error value");
  }
}

// ---- workbook globals ---------------------------------------------------------------------

struct XlsBook {
  std::filesystem::path file;
  std::string stream;  // the Workbook stream
  std::vector<std::string> sheetNames;
  std::vector<std::uint32_t> sheetOffsets;  // of each sheet's BOF in the stream
  std::vector<std::size_t> sheetTabs;       // each sheet's place among all sheet entries
  std::size_t globalsEnd = 0;               // where the sheets' substreams begin
  std::size_t activeSheet = 0;
  bool date1904 = false;
  std::vector<DateKind> cellFormats;  // by XF index
  SharedStrings strings;
};

class GlobalsReader {
 public:
  explicit GlobalsReader(XlsBook& book) : book_(book) {}

  void read() {
    BiffCursor cursor(book_.stream, 0);
    BiffRecord record;
    if (!cursor.next(record)) damaged("the workbook stream is empty");
    if (auto older = olderFormat(record.type, record.body)) throw BiffError(*older);
    if (record.type != biff::kBof || record.body.size() < 4) {
      damaged("the workbook stream does not start with a workbook header");
    }
    if (readLe16(record.body, 2) == kWorkspaceSubstream) {
      throw BiffError(std::string("the file is a workspace, not a workbook") + kSaveHint);
    }
    if (readLe16(record.body, 2) != kGlobalsSubstream) {
      damaged("the workbook stream does not start with a workbook header");
    }
    std::size_t count = 0;
    while (true) {
      if (++count % kRecordsBetweenStopChecks == 0) throwIfStopRequested(book_.file);
      if (!cursor.next(record)) damaged("the workbook stream ends before its sheet list does");
      if (record.type == biff::kEof) break;
      take(record, cursor);
    }
    book_.globalsEnd = cursor.position();
    finish();
  }

 private:
  void take(const BiffRecord& record, BiffCursor& cursor) {
    const std::string_view body = record.body;
    switch (record.type) {
      case biff::kFilePass:
        throw BiffError(
            "the workbook is encrypted (protected by a password to open); remove the password "
            "in the spreadsheet program and save it again");
      case biff::kDateMode:
        if (body.size() >= 2) book_.date1904 = readLe16(body, 0) == 1;
        break;
      case biff::kWindow1:
        if (body.size() >= 12 && !activeTab_) activeTab_ = readLe16(body, 10);
        break;
      case biff::kBoundSheet:
        sheet(record);
        break;
      case biff::kFormat:
        format(record, cursor);
        break;
      case biff::kXf:
        if (body.size() < 4) damaged("a cell format record is too short");
        xfFormats_.push_back(readLe16(body, 2));
        break;
      case biff::kSst:
        sharedStrings(record, cursor);
        break;
      default:
        break;
    }
  }

  void sheet(const BiffRecord& record) {
    if (record.body.size() < 8) damaged("a sheet entry is too short");
    const std::uint8_t type = static_cast<std::uint8_t>(record.body[5]);
    ContinuedReader name({record.body.substr(6)}, "a sheet name");
    // Worksheets, macro sheets and chart sheets are tabs; Visual Basic modules are not shown.
    const std::size_t tab = tabs_++;
    if (type != 0 && type != 1 && type != 2) return;
    tabToSheet_[tab] = book_.sheetNames.size();
    book_.sheetNames.push_back(name.unicodeString(1));
    book_.sheetOffsets.push_back(readLe32(record.body, 0));
    book_.sheetTabs.push_back(tab);
  }

  void format(const BiffRecord& record, BiffCursor& cursor) {
    if (record.body.size() < 2) damaged("a number format record is too short");
    std::vector<std::string_view> segments = ContinuedReader::segmentsFrom(record, cursor);
    segments[0] = segments[0].substr(2);
    ContinuedReader code(std::move(segments), "a number format");
    customFormats_[readLe16(record.body, 0)] = dateKindOfFormatCode(code.unicodeString(2));
  }

  void sharedStrings(const BiffRecord& record, BiffCursor& cursor) {
    ContinuedReader table(ContinuedReader::segmentsFrom(record, cursor), "the shared string table");
    table.u32();  // the count of uses, not needed
    const std::uint32_t unique = table.u32();
    // Every string takes at least three bytes, so a count beyond that is a lie.
    if (unique > table.bytesLeft() / 3) {
      damaged("the shared string table lists more strings than it holds");
    }
    for (std::uint32_t i = 0; i < unique; ++i) {
      if ((i + 1) % kStringsBetweenStopChecks == 0) throwIfStopRequested(book_.file);
      book_.strings.add(table.unicodeString(2));
    }
  }

  void finish() {
    if (book_.sheetNames.empty()) throw BiffError("the workbook lists no sheets");
    if (activeTab_) {
      const auto found = tabToSheet_.find(*activeTab_);
      if (found != tabToSheet_.end()) book_.activeSheet = found->second;
    }
    book_.cellFormats.reserve(xfFormats_.size());
    for (const std::uint16_t id : xfFormats_) {
      const auto custom = customFormats_.find(id);
      book_.cellFormats.push_back(custom != customFormats_.end() ? custom->second
                                                                 : dateKindOfBuiltinFormat(id));
    }
  }

  XlsBook& book_;
  std::optional<std::uint16_t> activeTab_;
  std::size_t tabs_ = 0;
  std::map<std::size_t, std::size_t> tabToSheet_;
  std::vector<std::uint16_t> xfFormats_;
  std::map<std::uint16_t, DateKind> customFormats_;
};

// ---- sheet cells ----------------------------------------------------------------------------

bool isCellRecord(std::uint16_t type) {
  switch (type) {
    case biff::kNumber:
    case biff::kRk:
    case biff::kMulRk:
    case biff::kLabelSst:
    case biff::kLabel:
    case biff::kRString:
    case biff::kBoolErr:
    case biff::kFormula:
      return true;
    default:
      return false;
  }
}

// The number an RK value packs: a 30-bit integer or the high 30 bits of a double, either
// possibly scaled by 100.
double rkNumber(std::uint32_t rk) {
  double value = 0;
  if ((rk & 0x02) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x01) != 0 ? value / 100 : value;
}

// Turns the cell records of one row into the row's cells.
class CellDecoder {
 public:
  explicit CellDecoder(const XlsBook& book) : book_(book) {}

  static std::uint16_t rowOf(const BiffRecord& record) {
    if (record.body.size() < 6) damaged("a cell record is too short");
    return readLe16(record.body, 0);
  }

  // Adds the cells of `record` to `row`; `stream` is positioned after the record.
  void add(const BiffRecord& record, BiffCursor& stream, Row& row) const {
    const std::string_view body = record.body;
    const std::uint16_t column = readLe16(body, 2);
    const std::uint16_t xf = readLe16(body, 4);
    switch (record.type) {
      case biff::kNumber:
        need(body, 14);
        put(row, column, numberCell(xf, readLeDouble(body, 6)));
        break;
      case biff::kRk:
        need(body, 10);
        put(row, column, numberCell(xf, rkNumber(readLe32(body, 6))));
        break;
      case biff::kMulRk:
        mulRk(body, row);
        break;
      case biff::kLabelSst:
        need(body, 10);
        put(row, column, sharedString(readLe32(body, 6)));
        break;
      case biff::kLabel:
      case biff::kRString: {
        ContinuedReader text({body.substr(6)}, "a text cell");
        put(row, column, Cell::ofText(text.unicodeString(2)));
        break;
      }
      case biff::kBoolErr:
        need(body, 8);
        put(row, column,
            body[7] == 0 ? Cell::ofBoolean(body[6] != 0)
                         : Cell::ofError(errorText(static_cast<std::uint8_t>(body[6]))));
        break;
      case biff::kFormula:
        need(body, 20);
        put(row, column, formulaResult(body, xf, stream));
        break;
      default:
        break;
    }
  }

 private:
  static void need(std::string_view body, std::size_t size) {
    if (body.size() < size) damaged("a cell record is too short");
  }

  static void put(Row& row, std::uint32_t column, Cell cell) {
    if (column >= kMaxColumns) damaged("a cell lies beyond the last column");
    if (row.cells.size() <= column) row.cells.resize(column + 1);
    row.cells[column] = std::move(cell);
  }

  void mulRk(std::string_view body, Row& row) const {
    if (body.size() < 6 || (body.size() - 6) % 6 != 0) damaged("a cell record is too short");
    const std::uint32_t first = readLe16(body, 2);
    const std::size_t count = (body.size() - 6) / 6;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = 4 + 6 * i;
      put(row, first + static_cast<std::uint32_t>(i),
          numberCell(readLe16(body, at), rkNumber(readLe32(body, at + 2))));
    }
  }

  Cell sharedString(std::uint32_t index) const {
    if (index >= book_.strings.size()) {
      damaged("a cell refers to a shared string that does not exist");
    }
    return Cell::ofText(std::string(book_.strings.at(index)));
  }

  Cell numberCell(std::uint16_t xf, double number) const {
    if (!std::isfinite(number)) damaged("a cell holds an invalid number");
    const DateKind kind = xf < book_.cellFormats.size() ? book_.cellFormats[xf] : DateKind::none;
    if (kind == DateKind::none) return Cell::ofNumber(number);
    const double serial = book_.date1904 ? number + k1904Offset : number;
    if (!(serial >= 0 && serial < 2958466)) return Cell::ofNumber(number);
    return Cell::ofDate(serial, kind);
  }

  // The result the writer stored with the formula: a number, or a marker in the top bytes for
  // text (in the STRING record after it), a truth value, an error or an empty text.
  Cell formulaResult(std::string_view body, std::uint16_t xf, BiffCursor& stream) const {
    if (readLe16(body, 12) != 0xFFFF) return numberCell(xf, readLeDouble(body, 6));
    switch (static_cast<std::uint8_t>(body[6])) {
      case 0:
        return Cell::ofText(followingString(stream));
      case 1:
        return Cell::ofBoolean(body[8] != 0);
      case 2:
        return Cell::ofError(errorText(static_cast<std::uint8_t>(body[8])));
      case 3:
        return Cell::ofText({});
      default:
        damaged("a formula holds a result of an unknown kind");
    }
  }

  // The STRING record of a text result; shared-formula and array records may come between.
  static std::string followingString(BiffCursor& stream) {
    BiffRecord record;
    while (stream.peek(record) && (record.type == biff::kSharedFormula ||
                                   record.type == biff::kArray || record.type == biff::kTable)) {
      stream.next(record);
    }
    if (!stream.peek(record) || record.type != biff::kString) {
      damaged("a formula's text result is missing");
    }
    stream.next(record);
    ContinuedReader text(ContinuedReader::segmentsFrom(record, stream), "a formula's text result");
    return text.unicodeString(2);
  }

  const XlsBook& book_;
};

// ---- sheet rows -----------------------------------------------------------------------------

class XlsRowStream : public RowStream {
 public:
  XlsRowStream(std::shared_ptr<const XlsBook> book, std::size_t sheet)
      : book_(std::move(book)), decoder_(*book_), cursor_(book_->stream, 0) {
    begin_ = substreamStart(sheet);
    if (!survey()) index();
    cursor_.seek(begin_);
  }

  bool next(Row& row) override {
    row.cells.clear();
    return sorted_ ? nextSorted(row) : nextInOrder(row);
  }

 private:
  // Where the sheet's records begin, after its BOF. Some writers store wrong offsets in the
  // sheet list; the sheets' substreams then follow the globals in the list's order.
  std::size_t substreamStart(std::size_t sheet) const {
    const std::uint32_t offset = book_->sheetOffsets[sheet];
    if (offset >= book_->globalsEnd && offset < book_->stream.size()) {
      BiffCursor at(book_->stream, offset);
      BiffRecord bof;
      try {
        if (at.next(bof) && bof.type == biff::kBof) return at.position();
      } catch (const BiffError&) {
      }
    }
    BiffCursor at(book_->stream, book_->globalsEnd);
    BiffRecord record;
    int depth = 0;
    std::size_t substream = 0;
    for (std::size_t count = 1; at.next(record); ++count) {
      if (count % kRecordsBetweenStopChecks == 0) throwIfStopRequested(book_->file);
      if (record.type == biff::kBof && depth++ == 0) {
        if (substream++ == book_->sheetTabs[sheet]) return at.position();
      } else if (record.type == biff::kEof && depth > 0) {
        --depth;
      }
    }
    damaged("the sheet '" + book_->sheetNames[sheet] + "' cannot be found in the workbook stream");
  }

  // Walks the sheet's records once: checks every record's frame, finds the sheet's end and
  // whether the cell records come in row order. Embedded charts nest their own BOF..EOF.
  bool survey() {
    BiffCursor cursor(book_->stream, begin_);
    BiffRecord record;
    int depth = 1;
    bool ordered = true;
    std::uint16_t lastRow = 0;
    for (std::size_t count = 1;; ++count) {
      if (count % kRecordsBetweenStopChecks == 0) throwIfStopRequested(book_->file);
      if (!cursor.next(record)) damaged("the workbook stream ends inside a sheet");
      if (record.type == biff::kBof) ++depth;
      if (record.type == biff::kEof && --depth == 0) break;
      if (depth != 1 || !isCellRecord(record.type)) continue;
      const std::uint16_t row = CellDecoder::rowOf(record);
      if (row < lastRow) ordered = false;
      lastRow = row;
    }
    end_ = cursor.position();
    return ordered;
  }

  // The cell records by row (stable, so a later record for a cell still wins).
  void index() {
    BiffCursor cursor(book_->stream, begin_);
    BiffRecord record;
    int depth = 1;
    for (std::size_t count = 1; cursor.position() < end_; ++count) {
      if (count % kRecordsBetweenStopChecks == 0) throwIfStopRequested(book_->file);
      cursor.next(record);
      if (record.type == biff::kBof) ++depth;
      if (record.type == biff::kEof) --depth;
      if (depth == 1 && isCellRecord(record.type)) {
        byRow_.push_back({CellDecoder::rowOf(record), static_cast<std::uint32_t>(record.offset)});
      }
    }
    std::stable_sort(byRow_.begin(), byRow_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted_ = true;
  }

  bool nextInOrder(Row& row) {
    BiffRecord record;
    bool started = false;
    while (cursor_.position() < end_) {
      if (++count_ % kRecordsBetweenStopChecks == 0) throwIfStopRequested(book_->file);
      cursor_.peek(record);
      if (record.type == biff::kBof) ++depth_;
      if (record.type == biff::kEof) --depth_;
      if (depth_ != 1 || !isCellRecord(record.type)) {
        cursor_.next(record);
        continue;
      }
      const std::uint16_t index = CellDecoder::rowOf(record);
      if (started && index != row.index) return true;
      cursor_.next(record);
      row.index = index;
      started = true;
      decoder_.add(record, cursor_, row);
    }
    return started;
  }

  bool nextSorted(Row& row) {
    if (next_ >= byRow_.size()) return false;
    row.index = byRow_[next_].first;
    for (; next_ < byRow_.size() && byRow_[next_].first == row.index; ++next_) {
      if (++count_ % kRecordsBetweenStopChecks == 0) throwIfStopRequested(book_->file);
      BiffCursor cursor(book_->stream, byRow_[next_].second);
      BiffRecord record;
      cursor.next(record);
      decoder_.add(record, cursor, row);
    }
    return true;
  }

  std::shared_ptr<const XlsBook> book_;
  CellDecoder decoder_;
  std::size_t begin_ = 0, end_ = 0;
  BiffCursor cursor_;
  int depth_ = 1;
  std::size_t count_ = 0;
  bool sorted_ = false;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> byRow_;
  std::size_t next_ = 0;
};

// Reports a BiffError as the application's description of the file.
template <typename F>
auto translated(const std::filesystem::path& file, F&& body) {
  try {
    return body();
  } catch (const BiffError& error) {
    throw cannotOpen(file, error.what());
  }
}

class XlsReader : public SheetReader {
 public:
  explicit XlsReader(std::shared_ptr<const XlsBook> book) : book_(std::move(book)) {}
  const std::vector<std::string>& sheetNames() const override { return book_->sheetNames; }
  std::size_t activeSheet() const override { return book_->activeSheet; }
  std::unique_ptr<RowStream> rows(std::size_t sheet) override {
    if (sheet >= book_->sheetNames.size()) {
      throw cannotOpen(book_->file, "the workbook has no sheet " + std::to_string(sheet + 1));
    }
    return std::make_unique<TranslatedRows>(book_->file, translated(book_->file, [&] {
                                              return std::make_unique<XlsRowStream>(book_, sheet);
                                            }));
  }

 private:
  class TranslatedRows : public RowStream {
   public:
    TranslatedRows(std::filesystem::path file, std::unique_ptr<XlsRowStream> rows)
        : file_(std::move(file)), rows_(std::move(rows)) {}
    bool next(Row& row) override {
      return translated(file_, [&] { return rows_->next(row); });
    }

   private:
    std::filesystem::path file_;
    std::unique_ptr<XlsRowStream> rows_;
  };

  std::shared_ptr<const XlsBook> book_;
};

// The refusal for a file that is not a compound document: an old BIFF file names its format.
std::string notACompoundFile(std::string_view bytes) {
  if (bytes.size() >= 4) {
    if (auto older = olderFormat(readLe16(bytes, 0), bytes.substr(4))) return *older;
  }
  return "the file format or file extension is not valid (the file is not an Excel 97-2003 "
         "workbook: it is not a compound document)";
}

std::string workbookStream(const CompoundFile& container) {
  if (auto stream = container.rootStream(u"Workbook")) return std::move(*stream);
  // Excel 5/95 named the stream "Book"; its header tells the version.
  if (auto stream = container.rootStream(u"Book")) return std::move(*stream);
  for (const auto& name : container.rootNames()) {
    if (name == u"EncryptedPackage") {
      throw BiffError(
          "the workbook is encrypted (protected by a password to open); remove the password in "
          "the spreadsheet program and save it again");
    }
  }
  throw BiffError(
      "the file format or file extension is not valid (the compound document holds no workbook "
      "stream, so it is not an Excel workbook)");
}

std::shared_ptr<const XlsBook> loadBook(std::string_view bytes, const std::filesystem::path& file) {
  if (!hasCompoundFileSignature(bytes)) throw BiffError(notACompoundFile(bytes));
  auto book = std::make_shared<XlsBook>();
  book->file = file;
  try {
    const CompoundFile container(bytes);
    book->stream = workbookStream(container);
  } catch (const CompoundFileError& error) {
    throw BiffError(std::string("the file is not a valid .xls workbook: its compound document is "
                                "damaged (") +
                    error.what() + ")");
  }
  GlobalsReader(*book).read();
  return book;
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw cannotOpen(file, "the file does not exist or is not a regular file");
  }
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw cannotOpen(file, "the file cannot be read");
  std::ifstream in(file, std::ios::binary);
  // What is not a compound document is refused by its first bytes, whatever its size.
  std::string bytes(static_cast<std::size_t>(std::min<std::uintmax_t>(size, 16)), '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw cannotOpen(file, "the file cannot be read");
  }
  if (!hasCompoundFileSignature(bytes)) throw cannotOpen(file, notACompoundFile(bytes));
  if (size > kMaxXlsFileBytes) {
    throw cannotOpen(file, "the file is larger than an .xls workbook can be (" +
                               std::to_string(kMaxXlsFileBytes >> 20) + " MiB)");
  }
  const std::size_t head = bytes.size();
  bytes.resize(static_cast<std::size_t>(size));
  if (!in.read(bytes.data() + head, static_cast<std::streamsize>(size - head))) {
    throw cannotOpen(file, "the file cannot be read");
  }
  return bytes;
}

}  // namespace

bool startsWithBareBiffHeader(std::string_view head) {
  if (head.size() < 8) return false;
  const std::uint16_t type = readLe16(head, 0);
  const std::uint16_t length = readLe16(head, 2);
  const std::uint16_t kind = readLe16(head, 6);
  const bool bof = type == biff::kBofBiff2 || type == biff::kBofBiff3 || type == biff::kBofBiff4 ||
                   type == biff::kBof;
  // Sheet, chart, macro sheet, workbook globals or an Excel 4 workbook.
  const bool knownKind =
      kind == 0x0005 || kind == 0x0010 || kind == 0x0020 || kind == 0x0040 || kind == 0x0100;
  return bof && length >= 4 && length <= 20 && knownKind;
}

std::unique_ptr<SheetReader> openXlsReaderFromBuffer(std::shared_ptr<const std::string> bytes,
                                                     const std::filesystem::path& file) {
  if (bytes->size() > kMaxXlsFileBytes) {
    throw cannotOpen(file, "the file is larger than an .xls workbook can be");
  }
  return std::make_unique<XlsReader>(translated(file, [&] { return loadBook(*bytes, file); }));
}

std::unique_ptr<SheetReader> openXlsReader(const std::filesystem::path& file) {
  const std::string bytes = readWholeFile(file);
  return std::make_unique<XlsReader>(translated(file, [&] { return loadBook(bytes, file); }));
}

}  // namespace automation::readers
