// The spreadsheet export's stages after the answer table, timed one by one on a table already
// written: the staging text from the answer table, the text's load, and the workbook's save.
// Prints wall and CPU seconds (all threads) per stage, best of the runs asked for; the load is
// timed alone and again within the load and save the export makes.
//
//   xlsx_export_stages <answer.dbf> <scratch folder> [runs]
//
// The answer table of a real export is what `kestrel-transfer export ALIAS TABLE --to x.dbf`
// writes; the scratch folder takes the staging text and the workbook.
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "automation/excel/text_sheet.h"
#include "dataaccess/dataaccess.h"
#include "dbengine/session.h"
#include "main_window/staging_file.h"
#include "main_window/transfers.h"

namespace {

namespace fs = std::filesystem;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double wall = 1e9;
  double cpu = 1e9;
};

void timeStage(Timing& best, const std::function<void()>& stage) {
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  stage();
  const double cpu = cpuSeconds() - cpuStart;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
  best.wall = std::min(best.wall, wall.count());
  best.cpu = std::min(best.cpu, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <answer.dbf> <scratch folder> [runs]\n", argv[0]);
    return 2;
  }
  QCoreApplication application(argc, argv);
  const fs::path answer = fs::absolute(argv[1]);
  const fs::path scratch = fs::absolute(argv[2]);
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fs::create_directories(scratch);
  dbengine::Configuration config;
  config.drives['C'] = scratch;
  dbengine::Session::instance().start(config);

  const main_window::ScratchNames names = main_window::ScratchNames::inFolder(scratch.string());
  const std::string workbook = (scratch / "out.xlsx").string();
  Timing staging, load, save;
  for (int run = 0; run < runs; ++run) {
    timeStage(staging, [&] {
      dataaccess::TTable table(QStringLiteral("Table2"));
      table.setTableType(dataaccess::TTable::TableType::ttDBase);
      table.setDatabaseName(QString::fromStdString(answer.parent_path().string()));
      table.setTableName(QString::fromStdString(answer.filename().string()));
      table.open();
      WriteTabSeparatedFile(table, names.stagingText);
    });
    const auto textBytes = fs::file_size(names.stagingText);
    // A copy of the staging text to look at, as the save deletes it.
    if (run == 0 && std::getenv("XLSX_STAGES_KEEP_TEXT"))
      fs::copy_file(names.stagingText, scratch / "staging-copy.txt",
                    fs::copy_options::overwrite_existing);
    timeStage(load, [&] {
      const auto sheet = automation::excel::TextSheetData::load(
          names.stagingText, "tmp.txt", platform::currentRegionalSettings());
      if (sheet->rowCount() == 0) std::abort();
    });
    timeStage(save, [&] {
      std::string fileName = workbook;
      main_window::SaveStagingTextAsWorkbook(fileName, names);
    });
    if (run == 0)
      std::printf("staging text %ju bytes, workbook %ju bytes\n",
                  static_cast<std::uintmax_t>(textBytes),
                  static_cast<std::uintmax_t>(fs::file_size(workbook)));
  }
  std::printf("staging text: wall %.2f s, cpu %.2f s\n", staging.wall, staging.cpu);
  std::printf("load alone:   wall %.2f s, cpu %.2f s\n", load.wall, load.cpu);
  std::printf("load + save:  wall %.2f s, cpu %.2f s\n", save.wall, save.cpu);
  dbengine::Session::instance().stop();
  return 0;
}
