/*
 * Saves a workbook by building the package in a temporary file next to the target and renaming it
 * over the target. The target is checked first; then the temporary file is created, written,
 * synced, closed and renamed, in that order. If a step before the rename throws, the destructor of
 * SiblingTempFile deletes the partial file and the old target stays as it was.
 */
#include "automation/excel/xlsx_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "automation/automation_error.h"
#include "platform/paths.h"

namespace automation::excel {

namespace {

// A temporary file beside `target` that no one else uses; removed again unless released.
class SiblingTempFile {
 public:
  // The name joins the process id with a counter shared by all saves in this process, and O_EXCL
  // refuses a name that already exists. Failure is not thrown: path() is then empty and error()
  // holds the errno.
  SiblingTempFile(const std::filesystem::path& target, bool privateFile) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = folder / (".kestrel-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                        ".xlsx.tmp");
      const int fd =
          open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateFile ? 0600 : 0666);
      if (fd >= 0) {
        // The umask can take bits away from the mode given to open, so the exact mode is set again
        // here.
        if (privateFile) fchmod(fd, 0600);
        close(fd);
        return;
      }
      // Only a name that is already taken is worth another try.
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

}  // namespace

void saveXlsx(const Workbook& book, const std::filesystem::path& target,
              const std::string& shownName, bool privateFile) {
  saveXlsx(book, target, shownName, privateFile, platform::realFileSystem(), PackageOptions{});
}

void saveXlsx(const Workbook& book, const std::filesystem::path& target,
              const std::string& shownName, bool privateFile, platform::FileSystem& files,
              const PackageOptions& options) {
  auto cannotSave = [&](const std::string& reason) {
    return AutomationError::application("'" + shownName + "' cannot be saved: " + reason);
  };
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) throw cannotSave(std::strerror(EISDIR));
  if (platform::fileInUse(target.string())) throw cannotSave(std::strerror(EBUSY));
  SiblingTempFile temp(target, privateFile);
  if (temp.path().empty()) throw cannotSave(std::strerror(temp.error()));
  try {
    std::unique_ptr<platform::File> file = files.open(temp.path(), platform::OpenMode::readWrite);
    writeXlsxPackage(book, *file, shownName, options);
    file->sync();
    file->close();
    // The same folder normally means the same file system, so the rename replaces the target in
    // one step. The sync before it puts the contents on disk before the name points to them.
    files.rename(temp.path(), target);
  } catch (const platform::FileError& error) {
    throw cannotSave(std::strerror(error.errorNumber()));
  } catch (const std::bad_alloc&) {
    throw cannotSave(std::strerror(ENOMEM));
  }
  temp.release();
}

}  // namespace automation::excel
