/*
 * Measures columns, hands out in-memory cells row by row, resolves a cell's style and makes sheet
 * names from file stems. measureColumns() works through the virtual forEachRow(), so it serves any
 * subclass that doesn't override it. MemorySheetData checks the grid's limits once, on
 * construction, so its counts fit an int.
 */
#include "automation/excel/sheet.h"

#include <algorithm>
#include <cstdio>

#include "automation/automation_error.h"
#include "automation/excel/column_width.h"

namespace automation::excel {

std::vector<ColumnExtent> SheetData::measureColumns() const {
  std::vector<ColumnExtent> extents(static_cast<std::size_t>(columnCount()));
  forEachRow([&](int row, std::span<const Cell> cells) {
    for (std::size_t c = 0; c < cells.size() && c < extents.size(); ++c) {
      const int pixels = displayPixels(cells[c]);
      int& widest = row == 0 ? extents[c].firstRowPixels : extents[c].otherRowsPixels;
      widest = std::max(widest, pixels);
    }
  });
  return extents;
}

MemorySheetData::MemorySheetData(std::vector<std::vector<StoredCell>> rows)
    : rows_(std::move(rows)) {
  if (rows_.size() > static_cast<std::size_t>(kMaxRows))
    throw AutomationError::application("The sheet has more than 1048576 rows");
  for (const auto& row : rows_) {
    if (row.size() > static_cast<std::size_t>(kMaxColumns))
      throw AutomationError::application("The sheet has more than 16384 columns");
    columns_ = std::max(columns_, static_cast<int>(row.size()));
  }
}

void MemorySheetData::forEachRow(const RowVisitor& visit) const {
  // Reused for every row, so a visitor must copy any cells it wants to keep after it returns.
  std::vector<Cell> cells;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    cells.clear();
    // textIsShortest stays false here, so a writer won't take the stored text for the number's
    // shortest form.
    for (const StoredCell& stored : rows_[r])
      cells.push_back({stored.kind, stored.number, stored.boolean, stored.text});
    visit(static_cast<int>(r), cells);
  }
}

CellStyle Worksheet::styleAt(int row, int column) const {
  CellStyle style;
  // Rules run oldest first and change only the properties they set: bold on A1:B2, then
  // shrinkToFit on B2, leaves B2 with both.
  for (const FormatRule& rule : formats) {
    if (!rule.area.contains(row, column)) continue;
    if (rule.bold) style.bold = *rule.bold;
    if (rule.shrinkToFit) style.shrinkToFit = *rule.shrinkToFit;
  }
  return style;
}

std::string sheetNameFrom(std::string_view stem) {
  std::string name;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < stem.size();) {
    const unsigned char lead = static_cast<unsigned char>(stem[i]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Counts whole UTF-8 sequences, not bytes, so a character is never split: 40 two-byte letters
    // keep 31, or 62 bytes. A sequence cut off by the stem's end is dropped.
    if (++characters > 31 || i + length > stem.size()) break;
    const char c = stem[i];
    // Testing the first byte is enough, as bytes of a multi-byte sequence are never ASCII.
    const bool forbidden = std::string_view("[]:*?/\\").find(c) != std::string_view::npos;
    name += forbidden ? std::string("_") : std::string(stem.substr(i, length));
    i += length;
  }
  // A sheet name may neither begin nor end with an apostrophe.
  if (!name.empty() && name.front() == '\'') name.front() = '_';
  if (!name.empty() && name.back() == '\'') name.back() = '_';
  return name.empty() ? "Sheet1" : name;
}

}  // namespace automation::excel
