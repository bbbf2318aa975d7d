// Writes a workbook as an .xlsx file (the application's normal workbook format) with the
// streaming package writer (xlsx_package.h): rows are streamed from each sheet's data and
// written in order, so memory does not grow with the number of rows.
//
// What a sheet carries over: values with their types (dates, date-times and times with the
// built-in date formats 14, 22 and 21), bold and shrink-to-fit of every written cell, column
// widths, frozen panes and the selection. Texts that XML cannot carry (control characters,
// U+FFFE/U+FFFF) are written as _xHHHH_ escapes, and a literal "_xHHHH_" in a text is escaped
// itself, so a reader gets back exactly the text that was loaded.
#pragma once

#include <filesystem>
#include <string>

#include "automation/excel/sheet.h"
#include "automation/excel/xlsx_package.h"
#include "platform/file.h"

namespace automation::excel {

// Writes `book` to `target` through a temporary file in the same folder that replaces `target`
// only once complete; a `privateFile` is readable and writable by the user only, otherwise the
// umask decides. Throws AutomationError::application naming `shownName` when the file cannot be
// written; the temporary file is removed then.
void saveXlsx(const Workbook& book, const std::filesystem::path& target,
              const std::string& shownName, bool privateFile = false);
// The same through `files` (tests inject faults there) with `options` for the package.
void saveXlsx(const Workbook& book, const std::filesystem::path& target,
              const std::string& shownName, bool privateFile, platform::FileSystem& files,
              const PackageOptions& options);

}  // namespace automation::excel
