/*
 * Implements the spreadsheet application as a set of late-bound objects over plain Workbook data.
 * The application object hands out wrappers for workbooks, sheets, ranges, fonts and windows; each
 * shares the application's AppState, and those bound to a workbook hold it by shared pointer. A
 * call reaches the wrapper's call method with a member number, has its arguments checked, and then
 * reads or changes the sheet directly. Changes to content go through markChanged, which decides
 * what a later showing displays. Ranges, windows and sheets come from the active workbook, so one
 * must be opened before they are asked for.
 */
#include "automation/excel/application.h"

#include <algorithm>
#include <cctype>

#include "automation/desktop.h"
#include "automation/excel/column_width.h"
#include "automation/excel/file_formats.h"
#include "automation/excel/register_formats.h"
#include "automation/excel/sheet.h"
#include "automation/excel/text_sheet.h"
#include "automation/excel/xlsx_saver.h"
#include "automation/member_table.h"
#include "platform/paths.h"
#include "platform/regional.h"

namespace automation::excel {

namespace {

// Shared by the application and each object it hands out, so that Quit reaches wrappers the caller
// still holds. active is either null or one of workbooks: add sets both together and Quit clears
// both.
struct AppState {
  bool alive = true;
  bool screenUpdating = true;
  bool visible = false;
  bool displayAlerts = true;
  std::vector<std::shared_ptr<Workbook>> workbooks;
  std::shared_ptr<Workbook> active;
};
using StatePtr = std::shared_ptr<AppState>;
using BookPtr = std::shared_ptr<Workbook>;

// The text is built before the check runs, because ArgumentCheck takes its failure description on
// construction. getFailed("Name", "Workbook") gives "Unable to get the Name property of the
// Workbook class".
std::string getFailed(std::string_view member, std::string_view type) {
  return "Unable to get the " + std::string(member) + " property of the " + std::string(type) +
         " class";
}
std::string setFailed(std::string_view member, std::string_view type) {
  return "Unable to set the " + std::string(member) + " property of the " + std::string(type) +
         " class";
}
std::string methodFailed(std::string_view member, std::string_view type) {
  return std::string(member) + " method of " + std::string(type) + " class failed";
}

// Forgets the file as well as the saved flag. Showing the application opens workbookFile as it is
// on disk whenever that path is set, so keeping it after a change would display the old content.
void markChanged(Workbook& book) {
  book.saved = false;
  book.workbookFile.clear();
}

// Runs a loader or saver; whatever it throws reaches the caller as an application error.
template <typename F>
void asApplicationError(F&& run) {
  try {
    run();
  } catch (const AutomationError&) {
    // An automation error keeps its own code and text. The handler below wraps other standard
    // exceptions and carries over just their message.
    throw;
  } catch (const std::exception& error) {
    throw AutomationError::application(error.what());
  }
}

// "A1", "$B$12", "A1:C3" -> area; false when the text is no such reference.
bool parseReference(std::string_view text, CellArea& area) {
  // Reads one cell, with an optional $ before the letters and before the digits, into zero-based
  // indices: "$B$12" gives column 2 and value 12, stored as column 1 and row 11. column is already
  // altered when parsing fails, so neither output may be used after false.
  auto parseCell = [](std::string_view cell, int& row, int& column) {
    std::size_t pos = 0;
    if (pos < cell.size() && cell[pos] == '$') ++pos;
    column = 0;
    const std::size_t lettersStart = pos;
    // Letters count in base 26 without a zero, A being 1: "AA" is 1 * 26 + 1 = 27. A fourth letter
    // is left unread, and the digit loop then finds no digit there, so the reference is refused.
    while (pos < cell.size() && std::isalpha(static_cast<unsigned char>(cell[pos])) &&
           pos - lettersStart < 3)
      column = column * 26 + (std::toupper(static_cast<unsigned char>(cell[pos++])) - 'A' + 1);
    if (pos == lettersStart || column > kMaxColumns) return false;
    if (pos < cell.size() && cell[pos] == '$') ++pos;
    const std::size_t digitsStart = pos;
    long value = 0;
    // Eight digits at most keep value within a 32-bit long. A ninth leaves pos short of the end,
    // which the next test rejects, as it does other trailing characters and row 0.
    while (pos < cell.size() && std::isdigit(static_cast<unsigned char>(cell[pos])) &&
           pos - digitsStart < 8)
      value = value * 10 + (cell[pos++] - '0');
    if (pos == digitsStart || pos != cell.size() || value < 1 || value > kMaxRows) return false;
    row = static_cast<int>(value) - 1;
    column -= 1;
    return true;
  };
  const std::size_t colon = text.find(':');
  int r1, c1, r2, c2;
  // Without a colon the position is npos, and substr then yields the whole text, so a single cell
  // and the first corner of an area share this call.
  if (!parseCell(text.substr(0, colon), r1, c1)) return false;
  if (colon == std::string_view::npos) {
    r2 = r1, c2 = c1;
  } else if (!parseCell(text.substr(colon + 1), r2, c2)) {
    return false;
  }
  // The corners may come in either order: "C3:A1" and "A1:C3" both give {0, 0, 2, 2}. area is
  // written only here, so it keeps its old value when parsing fails.
  area = {std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
  return true;
}

// Areas hold zero-based first and last indices, both inclusive, hence the minus one.
CellArea wholeSheet() {
  return {0, 0, kMaxRows - 1, kMaxColumns - 1};
}

// ---- Objects ----------------------------------------------------------------------------------

class ExcelObject : public TableDispatch {
 protected:
  ExcelObject(std::span<const MemberSpec> members, StatePtr state)
      : TableDispatch(members), state_(std::move(state)) {}
  // Looks at the shared flag, not at one of its own, so a range or font obtained before Quit is
  // refused afterwards.
  void checkUsable() const override {
    if (!state_->alive) throw AutomationError::fromCode(failure::disconnected);
  }
  StatePtr state_;
};

// Serves get and put of a flag: a put assigns to value and returns an empty Variant, a get returns
// value. A caller that passes a local copy must store it itself after a put, as Font and
// ShrinkToFit do.
Variant booleanProperty(bool& value, InvokeKind kind, const std::vector<Variant>& args,
                        std::string_view member, std::string_view type) {
  if (kind == InvokeKind::propertyPut) {
    ArgumentCheck check(args, setFailed(member, type));
    check.count(1, 1);
    value = check.boolean(0);
    return {};
  }
  ArgumentCheck(args, getFailed(member, type)).count(0, 0);
  return Variant::boolean(value);
}

class FontObject final : public ExcelObject {
 public:
  FontObject(StatePtr state, BookPtr book, int sheet, CellArea area)
      : ExcelObject(kMembers, std::move(state)),
        book_(std::move(book)),
        sheet_(sheet),
        area_(area) {}
  std::string_view typeName() const override { return "Font"; }

 protected:
  Variant call(MemberId, InvokeKind kind, const std::vector<Variant>& args) override {
    // The wrapper keeps the sheet's index instead of a reference and looks the sheet up again on
    // each call.
    Worksheet& sheet = book_->sheets.at(static_cast<std::size_t>(sheet_));
    // The top-left cell answers for the whole area on a get. On a put this copy is overwritten
    // with the new value, which is then recorded for the full area.
    bool bold = sheet.styleAt(area_.firstRow, area_.firstColumn).bold;
    const Variant result = booleanProperty(bold, kind, args, "Bold", "Font");
    if (kind == InvokeKind::propertyPut) {
      // Appends an entry and leaves earlier ones in place. The last value stays unset, so this
      // entry says nothing about shrinking to fit.
      sheet.formats.push_back({area_, bold, std::nullopt});
      markChanged(*book_);
    }
    return result;
  }

 private:
  static constexpr MemberSpec kMembers[] = {{"Bold", kGet | kPut}};
  BookPtr book_;
  int sheet_;
  CellArea area_;
};

// An area on one fixed sheet. The sheet index is taken when the range is created, so activating
// another sheet later does not move the range; select then refuses it.
class RangeObject final : public ExcelObject {
 public:
  RangeObject(StatePtr state, BookPtr book, int sheet, CellArea area)
      : ExcelObject(kMembers, std::move(state)),
        book_(std::move(book)),
        sheet_(sheet),
        area_(area) {}
  std::string_view typeName() const override { return "Range"; }

 protected:
  Variant call(MemberId member, InvokeKind kind, const std::vector<Variant>& args) override {
    Worksheet& sheet = book_->sheets.at(static_cast<std::size_t>(sheet_));
    // The numbers follow the order of kMembers below, with AutoFit as the default. Inserting a
    // member in the middle of that table shifts the cases after it.
    switch (member) {
      case 0:
        return select(sheet, args);
      case 1:
        ArgumentCheck(args, getFailed("EntireRow", "Range")).count(0, 0);
        // Keeps the rows and widens the columns to the full sheet: B2:C3, held as {1, 1, 2, 2},
        // becomes {1, 0, 2, kMaxColumns - 1}.
        return Variant(std::make_shared<RangeObject>(
            state_, book_, sheet_, CellArea{area_.firstRow, 0, area_.lastRow, kMaxColumns - 1}));
      case 2:
        ArgumentCheck(args, getFailed("Font", "Range")).count(0, 0);
        return Variant(std::make_shared<FontObject>(state_, book_, sheet_, area_));
      case 3: {
        bool shrink = sheet.styleAt(area_.firstRow, area_.firstColumn).shrinkToFit;
        const Variant result = booleanProperty(shrink, kind, args, "ShrinkToFit", "Range");
        if (kind == InvokeKind::propertyPut) {
          // The mirror of the entry made for Bold: here the bold value stays unset and only the
          // shrink flag is stated.
          sheet.formats.push_back({area_, std::nullopt, shrink});
          markChanged(*book_);
        }
        return result;
      }
      default:
        return autoFit(sheet, args);
    }
  }

 private:
  Variant select(Worksheet& sheet, const std::vector<Variant>& args) {
    ArgumentCheck check(args, methodFailed("Select", "Range"));
    check.count(0, 1);
    // Selecting needs both the range's workbook and its sheet to be active. A range taken from the
    // first sheet fails here once Sheets(2) has been activated.
    if (state_->active != book_ || book_->activeSheet != sheet_) check.fail();
    sheet.selection = area_;
    // The top-left cell of the selection becomes the active cell. FreezePanes reads it later, so a
    // caller has to select before freezing.
    sheet.activeRow = area_.firstRow;
    sheet.activeColumn = area_.firstColumn;
    markChanged(*book_);
    return {};
  }

  // Fits whole columns to their widest content; whole rows keep their automatic height.
  Variant autoFit(Worksheet& sheet, const std::vector<Variant>& args) {
    ArgumentCheck check(args, methodFailed("AutoFit", "Range"));
    check.count(0, 0);
    // The order of these two tests matters. Whole rows return without any change, the full sheet
    // is both whole rows and whole columns and goes on to be fitted, and a partial area such as
    // A1:B2 fails.
    if (area_.wholeRows() && !area_.wholeColumns()) return {};
    if (!area_.wholeColumns()) check.fail();
    const std::vector<ColumnExtent> extents =
        sheet.data ? sheet.data->measureColumns() : std::vector<ColumnExtent>{};
    // Stops at the last measured column: with three measured columns, fitting the whole sheet ends
    // at index 2. A sheet without data has no extents, which makes last -1 and skips both the
    // resize and the loop.
    const int last = std::min(area_.lastColumn, static_cast<int>(extents.size()) - 1);
    // Only grows the list, so widths already set further right survive. Fitting column C alone on
    // a sheet without widths makes three entries, the first two being 0.
    if (last >= area_.firstColumn && sheet.columnWidths.size() <= static_cast<std::size_t>(last))
      sheet.columnWidths.resize(static_cast<std::size_t>(last) + 1, 0);
    for (int c = area_.firstColumn; c <= last; ++c) {
      const ColumnExtent& extent = extents[static_cast<std::size_t>(c)];
      // Row 0 is measured apart from the rest because a heading is often bold by itself. The style
      // of row 1 stands for all rows below the first, so bold set only further down does not widen
      // the column.
      int first = extent.firstRowPixels, other = extent.otherRowsPixels;
      if (sheet.styleAt(0, c).bold) first = boldPixels(first);
      if (sheet.styleAt(1, c).bold) other = boldPixels(other);
      sheet.columnWidths[static_cast<std::size_t>(c)] = columnWidthFor(std::max(first, other));
    }
    markChanged(*book_);
    return {};
  }

  static constexpr MemberSpec kMembers[] = {{"Select", kMethod},
                                            {"EntireRow", kGet},
                                            {"Font", kGet},
                                            {"ShrinkToFit", kGet | kPut},
                                            {"AutoFit", kMethod}};
  BookPtr book_;
  int sheet_;
  CellArea area_;
};

class WindowObject final : public ExcelObject {
 public:
  WindowObject(StatePtr state, BookPtr book)
      : ExcelObject(kMembers, std::move(state)), book_(std::move(book)) {}
  std::string_view typeName() const override { return "Window"; }

 protected:
  // Works on whichever sheet of the workbook is active at the time of the call, not on the one
  // that was active when the window was handed out.
  Variant call(MemberId, InvokeKind kind, const std::vector<Variant>& args) override {
    Worksheet& sheet = book_->active();
    bool frozen = sheet.frozenAt.has_value();
    const Variant result = booleanProperty(frozen, kind, args, "FreezePanes", "Window");
    if (kind == InvokeKind::propertyPut) {
      // The panes freeze above and left of the active cell; at A1 there is nothing to freeze.
      sheet.frozenAt.reset();
      // With A3 active, frozenAt becomes the one-cell area {2, 0, 2, 0}. At A1 it stays reset, so
      // reading the property back after setting it to true gives false.
      if (frozen && (sheet.activeRow > 0 || sheet.activeColumn > 0))
        sheet.frozenAt =
            CellArea{sheet.activeRow, sheet.activeColumn, sheet.activeRow, sheet.activeColumn};
      markChanged(*book_);
    }
    return result;
  }

 private:
  static constexpr MemberSpec kMembers[] = {{"FreezePanes", kGet | kPut}};
  BookPtr book_;
};

// One sheet of a workbook, as Sheets(n) hands it out: it can be made the active sheet.
class WorksheetObject final : public ExcelObject {
 public:
  WorksheetObject(StatePtr state, BookPtr book, int sheet)
      : ExcelObject(kMembers, std::move(state)), book_(std::move(book)), sheet_(sheet) {}
  std::string_view typeName() const override { return "Worksheet"; }

 protected:
  Variant call(MemberId member, InvokeKind, const std::vector<Variant>& args) override {
    if (member == 1) {
      ArgumentCheck(args, getFailed("Name", "Worksheet")).count(0, 0);
      return Variant(book_->sheets.at(static_cast<std::size_t>(sheet_)).name);
    }
    ArgumentCheck(args, methodFailed("Activate", "Worksheet")).count(0, 0);
    // Ranges requested from now on refer to this sheet, while earlier ones keep theirs. The index
    // is zero-based, since Sheets(n) has already subtracted one. Which workbook is active does not
    // change.
    book_->activeSheet = sheet_;
    return {};
  }

 private:
  static constexpr MemberSpec kMembers[] = {{"Activate", kMethod}, {"Name", kGet}};
  BookPtr book_;
  int sheet_;
};

class WorkbookObject final : public ExcelObject {
 public:
  WorkbookObject(StatePtr state, BookPtr book)
      : ExcelObject(kMembers, std::move(state)), book_(std::move(book)) {}
  std::string_view typeName() const override { return "Workbook"; }

 protected:
  Variant call(MemberId member, InvokeKind, const std::vector<Variant>& args) override {
    if (member == 1) {
      ArgumentCheck(args, getFailed("Name", "Workbook")).count(0, 0);
      return Variant(book_->name);
    }
    if (member == 2) {
      ArgumentCheck(args, getFailed("Saved", "Workbook")).count(0, 0);
      return Variant::boolean(book_->saved);
    }
    saveAs(args);
    return {};
  }

 private:
  // Checks every argument and finds the saver before anything is written. The workbook's name,
  // path and saved flag change only after the saver has returned, so a failed save leaves them as
  // they were.
  void saveAs(const std::vector<Variant>& args) {
    ArgumentCheck check(args, methodFailed("SaveAs", "Workbook"));
    check.count(1, 12);
    const std::string name = check.name(0);
    const std::int32_t format = check.given(1) ? check.integer(1) : kFormatNormalWorkbook;
    if (format != kFormatNormalWorkbook && format != kFormatDbase4) check.fail();
    check.emptyTextOrAbsent(2);
    check.emptyTextOrAbsent(3);
    // An explicit false is accepted just like an omitted argument; true fails.
    if (check.booleanOr(4, false) || check.booleanOr(5, false)) check.fail();
    // From here to the last argument the values are only checked and then dropped. They have no
    // influence on the file that is written.
    check.integerOr(6, 1, {1, 3});
    check.integerOr(7, 1, {1, 2, 3});
    check.booleanOr(8, false);
    if (check.given(9)) check.integer(9);
    if (check.given(10)) check.integer(10);
    check.booleanOr(11, false);

    const SheetSaver saver = sheetSaverFor(format);
    if (!saver)
      throw AutomationError::application("File format " + std::to_string(format) +
                                         " is not available");
    const std::filesystem::path target = platform::toNativePath(name);
    asApplicationError([&] { saver(*book_, target, name); });
    book_->saved = true;
    book_->path = target;
    book_->name = target.filename().string();
    // Only a file in the normal workbook format can later be shown as it is. After a dBASE save
    // the workbook counts as saved, but the path is cleared and showing it writes a private copy.
    book_->workbookFile = format == kFormatNormalWorkbook ? target : std::filesystem::path();
  }

  static constexpr MemberSpec kMembers[] = {{"SaveAs", kMethod}, {"Name", kGet}, {"Saved", kGet}};
  BookPtr book_;
};

// Tab-delimited text as a workbook of one sheet named after the file.
std::unique_ptr<Workbook> loadText(const std::filesystem::path& file,
                                   const std::string& shownName) {
  auto book = std::make_unique<Workbook>();
  Worksheet sheet;
  sheet.name = sheetNameFrom(file.stem().string());
  sheet.data = TextSheetData::load(file, shownName, platform::currentRegionalSettings());
  book->sheets.push_back(std::move(sheet));
  book->name = file.filename().string();
  book->path = file;
  // Text just loaded has no changes to save. workbookFile is not set, because the source is no
  // workbook file, so showing this workbook goes through a private copy.
  book->saved = true;
  return book;
}

class WorkbooksObject final : public ExcelObject {
 public:
  explicit WorkbooksObject(StatePtr state) : ExcelObject(kMembers, std::move(state)) {}
  std::string_view typeName() const override { return "Workbooks"; }

 protected:
  Variant call(MemberId member, InvokeKind, const std::vector<Variant>& args) override {
    switch (member) {
      case 0:
        // Opening returns no object. The caller reaches the new workbook through ActiveWorkbook,
        // because add makes it the active one.
        openText(args);
        return {};
      case 1:
        open(args);
        return {};
      default:
        ArgumentCheck(args, getFailed("Count", "Workbooks")).count(0, 0);
        return Variant(static_cast<std::int32_t>(state_->workbooks.size()));
    }
  }

 private:
  // Takes over the workbook and makes it active. Workbooks opened earlier stay in the list and
  // remain usable through wrappers that hold them.
  void add(std::unique_ptr<Workbook> book) {
    BookPtr shared(std::move(book));
    state_->workbooks.push_back(shared);
    state_->active = shared;
  }

  void openText(const std::vector<Variant>& args) {
    ArgumentCheck check(args, methodFailed("OpenText", "Workbooks"));
    check.count(1, 11);
    const std::string name = check.name(0);
    check.integerOr(1, 2, {2, 65001});            // origin: the system's code page (UTF-8) or UTF-8
    check.integerOr(2, 1, {1});                   // start row
    check.integerOr(3, 1, {1});                   // delimited
    check.integerOr(4, 1, {1});                   // double quote as text qualifier
    if (check.booleanOr(5, false)) check.fail();  // consecutive delimiters merged
    // Tab has to be passed as true. Its default is false, so a call with nothing but a file name
    // is refused.
    if (!check.booleanOr(6, false)) check.fail();  // tab
    for (std::size_t i = 7; i <= 10; ++i)
      if (check.booleanOr(i, false)) check.fail();  // semicolon, comma, space, other
    add(loadText(platform::toNativePath(name), name));
  }

  void open(const std::vector<Variant>& args) {
    ArgumentCheck check(args, methodFailed("Open", "Workbooks"));
    check.count(1, 15);
    const std::string name = check.name(0);
    // The optional places may be present as long as they are left out by value; one that is really
    // given fails.
    for (std::size_t i = 1; i < args.size(); ++i)
      if (check.given(i)) check.fail();
    const std::filesystem::path file = platform::toNativePath(name);
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a missing file, a directory and an
    // unreadable path all end in the same message.
    if (!std::filesystem::is_regular_file(file, ec))
      throw AutomationError::application("'" + name + "' could not be found");
    const FileKind kind = fileKindOf(file);
    WorkbookLoader loader = workbookLoaderFor(kind);
    // A registered reader takes precedence; the built-in text loader steps in only when none is
    // registered for text.
    if (!loader && kind == FileKind::text) loader = loadText;
    if (!loader)
      throw AutomationError::application("'" + name +
                                         "' cannot be opened because its file format is not "
                                         "available");
    std::unique_ptr<Workbook> book;
    asApplicationError([&] { book = loader(file, name); });
    // A workbook without sheets must not get past this point: the clamp below would have an upper
    // bound of -1, under its lower bound, and the later lookups of the active sheet would find
    // nothing.
    if (!book || book->sheets.empty())
      throw AutomationError::application("'" + name + "' cannot be opened");
    // The index comes from the loader and may lie outside the list: 5 with two sheets becomes 1.
    book->activeSheet = std::clamp(book->activeSheet, 0, static_cast<int>(book->sheets.size()) - 1);
    if (kind == FileKind::xlsx) book->workbookFile = file;
    add(std::move(book));
  }

  static constexpr MemberSpec kMembers[] = {
      {"OpenText", kMethod}, {"Open", kMethod}, {"Count", kGet}};
};

// The root object and the only one that creates an AppState, so two applications share neither
// workbooks nor settings.
class ApplicationObject final : public ExcelObject {
 public:
  ApplicationObject() : ExcelObject(kMembers, std::make_shared<AppState>()) {}
  std::string_view typeName() const override { return "Application"; }

 protected:
  Variant call(MemberId member, InvokeKind kind, const std::vector<Variant>& args) override {
    AppState& app = *state_;
    switch (member) {
      case 0:
        return booleanProperty(app.screenUpdating, kind, args, "ScreenUpdating", "Application");
      case 1:
        return visible(kind, args);
      case 2:
        noArguments(args, "Workbooks");
        return Variant(std::make_shared<WorkbooksObject>(state_));
      case 3:
        return range(args);
      case 4:
        noArguments(args, "ActiveWindow");
        return Variant(std::make_shared<WindowObject>(state_, activeBook("ActiveWindow")));
      case 5: {
        noArguments(args, "ActiveCell");
        const BookPtr book = activeBook("ActiveCell");
        const Worksheet& sheet = book->active();
        return rangeOn(book,
                       {sheet.activeRow, sheet.activeColumn, sheet.activeRow, sheet.activeColumn});
      }
      case 6:
        noArguments(args, "Cells");
        return rangeOn(activeBook("Cells"), wholeSheet());
      case 7:
        noArguments(args, "Columns");
        return rangeOn(activeBook("Columns"), wholeSheet());
      case 8:
        return booleanProperty(app.displayAlerts, kind, args, "DisplayAlerts", "Application");
      case 9:
        noArguments(args, "ActiveWorkbook");
        return Variant(std::make_shared<WorkbookObject>(state_, activeBook("ActiveWorkbook")));
      case 10:
        ArgumentCheck(args, methodFailed("Quit", "Application")).count(0, 0);
        // Wrappers still held by the caller keep their workbook in memory, but the cleared flag
        // makes them unusable. Neither saved nor displayAlerts is consulted, so unsaved changes
        // are dropped without a question.
        app.alive = false;
        app.active.reset();
        app.workbooks.clear();
        return {};
      default:
        return sheet(args);
    }
  }

 private:
  static void noArguments(const std::vector<Variant>& args, std::string_view member) {
    ArgumentCheck(args, getFailed(member, "Application")).count(0, 0);
  }
  BookPtr activeBook(std::string_view member) const {
    if (!state_->active) throw AutomationError::application(getFailed(member, "Application"));
    return state_->active;
  }
  // Binds the range to the sheet that is active now.
  Variant rangeOn(const BookPtr& book, CellArea area) {
    return Variant(std::make_shared<RangeObject>(state_, book, book->activeSheet, area));
  }

  // Sheets(n): the n-th sheet (from 1) of the active workbook.
  Variant sheet(const std::vector<Variant>& args) {
    ArgumentCheck check(args, getFailed("Sheets", "Application"));
    check.count(1, 1);
    const BookPtr book = activeBook("Sheets");
    const std::int32_t number = check.integer(0);
    if (number < 1 || number > static_cast<std::int32_t>(book->sheets.size())) check.fail();
    return Variant(std::make_shared<WorksheetObject>(state_, book, number - 1));
  }

  Variant range(const std::vector<Variant>& args) {
    ArgumentCheck check(args, "Method 'Range' of object '_Application' failed");
    check.count(1, 2);
    // A missing workbook gives the Range message here, unlike the other members, which go through
    // activeBook.
    if (!state_->active) check.fail();
    CellArea area;
    if (!parseReference(check.text(0), area)) check.fail();
    if (args.size() == 2) {
      CellArea second;
      if (!parseReference(check.text(1), second)) check.fail();
      // Two references span the smallest area that holds both: "B2" and "A5:C5" are {1, 1, 1, 1}
      // and {4, 0, 4, 2}, which gives {1, 0, 4, 2}.
      area = {std::min(area.firstRow, second.firstRow),
              std::min(area.firstColumn, second.firstColumn),
              std::max(area.lastRow, second.lastRow), std::max(area.lastColumn, second.lastColumn)};
    }
    return rangeOn(state_->active, area);
  }

  // Showing the application shows its active workbook in the desktop's spreadsheet program:
  // the file it was saved to, or a private copy when it has unsaved changes.
  Variant visible(InvokeKind kind, const std::vector<Variant>& args) {
    const Variant result = booleanProperty(state_->visible, kind, args, "Visible", "Application");
    // Gets, hiding, an empty application and a disabled desktop stop here with the flag already
    // stored. Each put of true shows the workbook again, even when it was visible before.
    if (kind != InvokeKind::propertyPut || !state_->visible || !state_->active ||
        !desktopShowingEnabled())
      return result;
    Workbook& book = *state_->active;
    if (book.workbookFile.empty()) {
      const std::filesystem::path copy = createPrivateTempFile(".xlsx");
      // The copy is not recorded in the workbook: saved and workbookFile stay as they are, so the
      // next showing writes a new copy.
      saveXlsx(book, copy, copy.string(), true);
      showOnDesktop(copy);
    } else {
      showOnDesktop(book.workbookFile);
    }
    return result;
  }

  // The order fixes the case numbers in call, and Sheets is reached through the default. A member
  // added at the end needs its own case before that default.
  static constexpr MemberSpec kMembers[] = {{"ScreenUpdating", kGet | kPut},
                                            {"Visible", kGet | kPut},
                                            {"Workbooks", kGet},
                                            {"Range", kGet},
                                            {"ActiveWindow", kGet},
                                            {"ActiveCell", kGet},
                                            {"Cells", kGet},
                                            {"Columns", kGet},
                                            {"DisplayAlerts", kGet | kPut},
                                            {"ActiveWorkbook", kGet},
                                            {"Quit", kMethod},
                                            {"Sheets", kGet}};
};

}  // namespace

DispatchPtr createApplication() {
  // Comes first because Open and SaveAs look up their readers and savers among the registered
  // ones.
  registerStandardFormats();
  return std::make_shared<ApplicationObject>();
}

}  // namespace automation::excel
