// The .xls reader over FreeXL (BIFF5/BIFF8 in a compound document).
//
// FreeXL parses the whole workbook on opening and keeps the selected sheet's cells; rows are
// handed out one at a time from there. FreeXL does not report which sheet the workbook shows,
// so the first sheet counts as the active one. It gives dates as ISO texts; they are turned
// back into serials of the 1900 date system with the date kind FreeXL recognised.
#include <freexl.h>

#include <cstdio>
#include <memory>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

namespace {

struct FreeXlCloser {
  void operator()(const void* handle) const { freexl_close(handle); }
};
using FreeXlHandle = std::unique_ptr<const void, FreeXlCloser>;

std::string freeXlReason(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "the file does not exist";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "there is not enough memory";
    case FREEXL_BIFF_OBFUSCATED:
    case FREEXL_BIFF_PASSWORD:
      return "the workbook is protected by a password";
    case FREEXL_CRAFTED_FILE:
      return "the file is damaged";
    default:
      return "the file format or file extension is not valid (FreeXL error " +
             std::to_string(code) + ")";
  }
}

// A FreeXL date, date-time or time text as a cell; text when it does not parse.
Cell dateCell(const char* text, DateKind kind) {
  CivilDateTime v{1899, 12, 31};
  int fields = 0;
  if (kind == DateKind::time) {
    fields = std::sscanf(text, "%d:%d:%d", &v.hour, &v.minute, &v.second);
  } else {
    fields = std::sscanf(text, "%d-%d-%d %d:%d:%d", &v.year, &v.month, &v.day, &v.hour, &v.minute,
                         &v.second);
  }
  const int needed = kind == DateKind::time ? 3 : kind == DateKind::date ? 3 : 6;
  if (fields < needed) return Cell::ofText(text);
  try {
    return Cell::ofDate(serialFromCivil(v), kind);
  } catch (const std::out_of_range&) {
    return Cell::ofText(text);
  }
}

Cell toCell(const FreeXL_CellValue& value) {
  switch (value.type) {
    case FREEXL_CELL_INT:
      return Cell::ofNumber(value.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return Cell::ofNumber(value.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
      return value.value.text_value != nullptr && value.value.text_value[0] != '\0'
                 ? Cell::ofText(value.value.text_value)
                 : Cell{};
    case FREEXL_CELL_DATE:
      return dateCell(value.value.text_value, DateKind::date);
    case FREEXL_CELL_DATETIME:
      return dateCell(value.value.text_value, DateKind::dateTime);
    case FREEXL_CELL_TIME:
      return dateCell(value.value.text_value, DateKind::time);
    default:
      return Cell{};
  }
}

struct XlsBook {
  std::filesystem::path file;
  FreeXlHandle handle;
  std::vector<std::string> names;
};

class XlsRowStream : public RowStream {
 public:
  XlsRowStream(std::shared_ptr<XlsBook> book, unsigned short sheet)
      : book_(std::move(book)), sheet_(sheet) {
    select();
    if (freexl_worksheet_dimensions(book_->handle.get(), &rows_, &columns_) != FREEXL_OK) {
      throw cannotOpen(book_->file, "the sheet cannot be read");
    }
  }

  bool next(Row& row) override {
    select();  // another stream may have selected another sheet meanwhile
    while (nextRow_ < rows_) {
      row.index = nextRow_++;
      row.cells.clear();
      for (unsigned short c = 0; c < columns_; ++c) {
        FreeXL_CellValue value;
        if (freexl_get_cell_value(book_->handle.get(), row.index, c, &value) != FREEXL_OK) {
          throw cannotOpen(book_->file, "a cell of the sheet cannot be read");
        }
        Cell cell = toCell(value);
        if (cell.kind == CellKind::empty) continue;
        row.cells.resize(c + 1);
        row.cells[c] = std::move(cell);
      }
      if (!row.cells.empty()) return true;
    }
    return false;
  }

 private:
  void select() {
    if (freexl_select_active_worksheet(book_->handle.get(), sheet_) != FREEXL_OK) {
      throw cannotOpen(book_->file, "the sheet cannot be read");
    }
  }

  std::shared_ptr<XlsBook> book_;
  unsigned short sheet_;
  unsigned int rows_ = 0, nextRow_ = 0;
  unsigned short columns_ = 0;
};

class XlsReader : public SheetReader {
 public:
  explicit XlsReader(std::shared_ptr<XlsBook> book) : book_(std::move(book)) {}
  const std::vector<std::string>& sheetNames() const override { return book_->names; }
  std::size_t activeSheet() const override { return 0; }
  std::unique_ptr<RowStream> rows(std::size_t sheet) override {
    if (sheet >= book_->names.size()) {
      throw cannotOpen(book_->file, "the workbook has no sheet " + std::to_string(sheet + 1));
    }
    return std::make_unique<XlsRowStream>(book_, static_cast<unsigned short>(sheet));
  }

 private:
  std::shared_ptr<XlsBook> book_;
};

}  // namespace

std::unique_ptr<SheetReader> openXlsReader(const std::filesystem::path& file) {
  auto book = std::make_shared<XlsBook>();
  book->file = file;
  const void* raw = nullptr;
  const int opened = freexl_open(file.c_str(), &raw);
  book->handle.reset(raw);
  if (opened != FREEXL_OK) throw cannotOpen(file, freeXlReason(opened));
  unsigned int sheets = 0;
  if (freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0) {
    throw cannotOpen(file, "the workbook lists no sheets");
  }
  for (unsigned short i = 0; i < sheets; ++i) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(raw, i, &name) != FREEXL_OK) {
      throw cannotOpen(file, "the workbook's sheet list is damaged");
    }
    book->names.emplace_back(name != nullptr ? name : "");
  }
  return std::make_unique<XlsReader>(std::move(book));
}

}  // namespace automation::readers
