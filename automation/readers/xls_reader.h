// Internals of the .xls reader shared with its tests and fuzz target: opening from memory.
//
// The reader takes BIFF8 workbooks (Excel 97 to 2003, and what other programs save as .xls)
// from a compound document. Older formats, encrypted workbooks and files that are not
// workbooks are refused with a reason that names the format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

// The largest .xls read: a full BIFF8 sheet (65,536 rows of 256 cells) stays far below it.
constexpr std::uint64_t kMaxXlsFileBytes = 1ULL << 30;

// True when `head` (a file's first bytes) starts with the workbook header of an Excel format
// older than the compound documents (BIFF2 to BIFF4, or a bare BIFF5/BIFF8 stream), which the
// reader refuses by name.
bool startsWithBareBiffHeader(std::string_view head);

// Opens an .xls held in memory; `file` names it in messages. Throws ReadError.
std::unique_ptr<SheetReader> openXlsReaderFromBuffer(std::shared_ptr<const std::string> bytes,
                                                     const std::filesystem::path& file);

}  // namespace automation::readers
