// Damaged and hostile files given to the workbook readers: each one a clear error naming the
// file, never a crash, a hang or memory running away.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "automation/readers/sheet_reader.h"
#include "readers_fixtures.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// Rows count from 1, but the cell text is repeated unchanged, so a reference written in it is the
// same in each row.
std::string rowsOf(int count, const std::string& cell) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "<row r=\"" + std::to_string(i) + "\">" + cell + "</row>";
  return out;
}

// Returns the bytes of a sound workbook for other cases to damage. Its 200 nearly equal rows
// compress very well, which the cases about size and ratio build on.
std::string validWorkbook(const fs::path& folder) {
  const fs::path file = folder / "valid.xlsx";
  writeZip(file, workbookParts({sheetXml(rowsOf(200, "<c r=\"A1\"><v>1</v></c>"))}));
  return readFile(file);
}

// Writes the lowest byte first, as zip headers store numbers: 100 becomes 64 00 00 00 in hex. Four
// bytes are overwritten in place, so the length of the file doesn't change.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rewrites the uncompressed size that the local header and the central directory declare for
// `entry`, leaving the data alone.
std::string withDeclaredSize(std::string zip, const std::string& entry, std::uint32_t size) {
  // Looks at each "PK" and changes those that begin a header for this entry. In a local header the
  // name starts at byte 30 and the uncompressed size at 22; in the central directory they are at
  // 46 and 24. Both have to change, or the two headers would contradict each other and a different
  // check might refuse the file.
  for (std::size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, entry.size(), entry) == 0) {
      put32(zip, at + 22, size);
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 &&
               zip.compare(at + 46, entry.size(), entry) == 0) {
      put32(zip, at + 24, size);
    }
  }
  return zip;
}

// A case makes the bytes of its file, and the test stores them under fileName. The name also
// serves as the test name, so it has to be unique and made of letters and digits.
struct HostileCase {
  const char* name;
  const char* fileName;
  std::function<std::string(const fs::path& folder)> make;
  const char* reasonPart;  // a piece of the reason the message must give
};

// The scratch file has a name that no case uses for its own file, so the two don't overwrite each
// other.
std::string zipOf(const fs::path& folder, const Parts& parts) {
  const fs::path file = folder / "made.zip";
  writeZip(file, parts);
  return readFile(file);
}

// Must match the path that workbookParts gives the first sheet; otherwise withDeclaredSize would
// find no header and return a healthy workbook.
const std::string kSheetEntry = "xl/worksheets/sheet1.xml";

