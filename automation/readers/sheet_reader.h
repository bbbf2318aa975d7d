// Streaming access to the sheets of a workbook file: .xlsx/.xlsm, .xls and delimited text.
//
// A SheetReader opens one file, lists its sheets and tells which one is active; rows() streams
// the rows of one sheet, a few at a time, so a large sheet never sits in memory cell by cell.
// Every failure to read a file is a ReadError whose text is the application's own description
// naming the file, as the spreadsheet application words it ("... cannot be opened ...").
//
//   auto book = openSheetReader("/data/orders.xlsx");
//   auto rows = book->rows(book->activeSheet());
//   Row row;
//   while (rows->next(row)) { ... row.index, row.cells[col] ... }
//
// Row and column indexes are 0-based and come from the file's own cell references, so an empty
// row or column in the middle of a sheet keeps the later cells in place. Rows without any cell
// are not delivered; the caller sees the gap in Row::index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace automation::readers {

// A file that cannot be read as a workbook. what() is the application's own description.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The description used for a file that cannot be read: "'<file>' cannot be opened: <reason>".
ReadError cannotOpen(const std::filesystem::path& file, std::string_view reason);

// A stop request the readers ask while they read: at every block of a part or of a text (a few
// milliseconds apart at most), so a long read ends soon after the user asks. The command-line
// tool sets its Ctrl+C flag here; none is set by default. It must be safe to call from any
// thread.
using StopRequest = bool (*)();
void setStopRequest(StopRequest request);
// Throws ReadError ("reading was stopped") when a stop was requested.
void throwIfStopRequested(const std::filesystem::path& file);
// Whether a stop was requested, for long steps other than reading that heed it too.
bool stopRequested();

enum class CellKind { empty, number, text, boolean, error, date };

// What a date cell's number format shows.
enum class DateKind { none, date, time, dateTime };

struct Cell {
  CellKind kind = CellKind::empty;
  double number = 0;  // number; boolean as 1/0; date serial in the 1900 date system
  std::string text;   // text (UTF-8); the error's text ("#DIV/0!") for errors
  DateKind dateKind = DateKind::none;  // set for CellKind::date only

  static Cell ofNumber(double value) { return {CellKind::number, value, {}, DateKind::none}; }
  static Cell ofText(std::string value) {
    return {CellKind::text, 0, std::move(value), DateKind::none};
  }
  static Cell ofBoolean(bool value) {
    return {CellKind::boolean, value ? 1.0 : 0.0, {}, DateKind::none};
  }
  static Cell ofError(std::string value) {
    return {CellKind::error, 0, std::move(value), DateKind::none};
  }
  static Cell ofDate(double serial, DateKind kind) { return {CellKind::date, serial, {}, kind}; }
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Row {
  std::uint32_t index = 0;  // 0-based row number in the sheet
  std::vector<Cell> cells;  // cells[c] is column c; ends with its last non-empty cell
};

// The sheet limits of the spreadsheet application.
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxColumns = 16384;
constexpr std::size_t kMaxCellCharacters = 32767;

class RowStream {
 public:
  virtual ~RowStream() = default;
  // Fills `row` with the next row that holds a cell; false after the last. Throws ReadError.
  virtual bool next(Row& row) = 0;
};

class SheetReader {
 public:
  virtual ~SheetReader() = default;
  virtual const std::vector<std::string>& sheetNames() const = 0;
  // Index into sheetNames() of the sheet the workbook shows when opened.
  virtual std::size_t activeSheet() const = 0;
  // Streams the rows of one sheet. Throws ReadError (also for an index out of range).
  virtual std::unique_ptr<RowStream> rows(std::size_t sheet) = 0;
};

// Opens a workbook, choosing the reader by the file's content (zip, compound document) and then
// by its extension (.csv comma or semicolon, anything else tab-separated text).
// Throws ReadError when the file is missing or cannot be read as that kind.
std::unique_ptr<SheetReader> openSheetReader(const std::filesystem::path& file);

// The readers by kind, for callers that know the kind already.
std::unique_ptr<SheetReader> openXlsxReader(const std::filesystem::path& file);
std::unique_ptr<SheetReader> openXlsReader(const std::filesystem::path& file);
// `delimiter` 0 sniffs ',' or ';' from the first line.
std::unique_ptr<SheetReader> openTextReader(const std::filesystem::path& file, char delimiter);

// ---- dates -------------------------------------------------------------------------------

struct CivilDateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// The calendar date and time that the spreadsheet shows for a serial of the 1900 date system:
// 1 is 1900-01-01 and 60 is the fictitious 1900-02-29 that the system carries for old
// compatibility (so it comes back as {1900, 2, 29}); 0 is shown as 1900-01-00, returned as
// 1899-12-31. Throws std::out_of_range for serials below 0 or past 9999-12-31.
CivilDateTime civilFromSerial(double serial);
// The serial of the 1900 date system for a calendar date and time (inverse of civilFromSerial for
// real calendar days; dates before 1900-03-01 count the fictitious leap day like the
// application). Throws std::out_of_range for dates before 1899-12-31 or after 9999-12-31.
double serialFromCivil(const CivilDateTime& value);
// Days between the 1904 and the 1900 date systems: serial1900 = serial1904 + this.
constexpr double k1904Offset = 1462;

// What a number format shows: a built-in format id (14-22, 45-47 are dates and times) or a
// custom format code such as "dd/mm/yyyy hh:mm" (quoted literals, escapes and [Red]-style
// colours do not count as date tokens).
DateKind dateKindOfBuiltinFormat(int numFmtId);
DateKind dateKindOfFormatCode(std::string_view formatCode);

}  // namespace automation::readers
