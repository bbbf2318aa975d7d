// Plugs the workbook readers into the spreadsheet application's Workbooks.Open.
//
// Call once at start (the program's main, or a test) before a workbook is opened:
//   automation::readers::registerWorkbookReaders();
// .xlsx/.xlsm, .xls, .csv and other text then open through the readers; the sheets they give
// stream their rows from the file whenever a saver or AutoFit visits them.
#pragma once

#include <memory>

#include "automation/excel/sheet.h"
#include "automation/readers/sheet_reader.h"

namespace automation::readers {

void registerWorkbookReaders();

// The application's workbook for an opened reader: one worksheet per sheet, the active one set.
std::unique_ptr<excel::Workbook> workbookFrom(std::shared_ptr<SheetReader> reader,
                                              const std::filesystem::path& file,
                                              const std::string& shownName);

}  // namespace automation::readers
