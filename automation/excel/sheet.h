// The spreadsheet application's data model: workbooks, their sheets, the cells a sheet holds and
// the formatting that automation calls put on it.
//
// A sheet's cells live behind SheetData, which hands them out row by row: a sheet loaded from a
// text file re-reads the file (TextSheetData), a reader that builds a sheet in memory uses
// MemorySheetData. Savers (xlsx, dBASE) and AutoFit only ever stream rows, so a workbook of a
// million rows need not sit in memory cell by cell. Rows and columns count from 0 here; A1
// references exist only at the automation surface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace automation::excel {

// The grid's limits.
constexpr int kMaxRows = 1048576;
constexpr int kMaxColumns = 16384;
constexpr int kMaxCellCharacters = 32767;  // counted in UTF-16 units, as the application does

enum class CellKind { empty, number, boolean, text, date, dateTime, time };

// One cell as a row visitor sees it. Dates, date-times and times are serial numbers of the 1900
// date system in `number`. `text` is the cell's text for text cells and, for values, the text
// they were loaded from when there was one (it sizes AutoFit); it stays valid during the visit.
// `textIsShortest`: a number whose `text` is exactly the shortest text that reads back as
// `number` (the form std::to_chars gives), so a writer may copy the text instead of formatting
// the double again.
struct Cell {
  CellKind kind = CellKind::empty;
  double number = 0;
  bool boolean = false;
  std::string_view text;
  bool textIsShortest = false;
};

// Widest displayed content of one column, in pixels of the default font.
struct ColumnExtent {
  int firstRowPixels = 0;   // the header row
  int otherRowsPixels = 0;  // every other row
};

class SheetData {
 public:
  virtual ~SheetData() = default;
  virtual int rowCount() const = 0;
  virtual int columnCount() const = 0;
  using RowVisitor = std::function<void(int row, std::span<const Cell> cells)>;
  // Visits every row in order, rows without cells included; throws AutomationError when the
  // data can no longer be read.
  virtual void forEachRow(const RowVisitor& visit) const = 0;
  // Per column, the widest displayed content; by default one pass over the rows.
  virtual std::vector<ColumnExtent> measureColumns() const;
};

// Cells held in memory, for readers that build a sheet.
class MemorySheetData : public SheetData {
 public:
  struct StoredCell {
    CellKind kind = CellKind::empty;
    double number = 0;
    bool boolean = false;
    std::string text;
  };
  // Throws AutomationError when the rows exceed the grid's limits.
  explicit MemorySheetData(std::vector<std::vector<StoredCell>> rows);
  int rowCount() const override { return static_cast<int>(rows_.size()); }
  int columnCount() const override { return columns_; }
  void forEachRow(const RowVisitor& visit) const override;

 private:
  std::vector<std::vector<StoredCell>> rows_;
  int columns_ = 0;
};

struct CellArea {
  int firstRow = 0, firstColumn = 0, lastRow = 0, lastColumn = 0;
  bool contains(int row, int column) const {
    return row >= firstRow && row <= lastRow && column >= firstColumn && column <= lastColumn;
  }
  bool wholeColumns() const { return firstRow == 0 && lastRow == kMaxRows - 1; }
  bool wholeRows() const { return firstColumn == 0 && lastColumn == kMaxColumns - 1; }
  bool operator==(const CellArea&) const = default;
};

struct CellStyle {
  bool bold = false;
  bool shrinkToFit = false;
  bool operator==(const CellStyle&) const = default;
};

// A format set on an area; later rules win over earlier ones where they overlap.
struct FormatRule {
  CellArea area;
  std::optional<bool> bold;
  std::optional<bool> shrinkToFit;
};

struct Worksheet {
  std::string name;
  std::shared_ptr<const SheetData> data;
  CellArea selection;  // A1 by default
  int activeRow = 0, activeColumn = 0;
  std::optional<CellArea> frozenAt;  // top-left cell of the scrolling pane (row/column only)
  std::vector<FormatRule> formats;
  std::vector<double> columnWidths;  // in characters; empty or 0: the default width

  CellStyle styleAt(int row, int column) const;
};

struct Workbook {
  std::string name;            // shown name, e.g. "tmp.txt" or "Book.xlsx"
  std::filesystem::path path;  // where it was loaded from or last saved to
  std::vector<Worksheet> sheets;
  int activeSheet = 0;
  bool saved = false;                  // true right after a save, false once anything changed
  std::filesystem::path workbookFile;  // a spreadsheet file showing the workbook as it is now

  Worksheet& active() { return sheets.at(static_cast<std::size_t>(activeSheet)); }
  const Worksheet& active() const { return sheets.at(static_cast<std::size_t>(activeSheet)); }
};

// A valid sheet name from a file stem: the characters []:*?/\ become '_', at most 31
// characters, "Sheet1" when nothing remains.
std::string sheetNameFrom(std::string_view stem);

}  // namespace automation::excel
