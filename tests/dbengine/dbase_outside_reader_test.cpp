// Tables written by DbaseTableWriter as another program reads them: GDAL's ogrinfo (gdal-bin,
// installed by scripts/install-deps.sh) must open them and see our fields, values, nulls and
// code page.
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>

#include "dbase_test_support.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;

namespace {

// Runs ogrinfo on `path` (a folder we created, no shell metacharacters) and returns its output.
std::string ogrinfo(const std::filesystem::path& path) {
  const std::string command = "ogrinfo -ro -al '" + path.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> chunk{};
  while (pipe && ::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe.get()))
    out += chunk.data();
  return out;
}

bool haveOgrinfo() {
  return std::system("command -v ogrinfo >/dev/null 2>&1") == 0;
}

}  // namespace

TEST(DbaseOutsideReader, GdalReadsALevel4TableWithMemoAndCodePage) {
  if (!haveOgrinfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  ScratchFolder dir;
  auto w = DbaseTableWriter::create(dir / "t.dbf",
                                    {{"NAME", 'C', 12, 0},
                                     {"QTY", 'N', 5, 0},
                                     {"PRICE", 'N', 9, 2},
                                     {"OK", 'L', 1, 0},
                                     {"BORN", 'D', 8, 0},
                                     {"NOTE", 'M', 10, 0}},
                                    {.level = 4, .codePage = 1252});
  w->append({std::string("Crème"), std::int64_t{-42}, 12.5, true, Date{2024, 2, 29},
             std::string("memo")});
  w->append({Null{}, Null{}, Null{}, Null{}, Null{}, Null{}});
  w->commit();

  const std::string out = ogrinfo(dir / "t.dbf");
  for (const char* expected :
       {"Feature Count: 2", "NAME: String (12.0)", "QTY: Integer (5.0)", "PRICE: Real (9.2)",
        "BORN: Date", "NAME (String) = Crème", "QTY (Integer) = -42", "PRICE (Real) = 12.50",
        "OK (String) = T", "BORN (Date) = 2024/02/29", "QTY (Integer) = (null)",
        "PRICE (Real) = (null)"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
}

TEST(DbaseOutsideReader, GdalDecodesCyrillicFromTheSidecar) {
  if (!haveOgrinfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  ScratchFolder dir;
  auto w =
      DbaseTableWriter::create(dir / "ru.dbf", {{"T", 'C', 10, 0}}, {.level = 4, .codePage = 866});
  w->append({std::string("Жук ёж")});
  w->commit();
  const std::string out = ogrinfo(dir / "ru.dbf");
  EXPECT_NE(out.find("T (String) = Жук ёж"), std::string::npos) << out;
}
