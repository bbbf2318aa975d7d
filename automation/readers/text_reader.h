// Internals of the delimited-text reader shared with its tests and fuzz target.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "automation/readers/sheet_reader.h"

namespace automation::excel {
class TextTyping;
}

namespace automation::readers {

// The cell a text value becomes, typed as the application types loaded text (numbers with the
// regional decimal separator, dates, times, booleans; leading-zero digit strings stay text).
Cell typedCell(const excel::TextTyping& typing, std::string_view text);
// The same with the regional settings of the moment.
Cell typeTextValue(std::string_view text);

// Reads delimited text held in memory; `file` names it in messages and, by its stem, the one
// sheet. `delimiter` 0 sniffs ',' or ';' from the first line.
std::unique_ptr<SheetReader> openTextReaderFromBuffer(std::string bytes,
                                                      const std::filesystem::path& file,
                                                      char delimiter);

}  // namespace automation::readers
