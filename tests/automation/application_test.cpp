// The spreadsheet application object outside the export's happy path: argument checks, the
// format seams, showing on the desktop, and quitting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "automation/desktop.h"
#include "automation/dispatch.h"
#include "automation/excel/file_formats.h"
#include "tests/automation/automation_fixture.h"
#include "tests/automation/xlsx_inspect.h"

using namespace automation;
namespace fs = std::filesystem;

namespace {

// The tests drive the application by member names, as an automation client would, and judge the
// error text, the workbook read back from disk or the files handed to the desktop. GoogleTest
// builds a new fixture object for each test, so each starts with its own application and no
// workbook. Savers, loaders, the desktop opener and environment variables belong to the whole
// process instead; the guards below and TearDown() put them back, so that one test does not change
// the next.
class Application : public AutomationTest {
 protected:
  // Made while the fixture object is constructed, that is, before SetUp() runs.
  DispatchPtr excel_ = createObject("Excel.Application");

  // Opens the text as the active workbook. The arguments go by position: file, origin 2 (Windows),
  // first row 1, data type 1 (delimited), text qualifier 1 (double quote), no merging of
  // consecutive delimiters, tab as delimiter.
  void loadText(const std::string& text) {
    writeText("tmp.txt", text);
    callMethod(getObject(excel_, "Workbooks"), "OpenText",
               {"c:\\temp\\tmp.txt", 2, 1, 1, 1, Variant::boolean(false), Variant::boolean(true)});
  }
  // `args` is the whole argument list, with the file name first.
  void saveAs(const std::vector<Variant>& args) {
    callMethod(getObject(excel_, "ActiveWorkbook"), "SaveAs", args);
  }
  // Turns an expected failure into text for EXPECT_EQ; a call that unexpectedly succeeds shows up
  // as "no error". Exceptions of other types pass through and fail the test.
  template <typename F>
  static std::string errorOf(F&& call) {
    try {
      call();
    } catch (const AutomationError& error) {
      return error.what();
    }
    return "no error";
  }
};

// Restores a format seam that a test replaced.
struct SaverGuard {
  // Must stay declared before `previous`: members are initialised in this order, and the lookup
  // uses the code. A guard has to be created before the test registers its own saver, or it would
  // keep the replacement.
  int code;
  excel::SheetSaver previous = excel::sheetSaverFor(code);
  // Runs on every way out of the test, including a failed ASSERT, which returns early.
  ~SaverGuard() { excel::registerSheetSaver(code, previous); }
};
struct LoaderGuard {
  // Declared before `previous` for the same reason as in SaverGuard.
  excel::FileKind kind;
  excel::WorkbookLoader previous = excel::workbookLoaderFor(kind);
  ~LoaderGuard() { excel::registerWorkbookLoader(kind, previous); }
};

// Sets or clears environment variables for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv() may no longer hold the old value
    // once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while "" sets it to empty text. Tests below use both.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, not left behind as empty.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(Application, PropertiesKeepWhatWasSet) {
  // Both values are set in turn, so a fixed default cannot pass for a stored value.
  for (const char* name : {"ScreenUpdating", "Visible", "DisplayAlerts"}) {
    setProperty(excel_, name, Variant::boolean(false));
    EXPECT_FALSE(getProperty(excel_, name).asBoolean()) << name;
    setProperty(excel_, name, Variant::boolean(true));
    EXPECT_TRUE(getProperty(excel_, name).asBoolean()) << name;
  }
  // An integer 0 is not taken for False; the property wants a boolean.
  EXPECT_EQ(errorOf([&] { setProperty(excel_, "DisplayAlerts", Variant(0)); }),
            "Unable to set the DisplayAlerts property of the Application class");
}

// No text is loaded here on purpose. Range reports the lack of a workbook with a different wording
// from the two object properties.
TEST_F(Application, MembersNeedingAWorkbookFailWithoutOne) {
  EXPECT_EQ(errorOf([&] { getObject(excel_, "ActiveWorkbook"); }),
            "Unable to get the ActiveWorkbook property of the Application class");
  EXPECT_EQ(errorOf([&] { getObject(excel_, "ActiveWindow"); }),
            "Unable to get the ActiveWindow property of the Application class");
  EXPECT_EQ(errorOf([&] { getProperty(excel_, "Range", {"A1"}); }),
            "Method 'Range' of object '_Application' failed");
}

