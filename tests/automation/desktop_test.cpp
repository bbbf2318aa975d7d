// The desktop layer: which program shows a file (the desktop's choices in a private XDG tree),
// the Exec line of a .desktop entry, and starting the program detached. Every program started
// here is a script of the test's own.
#include "automation/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using automation::desktopExecCommand;
using automation::openerCommandFor;
using automation::ShowOutcome;
using Command = std::vector<std::string>;

// Sets an environment variable for the lifetime of the object and then puts the earlier state
// back. Copying is deleted because a copy would restore the variable a second time.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may not stay valid
    // after the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;
  ~EnvironmentValue() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty text: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

// Creates missing parent folders first. The temporary stream closes at the end of its statement,
// so the file is complete when the next step reads or runs it.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The permissions are what make the script count as a program; owner_all gives its owner read,
// write and execute.
void writeScript(const fs::path& file, const std::string& body) {
  writeFile(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty text, so a missing record shows up as a failed
// comparison.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Exec lines -------------------------------------------------------------------------------

struct ExecCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  const char* exec;
  Command expected;  // FILE: the file's full name
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ExecCase& c, std::ostream* os) {
  *os << c.name;
}

class DesktopExec : public testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExec, GivesTheArgumentsWithTheFileAsOne) {
  // The blanks and the $(x) would come out split or expanded if the name went through a shell or
  // were joined into the line before splitting. The file need not exist.
  const fs::path file = "/home/me/my book $(x).xlsx";
  Command expected = GetParam().expected;
  for (std::string& word : expected)
    if (word == "FILE") word = file.string();
  EXPECT_EQ(desktopExecCommand(GetParam().exec, file), expected);
}

// In EscapesInQuotes the line reads env "A=\$HOME \"x\"" calc %f once C++ has taken its own
// escapes; the backslashes go and $HOME stays literal. A doubled percent sign gives one, a second
// file code adds nothing, and a line that cannot be split or is empty gives an empty command.
INSTANTIATE_TEST_SUITE_P(
    Lines, DesktopExec,
    testing::Values(
        ExecCase{"UrlList", "libreoffice --calc %U", {"libreoffice", "--calc", "FILE"}},
        ExecCase{"SingleFile", "gnumeric %f", {"gnumeric", "FILE"}},
        ExecCase{"NoFieldCodeAppends", "localc", {"localc", "FILE"}},
        ExecCase{"OtherCodesDropped", "calc %i %c %k %F", {"calc", "FILE"}},
        ExecCase{"QuotedProgram", "\"/opt/my calc/bin\" %f", {"/opt/my calc/bin", "FILE"}},
        ExecCase{"EscapesInQuotes",
                 "env \"A=\\$HOME \\\"x\\\"\" calc %f",
                 {"env", "A=$HOME \"x\"", "calc", "FILE"}},
        ExecCase{"PercentSign", "calc --zoom=100%% %f", {"calc", "--zoom=100%", "FILE"}},
        ExecCase{"OnlyTheFirstFileCode", "calc %f %F", {"calc", "FILE"}},
        ExecCase{"UnterminatedQuote", "calc \"%f", {}}, ExecCase{"Empty", "", {}}),
    [](const testing::TestParamInfo<ExecCase>& info) { return info.param.name; });

// ---- Which program ----------------------------------------------------------------------------

class DesktopProgramChoice : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // folders. The folder is removed first in case an earlier process with the same id left one
    // behind.
    root_ =
        fs::temp_directory_path() / ("kestrel-desktop-test-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
  }
  // The program choice and the switch outlive the fixture, so they are reset here for the next
  // test. The environment comes back a little later, when environment_ is destroyed with the
  // fixture.
  void TearDown() override {
    automation::setDesktopPrograms(std::nullopt);
    automation::setDesktopShowingEnabled(false);
    fs::remove_all(root_);
  }
  // A desktop whose only folders are under root_: nothing of the machine's own is found.
  void isolate() {
    environment_.emplace_back("HOME", (root_ / "home").string());
    environment_.emplace_back("XDG_CONFIG_HOME", (root_ / "config").string());
    environment_.emplace_back("XDG_CONFIG_DIRS", (root_ / "etc").string());
    environment_.emplace_back("XDG_DATA_HOME", (root_ / "data").string());
    environment_.emplace_back("XDG_DATA_DIRS", (root_ / "share").string());
    // With PATH cut down to root_/bin, a program exists for these tests just when they write a
    // script there. The scripts still start because their first line names /bin/sh in full.
    environment_.emplace_back("PATH", (root_ / "bin").string());
  }
  fs::path root_;
  // A std::vector would not compile here, as growing it needs a copy or move that EnvironmentValue
  // does not have.
  std::list<EnvironmentValue> environment_;  // never moved: each restores its value once
};

constexpr const char* kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

TEST_F(DesktopProgramChoice, TheUsersDefaultForTheTypeComesFirst) {
  isolate();
  writeScript(root_ / "bin" / "sheets", "exit 0\n");
  writeScript(root_ / "bin" / "other", "exit 0\n");
  // The added association names a program that works too, so the expected answer shows that
  // default applications win over it. Names in a list are separated by semicolons and tried in
  // order.
  writeFile(root_ / "config" / "mimeapps.list",
            std::string("[Added Associations]\n") + kXlsxType + "=other.desktop;\n" +
                "[Default Applications]\n" + kXlsxType + "=gone.desktop;sheets.desktop;\n");
  // The first default has no entry; the second names a program that exists.
  writeFile(root_ / "data" / "applications" / "sheets.desktop",
            "[Desktop Entry]\nType=Application\nName=Sheets\nExec=sheets --view %f\n");
  writeFile(root_ / "share" / "applications" / "other.desktop",
            "[Desktop Entry]\nType=Application\nName=Other\nExec=other %U\n");
  const fs::path book = "/data/q1 report.xlsx";
  // The program is given with its full path, found through PATH, and the blank in the book's name
  // does not split it.
  EXPECT_EQ(openerCommandFor(book),
            (Command{(root_ / "bin" / "sheets").string(), "--view", book.string()}));
}

