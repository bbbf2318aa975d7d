/*
 * Gets a saved file in front of the user by starting a separate viewer process, and tells the user
 * where the file is when that fails. showOnDesktop copies the two hooks under hookMutex, then
 * either calls the custom opener or works out a command: the extension gives a MIME type, the
 * desktop's lists give entry ids, an entry's Exec value gives the words and PATH gives the
 * executable. Texts and argument arrays are built before the first fork, because the forked
 * children must not allocate. The watcher process, not the caller, learns whether the viewer
 * failed.
 */
#include "automation/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "automation/automation_error.h"

namespace automation {

namespace {

namespace fs = std::filesystem;
using Command = std::vector<std::string>;

// Atomic because it is read without hookMutex; the two hooks below are larger objects that are
// copied or replaced under the lock.
std::atomic<bool> showingEnabled{true};
std::mutex hookMutex;

// Hands out a reference to the one shared object, so callers hold hookMutex while they use it.
std::function<void(const fs::path&)>& customOpener() {
  static std::function<void(const fs::path&)> opener;
  return opener;
}

std::optional<DesktopPrograms>& customPrograms() {
  static std::optional<DesktopPrograms> programs;
  return programs;
}

// An unset variable and an empty one look the same to callers, which then take their fallback.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty parts are dropped: "a;;b;" gives "a" and "b".
std::vector<std::string> splitList(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator find returns npos, which min turns into the text's end; start
    // then becomes size + 1 and ends the loop.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched.
std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// --- Where the desktop keeps its choices (XDG base directories) --------------------------------

std::vector<fs::path> folders(const char* variable, const char* fallback) {
  std::string value = environmentValue(variable);
  if (value.empty()) value = fallback;
  std::vector<fs::path> result;
  // Relative paths are skipped, as the XDG rules ask. A variable holding nothing else gives no
  // folders at all, since the fallback replaces only an empty value.
  for (const std::string& part : splitList(value, ':'))
    if (!part.empty() && part.front() == '/') result.emplace_back(part);
  return result;
}

// A relative value counts as unset. Without HOME the result is an empty path, which the callers
// test for and leave out.
fs::path homeFolder(const char* variable, const char* underHome) {
  const std::string value = environmentValue(variable);
  if (!value.empty() && value.front() == '/') return value;
  const std::string home = environmentValue("HOME");
  return home.empty() ? fs::path() : fs::path(home) / underHome;
}

// Application folders, most important first.
std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> result;
  if (fs::path home = homeFolder("XDG_DATA_HOME", ".local/share"); !home.empty())
    result.push_back(home / "applications");
  for (const fs::path& folder : folders("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
    result.push_back(folder / "applications");
  return result;
}

// The order is the precedence: the user's configuration, the system's, then the application
// folders. desktopIdsFor keeps this order, so an earlier list wins.
std::vector<fs::path> mimeappsLists() {
  std::vector<fs::path> result;
  if (fs::path home = homeFolder("XDG_CONFIG_HOME", ".config"); !home.empty())
    result.push_back(home / "mimeapps.list");
  for (const fs::path& folder : folders("XDG_CONFIG_DIRS", "/etc/xdg"))
    result.push_back(folder / "mimeapps.list");
  for (const fs::path& folder : applicationFolders()) result.push_back(folder / "mimeapps.list");
  return result;
}

// The key/value lines of one [group] of an ini-style file; empty when the file cannot be read.
std::vector<std::pair<std::string, std::string>> iniGroup(const fs::path& file,
                                                          std::string_view group) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(file);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Judged anew at each header, so keys of a later group such as an entry's extra actions,
      // which may have an Exec of their own, are not mixed in.
      inGroup = line == "[" + std::string(group) + "]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inGroup || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Blanks around the equals sign belong to neither side: "Exec = calc %f" gives the key "Exec"
    // and the value "calc %f".
    std::size_t valueStart = equals + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    entries.emplace_back(std::move(key), line.substr(valueStart));
  }
  return entries;
}

// The first of several equal keys wins; a missing key and an empty value both give an empty
// string.
std::string iniValue(const std::vector<std::pair<std::string, std::string>>& entries,
                     std::string_view key) {
  for (const auto& [name, value] : entries)
    if (name == key) return value;
  return {};
}

// An empty result for other extensions makes desktopIdsFor return no ids, so openerCommandFor goes
// straight on to its fixed candidates.
std::string mimeTypeFor(const fs::path& file) {
  const std::string extension = lowerCase(file.extension().string());
  if (extension == ".xlsx")
    return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (extension == ".xls") return "application/vnd.ms-excel";
  if (extension == ".ods") return "application/vnd.oasis.opendocument.spreadsheet";
  if (extension == ".csv") return "text/csv";
  if (extension == ".dbf") return "application/x-dbf";
  return {};
}

// Desktop entry ids for `mimeType`: the defaults the user and the system chose, then every
// program that says it handles the type.
std::vector<std::string> desktopIdsFor(const std::string& mimeType) {
  std::vector<std::string> ids;
  if (mimeType.empty()) return ids;
  // An id keeps its first, most important place: "a;b" followed by "b;c" gives a, b, c.
  auto add = [&](const std::string& list) {
    for (const std::string& id : splitList(list, ';'))
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // Each kind of source gets a full pass of its own, so a default from the least important list
  // still comes before an added association from the first one.
  for (const fs::path& list : mimeappsLists())
    add(iniValue(iniGroup(list, "Default Applications"), mimeType));
  for (const fs::path& list : mimeappsLists())
    add(iniValue(iniGroup(list, "Added Associations"), mimeType));
  for (const fs::path& folder : applicationFolders())
    add(iniValue(iniGroup(folder / "mimeinfo.cache", "MIME Cache"), mimeType));
  return ids;
}

// The first folder holding the id wins, so a user's entry hides the system's entry of the same
// name. If that entry is marked Hidden, openerCommandFor moves on to the next id, not to the
// hidden-over file.
fs::path desktopFileFor(const std::string& id) {
  for (const fs::path& folder : applicationFolders()) {
    std::error_code error;
    if (fs::is_regular_file(folder / id, error)) return folder / id;
  }
  return {};
}

// The executable a command's first word names: itself when it holds a slash, else the first
// match on $PATH. Empty when there is none.
std::string executablePath(const std::string& program) {
  // The regular-file test is needed because X_OK also holds for a directory that may be searched.
  // The error_code form turns a missing file into false instead of an exception.
  auto executable = [](const fs::path& candidate) {
    std::error_code error;
    return fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0;
  };
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return executable(program) ? program : "";
  std::string path = environmentValue("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& folder : splitList(path, ':'))
    if (executable(fs::path(folder) / program)) return (fs::path(folder) / program).string();
  return {};
}

// `command` with its program made an absolute path; empty when the program does not exist.
Command resolved(Command command) {
  // front() on an empty vector is undefined, so an empty command returns before it.
  if (command.empty()) return command;
  command.front() = executablePath(command.front());
  if (command.front().empty()) command.clear();
  return command;
}

// The general escapes of a .desktop value (\s \n \t \r \\).
std::string unescapeDesktopValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Unknown escapes keep their backslash, because the quoting rules of Exec are a second
        // layer: a \" passes through here and is undone by desktopExecCommand.
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

Command commandFromDesktopFile(const fs::path& entryFile, const fs::path& file) {
  const auto entry = iniGroup(entryFile, "Desktop Entry");
  // An empty command means that this entry cannot be used, and the caller then tries its next
  // candidate.
  if (iniValue(entry, "Hidden") == "true") return {};
  if (const std::string tryExec = iniValue(entry, "TryExec");
      !tryExec.empty() && executablePath(tryExec).empty())
    return {};
  // The order matters: the general escapes are undone first, then the value is split into words,
  // and last the first word is looked up.
  return resolved(desktopExecCommand(unescapeDesktopValue(iniValue(entry, "Exec")), file));
}

// --- Starting programs detached ---------------------------------------------------------------

// Arguments in the form execv wants, built before fork so that the children only make calls
// that are safe between fork and exec.
struct PreparedCommand {
  // argv_ points into the strings of words_, so the words are moved in before the pointers are
  // taken. Pass the object by reference: a copy's argv_ would still point into the source's
  // strings.
  explicit PreparedCommand(Command words) : words_(std::move(words)) {
    for (std::string& word : words_) argv_.push_back(word.data());
    // execv finds the end of the arguments by this null pointer.
    argv_.push_back(nullptr);
  }
  bool empty() const { return words_.empty(); }
  char* const* argv() const { return argv_.data(); }

 private:
  Command words_;
  std::vector<char*> argv_;
};

// A signal can interrupt waitpid, which is then repeated; on another error status keeps the value
// the caller gave it.
void waitFor(pid_t child, int* status) {
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

// In a child: standard input and output on /dev/null, no descriptor of the program's own
// beyond standard error, then the program. Only async-signal-safe calls.
[[noreturn]] void execWithQuietStreams(const PreparedCommand& command) {
  const int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
  }
  // Comes after dup2 so that it closes the spare /dev/null descriptor too, along with files and
  // connections inherited from the program.
  close_range(3, ~0U, 0);
  execv(command.argv()[0], command.argv());
  // Reached only when execv failed. _exit skips the exit handlers and the flushing of stdio
  // buffers copied from the parent; the status 127 makes runToSuccess report failure.
  _exit(127);
}

// Runs `command` and waits for it; true when it ran and exited with status 0. For the
// detached watcher only (async-signal-safe).
bool runToSuccess(const PreparedCommand& command) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) execWithQuietStreams(command);
  int status = 0;
  waitFor(child, &status);
  // A viewer ended by a signal did not exit by itself and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// write may take only part of the text, so the rest is sent in further rounds. Other errors end it
// silently, as standard error is itself the place for reports.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// Starts `opener` (may be empty) in a session of its own through a short-lived middle process
// that is reaped at once, so no zombie is left. A watcher waits for the opener; when it cannot
// be started or fails, the watcher writes `notice` to standard error and sends `notification`.
void startDetached(const PreparedCommand& opener, const std::string& notice,
                   const PreparedCommand& notification) {
  // With nothing to open, the notice goes out at once and the notifier takes the opener's place.
  // That inner call has a non-empty opener and no notification, so the recursion stops after one
  // level.
  if (opener.empty()) {
    writeAll(STDERR_FILENO, notice);
    if (!notification.empty()) startDetached(notification, {}, PreparedCommand({}));
    return;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    // The notification is left out here because it would need a fork as well.
    writeAll(STDERR_FILENO, notice);
    return;
  }
  if (middle == 0) {
    // The new session keeps a hang-up of the program's terminal from reaching the viewer. setsid
    // works here because a freshly forked child does not lead a process group.
    setsid();
    const pid_t watcher = fork();
    // The middle process leaves at once, so the watcher is adopted by the system, which reaps it
    // later.
    if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
    if (!runToSuccess(opener)) {
      writeAll(STDERR_FILENO, notice);
      if (!notification.empty()) runToSuccess(notification);
    }
    _exit(0);
  }
  int status = 0;
  // This wait is short: it lasts until the middle process has forked, not until the viewer closes.
  waitFor(middle, &status);
}

std::string programName() {
  const std::string name = program_invocation_short_name;
  return name.empty() ? "kestrel" : name;
}

// The opener already contains the file, while the notifier still lacks its summary and body, which
// showOnDesktop appends.
DesktopPrograms lookedUpPrograms(const fs::path& file) {
  DesktopPrograms programs;
  programs.opener = openerCommandFor(file);
  if (std::string notifier = executablePath("notify-send"); !notifier.empty())
    programs.notifier = {notifier, "--app-name=" + programName(), "--icon=x-office-spreadsheet"};
  return programs;
}

}  // namespace

void setDesktopShowingEnabled(bool enabled) {
  showingEnabled = enabled;
}

bool desktopShowingEnabled() {
  return showingEnabled;
}

// Looks only at the environment; no connection to the display is tried.
bool desktopShowingAvailable() {
  return showingEnabled &&
         (!environmentValue("DISPLAY").empty() || !environmentValue("WAYLAND_DISPLAY").empty());
}

// Takes the lock because showOnDesktop may be copying the function on another thread.
void setDesktopOpener(std::function<void(const fs::path&)> opener) {
  std::lock_guard lock(hookMutex);
  customOpener() = std::move(opener);
}

void setDesktopPrograms(std::optional<DesktopPrograms> programs) {
  std::lock_guard lock(hookMutex);
  customPrograms() = std::move(programs);
}

// Scans the value once, with inWord marking an open argument and quoted a quoted stretch. For
// "calc --view %U" and /tmp/a b.ods the words are calc, --view and /tmp/a b.ods: the path is
// appended to the word without being scanned, so its blank does not split it.
std::vector<std::string> desktopExecCommand(std::string_view exec, const fs::path& file) {
  Command words;
  std::string word;
  bool inWord = false, quoted = false, fileUsed = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        // Inside quotes a backslash vanishes only before one of these four characters; before
        // others it stays in the word.
        word += exec[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else if (c == '"') {
      // A quote may open in the middle of a word, so a"b c"d becomes the single argument ab cd.
      quoted = inWord = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      const char code = exec[++i];
      inWord = true;
      if (code == '%') {
        word += '%';
      } else if (std::string_view("fFuU").find(code) != std::string_view::npos && !fileUsed) {
        // The file goes in once; a second file code falls through and is dropped like the other
        // codes.
        word += file.string();
        fileUsed = true;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  // A quote still open at the end makes the value malformed, and no command is better than one cut
  // at the wrong place.
  if (quoted) return {};
  if (inWord && !word.empty()) words.push_back(word);
  // A field code standing alone that expanded to nothing leaves no empty argument behind.
  std::erase(words, std::string());
  if (words.empty()) return {};
  // Tested after the empty words are gone: "calc %i" leaves calc alone, and the file becomes its
  // second argument.
  if (!fileUsed) words.push_back(file.string());
  return words;
}

// Tries candidates until one yields a command whose program exists, so a default left behind by a
// removed program does not stop the search.
std::vector<std::string> openerCommandFor(const fs::path& file) {
  for (const std::string& id : desktopIdsFor(mimeTypeFor(file))) {
    if (const fs::path entry = desktopFileFor(id); !entry.empty())
      if (Command command = commandFromDesktopFile(entry, file); !command.empty()) return command;
  }
  if (const fs::path calc = desktopFileFor("libreoffice-calc.desktop"); !calc.empty())
    if (Command command = commandFromDesktopFile(calc, file); !command.empty()) return command;
  for (Command command : {Command{"localc", file.string()}, Command{"xdg-open", file.string()},
                          Command{"gio", "open", file.string()}})
    if (Command found = resolved(std::move(command)); !found.empty()) return found;
  return {};
}

ShowOutcome showOnDesktop(const fs::path& file) {
  if (!showingEnabled) return ShowOutcome::switchedOff;
  std::function<void(const fs::path&)> opener;
  std::optional<DesktopPrograms> custom;
  {
    // Copies are taken in a scope of their own, so the opener runs without the lock and may itself
    // call setDesktopOpener without a deadlock.
    std::lock_guard lock(hookMutex);
    opener = customOpener();
    custom = customPrograms();
  }
  const bool display = desktopShowingAvailable();
  if (opener) {
    if (!display) return ShowOutcome::noDisplay;
    opener(file);
    return ShowOutcome::started;
  }
  try {
    DesktopPrograms programs = custom ? *custom : lookedUpPrograms(file);
    // Custom commands lack the file, so it is appended after the lookup; looked-up ones already
    // hold it and must not get it twice.
    if (custom && !programs.opener.empty()) {
      programs.opener = resolved(std::move(programs.opener));
      if (!programs.opener.empty()) programs.opener.push_back(file.string());
    }
    programs.notifier = resolved(std::move(programs.notifier));
    // An empty opener sends startDetached down its direct path: the notice and notification still
    // go out, but no viewer is started.
    if (!display) programs.opener.clear();

    const std::string where = file.string();
    std::string reason;
    if (!display)
      reason = "there is no display to show it on";
    else if (programs.opener.empty())
      reason = "no program was found to show it";
    else
      reason = fs::path(programs.opener.front()).filename().string() + " could not show it";
    // Written in advance although a successful viewer never needs it, since the watcher cannot
    // build strings after the fork.
    const std::string notice = programName() + ": " + where + " is saved; " + reason + "\n";
    Command notification;
    if (!programs.notifier.empty()) {
      notification = programs.notifier;
      notification.push_back(where + " is saved");
      notification.push_back("The file is saved, but " + reason + ".");
    }
    // The constructor takes its words by value, so programs.opener is still intact for the result
    // below.
    const PreparedCommand preparedOpener(programs.opener);
    const PreparedCommand preparedNotification(notification);
    startDetached(preparedOpener, notice, preparedNotification);
    if (!display) return ShowOutcome::noDisplay;
    return programs.opener.empty() ? ShowOutcome::noProgram : ShowOutcome::started;
  } catch (const std::exception&) {
    // Running short of memory while preparing: the file is saved, only not shown.
    return ShowOutcome::noProgram;
  }
}

fs::path createPrivateTempFile(std::string_view suffix) {
  std::string folder = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) folder = runtime;
  // The six X must stand directly before the suffix; mkstemps finds them by the suffix length, 5
  // for ".xlsx".
  std::string pattern = folder + "/kestrel-XXXXXX" + std::string(suffix);
  // The chosen name is written over the X in pattern itself, which is why pattern is what is
  // returned. The call creates the file and never reuses an existing one.
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw AutomationError::fromErrno(errno);
  // mkstemps creates the file 0600 already; make sure whatever the platform does.
  fchmod(fd, S_IRUSR | S_IWUSR);
  // Only the name goes back to the caller; the file stays on disk until someone deletes it.
  close(fd);
  return pattern;
}

}  // namespace automation
