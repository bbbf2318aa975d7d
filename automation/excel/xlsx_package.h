// Writes a workbook as an Office Open XML spreadsheet package (.xlsx), streaming: each sheet's
// rows are turned into XML as they are visited and compressed in pieces on worker threads
// (xlsx_deflate.h), so memory stays bounded whatever the row count.
//
// Parts: [Content_Types].xml, _rels/.rels, docProps/core.xml and app.xml, xl/workbook.xml with
// its relationships, xl/styles.xml and one xl/worksheets/sheetN.xml per sheet. Cells: numbers
// in the format's own notation (shortest round trip, never a locale's), booleans, inline
// strings, dates, date-times and times as serial numbers with the built-in formats 14, 22 and
// 21. A cell's style is one of 16 fixed cell formats (bold × shrink-to-fit × number format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/excel/sheet.h"
#include "automation/excel/zip_writer.h"
#include "platform/file.h"

namespace automation::excel {

struct PackageOptions {
  std::uint64_t zip64Limit = kZip64Limit;  // lowered by tests to force zip64 records
  std::size_t pieceBytes = 1 << 20;        // sheet XML per compressed piece
  int workers = 0;                         // compressing threads; 0: one per core, at most 4
};

// Writes `book` to `file` from offset 0. Throws AutomationError::application naming `shownName`
// for what the format cannot hold, and lets platform::FileError through.
void writeXlsxPackage(const Workbook& book, platform::File& file, const std::string& shownName,
                      const PackageOptions& options = {});

// Appends `text` as XML character data: &, < and > as entities, the characters XML cannot carry
// as _xHHHH_, and a literal "_xHHHH_" protected as "_x005F_xHHHH_". Returns false when `text`
// is not UTF-8 (nothing is appended then).
bool appendCellText(std::string& out, std::string_view text);

// The column width stored in the file for a width of `characters` as the user sets it: the
// pixels it shows plus the 5-pixel cell padding, in characters of the default font's maximum
// digit width (7 pixels), truncated to 1/256.
double storedColumnWidth(double characters);

}  // namespace automation::excel
