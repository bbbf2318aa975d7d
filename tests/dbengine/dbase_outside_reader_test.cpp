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

// ---------------------------------------------------------------------------------------------
// Memo tables as dbfread and LibreOffice read them

namespace {

std::string runCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> chunk{};
  while (pipe && ::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe.get()))
    out += chunk.data();
  return out;
}

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// One line per record: "N" for a null, else "V" and the value's UTF-8 bytes in hex.
const char* const kDbfreadScript = R"(
import sys, dbfread
for record in dbfread.DBF(sys.argv[1], encoding='cp1252'):
    value = record['NOTE']
    print('N' if value is None else 'V' + value.encode('utf-8').hex())
)";

const char* const kCsvScript = R"(
import sys, csv
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f))
column = [name.split(',')[0] for name in rows[0]].index('NOTE')  # "NOTE,M" 
for row in rows[1:]:
    print('V' + row[column].encode('utf-8').hex())
)";

std::string python(const ScratchFolder& dir, const char* script, const std::filesystem::path& arg) {
  dbase_test::writeBytes(dir / "script.py", script);
  return runCommand("/usr/bin/python3 '" + (dir / "script.py").string() + "' '" + arg.string() +
                    "' 2>&1");
}

}  // namespace

TEST(DbaseOutsideReader, DbfreadAndLibreOfficeReadEveryMemoExactly) {
  ScratchFolder dir;
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "Zeile " + std::to_string(i) + " äöü\r\n";
  // Lengths around the block size (512 bytes less the 8 of the block's header) matter most.
  const std::vector<Value> memos = {std::string("short"),
                                    std::string(""),
                                    std::string(503, 'a'),
                                    std::string(504, 'b'),
                                    std::string(505, 'c'),
                                    Null{},
                                    lines,
                                    std::string("Crème brûlée \"quoted\"")};
  auto w = DbaseTableWriter::create(dir / "memo.dbf", {{"ID", 'N', 3, 0}, {"NOTE", 'M', 10, 0}},
                                    {.level = 4, .codePage = 1252});
  for (std::size_t i = 0; i < memos.size(); ++i)
    w->append({static_cast<std::int64_t>(i), memos[i]});
  w->commit();

  std::string fromDbfread, fromLibreOffice;
  for (const auto& memo : memos) {
    const auto* text = std::get_if<std::string>(&memo);
    // An empty memo has no block, as dBASE writes it, so dbfread sees none.
    fromDbfread += text && !text->empty() ? "V" + hexOf(*text) + "\n" : std::string("N\n");
    std::string shown = text ? *text : std::string();
    for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
    fromLibreOffice += "V" + hexOf(shown) + "\n";
  }
  EXPECT_EQ(python(dir, kDbfreadScript, dir / "memo.dbf"), fromDbfread);

  // LibreOffice headless, with a profile and a home of its own.
  const std::string profile = (dir / "profile").string();
  const std::string converted =
      runCommand("HOME='" + (dir / "home").string() +
                 "' soffice --headless --norestore -env:UserInstallation=file://" + profile +
                 " --infilter=dBase:ANSI --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76'"
                 " --outdir '" +
                 (dir / "csv").string() + "' '" + (dir / "memo.dbf").string() + "' 2>&1");
  ASSERT_TRUE(std::filesystem::exists(dir / "csv" / "memo.csv"))
      << "LibreOffice (soffice) made no CSV; scripts/install-deps.sh installs it\n"
      << converted;
  // LibreOffice shows a null as an empty cell and a line break as LF; the code page is the
  // table's (Windows-1252, "ANSI" to LibreOffice's dBASE import).
  EXPECT_EQ(python(dir, kCsvScript, dir / "csv" / "memo.csv"), fromLibreOffice);
}