TEST_F(DesktopProgramChoice, AnEntryWhoseProgramIsMissingIsPassedOver) {
  isolate();
  writeScript(root_ / "bin" / "calc", "exit 0\n");
  writeFile(root_ / "etc" / "mimeapps.list",
            std::string("[Default Applications]\n") + kXlsxType + "=missing.desktop\n");
  // Exec names a program that exists, but TryExec does not, and that is enough to rule the entry
  // out.
  writeFile(root_ / "share" / "applications" / "missing.desktop",
            "[Desktop Entry]\nType=Application\nName=M\nTryExec=no-such-sheet\nExec=calc %f\n");
  writeFile(root_ / "share" / "applications" / "mimeinfo.cache",
            std::string("[MIME Cache]\n") + kXlsxType + "=calc.desktop;\n");
  writeFile(root_ / "share" / "applications" / "calc.desktop",
            "[Desktop Entry]\nType=Application\nName=Calc\nExec=calc %U\n");
  // The type is found from the extension although it is in capitals, and the name is passed on as
  // written. No xdg-open is in this PATH to stand in for a type that was not recognised.
  EXPECT_EQ(openerCommandFor("/x/b.XLSX"),
            (Command{(root_ / "bin" / "calc").string(), "/x/b.XLSX"}));
}

TEST_F(DesktopProgramChoice, WithoutADesktopChoiceXdgOpenShowsIt) {
  isolate();
  // No mimeapps.list, cache or entry is written, so nothing but this script can answer.
  writeScript(root_ / "bin" / "xdg-open", "exit 0\n");
  EXPECT_EQ(openerCommandFor("/x/b.xlsx"),
            (Command{(root_ / "bin" / "xdg-open").string(), "/x/b.xlsx"}));
}

TEST_F(DesktopProgramChoice, NothingWhenNoProgramExists) {
  isolate();
  // An empty command is the answer for no program; it is not an error.
  EXPECT_EQ(openerCommandFor("/x/b.xlsx"), Command{});
}

// ---- Starting it ------------------------------------------------------------------------------

TEST_F(DesktopProgramChoice, ShowingStartsTheProgramDetachedAndLeavesNoChild) {
  automation::setDesktopShowingEnabled(true);
  // The value has to be non-empty but need not name a running display, since the script draws
  // nothing.
  EnvironmentValue display("DISPLAY", ":99");
  const fs::path record = root_ / "record";
  // The sleep keeps the program running after showOnDesktop has returned, so the check for
  // children below means something. The record is written under another name and then moved, so
  // the waiting loop cannot see it half written.
  writeScript(root_ / "bin" / "opener", "sleep 1\nprintf '%s\\n' \"$#\" \"$1\" > '" +
                                            record.string() + ".part'\nmv '" + record.string() +
                                            ".part' '" + record.string() + "'\n");
  automation::setDesktopPrograms(
      automation::DesktopPrograms{{(root_ / "bin" / "opener").string()}, {}});
  const fs::path book = root_ / "a b.xlsx";
  EXPECT_EQ(automation::showOnDesktop(book), ShowOutcome::started);
  // The middle process is reaped before showOnDesktop returns; the program is not our child.
  int status = 0;
  // With WNOHANG a child still running would give 0 and a finished one its process id; -1 with
  // ECHILD means there is no child at all.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Waits at most 300 times 100 ms, about 30 seconds. If the record never comes, the comparison
  // after the loop fails on an empty text.
  for (int i = 0; i < 300 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The first line is the number of arguments: 1 shows that the name with its blank arrived whole.
  EXPECT_EQ(readFile(record), "1\n" + book.string() + "\n");
}

TEST_F(DesktopProgramChoice, OutcomeWithoutDisplayProgramOrSwitch) {
  // The program is missing throughout, so the outcomes also show the order of precedence: the
  // switch comes before everything, and a missing display before a missing program.
  automation::setDesktopPrograms(
      automation::DesktopPrograms{{(root_ / "bin" / "no-such-opener").string()}, {}});
  automation::setDesktopShowingEnabled(false);
  EXPECT_EQ(automation::showOnDesktop(root_ / "b.xlsx"), ShowOutcome::switchedOff);
  automation::setDesktopShowingEnabled(true);
  {
    // The inner block ends the life of this value, so DISPLAY is restored before it is set to
    // empty below.
    EnvironmentValue display("DISPLAY", ":99");
    EXPECT_EQ(automation::showOnDesktop(root_ / "b.xlsx"), ShowOutcome::noProgram);
  }
  // An empty value counts as no display. Both variables are cleared because the machine running
  // the test may have either one set.
  EnvironmentValue noDisplay("DISPLAY", "");
  EnvironmentValue noWayland("WAYLAND_DISPLAY", "");
  EXPECT_EQ(automation::showOnDesktop(root_ / "b.xlsx"), ShowOutcome::noDisplay);
}

}  // namespace
