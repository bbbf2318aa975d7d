// The workbook formats that every application object offers: the workbook readers behind
// Workbooks.Open (.xlsx/.xlsm, .xls, .csv, delimited text) and "save as dBASE IV" (format 11)
// behind SaveAs.
//
// createApplication() calls registerStandardFormats(), so any program that creates
// "Excel.Application" gets both; a test may replace a seam afterwards (file_formats.h).
#pragma once

namespace automation::excel {

// Registers the readers and the format-11 saver; only the first call in a process does anything,
// so a seam replaced later is not put back.
void registerStandardFormats();

}  // namespace automation::excel
