#include "automation/excel/xlsx_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "automation/automation_error.h"
#include "platform/paths.h"

namespace automation::excel {

namespace {

struct WorkbookCloser {
  void operator()(lxw_workbook* book) const {
    if (book) workbook_close(book);
  }
};
using WorkbookHandle = std::unique_ptr<lxw_workbook, WorkbookCloser>;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void appendEscape(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "_x%04X_", code);
  out += buffer;
}

// A temporary file beside `target` that no one else uses; removed again unless released.
class SiblingTempFile {
 public:
  SiblingTempFile(const std::filesystem::path& target, bool privateFile) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = folder / (".kestrel-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                        ".xlsx.tmp");
      const int fd =
          open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateFile ? 0600 : 0666);
      if (fd >= 0) {
        if (privateFile) fchmod(fd, 0600);
        close(fd);
        return;
      }
      if (errno != EEXIST) break;
    }
    error_ = errno;
    path_.clear();
  }
  ~SiblingTempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  SiblingTempFile(const SiblingTempFile&) = delete;
  SiblingTempFile& operator=(const SiblingTempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

class SheetWriter {
 public:
  SheetWriter(lxw_workbook* book, const std::string& shownName) : book_(book), shown_(shownName) {}

  void write(const Worksheet& sheet) {
    lxw_worksheet* ws = workbook_add_worksheet(book_, sheet.name.c_str());
    if (!ws) fail("the sheet name '" + sheet.name + "' is not valid");
    for (std::size_t c = 0; c < sheet.columnWidths.size(); ++c)
      if (sheet.columnWidths[c] > 0)
        check(worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                   sheet.columnWidths[c], nullptr));
    if (sheet.frozenAt && (sheet.frozenAt->firstRow > 0 || sheet.frozenAt->firstColumn > 0))
      worksheet_freeze_panes(ws, static_cast<lxw_row_t>(sheet.frozenAt->firstRow),
                             static_cast<lxw_col_t>(sheet.frozenAt->firstColumn));
    const CellArea& s = sheet.selection;
    worksheet_set_selection(
        ws, static_cast<lxw_row_t>(s.firstRow), static_cast<lxw_col_t>(s.firstColumn),
        static_cast<lxw_row_t>(s.lastRow), static_cast<lxw_col_t>(s.lastColumn));
    if (!sheet.data) return;
    sheet.data->forEachRow([&](int row, std::span<const Cell> cells) {
      for (std::size_t c = 0; c < cells.size(); ++c)
        writeCell(ws, sheet, row, static_cast<int>(c), cells[c]);
    });
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw AutomationError::application("'" + shown_ + "' cannot be saved: " + reason);
  }
  void check(lxw_error error, int row = -1, int column = -1) const {
    if (error == LXW_NO_ERROR) return;
    std::string reason = lxw_strerror(error);
    if (row >= 0)
      reason += " (row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1) + ")";
    fail(reason);
  }

  lxw_format* formatFor(CellStyle style, CellKind kind) {
    int numberFormat = 0;
    if (kind == CellKind::date) numberFormat = 14;
    if (kind == CellKind::dateTime) numberFormat = 22;
    if (kind == CellKind::time) numberFormat = 21;
    if (!style.bold && !style.shrinkToFit && numberFormat == 0) return nullptr;
    const int key = (style.bold ? 1 : 0) | (style.shrinkToFit ? 2 : 0) | numberFormat << 2;
    auto [it, added] = formats_.try_emplace(key, nullptr);
    if (added) {
      lxw_format* format = workbook_add_format(book_);
      if (!format) fail(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
      if (style.bold) format_set_bold(format);
      if (style.shrinkToFit) format_set_shrink(format);
      if (numberFormat) format_set_num_format_index(format, static_cast<uint8_t>(numberFormat));
      it->second = format;
    }
    return it->second;
  }

  void writeCell(lxw_worksheet* ws, const Worksheet& sheet, int row, int column, const Cell& cell) {
    if (cell.kind == CellKind::empty) return;
    lxw_format* format = formatFor(sheet.styleAt(row, column), cell.kind);
    const auto r = static_cast<lxw_row_t>(row);
    const auto c = static_cast<lxw_col_t>(column);
    switch (cell.kind) {
      case CellKind::number:
      case CellKind::date:
      case CellKind::dateTime:
      case CellKind::time:
        check(worksheet_write_number(ws, r, c, cell.number, format), row, column);
        break;
      case CellKind::boolean:
        check(worksheet_write_boolean(ws, r, c, cell.boolean, format), row, column);
        break;
      case CellKind::text:
        escaped_ = escapeForXlsx(cell.text);
        check(worksheet_write_string(ws, r, c, escaped_.c_str(), format), row, column);
        break;
      case CellKind::empty:
        break;
    }
  }

  lxw_workbook* book_;
  const std::string& shown_;
  std::map<int, lxw_format*> formats_;
  std::string escaped_;
};

}  // namespace

std::string escapeForXlsx(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n') {
      appendEscape(out, c);
    } else if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && isHex(text[i + 2]) &&
               isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5]) &&
               text[i + 6] == '_') {
      out += "_x005F_";
    } else if (c == 0xEF && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      appendEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void saveXlsx(const Workbook& book, const std::filesystem::path& target,
              const std::string& shownName, bool privateFile) {
  auto cannotSave = [&](const std::string& reason) {
    return AutomationError::application("'" + shownName + "' cannot be saved: " + reason);
  };
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) throw cannotSave(std::strerror(EISDIR));
  if (platform::fileInUse(target.string())) throw cannotSave(std::strerror(EBUSY));
  SiblingTempFile temp(target, privateFile);
  if (temp.path().empty()) throw cannotSave(std::strerror(temp.error()));

  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  WorkbookHandle handle(workbook_new_opt(temp.path().c_str(), &options));
  if (!handle) throw cannotSave(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  SheetWriter writer(handle.get(), shownName);
  for (const Worksheet& sheet : book.sheets) writer.write(sheet);
  if (!book.sheets.empty())
    if (lxw_worksheet* active =
            workbook_get_worksheet_by_name(handle.get(), book.active().name.c_str()))
      worksheet_activate(active);
  errno = 0;
  const lxw_error closed = workbook_close(handle.release());
  if (closed != LXW_NO_ERROR) {
    const int error = errno;
    std::string reason = lxw_strerror(closed);
    if (error != 0) reason += ": " + std::string(std::strerror(error));
    throw cannotSave(reason);
  }
  if (std::rename(temp.path().c_str(), target.c_str()) != 0) throw cannotSave(std::strerror(errno));
  temp.release();
}

}  // namespace automation::excel
