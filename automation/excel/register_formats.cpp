/*
 * Registers the workbook readers, then the dBASE IV saver, under a once flag; concurrent callers
 * wait until the first has finished.
 */
#include "automation/excel/register_formats.h"

#include <mutex>

#include "automation/excel/dbase_saver.h"
#include "automation/excel/file_formats.h"
#include "automation/readers/register.h"

namespace automation::excel {

void registerStandardFormats() {
  static std::once_flag once;
  std::call_once(once, [] {
    readers::registerWorkbookReaders();
    registerSheetSaver(kFormatDbase4, saveDbase4);
  });
}

}  // namespace automation::excel
