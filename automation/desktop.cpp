#include "automation/desktop.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_error.h"

extern char** environ;

namespace automation {

namespace {

std::atomic<bool> showingEnabled{true};
std::mutex openerMutex;
std::function<void(const std::filesystem::path&)>& customOpener() {
  static std::function<void(const std::filesystem::path&)> opener;
  return opener;
}

bool hasValue(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Starts xdg-open without a shell and reaps it in the background so no zombie remains.
void spawnXdgOpen(const std::filesystem::path& file) {
  std::string program = "xdg-open";
  std::string argument = file.string();
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw AutomationError::fromErrno(rc);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void setDesktopShowingEnabled(bool enabled) {
  showingEnabled = enabled;
}

bool desktopShowingAvailable() {
  return showingEnabled && (hasValue("DISPLAY") || hasValue("WAYLAND_DISPLAY"));
}

void setDesktopOpener(std::function<void(const std::filesystem::path&)> opener) {
  std::lock_guard lock(openerMutex);
  customOpener() = std::move(opener);
}

void showOnDesktop(const std::filesystem::path& file) {
  if (!desktopShowingAvailable()) return;
  std::function<void(const std::filesystem::path&)> opener;
  {
    std::lock_guard lock(openerMutex);
    opener = customOpener();
  }
  if (opener)
    opener(file);
  else
    spawnXdgOpen(file);
}

std::filesystem::path createPrivateTempFile(std::string_view suffix) {
  std::string folder = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) folder = runtime;
  std::string pattern = folder + "/kestrel-XXXXXX" + std::string(suffix);
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw AutomationError::fromErrno(errno);
  // mkstemps creates the file 0600 already; make sure whatever the platform does.
  fchmod(fd, S_IRUSR | S_IWUSR);
  close(fd);
  return pattern;
}

}  // namespace automation
