/*
 * Writes a workbook as an XLSX package: the small parts are built whole as strings and added to
 * the zip, while the XML of each sheet is streamed. Rows pass from the sheet's data through a
 * RowPipe to writeRow, which appends markup to one growing buffer; a full buffer goes to the
 * ParallelDeflater, whose compressed pieces reach the zip in order. Style numbers, relationship
 * ids and part names are produced in more than one function and must agree. Sheet names are
 * checked before any part is added, but a bad number or text is found only when its cell is
 * written, with the package partly done.
 */
#include "automation/excel/xlsx_package.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "automation/automation_error.h"
#include "automation/excel/row_pipe.h"
#include "automation/excel/xlsx_deflate.h"

namespace automation::excel {

namespace {

constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The namespace of the .rels parts themselves; kRelationshipsNamespace above is the one bound to
// the r: prefix inside the workbook and sheet parts.
constexpr std::string_view kPackageRelationshipsNamespace =
    "http://schemas.openxmlformats.org/package/2006/relationships";

// Being noreturn, it can end a branch without a return after it. It throws, so a caller's partly
// built output is left as it stands.
[[noreturn]] void fail(const std::string& shownName, const std::string& reason) {
  throw AutomationError::application("'" + shownName + "' cannot be saved: " + reason);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Four hex digits from the highest down, so 0x0B becomes _x000B_. Only the low 16 bits are
// written; the callers pass control characters, 0xFFFE or 0xFFFF, which fit.
void appendEscape(std::string& out, unsigned code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xF];
  out += '_';
}

// Attribute values: the entities and the quote.
void appendAttribute(std::string& out, std::string_view text) {
  // Control characters pass through unchanged. The one caller writes sheet names, and
  // checkSheetNames has already refused any character below 0x20.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// Length of the UTF-8 sequence at `text[i]` and its code point; 0 when it is no valid UTF-8.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& code) {
  // ASCII also returns 0 here, so callers handle bytes below 0x80 before calling. 0xC0 and 0xC1
  // are left out because they could only begin an overlong form.
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes would be read.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 the lead gives 3, then 3 << 6 | 0x29 is
    // 0xE9, with length 2. `code` is overwritten on failure too, so it means something only when
    // the result is not 0.
    code = code << 6 | (next & 0x3F);
  }
  // `minimum` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values
  // past the end of Unicode are refused as well.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Zero-based column to letters. There is no zero digit in this numbering, hence the n - 1 at each
// step: column 25 is Z, and column 26 starts with n = 27, gives A, continues with n = 1 and gives
// A again, so AA.
std::string columnName(int column) {
  std::string name;
  for (int n = column + 1; n > 0; n = (n - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

// Both arguments count from zero: row 2, column 1 is B3.
std::string cellName(int row, int column) {
  return columnName(column) + std::to_string(row + 1);
}

// A double's shortest text, as std::to_chars writes it, at `out` (room for 32 bytes); returns
// its end. Whole numbers below 10^15 (dates, counts, keys) are written as integers: their digits
// are the shortest ones, and only trailing zeros can make the scientific form ("1e+05") the
// shorter one, which the library then writes.
char* putNumber(char* out, double value) {
  constexpr std::size_t kRoom = 32;
  // The range check keeps the cast to int64 defined and is false for NaN. Negative zero is kept
  // out because as an integer it would lose its sign.
  if (value > -1e15 && value < 1e15 && !(value == 0 && std::signbit(value))) {
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) == value) {
      char* const end = std::to_chars(out, out + kRoom, whole).ptr;
      const char* const first = out + (whole < 0 ? 1 : 0);
      const auto length = end - first;
      // The scientific form takes the significant digits, a point after the first of several,
      // and four characters of exponent: never fewer than five.
      if (length <= 5) return end;
      // Zero has returned above with length 1, so there is a nonzero digit for this loop to stop
      // at.
      const char* lastNonZero = end - 1;
      while (*lastNonZero == '0') --lastNonZero;
      const auto significant = lastNonZero - first + 1;
      // 120000 has 6 characters against 2 + 1 + 4 = 7 in scientific form, so the integer stays.
      // 100000 has 6 against 1 + 0 + 4 = 5, so it falls through to the library, which writes
      // 1e+05.
      if (length <= significant + (significant > 1 ? 1 : 0) + 4) return end;
    }
  }
  // Reached by fractions, large magnitudes, negative zero and whole numbers with many trailing
  // zeros. Infinities and NaN would come out as words, which is why writeCell refuses them first.
  return std::to_chars(out, out + kRoom, value).ptr;
}

void appendNumber(std::string& out, double value) {
  char buffer[32];
  out.append(buffer, putNumber(buffer, value));
}

// The markup of one cell gathered on the stack, so that it joins the sheet's XML in one append
// instead of one per piece.
class CellMarkup {
 public:
  // There is no bounds check: whatever a cell adds must fit in bytes_ together. Text of unbounded
  // length therefore goes straight to the output, as writeText does.
  void add(std::string_view text) {
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  void addNumber(double value) { end_ = putNumber(end_, value); }
  void appendTo(std::string& out) const {
    out.append(bytes_, static_cast<std::size_t>(end_ - bytes_));
  }

  // Room for the longest markup added: the start tag with a reference and a style (at most 26
  // bytes), the inline string's opening (43) or a number (at most 32) and its closing tags.
  static constexpr std::size_t kLongestNumberText = 32;

 private:
  char bytes_[128];
  // Points into this object's own array, so a copy would go on writing into the original. Pass the
  // markup by reference.
  char* end_ = bytes_;
};

// Cell formats: index = numberFormat * 4 + bold * 2 + shrinkToFit, numberFormat being one of
// General, 14 (date), 22 (date-time), 21 (time). Index 0 is the default cell format.
constexpr int kNumberFormats[] = {0, 14, 22, 21};

// The slot is a position in kNumberFormats, not a format id. Numbers, text and booleans share slot
// 0.
int numberFormatSlot(CellKind kind) {
  switch (kind) {
    case CellKind::date:
      return 1;
    case CellKind::dateTime:
      return 2;
    case CellKind::time:
      return 3;
    default:
      return 0;
  }
}

// A bold date gives 1 * 4 + 2 + 0 = 6. stylesPart writes its formats in this same order and
// writeCell has one attribute text for each index, so a new format or flag has to change all
// three.
int styleIndex(CellStyle style, CellKind kind) {
  return numberFormatSlot(kind) * 4 + (style.bold ? 2 : 0) + (style.shrinkToFit ? 1 : 0);
}

// The counts in the markup are written by hand: two fonts, of which the second is bold and is
// picked by fontId 1, and 16 cell formats, four number formats times four flag combinations.
std::string stylesPart() {
  std::string xml(kXmlDeclaration);
  xml += "<styleSheet xmlns=\"";
  xml += kMainNamespace;
  xml +=
      "\"><fonts count=\"2\">"
      "<font><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/><family val=\"2\"/>"
      "<scheme val=\"minor\"/></font>"
      "<font><b/><sz val=\"11\"/><color theme=\"1\"/><name val=\"Calibri\"/><family val=\"2\"/>"
      "<scheme val=\"minor\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
      "</cellStyleXfs><cellXfs count=\"16\">";
  for (int index = 0; index < 16; ++index) {
    // Takes an index apart the way styleIndex builds it: 6 / 4 picks format 14, 6 & 2 means bold,
    // and 6 & 1 is 0, so no shrinking.
    const int numberFormat = kNumberFormats[index / 4];
    const bool bold = index & 2, shrink = index & 1;
    xml += "<xf numFmtId=\"" + std::to_string(numberFormat) + "\" fontId=\"" + (bold ? "1" : "0") +
           "\" fillId=\"0\" borderId=\"0\" xfId=\"0\"";
    if (numberFormat) xml += " applyNumberFormat=\"1\"";
    if (bold) xml += " applyFont=\"1\"";
    xml += shrink ? " applyAlignment=\"1\"><alignment shrinkToFit=\"1\"/></xf>" : "/>";
  }
  xml +=
      "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
      "</cellStyles><dxfs count=\"0\"/></styleSheet>";
  return xml;
}

// The part names must be those writeXlsxPackage adds, with sheets numbered from 1. The .rels parts
// have no entry of their own, as the default for their extension covers them.
std::string contentTypesPart(std::size_t sheets) {
  std::string xml(kXmlDeclaration);
  xml +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  for (std::size_t n = 1; n <= sheets; ++n)
    xml += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(n) +
           ".xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  xml +=
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.extended-properties+xml\"/></Types>";
  return xml;
}

// The targets are relative to the package root and must match the names the parts are added under.
std::string packageRelationshipsPart() {
  std::string xml(kXmlDeclaration);
  xml += "<Relationships xmlns=\"";
  xml += kPackageRelationshipsNamespace;
  xml +=
      "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
      "2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
      "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
  return xml;
}

// Creation and modification carry the same moment, the time of the call in UTC, so saving the same
// workbook twice gives different bytes here.
std::string corePropertiesPart() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string xml(kXmlDeclaration);
  xml +=
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  xml += stamp;
  xml += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  xml += stamp;
  xml += "</dcterms:modified></cp:coreProperties>";
  return xml;
}

std::string appPropertiesPart() {
  std::string xml(kXmlDeclaration);
  xml +=
      "<Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
      "<Application>Kestrel</Application><DocSecurity>0</DocSecurity>"
      "<ScaleCrop>false</ScaleCrop></Properties>";
  return xml;
}

// The r:id values refer to workbookRelationshipsPart: sheet n, counted from 1, is rId n in both.
std::string workbookPart(const Workbook& book) {
  std::string xml(kXmlDeclaration);
  xml += "<workbook xmlns=\"";
  xml += kMainNamespace;
  xml += "\" xmlns:r=\"";
  xml += kRelationshipsNamespace;
  xml += "\"><workbookPr/><bookViews><workbookView";
  // Left out for the first sheet, as 0 is the value readers assume.
  if (book.activeSheet > 0) xml += " activeTab=\"" + std::to_string(book.activeSheet) + "\"";
  xml += "/></bookViews><sheets>";
  for (std::size_t n = 0; n < book.sheets.size(); ++n) {
    xml += "<sheet name=\"";
    appendAttribute(xml, book.sheets[n].name);
    xml +=
        "\" sheetId=\"" + std::to_string(n + 1) + "\" r:id=\"rId" + std::to_string(n + 1) + "\"/>";
  }
  xml += "</sheets></workbook>";
  return xml;
}

// These targets are relative to the xl folder, since the part describes xl/workbook.xml.
std::string workbookRelationshipsPart(std::size_t sheets) {
  std::string xml(kXmlDeclaration);
  xml += "<Relationships xmlns=\"";
  xml += kPackageRelationshipsNamespace;
  xml += "\">";
  for (std::size_t n = 1; n <= sheets; ++n)
    xml += "<Relationship Id=\"rId" + std::to_string(n) +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "worksheet\" Target=\"worksheets/sheet" +
           std::to_string(n) + ".xml\"/>";
  // Styles take the id after the last sheet, so it cannot clash with one: with three sheets it is
  // rId4.
  xml += "<Relationship Id=\"rId" + std::to_string(sheets + 1) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
         "Target=\"styles.xml\"/></Relationships>";
  return xml;
}

// Sheet names as the application allows them: 1 to 31 characters, none of []:*?/\, no
// apostrophe first or last, unique regardless of case.
void checkSheetNames(const Workbook& book, const std::string& shownName) {
  std::set<std::string> seen;
  for (const Worksheet& sheet : book.sheets) {
    const std::string& name = sheet.name;
    // Counts decoded code points, not bytes, so a name in a non-Latin script is not refused for
    // its byte length.
    std::size_t characters = 0;
    bool valid = !name.empty() && name.front() != '\'' && name.back() != '\'';
    for (std::size_t i = 0; valid && i < name.size(); ++characters) {
      char32_t code = static_cast<unsigned char>(name[i]);
      const std::size_t length = code < 0x80 ? 1 : decodeUtf8(name, i, code);
      // A decoding failure makes the name invalid and ends the loop. Refusing control characters
      // and the two noncharacters here is what lets the name go into an attribute with only the
      // entities replaced.
      valid = length != 0 && code >= 0x20 && code != 0xFFFE && code != 0xFFFF &&
              std::u32string_view(U"[]:*?/\\").find(code) == std::u32string_view::npos;
      i += std::max<std::size_t>(length, 1);
    }
    // Folding works on single bytes, so Data and DATA collide in the set. The name itself is kept
    // as given for the message and the workbook.
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!valid || characters > 31 || !seen.insert(folded).second)
      fail(shownName, "the sheet name '" + name + "' is not valid");
  }
}

// One sheet's XML, streamed into pieces for the deflater.
class SheetXmlWriter {
 public:
  SheetXmlWriter(const Worksheet& sheet, bool selected, ParallelDeflater& deflater,
                 std::size_t pieceBytes, const std::string& shownName)
      : sheet_(sheet),
        selected_(selected),
        deflater_(deflater),
        pieceBytes_(pieceBytes),
        shownName_(shownName) {
    out_ = deflater_.takeBuffer();
    // A piece is cut only after a whole row, so it can run past pieceBytes_. The extra 64 KiB
    // usually absorbs that last row; a longer one just makes the string grow.
    out_.reserve(pieceBytes_ + (64 << 10));
  }

