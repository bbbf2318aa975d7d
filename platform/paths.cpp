/*
 * Maps drive-letter paths to native ones and builds the file checks and deletion on that mapping.
 * Each file service first passes its path through toNativePath, which starts at driveRoot's folder
 * and adds the parts one by one, matching each against the disk. The configured roots are shared
 * between threads under rootsMutex, while the pause switch is a separate atomic.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::mutex rootsMutex;
std::map<char, fs::path>& roots() {
  static std::map<char, fs::path> map;
  return map;
}
std::atomic<bool> pausesEnabled{true};

bool heldOpen(const fs::path& native) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(native.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  // Zeroed fields matter: l_pid must be 0 for this command, and l_start and l_len of 0 cover the
  // whole file.
  struct flock probe {};
  // A write lock conflicts with shared and exclusive locks alike, so the probe finds either kind.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return ::fcntl(file.fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

fs::path dataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "share";
  return fs::temp_directory_path();
}

bool hasDriveLetter(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// Picks the existing entry of `folder` whose name equals `name` ignoring case; `name` otherwise.
fs::path matchCase(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (fs::exists(folder / name, ec)) return folder / name;
  // If the folder can't be read, the loop is skipped and the name is kept as given, so paths yet
  // to be created still map.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string candidate = it->path().filename().string();
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(candidate[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return it->path();
  }
  return folder / name;
}

}  // namespace

fs::path driveRoot(char letter) {
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  {
    std::lock_guard lock(rootsMutex);
    if (auto it = roots().find(key); it != roots().end()) return it->second;
  }
  // Worked out afresh on each call and not stored in the map, so a later setDriveRoot or
  // environment change takes effect.
  return dataHome() / "kestrel" /
         std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key))));
}

void setDriveRoot(char letter, const fs::path& folder) {
  std::lock_guard lock(rootsMutex);
  roots()[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = folder;
}

void resetDriveRoots() {
  std::lock_guard lock(rootsMutex);
  roots().clear();
}

fs::path toNativePath(std::string_view path) {
  if (!hasDriveLetter(path)) return fs::path(std::string(path));
  fs::path result = driveRoot(path[0]);
  std::string_view rest = path.substr(2);
  std::string part;
  // With "c:\temp\..\a.txt" the result goes root, root/temp, root, root/a.txt. Empty parts from
  // leading or doubled separators are skipped.
  auto flush = [&] {
    if (part.empty()) return;
    if (part == "..") {
      // Never climb above the drive's root.
      if (result != driveRoot(path[0])) result = result.parent_path();
    } else if (part != ".") {
      result = matchCase(result, part);
    }
    part.clear();
  };
  for (char c : rest) {
    if (c == '\\' || c == '/') flush();
    else part += c;
  }
  // The last part has no separator after it to trigger the flush.
  flush();
  return result;
}

bool deleteFile(std::string_view path) {
  std::error_code ec;
  const fs::path native = toNativePath(path);
  // The directory test comes first because fs::remove would also delete an empty folder.
  if (fs::is_directory(native, ec) || heldOpen(native)) return false;  // an open table stays
  // A missing file gives false without setting an error.
  return fs::remove(native, ec) && !ec;
}

bool fileInUse(std::string_view path) {
  return heldOpen(toNativePath(path));
}

bool fileExists(std::string_view path) {
  std::error_code ec;
  return fs::is_regular_file(toNativePath(path), ec);
}

void sleepMilliseconds(int milliseconds) {
  // The switch is read once, before sleeping, so turning pauses off doesn't shorten one already
  // running.
  if (pausesEnabled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void setPausesEnabled(bool enabled) {
  pausesEnabled.store(enabled);
}

}  // namespace platform
