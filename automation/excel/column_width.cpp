/*
 * Estimates the pixel width of cell content from fixed character widths and converts it to a
 * column width. displayPixels picks the text a cell shows and textPixels adds up its characters;
 * AutoFit then widens bold content with boldPixels and passes the largest result to
 * columnWidthFor.
 */
#include "automation/excel/column_width.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace automation::excel {

namespace {

// Calibri 11 advance widths in pixels for ' ' (32) to '~' (126).
constexpr unsigned char kAsciiPixels[] = {
    3, 5,  6, 7, 7, 10, 10, 3,  4,  4, 7, 7, 4, 4, 4, 6,  7, 7, 7, 7, 7, 7,  7, 7,
    7, 7,  4, 4, 7, 7,  7,  7,  13, 8, 8, 8, 9, 7, 7, 9,  9, 4, 5, 8, 6, 13, 9, 10,
    8, 10, 8, 7, 7, 9,  8,  13, 8,  7, 7, 4, 6, 4, 7, 7,  4, 7, 8, 6, 8, 7,  4, 7,
    8, 3,  4, 7, 3, 12, 8,  8,  8,  8, 5, 6, 5, 8, 7, 10, 6, 7, 6, 5, 7, 5,  7};
// The table is indexed by code minus 32, so a lost entry would shift the widths after it.
static_assert(sizeof kAsciiPixels == 126 - 32 + 1);

constexpr int kMaxDigitWidth = 7;
constexpr int kCellMargin = 2;  // padding beyond the 5 pixels a width already includes
constexpr double kMaxColumnWidth = 255;

// East Asian full-width ranges, plus everything from 0x20000 up.
constexpr bool isWide(char32_t code) {
  return (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
         (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
         (code >= 0xFF00 && code <= 0xFF60) || (code >= 0xFFE0 && code <= 0xFFE6) ||
         code >= 0x20000;
}

constexpr int codePointPixels(char32_t code) {
  if (code >= 32 && code <= 126) return kAsciiPixels[code - 32];
  // Tab has to be tested before the control characters, which count as 0.
  if (code == '\t') return 3;
  if (code < 32) return 0;
  if (isWide(code)) return 15;
  if (code <= 0x24F) return 7;  // Latin letters with accents
  return 8;
}

// codePointPixels of every single-byte character, looked up without a branch: widths are
// measured for every cell of a loaded text.
struct SingleBytePixels {
  unsigned char pixels[128] = {};
  constexpr SingleBytePixels() {
    for (char32_t code = 0; code < 128; ++code)
      pixels[code] = static_cast<unsigned char>(codePointPixels(code));
  }
};
constexpr SingleBytePixels kSingleBytePixels;

}  // namespace

int textPixels(std::string_view utf8) {
  int pixels = 0;
  std::size_t i = 0;
  // Runs of eight ASCII bytes at a time, the common case of every column.
  for (std::uint64_t word; i + 8 <= utf8.size(); i += 8) {
    std::memcpy(&word, utf8.data() + i, 8);
    // A set high bit in any byte means non-ASCII text. i still points at the start of this block,
    // so the loop below measures it and all that follows.
    if (word & 0x8080808080808080ULL) break;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data() + i);
    const auto& table = kSingleBytePixels.pixels;
    pixels += table[bytes[0]] + table[bytes[2]] + table[bytes[4]] + table[bytes[6]];
    pixels += table[bytes[1]] + table[bytes[3]] + table[bytes[5]] + table[bytes[7]];
  }
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      pixels += kSingleBytePixels.pixels[lead];
      ++i;
      continue;
    }
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which prevents reading
    // past the end.
    if (i + length > utf8.size()) length = 1;
    // The mask keeps the lead byte's payload: for C3 A9 it is 0x1F, giving 3, and the next byte
    // makes it 0xE9, 7 pixels wide.
    char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    pixels += codePointPixels(length == 1 && lead >= 0x80 ? 0x100 : code);
    i += length;
  }
  return pixels;
}

int displayPixels(const Cell& cell) {
  switch (cell.kind) {
    case CellKind::empty:
      return 0;
    case CellKind::boolean:
      return textPixels(cell.boolean ? "TRUE" : "FALSE");
    case CellKind::number:
      if (cell.text.empty()) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.10g", cell.number);
        return textPixels(buffer);
      }
      return textPixels(cell.text);
    case CellKind::date:
      // Without stored text a pattern of zeros stands in, since all digits are equally wide.
      return textPixels(cell.text.empty() ? "00/00/0000" : cell.text);
    case CellKind::dateTime:
      return textPixels(cell.text.empty() ? "00/00/0000 00:00" : cell.text);
    case CellKind::time:
      return textPixels(cell.text.empty() ? "00:00:00" : cell.text);
    case CellKind::text:
      return textPixels(cell.text);
  }
  return 0;
}

// Adds 7 percent, rounded up: 50 becomes 5449 / 100 = 54, and 0 stays 0.
int boldPixels(int pixels) {
  return (pixels * 107 + 99) / 100;
}

// Rounds up so that the content still fits: 50 pixels give 52 / 7 = 7.43 characters, stored as
// 1902 / 256.
double columnWidthFor(int pixels) {
  if (pixels <= 0) return 0;
  const double characters = static_cast<double>(pixels + kCellMargin) / kMaxDigitWidth;
  // Widths are stored in 1/256 of a character.
  return std::min(kMaxColumnWidth, std::ceil(characters * 256) / 256);
}

}  // namespace automation::excel
