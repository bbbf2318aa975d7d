/*
 * Connects the file readers to the spreadsheet application. Registered loaders open a reader, and
 * workbookFrom wraps it in a workbook whose sheets hold no cells, only a shared reader and a sheet
 * number. Rows are read and converted when a sheet is visited or measured. Both while opening and
 * while streaming, a ReadError is turned into an AutomationError, the kind the application side
 * receives.
 */
#include "automation/readers/register.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>

#include "automation/automation_error.h"
#include "automation/excel/file_formats.h"
#include "automation/readers/xls_reader.h"

namespace automation::readers {

namespace {

excel::Cell toApplicationCell(const Cell& cell) {
  excel::Cell out;
  switch (cell.kind) {
    case CellKind::empty:
      // The default-constructed cell is returned as it is.
      break;
    case CellKind::number:
      out.kind = excel::CellKind::number;
      out.number = cell.number;
      break;
    case CellKind::boolean:
      out.kind = excel::CellKind::boolean;
      // Booleans arrive in the number field; anything but zero is true, and the number is passed
      // on as well.
      out.boolean = cell.number != 0;
      out.number = cell.number;
      break;
    case CellKind::text:
    case CellKind::error:  // an error value travels as its text ("#DIV/0!")
      out.kind = excel::CellKind::text;
      out.text = cell.text;
      break;
    case CellKind::date:
      out.kind = cell.dateKind == DateKind::time       ? excel::CellKind::time
                 : cell.dateKind == DateKind::dateTime ? excel::CellKind::dateTime
                                                       : excel::CellKind::date;
      out.number = cell.number;
      break;
  }
  return out;
}

// One sheet of a reader, streamed again from the file at every visit.
class ReaderSheetData : public excel::SheetData {
 public:
  ReaderSheetData(std::shared_ptr<SheetReader> reader, std::size_t sheet)
      : reader_(std::move(reader)), sheet_(sheet) {}

  int rowCount() const override { return extent().rows; }
  int columnCount() const override { return extent().columns; }

  void forEachRow(const RowVisitor& visit) const override {
    // The visitor runs inside the translation too, so a ReadError it throws is converted as well.
    translated([&] {
      auto stream = reader_->rows(sheet_);
      Row row;
      std::vector<excel::Cell> cells;
      int next = 0;
      while (stream->next(row)) {
        // Readers may skip rows, but visitors get consecutive indices: stored rows 0 and 3 produce
        // empty visits for 1 and 2 in between. Nothing is added after the last stored row.
        for (; next < static_cast<int>(row.index); ++next) visit(next, {});
        cells.clear();
        for (const auto& cell : row.cells) cells.push_back(toApplicationCell(cell));
        visit(static_cast<int>(row.index), cells);
        next = static_cast<int>(row.index) + 1;
      }
    });
  }

 private:
  struct Extent {
    int rows = 0, columns = 0;
  };

  // Rows up to the last that holds a cell, columns up to the widest row; one pass, kept.
  const Extent& extent() const {
    // Measuring costs a full read of the sheet, so rowCount and columnCount share one result. It
    // is stored only after the pass succeeds; a failed pass is tried again at the next call.
    if (!extent_) {
      Extent found;
      translated([&] {
        auto stream = reader_->rows(sheet_);
        Row row;
        while (stream->next(row)) {
          // Indices start at zero, so a last row index of 4 makes five rows. A sheet without rows
          // stays at 0 by 0.
          found.rows = std::max(found.rows, static_cast<int>(row.index) + 1);
          found.columns = std::max(found.columns, static_cast<int>(row.cells.size()));
        }
      });
      extent_ = found;
    }
    return *extent_;
  }

  template <typename F>
  static void translated(F&& body) {
    try {
      body();
    } catch (const ReadError& error) {
      throw AutomationError::application(error.what());
    }
  }

  std::shared_ptr<SheetReader> reader_;
  std::size_t sheet_;
  mutable std::optional<Extent> extent_;
};

// The returned loader keeps a copy of the function pointer. It covers errors of the opening
// itself; those met later, while rows stream, are handled by ReaderSheetData.
excel::WorkbookLoader loaderWith(
    std::unique_ptr<SheetReader> (*open)(const std::filesystem::path&)) {
  return [open](const std::filesystem::path& file, const std::string& shownName) {
    try {
      return workbookFrom(std::shared_ptr<SheetReader>(open(file)), file, shownName);
    } catch (const ReadError& error) {
      throw AutomationError::application(error.what());
    }
  };
}

// Files of no known kind: an Excel file older than the compound documents is refused by the
// .xls reader, which names its format; anything else keeps the application's words.
std::unique_ptr<excel::Workbook> loadUnknownKind(const std::filesystem::path& file,
                                                 const std::string& shownName) {
  std::ifstream in(file, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cuts the buffer to the bytes really read, so a shorter file is not judged by zero padding. A
  // file that cannot be opened gives an empty head.
  head.resize(static_cast<std::size_t>(in.gcount()));
  // The .xls reader is expected to refuse the file here, and its ReadError becomes the message the
  // user sees.
  if (startsWithBareBiffHeader(head)) return loaderWith(&openXlsReader)(file, shownName);
  throw AutomationError::application("'" + shownName +
                                     "' cannot be opened because its file format is not "
                                     "available");
}

// loaderWith takes functions of one argument, so this wrapper and the next fix the second one,
// with the same values openSheetReader uses.
std::unique_ptr<SheetReader> openCsv(const std::filesystem::path& file) {
  return openTextReader(file, 0);
}
std::unique_ptr<SheetReader> openTabText(const std::filesystem::path& file) {
  return openTextReader(file, '\t');
}

}  // namespace

std::unique_ptr<excel::Workbook> workbookFrom(std::shared_ptr<SheetReader> reader,
                                              const std::filesystem::path& file,
                                              const std::string& shownName) {
  auto book = std::make_unique<excel::Workbook>();
  book->name = shownName;
  book->path = file;
  book->saved = true;
  // A reference into the reader, which the parameter keeps alive during the loop.
  const auto& names = reader->sheetNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    excel::Worksheet sheet;
    sheet.name = names[i];
    // The sheets share ownership of the reader, so it lives until the last of them is gone, even
    // after the workbook is taken apart.
    sheet.data = std::make_shared<ReaderSheetData>(reader, i);
    book->sheets.push_back(std::move(sheet));
  }
  book->activeSheet = static_cast<int>(reader->activeSheet());
  return book;
}

void registerWorkbookReaders() {
  static std::once_flag once;
  // Repeated or concurrent calls register once. If a registration throws, the next call tries
  // again.
  std::call_once(once, [] {
    excel::registerWorkbookLoader(excel::FileKind::xlsx, loaderWith(&openXlsxReader));
    excel::registerWorkbookLoader(excel::FileKind::xls, loaderWith(&openXlsReader));
    excel::registerWorkbookLoader(excel::FileKind::csv, loaderWith(&openCsv));
    excel::registerWorkbookLoader(excel::FileKind::text, loaderWith(&openTabText));
    excel::registerWorkbookLoader(excel::FileKind::unknown, &loadUnknownKind);
  });
}

}  // namespace automation::readers