class RangeReference : public Application, public ::testing::WithParamInterface<const char*> {};
TEST_P(RangeReference, ThatIsNoA1ReferenceFails) {
  // Without a workbook the error text would be the same, so one is loaded to make the reference
  // the only cause.
  loadText("H\r\n");
  EXPECT_EQ(errorOf([&] { getProperty(excel_, "Range", {GetParam()}); }),
            "Method 'Range' of object '_Application' failed");
}
// XFE is one column past XFD, the last of 16384, and 1048577 is one row past the last. The others
// lack a part, have row 0, too many letters or a blank, or use the R1C1 notation.
INSTANTIATE_TEST_SUITE_P(Bad, RangeReference,
                         ::testing::Values("", "A", "1", "A0", "XFE1", "A1048577", "A1:", "A1:B",
                                           "AAAA1", "A 1", "R1C1"));

TEST_F(Application, RangesSpanBothReferencesAndAcceptAbsoluteOnes) {
  loadText("H\r\n");
  // The corners come in reverse order, one of them absolute and in lower case. Together they span
  // A2:B3, so the selection starts at A2.
  callMethod(getProperty(excel_, "Range", {"$b$3", "A2"}).asObject(), "Select");
  setProperty(getObject(excel_, "ActiveWindow"), "FreezePanes", Variant::boolean(true));
  std::string name = (root() / "r.xlsx").string();
  saveAs({Variant::byRef(name)});
  const auto sheet = xlsx_inspect::XlsxFile(name).xml("xl/worksheets/sheet1.xml");
  const auto* pane = sheet.find("sheetViews/sheetView/pane");
  ASSERT_NE(pane, nullptr);
  // One row lies above A2 and no column to its left: one row is frozen and the scrolling part
  // starts at A2.
  EXPECT_EQ(pane->attribute("topLeftCell"), "A2");
  EXPECT_EQ(pane->attribute("ySplit"), "1");
}

TEST_F(Application, FreezingAtA1FreezesNothing) {
  loadText("H\r\n");
  const DispatchPtr window = getObject(excel_, "ActiveWindow");
  // Nothing lies above or to the left of A1. Setting the property therefore raises no error, but
  // it reads back False and no pane is written to the file.
  setProperty(window, "FreezePanes", Variant::boolean(true));
  EXPECT_FALSE(getProperty(window, "FreezePanes").asBoolean());
  std::string name = (root() / "a1.xlsx").string();
  saveAs({Variant::byRef(name)});
  EXPECT_EQ(xlsx_inspect::XlsxFile(name)
                .xml("xl/worksheets/sheet1.xml")
                .find("sheetViews/sheetView/pane"),
            nullptr);
}

TEST_F(Application, AutoFitNeedsWholeColumns) {
  loadText("H\r\n");
  // "A1" is a single cell, not a whole column, so the call is refused rather than widened to
  // column A.
  EXPECT_EQ(
      errorOf([&] { callMethod(getProperty(excel_, "Range", {"A1"}).asObject(), "AutoFit"); }),
      "AutoFit method of Range class failed");
}

TEST_F(Application, BoldAndShrinkReadBackWhatWasSet) {
  loadText("H\r\nv\r\n");
  // The active cell is A1 after loading, so this is the font of row 1 alone. The checks on A2
  // below rely on that.
  const DispatchPtr font =
      getObject(getObject(getObject(excel_, "ActiveCell"), "EntireRow"), "Font");
  EXPECT_FALSE(getProperty(font, "Bold").asBoolean());
  setProperty(font, "Bold", Variant::boolean(true));
  EXPECT_TRUE(getProperty(font, "Bold").asBoolean());
  // Cells covers the whole sheet. A2 must therefore show the shrinking although it did not get the
  // bold of row 1.
  const DispatchPtr cells = getObject(excel_, "Cells");
  setProperty(cells, "ShrinkToFit", Variant::boolean(true));
  EXPECT_TRUE(getProperty(cells, "ShrinkToFit").asBoolean());
  const DispatchPtr a2 = getProperty(excel_, "Range", {"A2"}).asObject();
  EXPECT_FALSE(getProperty(getObject(a2, "Font"), "Bold").asBoolean());
  EXPECT_TRUE(getProperty(a2, "ShrinkToFit").asBoolean());
}