  // Everything is appended to out_ in document order, and some of it may already have been
  // submitted by writeRow before the closing tags are added.
  void write() {
    writeHead();
    out_ += "<sheetData>";
    if (sheet_.data) {
      // Reading the rows (for a loaded text: parsing and typing it again) and writing their XML
      // take about the same time, so they run on two threads.
      RowPipe rows([&](int row, std::span<const Cell> cells) { writeRow(row, cells); });
      sheet_.data->forEachRow([&](int row, std::span<const Cell> cells) { rows.add(row, cells); });
      // writeRow also uses out_ and the deflater, so the pipe has to be finished before the
      // closing tags and the last piece touch them.
      rows.finish();
    }
    out_ += "</sheetData></worksheet>";
    deflater_.submit(std::move(out_));
    // Waits until the remaining pieces have gone to the sink, so that the caller may end the zip
    // part as soon as write() returns. A worker's failure surfaces here at the latest.
    deflater_.finish();
  }

 private:
  // The order of elements is fixed by the format: dimension, views, default row format, columns,
  // then the sheet data.
  void writeHead() {
    out_ += kXmlDeclaration;
    out_ += "<worksheet xmlns=\"";
    out_ += kMainNamespace;
    out_ += "\" xmlns:r=\"";
    out_ += kRelationshipsNamespace;
    out_ += "\"><dimension ref=\"";
    // The extent stands before the data, so it comes from the source's counts and not from the
    // rows written. Three rows by two columns give A1:B3; a single cell or an empty sheet gives
    // plain A1.
    const int rows = sheet_.data ? sheet_.data->rowCount() : 0;
    const int columns = sheet_.data ? sheet_.data->columnCount() : 0;
    out_ += rows > 0 && columns > 0 && (rows > 1 || columns > 1)
                ? "A1:" + cellName(rows - 1, columns - 1)
                : std::string("A1");
    out_ += "\"/>";
    writeView();
    out_ += "<sheetFormatPr defaultRowHeight=\"15\"/>";
    writeColumns();
  }

