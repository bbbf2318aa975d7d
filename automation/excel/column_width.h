// Column widths as a spreadsheet's AutoFit measures them for its default font (Calibri 11 at
// 96 dpi, maximum digit width 7 pixels). There is no font here to measure with, so the width of
// a text is the sum of per-character advance widths from a table; close enough to give every
// column room for its widest content without being far too wide.
#pragma once

#include <string_view>

#include "automation/excel/sheet.h"

namespace automation::excel {

// Pixels that `utf8` takes in the default font; invalid bytes count as one average character.
int textPixels(std::string_view utf8);
// Pixels that a cell's displayed content takes: its loaded text when it has one, otherwise the
// value as the General format or the date format shows it.
int displayPixels(const Cell& cell);
// Bold text is about 7% wider.
int boldPixels(int pixels);
// The column width in characters that shows `pixels` of content with the cell margins, clamped
// to the largest width a column may have (255); 0 for no content.
double columnWidthFor(int pixels);

}  // namespace automation::excel