struct SaveAsCase {
  const char* what;
  std::vector<Variant> args;  // after the name
};
// GoogleTest finds this by argument-dependent lookup and names the case in its messages; without
// it the raw bytes of the struct would be printed.
void PrintTo(const SaveAsCase& c, std::ostream* os) {
  *os << c.what;
}
class SaveAsArguments : public Application, public ::testing::WithParamInterface<SaveAsCase> {};
TEST_P(SaveAsArguments, ThatCannotBeHonouredAreRefusedAndNothingIsWritten) {
  loadText("H\r\n");
  std::string name = (root() / "x.xlsx").string();
  // The valid name comes first and the arguments of the case follow, so a refusal cannot be due to
  // the name.
  std::vector<Variant> args{Variant::byRef(name)};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(errorOf([&] { saveAs(args); }), "SaveAs method of Workbook class failed");
  // The arguments have to be checked before the file is created.
  EXPECT_FALSE(fs::exists(name));
}
// Explicit booleans, because a plain 0 would be an integer variant; the case "flag as integer"
// depends on that difference.
const Variant kF = Variant::boolean(false), kT = Variant::boolean(true);
// A case gives accepted values up to the argument under test and puts the refused one last. The
// order after the name is format, password, write password, read-only recommended, backup, access
// mode (3 exclusive, 2 shared), conflict resolution (1 to 3) and so on. "thirteen" has twelve
// entries plus the name, one more than SaveAs takes.
INSTANTIATE_TEST_SUITE_P(
    Refused, SaveAsArguments,
    ::testing::Values(SaveAsCase{"format 51", {51}}, SaveAsCase{"format as text", {"-4143"}},
                      SaveAsCase{"password", {-4143, "secret"}},
                      SaveAsCase{"write password", {-4143, "", "secret"}},
                      SaveAsCase{"read-only recommended", {-4143, "", "", kT}},
                      SaveAsCase{"backup", {-4143, "", "", kF, kT}},
                      SaveAsCase{"shared", {-4143, "", "", kF, kF, 2}},
                      SaveAsCase{"conflict 4", {-4143, "", "", kF, kF, 3, 4}},
                      SaveAsCase{"flag as integer", {-4143, "", "", 0}},
                      SaveAsCase{"thirteen", {-4143, "", "", kF, kF, 3, 1, kF, 0, 0, kF, 0}}));

TEST_F(Application, SaveAsWithAnEmptyNameFails) {
  loadText("H\r\n");
  std::string empty;
  // An empty name counts as a bad argument: the general text of the method appears, not a message
  // from the file system.
  EXPECT_EQ(errorOf([&] {
              saveAs({Variant::byRef(empty), -4143});
            }),
            "SaveAs method of Workbook class failed");
}

TEST_F(Application, SaveIntoAMissingFolderNamesTheFile) {
  loadText("H\r\n");
  std::string name = (root() / "missing" / "x.xlsx").string();
  // The folder is not created on the way. The part after the colon is the system's own text for
  // the error.
  EXPECT_EQ(errorOf([&] {
              saveAs({Variant::byRef(name), -4143});
            }),
            "'" + name + "' cannot be saved: No such file or directory");
}

TEST_F(Application, SaveOverAFolderFailsAndLeavesNothingBehind) {
  loadText("H\r\n");
  fs::create_directory(root() / "dir.xlsx");
  std::string name = (root() / "dir.xlsx").string();
  EXPECT_EQ(errorOf([&] { saveAs({Variant::byRef(name)}); }),
            "'" + name + "' cannot be saved: Is a directory");
  EXPECT_TRUE(fs::is_directory(name));
  // Only the folder made here and the fixture's "temp" may be present, so a temporary file left
  // beside the target by the failed save would be found.
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_TRUE(entry.path().filename() == "dir.xlsx" || entry.path().filename() == "temp");
}