  // The selection must name the same pane that the pane element makes active, which is why the
  // pane's name is kept until the end.
  void writeView() {
    out_ += "<sheetViews><sheetView";
    if (selected_) out_ += " tabSelected=\"1\"";
    out_ += " workbookViewId=\"0\">";
    std::string pane;
    if (sheet_.frozenAt && (sheet_.frozenAt->firstRow > 0 || sheet_.frozenAt->firstColumn > 0)) {
      const int rows = sheet_.frozenAt->firstRow, columns = sheet_.frozenAt->firstColumn;
      // Freezing one row and no column gives bottomLeft with ySplit 1 and A2 as its top left cell.
      // With both frozen, the active pane is the bottom right one.
      pane = rows > 0 && columns > 0 ? "bottomRight" : rows > 0 ? "bottomLeft" : "topRight";
      out_ += "<pane";
      if (columns > 0) out_ += " xSplit=\"" + std::to_string(columns) + "\"";
      if (rows > 0) out_ += " ySplit=\"" + std::to_string(rows) + "\"";
      out_ += " topLeftCell=\"" + cellName(rows, columns) + "\" activePane=\"" + pane +
              "\" state=\"frozen\"/>";
    }
    const CellArea& s = sheet_.selection;
    const std::string first = cellName(s.firstRow, s.firstColumn);
    const std::string last = cellName(s.lastRow, s.lastColumn);
    out_ += "<selection";
    if (!pane.empty()) out_ += " pane=\"" + pane + "\"";
    // One selected cell is written as B2, not as B2:B2.
    out_ += " activeCell=\"" + first + "\" sqref=\"" +
            (first == last ? first : first + ":" + last) + "\"/></sheetView></sheetViews>";
  }

