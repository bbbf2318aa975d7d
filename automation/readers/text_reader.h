// Internals of the delimited-text reader shared with its tests and fuzz target.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

// The cell a text value becomes: a number (no leading zero before other digits, at most 15
// significant digits), TRUE/FALSE as a boolean, an ISO date, date-time or a time of day as a
// date cell, anything else (and an empty value: nothing) as text.
Cell typeTextValue(std::string_view text);

// Reads delimited text held in memory; `file` names it in messages and, by its stem, the one
// sheet. `delimiter` 0 sniffs ',' or ';' from the first line.
std::unique_ptr<SheetReader> openTextReaderFromBuffer(std::string bytes,
                                                      const std::filesystem::path& file,
                                                      char delimiter);

}  // namespace automation::readers