// Root writes everywhere, so the save runs in a child that has dropped to an unprivileged user.
TEST_F(Application, SaveIntoAFolderWithoutWritePermissionFails) {
  loadText("H\r\n");
  fs::create_directory(root() / "locked");
  // Owner and others may enter and list the folder but not write to it, so the path resolves and
  // only creating the file fails.
  fs::permissions(root() / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  std::string name = (root() / "locked" / "x.xlsx").string();
  // Carries the error text from the child to the parent, since a forked process shares no
  // variables with it.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit() only. Returning would run the rest of the tests and the clean-up
  // of the fixture a second time, on the parent's files.
  if (child == 0) {
    close(channel[0]);
    // The group has to go first: once the user is no longer root, changing it would be refused.
    // Exit code 3 tells the parent that the rights could not be dropped, 4 below that the text was
    // not written completely.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const std::string text = errorOf([&] { saveAs({Variant::byRef(name)}); });
    const ssize_t written = write(channel[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  // As long as the parent holds a write end itself, read() does not report the end of the data and
  // the loop below would wait forever.
  close(channel[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Done before the ASSERT, which may leave the test early and would then leave the folder without
  // write permission.
  fs::permissions(root() / "locked", fs::perms::owner_all);
  // The exit code means something only when the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "'" + name + "' cannot be saved: Permission denied");
}

TEST_F(Application, DbaseFormatWithoutItsSaverIsNotAvailable) {
  SaverGuard guard{excel::kFormatDbase4};
  // An empty function stands for a format without a saver; the guard brings the previous one back.
  excel::registerSheetSaver(excel::kFormatDbase4, {});
  loadText("H\r\n");
  std::string name = "c:\\temp\\tmp1.dbf";
  // Format 11 is a known one, so the message says what is missing, unlike the general refusal that
  // format 51 gets.
  EXPECT_EQ(errorOf([&] {
              saveAs({Variant::byRef(name), 11});
            }),
            "File format 11 is not available");
}

TEST_F(Application, DbaseFormatGoesToTheRegisteredSaverWithTheActiveSheetsRows) {
  SaverGuard guard{excel::kFormatDbase4};
  fs::path target;
  std::vector<std::string> firstValues;
  // The saver writes to locals of this test, so it must not stay registered afterwards; the guard
  // sees to that.
  excel::registerSheetSaver(excel::kFormatDbase4, [&](const excel::Workbook& book,
                                                      const fs::path& to, const std::string&) {
    target = to;
    // A row without cells is recorded as empty text, so the list keeps one entry per row.
    book.active().data->forEachRow([&](int, std::span<const excel::Cell> cells) {
      firstValues.emplace_back(cells.empty() ? "" : cells[0].text);
    });
  });
  loadText("NAME\r\nbolt\r\n12\r\n");
  saveAs({"c:\\temp\\tmp1.dbf", 11});
  // The saver gets the native path: c:\temp has already been mapped to the fixture's folder.
  EXPECT_EQ(target, root() / "temp" / "tmp1.dbf");
  // The heading row is passed on like any other, and the number 12 arrives as its text.
  EXPECT_EQ(firstValues, (std::vector<std::string>{"NAME", "bolt", "12"}));
}

TEST_F(Application, ASaversErrorIsTheApplicationsDescription) {
  SaverGuard guard{excel::kFormatDbase4};
  excel::registerSheetSaver(excel::kFormatDbase4,
                            [](const excel::Workbook&, const fs::path&, const std::string&) {
                              throw std::runtime_error("Field name too long.");
                            });
  loadText("H\r\n");
  // The saver's message ends in a full stop, which the description drops.
  EXPECT_EQ(errorOf([&] { saveAs({"c:\\temp\\tmp1.dbf", 11}); }), "Field name too long");
}

TEST_F(Application, OpenChecksItsArgumentsAndTheFile) {
  const DispatchPtr books = getObject(excel_, "Workbooks");
  // A missing, an empty and a non-text name are all refused as arguments, with the general text. A
  // usable name that leads to no file is named in the message instead, as further below.
  EXPECT_EQ(errorOf([&] { callMethod(books, "Open"); }), "Open method of Workbooks class failed");
  EXPECT_EQ(errorOf([&] { callMethod(books, "Open", {""}); }),
            "Open method of Workbooks class failed");
  EXPECT_EQ(errorOf([&] { callMethod(books, "Open", {3}); }),
            "Open method of Workbooks class failed");
  writeText("data.bin", "\x01\x02 nothing known");
  EXPECT_EQ(errorOf([&] {
              callMethod(books, "Open", {"c:\\temp\\data.bin", 0});
            }),
            "Open method of Workbooks class failed");
  EXPECT_EQ(errorOf([&] { callMethod(books, "Open", {"c:\\temp\\none.xlsx"}); }),
            "'c:\\temp\\none.xlsx' could not be found");
  // A folder exists under this name, but it counts as not found because it is no file.
  EXPECT_EQ(errorOf([&] { callMethod(books, "Open", {"c:\\temp"}); }),
            "'c:\\temp' could not be found");
  // None of the failed calls may leave a workbook behind in the collection.
  EXPECT_EQ(getProperty(books, "Count").asInteger(), 0);
}

TEST_F(Application, OpenWithoutAReaderForTheKindCannotOpenTheFile) {
  LoaderGuard guard{excel::FileKind::unknown};
  // With this reader taken away, the same content gives the message about the format and no longer
  // the general one.
  excel::registerWorkbookLoader(excel::FileKind::unknown, {});
  writeText("data.bin", "\x01\x02 nothing known");
  EXPECT_EQ(
      errorOf([&] { callMethod(getObject(excel_, "Workbooks"), "Open", {"c:\\temp\\data.bin"}); }),
      "'c:\\temp\\data.bin' cannot be opened because its file format is not available");
}

TEST_F(Application, OpenDispatchesByTheFilesKindAndMakesTheWorkbookActive) {
  // The first two files hold only the leading bytes of their kind, a zip archive and a compound
  // document, which is enough to tell the kind but not to load them. The third has plain text and
  // an extension in capitals.
  writeText("book.xlsx", std::string("PK\x03\x04", 4) + "rest");
  writeText("old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  writeText("list.CSV", "a,b");
  EXPECT_EQ(excel::fileKindOf(root() / "temp" / "book.xlsx"), excel::FileKind::xlsx);
  EXPECT_EQ(excel::fileKindOf(root() / "temp" / "old.xls"), excel::FileKind::xls);
  EXPECT_EQ(excel::fileKindOf(root() / "temp" / "list.CSV"), excel::FileKind::csv);

  LoaderGuard guard{excel::FileKind::unknown};
  fs::path seen;
  excel::registerWorkbookLoader(excel::FileKind::unknown,
                                [&](const fs::path& file, const std::string&) {
                                  seen = file;
                                  auto book = std::make_unique<excel::Workbook>();
                                  book->name = "loaded";
                                  excel::Worksheet sheet;
                                  sheet.name = "S";
                                  sheet.data = std::make_shared<excel::MemorySheetData>(
                                      std::vector<std::vector<excel::MemorySheetData::StoredCell>>{
                                          {{excel::CellKind::text, 0, false, "v"}}});
                                  book->sheets.push_back(std::move(sheet));
                                  return book;
                                });
  writeText("data.bin", "\x01\x02");
  // Drive and folder are written in capitals and must still reach the fixture's "temp" folder.
  callMethod(getObject(excel_, "Workbooks"), "Open", {"C:\\TEMP\\data.bin"});
  EXPECT_EQ(seen, root() / "temp" / "data.bin");
  // The name comes from the workbook that the reader returned, which shows that this very object
  // became active.
  EXPECT_EQ(getProperty(getObject(excel_, "ActiveWorkbook"), "Name").asText(), "loaded");
  EXPECT_EQ(getProperty(getObject(excel_, "Workbooks"), "Count").asInteger(), 1);
}

TEST_F(Application, QuitDisconnectsTheApplicationAndEveryObjectFromIt) {
  loadText("H\r\n");
  // Both objects are fetched before quitting, to show that references already handed out are cut
  // off too.
  const DispatchPtr book = getObject(excel_, "ActiveWorkbook");
  const DispatchPtr books = getObject(excel_, "Workbooks");
  // Written in lower case: member names are matched without regard to case.
  callMethod(excel_, "quit");
  const std::string gone = "The object invoked has disconnected from its clients";
  EXPECT_EQ(errorOf([&] { getObject(excel_, "Workbooks"); }), gone);
  EXPECT_EQ(errorOf([&] { getProperty(books, "Count"); }), gone);
  std::string name = (root() / "late.xlsx").string();
  EXPECT_EQ(errorOf([&] { callMethod(book, "SaveAs", {Variant::byRef(name)}); }), gone);
  EXPECT_FALSE(fs::exists(name));
  // Names are still resolved first.
  EXPECT_EQ(errorOf([&] { callMethod(excel_, "Nothing"); }),
            "Method 'Nothing' not supported by automation object");
}

// Replaces the desktop opener with one that records the files, so no viewer starts. Showing itself
// stays off until a test switches it on.
class Showing : public Application {
 protected:
  void SetUp() override {
    Application::SetUp();
    setDesktopOpener([this](const fs::path& file) { shown_.push_back(file); });
  }
  void TearDown() override {
    // The opener refers to this fixture object, so it has to be taken back before the object goes.
    setDesktopOpener({});
    setDesktopShowingEnabled(false);
    // Private copies may lie in /tmp, outside the folder of the test, so they are removed here.
    // Other names, such as saved.xlsx, are left alone.
    for (const fs::path& file : shown_)
      if (file.filename().string().starts_with("kestrel-")) fs::remove(file);
    Application::TearDown();
  }
  std::vector<fs::path> shown_;
  // These give each test one X display, no Wayland display and no runtime folder. A ScopedEnv in a
  // test body is destroyed before them, so the values are put back in reverse order.
  ScopedEnv display_{"DISPLAY", ":99"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
};

TEST_F(Showing, SwitchedOffShowsNothing) {
  loadText("H\r\n");
  // A display is set, but showing has not been switched on, and the display alone is not enough.
  setProperty(excel_, "Visible", Variant::boolean(true));
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Showing, WithoutADisplayShowsNothing) {
  setDesktopShowingEnabled(true);
  // An empty DISPLAY counts as no display. The runtime folder is set all the same, so it cannot be
  // the missing part.
  ScopedEnv noDisplay("DISPLAY", "");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (root() / "temp").c_str());
  loadText("H\r\n");
  setProperty(excel_, "Visible", Variant::boolean(true));
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Showing, ASavedWorkbookIsShownFromItsFile) {
  setDesktopShowingEnabled(true);
  loadText("H\r\n");
  std::string name = (root() / "saved.xlsx").string();
  saveAs({Variant::byRef(name)});
  // Setting False first shows nothing, so the single entry recorded below comes from the change to
  // True.
  setProperty(excel_, "Visible", Variant::boolean(false));
  EXPECT_TRUE(shown_.empty());
  setProperty(excel_, "Visible", Variant::boolean(true));
  EXPECT_EQ(shown_, std::vector<fs::path>{name});
}

TEST_F(Showing, AnUnsavedWorkbookIsShownFromAPrivateCopy) {
  setDesktopShowingEnabled(true);
  ScopedEnv runtime("XDG_RUNTIME_DIR", (root() / "temp").c_str());
  loadText("H\r\nunsaved\r\n");
  setProperty(excel_, "Visible", Variant::boolean(true));
  ASSERT_EQ(shown_.size(), 1u);
  // With XDG_RUNTIME_DIR set, the copy goes there and not to /tmp.
  EXPECT_EQ(shown_[0].parent_path(), root() / "temp");
  EXPECT_EQ(shown_[0].extension(), ".xlsx");
  struct stat info {};
  ASSERT_EQ(stat(shown_[0].c_str(), &info), 0);
  // Only the owner may read or write the copy, since it holds data that the user has not saved
  // anywhere.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(xlsx_inspect::XlsxFile(shown_[0]).cells().at("A2").value, "unsaved");
}

TEST_F(Showing, AChangeAfterTheSaveIsShownFromAPrivateCopy) {
  setDesktopShowingEnabled(true);
  loadText("H\r\n");
  std::string name = (root() / "saved.xlsx").string();
  saveAs({Variant::byRef(name)});
  // Selecting a cell already counts as a change, though no value differs, so the saved file no
  // longer stands for the workbook.
  callMethod(getProperty(excel_, "Range", {"A1"}).asObject(), "Select");
  setProperty(excel_, "Visible", Variant::boolean(true));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_NE(shown_[0], fs::path(name));
  // The fixture has removed XDG_RUNTIME_DIR, and /tmp is used in its place.
  EXPECT_EQ(shown_[0].parent_path(), fs::path("/tmp"));
}