  void writeColumns() {
    bool any = false;
    for (std::size_t c = 0; c < sheet_.columnWidths.size(); ++c) {
      // Written as a negation so that NaN is skipped along with zero and negative widths; such a
      // column keeps the default width.
      if (!(sheet_.columnWidths[c] > 0)) continue;
      // Opened at the first column that has a width, because the format does not allow an empty
      // cols element.
      if (!any) out_ += "<cols>";
      any = true;
      out_ += "<col min=\"" + std::to_string(c + 1) + "\" max=\"" + std::to_string(c + 1) +
              "\" width=\"";
      appendNumber(out_, storedColumnWidth(sheet_.columnWidths[c]));
      out_ += "\" customWidth=\"1\"/>";
    }
    if (any) out_ += "</cols>";
  }

  // Names are made on first use and kept for the later rows. The returned reference holds only
  // until the next call, which may grow the vector and move the strings.
  const std::string& columnRef(std::size_t column) {
    while (columnNames_.size() <= column)
      columnNames_.push_back(columnName(static_cast<int>(columnNames_.size())));
    return columnNames_[column];
  }

  // A row with no filled cell is not written at all. The row number on each written row lets
  // readers see the gap.
  void writeRow(int row, std::span<const Cell> cells) {
    const auto written = std::find_if(
        cells.begin(), cells.end(), [](const Cell& cell) { return cell.kind != CellKind::empty; });
    if (written == cells.end()) return;
    char number[16];
    const auto end = std::to_chars(number, number + sizeof number, row + 1).ptr;
    const std::string_view rowRef(number, static_cast<std::size_t>(end - number));
    out_ += "<row r=\"";
    out_ += rowRef;
    out_ += "\">";
    // Must run before the first writeCell, as styleAt reads the list it leaves behind.
    rulesOfRow(row);
    // A cell's reference may be left out where it follows the previous cell of its row (or is
    // the row's first column): readers then count it to the next column. A third of the sheet's
    // bytes and compressed size goes with it.
    std::size_t nextUnnamed = 0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].kind == CellKind::empty) continue;
      // With cells in columns A, B and D, the first two go without a reference; at D, c is 3 while
      // nextUnnamed is 2, so D4 is written out in row 4.
      writeCell(row, static_cast<int>(c), c == nextUnnamed ? std::string_view() : rowRef, cells[c]);
      nextUnnamed = c + 1;
    }
    out_ += "</row>";
    // submit() may block here while older pieces are compressed, which slows the row writer to the
    // compressors' pace. The moved-from string is replaced at once, as the next row appends to it.
    if (out_.size() >= pieceBytes_) {
      deflater_.submit(std::move(out_));
      out_ = deflater_.takeBuffer();
      out_.reserve(pieceBytes_ + (64 << 10));
    }
  }

  // The format rules that touch `row`, so each cell checks only those.
  void rulesOfRow(int row) {
    // Pointers into the sheet's own list, in its order, which styleAt depends on. The vector keeps
    // its capacity from row to row.
    rowRules_.clear();
    for (const FormatRule& rule : sheet_.formats)
      if (row >= rule.area.firstRow && row <= rule.area.lastRow) rowRules_.push_back(&rule);
  }

  // Later rules override earlier ones, each property by itself: a bold rule followed by an
  // overlapping one that sets only shrinkToFit gives a cell with both.
  CellStyle styleAt(int column) const {
    CellStyle style;
    for (const FormatRule* rule : rowRules_) {
      if (column < rule->area.firstColumn || column > rule->area.lastColumn) continue;
      if (rule->bold) style.bold = *rule->bold;
      if (rule->shrinkToFit) style.shrinkToFit = *rule->shrinkToFit;
    }
    return style;
  }

  // `rowRef` empty: the cell is written without its reference.
  void writeCell(int row, int column, std::string_view rowRef, const Cell& cell) {
    CellMarkup markup;
    markup.add("<c");
    if (!rowRef.empty()) {
      markup.add(" r=\"");
      markup.add(columnRef(static_cast<std::size_t>(column)));
      markup.add(rowRef);
      markup.add("\"");
    }
    static constexpr std::string_view kStyleAttributes[] = {
        "",          " s=\"1\"",  " s=\"2\"",  " s=\"3\"", " s=\"4\"",  " s=\"5\"",
        " s=\"6\"",  " s=\"7\"",  " s=\"8\"",  " s=\"9\"", " s=\"10\"", " s=\"11\"",
        " s=\"12\"", " s=\"13\"", " s=\"14\"", " s=\"15\""};
    markup.add(kStyleAttributes[styleIndex(styleAt(column), cell.kind)]);
    switch (cell.kind) {
      case CellKind::number:
      case CellKind::date:
      case CellKind::dateTime:
      case CellKind::time:
        // The sheet's number type has no spelling for infinity or NaN.
        if (!std::isfinite(cell.number))
          fail(shownName_, "the number in row " + std::to_string(row + 1) + ", column " +
                               std::to_string(column + 1) + " is not finite");
        markup.add("><v>");
        // Reusing the text saves formatting the number again. The length check matters for memory,
        // not only for looks, since the markup buffer does not check what is added.
        if (cell.textIsShortest && cell.text.size() <= CellMarkup::kLongestNumberText)
          markup.add(cell.text);
        else
          markup.addNumber(cell.number);
        markup.add("</v></c>");
        markup.appendTo(out_);
        break;
      case CellKind::boolean:
        // Booleans are stored as 1 or 0, and the type attribute keeps them from being read as
        // numbers.
        markup.add(cell.boolean ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>");
        markup.appendTo(out_);
        break;
      case CellKind::text:
        writeText(row, column, cell.text, markup);
        break;
      case CellKind::empty:
        break;
    }
  }

  void writeText(int row, int column, std::string_view text, CellMarkup& markup) {
    // Without xml:space, readers may drop white space at either end of the text. A carriage return
    // needs no test here, because appendCellText writes it as an escape.
    const bool keepSpaces =
        !text.empty() && (std::string_view(" \t\n").find(text.front()) != std::string_view::npos ||
                          std::string_view(" \t\n").find(text.back()) != std::string_view::npos);
    markup.add(keepSpaces ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                          : " t=\"inlineStr\"><is><t>");
    // The opening must reach out_ before the text does, as appendCellText writes directly to out_.
    markup.appendTo(out_);
    if (!appendCellText(out_, text))
      fail(shownName_, "the text in row " + std::to_string(row + 1) + ", column " +
                           std::to_string(column + 1) + " is not UTF-8");
    out_ += "</t></is></c>";
  }

  const Worksheet& sheet_;
  bool selected_;
  ParallelDeflater& deflater_;
  // The size at which a piece is handed over after a row, not an upper limit.
  std::size_t pieceBytes_;
  const std::string& shownName_;
  // The XML not yet submitted.
  std::string out_;
  std::vector<std::string> columnNames_;
  std::vector<const FormatRule*> rowRules_;
};

