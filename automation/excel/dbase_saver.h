// "Save as dBASE IV" (the application's file format 11): the active sheet of a workbook becomes
// a dBASE IV table (code page 1252) at the target path, exactly as given (no extension added).
//
//   saveDbase4(book, "/home/u/.kestrel/c/temp/tmp1.dbf", "c:\\temp\\tmp1.dbf");
//
// Row 1 gives the field names, made fit for dBASE (at most 10 characters of [A-Z0-9_], a letter
// first, unique); an empty header cell names its field "FIELD<column number>". Every later row
// that holds a value is a record; rows without any value are skipped, in the middle as at the
// end. The sheet's widest row decides the number of fields.
//
// Each field gets the type that holds every value of its column, judged over all rows (the sheet
// is read twice: once to survey, once to write):
//   only numbers         N(width, decimals) as the values need (15 significant digits)
//   only dates           D
//   dates and date-times C(19) "YYYY-MM-DD HH:MM:SS" (C(23) with ".mmm" when a value has them)
//   only times           C(8) "HH:MM:SS" (C(12) with milliseconds)
//   only truth values    L
//   anything else        C as wide as the longest text in code page 1252; over 254 bytes M
// Empty cells are empty values. A text that reads as a number stays text.
//
// Nothing is cut or rounded: a number that needs more than 20 characters or 15 decimals (also
// together with the other numbers of its column), the fictitious 1900-02-29 (or day 0) in a date
// field, or a character that code page 1252 lacks fails the save with
// AutomationError::application "'<shown name>' cannot be saved: Sheet1!B7: <why>", and no table
// is written (an earlier file at the target stays as it was).
#pragma once

#include <filesystem>
#include <string>

#include "automation/excel/sheet.h"

namespace automation::excel {

// Writes the active sheet of `book`; throws AutomationError::application naming `shownName`
// and, where one cell is at fault, that cell.
void saveDbase4(const Workbook& book, const std::filesystem::path& target,
                const std::string& shownName);

// A cell's name as the application writes it: "Sheet1!B7", "'My data'!AA10" (0-based row and
// column in).
std::string cellName(const std::string& sheetName, int row, int column);

}  // namespace automation::excel
