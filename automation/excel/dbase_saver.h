// "Save as dBASE IV" (the application's file format 11): the active sheet of a workbook becomes
// a dBASE IV table at the target path, exactly as given (no extension added), in code page 1252,
// or in UTF-8 (no language driver, a .cpg sidecar) when a text holds a character that 1252 lacks.
//
//   saveDbase4(book, "/home/u/.kestrel/c/temp/tmp1.dbf", "c:\\temp\\tmp1.dbf");
//
// Row 1 gives the field names, made fit for dBASE (at most 10 characters of [A-Z0-9_], a letter
// first, unique); an empty header cell names its field "FIELD<column number>". Every later row
// that holds a value is a record; rows without any value are skipped, in the middle as at the
// end. The sheet's widest row decides the number of fields.
//
// Each field gets the type that holds every value of its column, judged over all rows (the sheet
// is read once; its cells are surveyed and spooled while the table is written in the layout the
// rows so far call for, its fields laid out anew as they grow; where later rows call for what the
// records written cannot follow, such as another type, the table is written from the spool):
//   only numbers         N(width, decimals) as the values need (15 significant digits); numbers
//                        that no N field holds together (over 20 characters or 15 decimals) are
//                        written as their plain decimal texts in a C (or M) field instead
//   only dates           D
//   dates and date-times C(19) "YYYY-MM-DD HH:MM:SS" (C(23) with ".mmm" when a value has them)
//   only times           C(8) "HH:MM:SS" (C(12) with milliseconds)
//   only truth values    L
//   anything else        C as wide as the longest text in the code page; over 254 bytes M.
//                        A number is written as its plain decimal text, a truth value as
//                        "TRUE"/"FALSE", a date as "YYYY-MM-DD".
// Empty cells are empty values. A text that reads as a number stays text.
//
// Nothing is cut or rounded: the fictitious 1900-02-29 (or day 0) in a date field fails the save
// with AutomationError::application "'<shown name>' cannot be saved: Sheet1!B7: <why>", and no
// table is written (an earlier file at the target stays as it was).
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