std::vector<HostileCase> hostileCases() {
  return {
      {"RandomBytes", "random.xlsx",
       [](const fs::path&) {
         // The fixed seed gives the same bytes on each run, so a failure can be repeated.
         std::mt19937 random(7);
         std::string bytes(4096, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         return bytes;
       },
       "not valid"},
      {"EmptyFile", "empty.xlsx", [](const fs::path&) { return std::string(); }, "not valid"},
      {"TruncatedZip", "truncated.xlsx",
       [](const fs::path& folder) {
         const std::string whole = validWorkbook(folder);
         // A zip keeps its central directory at the end, so half a file has lost it.
         return whole.substr(0, whole.size() / 2);
       },
       "not a valid workbook"},
      {"ZipWithoutWorkbook", "nowb.xlsx",
       [](const fs::path& folder) {
         return zipOf(folder, {{"hello.txt", "hi"}});
       },
       "xl/workbook.xml is missing"},
      {"DeclaredSizePastTheLimit", "huge.xlsx",
       [](const fs::path& folder) {
         // Just below 0xFFFFFFFF, which in a zip header would mean that the real size is in a
         // zip64 field.
         return withDeclaredSize(validWorkbook(folder), kSheetEntry, 0xFFFFFFF0u);
       },
       "too large"},
      {"ZipBombRatio", "bomb.xlsx",
       [](const fs::path& folder) {
         // 200 MiB declared for a few hundred compressed bytes.
         return withDeclaredSize(validWorkbook(folder), kSheetEntry, 200u << 20);
       },
       "ratio"},
      {"InflatesPastItsDeclaredSize", "liar.xlsx",
       [](const fs::path& folder) {
         // The 200 rows take more than 7000 bytes, so the data runs past 100 almost at once. The
         // limit has to be enforced while inflating, not just read from the header.
         return withDeclaredSize(validWorkbook(folder), kSheetEntry, 100);
       },
       "larger than it declares"},
      {"BillionLaughs", "laughs.xlsx",
       [](const fs::path& folder) {
         // Each entity holds ten of the one before it, so lol9 would expand to 10^9 copies of
         // "lol", about 3 GB. The expected reason names the declaration, so the file has to be
         // refused for having one.
         std::string doctype = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
         for (int i = 1; i < 10; ++i) {
           doctype += "<!ENTITY lol" + std::to_string(i) + " \"";
           for (int j = 0; j < 10; ++j)
             doctype += "&lol" + (i > 1 ? std::to_string(i - 1) : "") + ";";
           doctype += "\">";
         }
         doctype += "]>";
         const std::string sheet = "<?xml version=\"1.0\"?>" + doctype +
                                   "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" "
                                   "t=\"inlineStr\"><is><t>&lol9;</t></is></c></row>"
                                   "</sheetData></worksheet>";
         return zipOf(folder, workbookParts({sheet}));
       },
       "document type declaration"},
      {"DeepNesting", "deep.xlsx",
       [](const fs::path& folder) {
         // 400 elements opened inside one row and closed again: well-formed XML, so depth is the
         // one thing to object to.
         std::string open, close;
         for (int i = 0; i < 400; ++i) open += "<n>", close += "</n>";
         return zipOf(folder, workbookParts({sheetXml("<row r=\"1\">" + open + close + "</row>")}));
       },
       "nested too deeply"},
      {"MillionColumns", "wide.xlsx",
       [](const fs::path& folder) {
         // AAAAA is column 475255, while the last column of a sheet is XFD, number 16384.
         return zipOf(folder,
                      workbookParts({sheetXml("<row r=\"1\"><c r=\"AAAAA1\"><v>1</v></c></row>")}));
       },
       "beyond the last column"},
      {"RowPastTheLastRow", "tall.xlsx",
       [](const fs::path& folder) {
         // The last row is 1048576. The cell has no reference of its own, so the row number alone
         // must trigger the error.
         return zipOf(folder,
                      workbookParts({sheetXml("<row r=\"1048577\"><c><v>1</v></c></row>")}));
       },
       "beyond the last row"},
      {"CellPastTheLastRowInTheLastRow", "tall.xlsx",
       [](const fs::path& folder) {
         // Here the row is still allowed and the cell's own reference goes one too far, so both
         // numbers need a check.
         return zipOf(
             folder,
             workbookParts({sheetXml("<row r=\"1048576\"><c r=\"A1048577\"><v>1</v></c></row>")}));
       },
       "beyond the last row"},
      {"MissingSharedString", "sst.xlsx",
       [](const fs::path& folder) {
         // The cell asks for string 5 in a workbook that has no shared strings part.
         return zipOf(
             folder,
             workbookParts({sheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>")}));
       },
       "shared string"},
      {"MalformedSheetXml", "broken.xlsx",
       [](const fs::path& folder) {
         // The row is closed by the wrong tag. The XML is given directly because sheetXml would
         // add its own frame around it.
         return zipOf(folder, workbookParts({"<worksheet><sheetData><row></sheetData>"}));
       },
       "not well-formed"},
      {"WorkbookWithoutSheets", "nosheets.xlsx",
       [](const fs::path& folder) { return zipOf(folder, workbookParts({})); }, "no sheets"},
      {"CellTextPastTheCellLimit", "long.xlsx",
       [](const fs::path& folder) {
         // A cell may hold 32767 characters; this one brings 200000.
         return zipOf(folder,
                      workbookParts({sheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" +
                                              std::string(200000, 'x') + "</t></is></c></row>")}));
       },
       "more text than a cell"},
      {"NotACompoundDocument", "fake.xls",
       [](const fs::path&) { return std::string("this is not a workbook at all"); }, "not valid"},
      {"DamagedCompoundDocument", "damaged.xls",
       [](const fs::path&) {
         // The opening eight bytes are those of a compound document and the rest is filler, so a
         // check of the signature alone isn't enough to refuse it.
         return std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\x7F');
       },
       "not valid"},
  };
}

class HostileFiles : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, FailWithTheApplicationsOwnDescription) {
  TempFolder folder;
  const fs::path file = folder / GetParam().fileName;
  // The case may write scratch files into the same folder first; its result is then stored under
  // the name that the error message has to show.
  writeFile(file, GetParam().make(folder / ""));
  try {
    // The sheet is read to its end, since an error may come from opening the file or from the row
    // stream. An exception of another type isn't caught here and fails the test.
    const auto rows = readActiveSheet(file);
    FAIL() << "read " << rows.size() << " rows";
  } catch (const ReadError& error) {
    const std::string message = error.what();
    // The message must name the full path and also give the reason, so a case refused for a
    // different reason fails as well.
    EXPECT_NE(message.find("'" + file.string() + "' cannot be opened"), std::string::npos)
        << message;
    EXPECT_NE(message.find(GetParam().reasonPart), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFiles, testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MissingFile, IsAReadError) {
  // The two extensions show that a missing file gives the same type of error whichever kind of
  // name it has.
  EXPECT_THROW(openSheetReader("/nonexistent/kestrel/book.xlsx"), ReadError);
  EXPECT_THROW(openSheetReader("/nonexistent/kestrel/book.csv"), ReadError);
}

}  // namespace
