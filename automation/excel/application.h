// The spreadsheet application class registered as "Excel.Application".
//
// Its object model is the part of the old spreadsheet program that the export and import
// drive, with the members' names and argument lists of that program:
//
//   Application  ScreenUpdating, Visible, DisplayAlerts (get/put); Workbooks, ActiveWorkbook,
//                ActiveWindow, ActiveCell, Cells, Columns (get); Range(ref[, ref]) (get);
//                Sheets(n) (get, n from 1); Quit
//   Worksheet    Activate; Name (get)
//   Workbooks    OpenText(file, origin, startRow, dataType, qualifier, consecutive, tab,
//                semicolon, comma, space, other); Open(file); Count (get)
//   Workbook     SaveAs(name, format, password, writePassword, readOnlyRecommended,
//                createBackup, accessMode, conflictResolution, addToMru, codePage, layout,
//                local); Name, Saved (get)
//   Range        Select; EntireRow, Font (get); ShrinkToFit (get/put); AutoFit
//   Font         Bold (get/put)
//   Window       FreezePanes (get/put)
//
// Arguments are checked before anything happens; wrong ones fail with the application's own
// descriptions, in the old program's words:
//   "<Member> method of <Class> class failed", "Unable to get the <Member> property of the
//   <Class> class", "Unable to set the <Member> property of the <Class> class",
//   "Method 'Range' of object '_Application' failed" (a reference that is not A1 style).
// Other texts: "'<file>' could not be found", "'<file>' cannot be opened: <reason>",
// "'<file>' cannot be opened because its file format is not available" (no reader registered
// for the file's kind), "File format <code> is not available" (no saver registered for a
// format code), "'<file>' cannot be saved: <reason>", the load limits of TextSheetData.
// After Quit every member of every object of the application fails with "The object invoked
// has disconnected from its clients".
//
// What the stand-in supports of the arguments: OpenText loads tab-delimited UTF-8 text from
// line 1 with the double quote as qualifier (origin 2 or 65001, start row 1, data type 1,
// qualifier 1, consecutive false, tab true, the other delimiters false); SaveAs takes no
// passwords, no read-only recommendation, no backup and no shared access (access mode 1 or 3).
#pragma once

#include "automation/dispatch.h"

namespace automation::excel {

// A new, empty application object: hidden, redrawing, no workbooks. The first call registers the
// workbook readers and the dBASE IV saver (register_formats.h).
DispatchPtr createApplication();

}  // namespace automation::excel
