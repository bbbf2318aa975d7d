// A sheet loaded from tab-delimited text, backed by the file it came from.
//
// Loading makes one pass over the file: it checks the grid's limits (rows, columns, characters
// per cell; any breach fails the whole load), counts rows and columns and notes per column the
// widest displayed content. The file stays open, so each later visit of the rows (the save)
// parses it again from the same open file, even after the file has been deleted, instead of
// keeping every cell in memory. A file changed in place after the load fails the visit.
//
// Text format: UTF-8 (bytes that are not UTF-8 are read as Latin-1 characters), one record per
// line (CR LF, LF or CR), tab between values, consecutive tabs not merged, the double quote as
// text qualifier at the start of a value ("" inside a quoted value is one quote; a quoted value
// may hold tabs and line breaks; a quote that is never closed is taken as an ordinary
// character). A quoted value is a text cell holding exactly the characters written, never typed
// as a number, date or truth value; an empty quoted value is an empty cell.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/excel/sheet.h"
#include "automation/excel/text_typing.h"
#include "platform/regional.h"

namespace automation::excel {

class TextSheetData : public SheetData {
 public:
  // Loads `file`, named `shownName` in messages. Throws AutomationError::application when the
  // file cannot be opened or breaks a limit of the grid.
  static std::shared_ptr<TextSheetData> load(const std::filesystem::path& file,
                                             const std::string& shownName,
                                             const platform::RegionalSettings& settings);
  ~TextSheetData() override;

  int rowCount() const override { return rows_; }
  int columnCount() const override { return columns_; }
  void forEachRow(const RowVisitor& visit) const override;
  std::vector<ColumnExtent> measureColumns() const override { return extents_; }

 private:
  TextSheetData(int fd, std::string shownName, const platform::RegionalSettings& settings);
  // `typed`: cells typed as the save needs them; otherwise only as wide as they show
  // (TextTyping::shown), which is all the load's measuring needs.
  void scan(const RowVisitor& visit, bool typed) const;

  int fd_;
  std::string shownName_;
  TextTyping typing_;
  struct stat loaded_ {};
  int rows_ = 0;
  int columns_ = 0;
  std::vector<ColumnExtent> extents_;
};

}  // namespace automation::excel
