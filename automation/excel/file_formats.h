// Seams for the workbook formats that other parts of the program add: readers behind
// Workbooks.Open, chosen by the kind of the file, and savers behind SaveAs, chosen by the
// application's file-format code.
//
//   registerWorkbookLoader(FileKind::xlsx, [](const std::filesystem::path& file,
//                                             const std::string& shownName) { ... });
//   registerSheetSaver(11, [](const Workbook& book, const std::filesystem::path& target,
//                             const std::string& shownName) { ... });
//
// A loader returns the workbook with its active sheet set; a saver writes the workbook (the
// dBASE saver: its active sheet). Both throw AutomationError::application with the text to
// show; any other exception's what() is shown as the application's description.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "automation/excel/sheet.h"

namespace automation::excel {

enum class FileKind { xlsx, xls, csv, text, unknown };

// The kind of a file by its first bytes (zip: xlsx; compound document: xls), else by its
// extension (.csv; .txt, .tab, .prn: text); unknown otherwise or when it cannot be read.
FileKind fileKindOf(const std::filesystem::path& file);

using WorkbookLoader = std::function<std::unique_ptr<Workbook>(const std::filesystem::path& file,
                                                               const std::string& shownName)>;
void registerWorkbookLoader(FileKind kind, WorkbookLoader loader);
// The loader for a kind; empty when none is registered.
WorkbookLoader workbookLoaderFor(FileKind kind);

// The application's file-format codes that the program uses.
constexpr int kFormatNormalWorkbook = -4143;
constexpr int kFormatDbase4 = 11;

using SheetSaver = std::function<void(const Workbook& book, const std::filesystem::path& target,
                                      const std::string& shownName)>;
void registerSheetSaver(int formatCode, SheetSaver saver);
// The saver for a format code; empty when none is registered. The normal workbook format is
// registered from the start.
SheetSaver sheetSaverFor(int formatCode);

}  // namespace automation::excel
