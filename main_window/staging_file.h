// Module Unit1: the tab-separated staging text file "c:\temp\tmp.txt" that the spreadsheet
// export hands to the spreadsheet program.
//
// Line 1 holds the table's field names, each further line one record's value texts
// (dataaccess/field_value_text.h) in column order; one tab between neighbouring values, CR LF
// after every line, no byte-order mark, bytes as the table gives them. Every value of a text or
// memo field stands inside the text qualifier '"' (a '"' within it doubled), so that tabs, line
// breaks and quotes travel whole and the spreadsheet takes it as text; a value with a line break
// spans lines. Other values and nulls are unqualified.
#pragma once

#include <cstddef>
#include <string>

#include "dataaccess/dataaccess.h"
#include "platform/regional.h"
#include "platform/text_file.h"

// Writes the staging text `path` ("c:\temp\tmp.txt" unless a transfer keeps its scratch files
// elsewhere) from the open table `table`, replacing any file of that name, under the regional
// settings of the moment of the call. Afterwards the table stands past its last
// record and the file is closed. Throws platform::InOutError when the file cannot be created,
// written or closed (at the line in whose course it happened), the engine's error when a
// value cannot be read, and a std::runtime_error naming record and field when a text is longer
// than a workbook cell holds (32767 UTF-16 units); the file is closed on the way out.
void WriteTabSeparatedFile(dataaccess::TTable& table,
                           const std::string& path = "c:\\temp\\tmp.txt");

// The header and record lines of `table` written to `out` under `settings`, each line tested as
// it is written. The records are read `blockRows` at a time from the engine, or with 0 record by
// record through the table's fields (the two give the same bytes and leave the table in the same
// place). Throws as WriteTabSeparatedFile; `out` stays open.
void writeStagingLines(dataaccess::TTable& table, platform::TextFileWriter& out,
                       const platform::RegionalSettings& settings, std::size_t blockRows);
