/*
 * Tells a workbook file's kind from its first bytes or its extension, and keeps one process-wide
 * table of loaders by kind and savers by format code. Registering replaces whatever stood under
 * the same key. One mutex guards both maps; a lookup releases it before the caller runs the
 * function it got, so a loader or saver may itself register or look up.
 */
#include "automation/excel/file_formats.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>

#include "automation/excel/xlsx_saver.h"

namespace automation::excel {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<FileKind, WorkbookLoader> loaders;
  std::map<int, SheetSaver> savers;
  Registry() {
    savers[kFormatNormalWorkbook] = [](const Workbook& book, const std::filesystem::path& target,
                                       const std::string& shownName) {
      saveXlsx(book, target, shownName);
    };
  }
};

Registry& registry() {
  // Built on first use, which C++ makes safe across threads, so a registration made during static
  // initialization finds the maps ready.
  static Registry instance;
  return instance;
}

}  // namespace

FileKind fileKindOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return FileKind::unknown;
  unsigned char head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // A file shorter than eight bytes fails the read, yet gcount() still gives what arrived: three
  // bytes "a,b" match no signature and the extension decides.
  const std::streamsize got = in.gcount();
  if (got >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4)
    return FileKind::xlsx;
  constexpr unsigned char kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got == 8 && std::equal(head, head + 8, kCompound)) return FileKind::xls;
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".csv") return FileKind::csv;
  if (extension == ".txt" || extension == ".tab" || extension == ".prn") return FileKind::text;
  return FileKind::unknown;
}

void registerWorkbookLoader(FileKind kind, WorkbookLoader loader) {
  std::lock_guard lock(registry().mutex);
  registry().loaders[kind] = std::move(loader);
}

WorkbookLoader workbookLoaderFor(FileKind kind) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().loaders.find(kind);
  // The copy is made while the lock is held, so a later registration cannot alter what the caller
  // holds.
  return it == registry().loaders.end() ? WorkbookLoader() : it->second;
}

void registerSheetSaver(int formatCode, SheetSaver saver) {
  std::lock_guard lock(registry().mutex);
  registry().savers[formatCode] = std::move(saver);
}

SheetSaver sheetSaverFor(int formatCode) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().savers.find(formatCode);
  return it == registry().savers.end() ? SheetSaver() : it->second;
}

}  // namespace automation::excel