// Bytes of a cell's text that go into the XML unchanged.
constexpr std::array<bool, 256> plainTextTable() {
  std::array<bool, 256> table{};
  // Bytes from 0x80 up stay false so that they reach the UTF-8 check. The underscore is false
  // because it may begin something that reads as an escape. The vector test in skipPlainText must
  // stop at the same bytes as this table, or the result would depend on a byte's position.
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '&' && c != '<' && c != '>' && c != '_';
  return table;
}
constexpr auto kPlainText = plainTextTable();

// The first byte in [p, end) that is not plain text, or `end`: sixteen bytes at a time where the
// machine has the instructions, as every text of the sheet passes here.
const char* skipPlainText(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i underscore = _mm_set1_epi8('_');
  // Signed bytes: below 0x20 are the control characters and, as negatives, every byte >= 0x80.
  const __m128i space = _mm_set1_epi8(0x20);
  // Blocks are loaded only while 16 bytes remain, so nothing past `end` is read. The table loop
  // below takes the tail, or the whole text on a machine without these instructions.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, underscore)),
                     _mm_cmplt_epi8(v, space)));
    const int mask = _mm_movemask_epi8(stop);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: for a block
    // starting with ab< it is bit 2, and p + 2 is returned.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlainText[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

// Appends the text escaped for XML and for the _xHHHH_ notation. When the text is not valid UTF-8
// it returns false and cuts `out` back to its old length, so nothing of the text remains. Each
// turn of the loop takes at least one byte.
bool appendCellText(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size();) {
    // A run of characters that need nothing goes in one append.
    const std::size_t plain = static_cast<std::size_t>(
        skipPlainText(text.data() + i, text.data() + text.size()) - text.data());
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t code = 0;
      const std::size_t length = decodeUtf8(text, i, code);
      if (length == 0) {
        out.resize(start);
        return false;
      }
      // Valid UTF-8, but XML does not allow these two characters, so they are escaped like control
      // characters.
      if (code == 0xFFFE || code == 0xFFFF)
        appendEscape(out, code);
      else
        out.append(text.data() + i, length);
      i += length;
      continue;
    }
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '_') {
      // Text that already looks like an escape would be decoded by readers, so its first
      // underscore is escaped: _x0041_ becomes _x005F_x0041_. Only that underscore is consumed, so
      // the closing one is examined in turn as a possible start of another. The length check comes
      // first and covers all the indexes after it.
      const bool looksEscaped = i + 6 < text.size() && text[i + 1] == 'x' && isHex(text[i + 2]) &&
                                isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5]) &&
                                text[i + 6] == '_';
      out += looksEscaped ? "_x005F_" : "_";
    } else if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else {
      // The remaining control characters, carriage return among them; a raw one would be turned
      // into a line feed by an XML parser.
      appendEscape(out, c);
    }
    ++i;
  }
  return true;
}

