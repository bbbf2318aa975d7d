// Showing a file in the desktop's own program for it, the stand-in for making the spreadsheet
// application's window visible.
//
// The program is the desktop's default for the file's type (mimeapps.list and the .desktop
// entries of the XDG folders), else LibreOffice Calc, else xdg-open or gio. It is started
// detached (its own session, no zombie left, standard input and output on /dev/null, the file
// as one argument, no shell). Showing never fails the caller: when there is no display, no
// program, or the program ends with a failure, the user is told on standard error and, where
// notify-send exists, in a desktop notification, where the file is.
//
// Showing does nothing at all when it was switched off with setDesktopShowingEnabled(false),
// which every test does unless it points the layer at programs of its own
// (setDesktopPrograms).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

void setDesktopShowingEnabled(bool enabled);
bool desktopShowingEnabled();
// True when showing is switched on and a display is present.
bool desktopShowingAvailable();

// Replaces the whole showing (resolution and start) by `opener`; an empty function restores it.
// Lets tests see which file would be shown.
void setDesktopOpener(std::function<void(const std::filesystem::path&)> opener);

// The programs the layer starts: the command that shows a file (the file is appended) and the
// command that sends a notification (summary and body are appended). An empty command means
// none exists; a command whose program is not an executable file counts as none.
struct DesktopPrograms {
  std::vector<std::string> opener;
  std::vector<std::string> notifier;
};
// Replaces the looked-up programs by `programs` (tests point them at scripts of their own);
// std::nullopt restores the look-up.
void setDesktopPrograms(std::optional<DesktopPrograms> programs);

// What happened when a file was handed to the desktop. `started` means the program was started;
// whether it then shows the file is learnt only later (a failure then still tells the user).
enum class ShowOutcome { switchedOff, noDisplay, noProgram, started };

// Hands `file` to the desktop as described above. Never throws.
ShowOutcome showOnDesktop(const std::filesystem::path& file);

// The command that would show `file`: the desktop's default program for its type, LibreOffice
// Calc, xdg-open or gio, the first whose program exists, with the file in it as one argument.
// Empty when none exists.
std::vector<std::string> openerCommandFor(const std::filesystem::path& file);

// Splits the Exec value of a .desktop entry into arguments (its quoting rules) and puts `file`
// in place of the file field codes (%f %F %u %U), or after the last argument when there is none;
// other field codes are dropped. Empty when the value is malformed.
std::vector<std::string> desktopExecCommand(std::string_view exec,
                                            const std::filesystem::path& file);

// Creates an empty file readable and writable by the user only, in $XDG_RUNTIME_DIR (or /tmp),
// named kestrel-XXXXXX<suffix>; throws AutomationError with the system's message on failure.
std::filesystem::path createPrivateTempFile(std::string_view suffix);

}  // namespace automation
