// Internals of the .xlsx reader shared with its tests and fuzz target: the workbook-level data
// read once on opening, and opening from memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

class ZipPackage;

// Part size limits, checked against the declared and the inflated size.
constexpr std::uint64_t kMaxSheetBytes = 1ULL << 30;
constexpr std::uint64_t kMaxSharedStringsBytes = 256ULL << 20;

// The shared string table as one buffer, so a table of many short strings costs little more
// than its text.
class SharedStrings {
 public:
  void add(std::string_view text);
  std::size_t size() const { return ends_.size(); }
  std::string_view at(std::size_t index) const;

 private:
  std::string blob_;
  std::vector<std::size_t> ends_;
};

struct XlsxBook {
  std::filesystem::path file;
  std::shared_ptr<ZipPackage> package;
  std::vector<std::string> sheetNames;
  std::vector<std::string> sheetParts;  // zip entry of each sheet, by the workbook's order
  std::size_t activeSheet = 0;
  bool date1904 = false;
  std::vector<DateKind> cellFormats;  // by cell format (s attribute) index
  SharedStrings strings;
};

// Reads the workbook-level parts of an opened package. Throws ReadError.
std::shared_ptr<const XlsxBook> loadXlsxBook(std::shared_ptr<ZipPackage> package);

// How a sheet part is parsed: the fast scanner with expat behind it for what the scanner does
// not read, or expat alone (the reference the fast road is compared with).
enum class SheetParsing { fast, general };

class SheetRowStream : public RowStream {
 public:
  // True once the fast scanner handed the part to expat.
  virtual bool fellBack() const = 0;
};

// The rows of sheet `sheet` (0-based) of `book`. Throws ReadError for a sheet it does not have.
std::unique_ptr<SheetRowStream> openSheetRows(std::shared_ptr<const XlsxBook> book,
                                              std::size_t sheet, SheetParsing parsing);

// Opens an .xlsx held in memory; `file` names it in messages.
std::unique_ptr<SheetReader> openXlsxReaderFromBuffer(std::shared_ptr<const std::string> bytes,
                                                      const std::filesystem::path& file);

}  // namespace automation::readers