// Turns a width in characters into the one stored in the file, which includes the padding and is
// cut down to 1/256 of a character. For 10 characters: 70 + 5 = 75 pixels, 75 / 7 * 256 is about
// 2742.86, and 2742 / 256 gives 10.7109375.
double storedColumnWidth(double characters) {
  constexpr int kMaxDigitWidth = 7, kPadding = 5;
  const long pixels = std::lround(characters * kMaxDigitWidth) + kPadding;
  return std::floor(static_cast<double>(pixels) / kMaxDigitWidth * 256) / 256;
}

// Adds the small parts whole, then streams the sheets one after another, and finishes the zip
// last. An exception from any step leaves before zip.finish().
void writeXlsxPackage(const Workbook& givenBook, platform::File& file, const std::string& shownName,
                      const PackageOptions& options) {
  // A workbook has at least one sheet.
  Workbook emptyBook;
  if (givenBook.sheets.empty()) emptyBook.sheets.push_back(Worksheet{.name = "Sheet1"});
  // Binds to one of the two without copying the workbook; emptyBook is declared at function level
  // so that it lives as long as this reference.
  const Workbook& book = givenBook.sheets.empty() ? emptyBook : givenBook;
  checkSheetNames(book, shownName);
  ZipWriter zip(file, options.zip64Limit);
  const std::size_t sheets = book.sheets.size();
  zip.addPart("[Content_Types].xml", contentTypesPart(sheets));
  zip.addPart("_rels/.rels", packageRelationshipsPart());
  zip.addPart("docProps/app.xml", appPropertiesPart());
  zip.addPart("docProps/core.xml", corePropertiesPart());
  zip.addPart("xl/workbook.xml", workbookPart(book));
  zip.addPart("xl/_rels/workbook.xml.rels", workbookRelationshipsPart(sheets));
  zip.addPart("xl/styles.xml", stylesPart());
  // One thread makes the XML; a few compressors keep up with it, and each one more holds two
  // more pieces in memory.
  constexpr int kMostWorkers = 4;
  // hardware_concurrency() may return 0 when it cannot tell, and the clamp turns that into one
  // worker. A count given in the options is used as it is, without the limit of four.
  const int workers =
      options.workers > 0
          ? options.workers
          : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMostWorkers);
  for (std::size_t n = 0; n < sheets; ++n) {
    zip.beginStreamedPart("xl/worksheets/sheet" + std::to_string(n + 1) + ".xml");
    // Four workers allow 2 * 4 + 2 = 10 pieces in flight. The sink runs on the submitting thread,
    // so the compressing threads never touch the zip. A new deflater per sheet keeps the pieces of
    // two sheets apart.
    ParallelDeflater deflater(workers, 2 * static_cast<std::size_t>(workers) + 2,
                              [&](const DeflatedPiece& piece) {
                                zip.appendCompressed(piece.bytes, piece.crc, piece.inputSize);
                              });
    SheetXmlWriter(book.sheets[n], static_cast<int>(n) == book.activeSheet, deflater,
                   std::max<std::size_t>(1, options.pieceBytes), shownName)
        .write();
    // Relies on write() having finished the deflater: a piece handed over after this would fall
    // outside its part.
    zip.endStreamedPart();
  }
  zip.finish();
}

}  // namespace automation::excel
