// Zip archives as writers make them, and as attackers make them: each valid layout reads the
// workbook exactly; each hostile one is refused with a message naming the file and the reason,
// without reading past fixed memory and time.
#include <gtest/gtest.h>

#include <functional>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/zip_part.h"
#include "readers_fixtures.h"
#include "zip_builder.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

// Builds one small workbook as a zip archive in many layouts and checks how the reader takes each.
// Row i holds the number i and the text "row i", so a read that loses or mixes up data is noticed.
// The valid cases vary the ZipLayout handed to buildZip and must give all rows back. The hostile
// cases build an archive, then mostly overwrite header fields at offsets recorded in BuiltZip, and
// must end in a ReadError with the expected reason. The last tests cover part lookup and the
// refusal of binary workbooks.
std::string rows(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>" +
           std::to_string(i) + "</v></c><c r=\"B" + std::to_string(i) +
           "\" t=\"inlineStr\"><is><t>row " + std::to_string(i) + "</t></is></c></row>";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> workbookFiles(int rowCount = 50) {
  const Parts parts = workbookParts({sheetXml(rows(rowCount))});
  return {parts.begin(), parts.end()};
}

// Result indexes start at zero while the values start at one, so index 0 goes with 1 and "row 1".
// The ASSERTs leave this helper only, not the test that called it.
void expectTheRows(const std::vector<Row>& got, int count) {
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(got[i].index, static_cast<std::uint32_t>(i));
    ASSERT_EQ(got[i].cells.size(), 2u);
    EXPECT_EQ(got[i].cells[0], Cell::ofNumber(i + 1));
    EXPECT_EQ(got[i].cells[1], Cell::ofText("row " + std::to_string(i + 1)));
  }
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct ValidCase {
  const char* name;
  ZipLayout layout;
};

std::vector<ValidCase> validCases() {
  std::vector<ValidCase> cases;
  // Starts from a default layout for each case, so a case states just what differs from it and no
  // setting carries over from the one before.
  auto add = [&](const char* name, auto change) {
    ZipLayout layout;
    change(layout);
    cases.push_back({name, layout});
  };
  add("Deflated", [](ZipLayout&) {});
  add("Stored", [](ZipLayout& l) { l.stored = true; });
  add("DataDescriptors", [](ZipLayout& l) { l.dataDescriptor = true; });
  // The signature in front of a data descriptor is optional in the zip format, so the reader
  // cannot count on finding it.
  add("DataDescriptorsWithoutSignature", [](ZipLayout& l) {
    l.dataDescriptor = true;
    l.descriptorSignature = false;
  });
  add("StoredWithDataDescriptors", [](ZipLayout& l) {
    l.stored = true;
    l.dataDescriptor = true;
  });
  add("Zip64FieldsAndEndRecords", [](ZipLayout& l) {
    l.zip64Fields = true;
    l.zip64End = true;
  });
  add("Zip64WithDataDescriptors", [](ZipLayout& l) {
    l.zip64Fields = true;
    l.zip64End = true;
    l.dataDescriptor = true;
  });
  // The locator is what points to the zip64 end record. Here the record is present with nothing
  // leading to it, and the workbook must still be read.
  add("Zip64EndRecordWithoutLocator", [](ZipLayout& l) {
    l.zip64End = true;
    l.zip64Locator = false;
  });
  add("Zip64FieldInLocalHeaderOnly", [](ZipLayout& l) { l.zip64LocalOnly = true; });
  add("EntriesInReverseOrder", [](ZipLayout& l) { l.reversed = true; });
  // The comment holds the four bytes that mark an end record and lies behind the real one, so a
  // search backwards from the end of the file meets the false mark first.
  add("ArchiveComment", [](ZipLayout& l) { l.comment = "made by hand; PK\x05\x06 inside"; });
  add("Everything", [](ZipLayout& l) {
    l.zip64Fields = l.zip64End = l.dataDescriptor = l.reversed = true;
    l.comment = "all at once";
  });
  return cases;
}

class ValidZip : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidZip, ReadsTheWorkbookExactly) {
  TempFolder folder;
  const fs::path file = folder / "book.xlsx";
  writeFile(file, buildZip(workbookFiles(), GetParam().layout).bytes);
  expectTheRows(readActiveSheet(file), 50);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidZip, testing::ValuesIn(validCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hostile archives ----------------------------------------------------------------------

const std::string kSheet = "xl/worksheets/sheet1.xml";

// Returns a reference into the archive's entry list, so the archive must outlive it. Overwriting
// bytes in place moves nothing, which keeps the recorded offsets valid. A missing name throws a
// logic_error, which the hostile test does not catch as a ReadError, so a mistake in the table
// fails the test.
const BuiltEntry& entryOf(const BuiltZip& zip, const std::string& name) {
  for (const auto& entry : zip.entries)
    if (entry.name == name) return entry;
  throw std::logic_error("no entry " + name);
}

// The archive is made when its test runs, not when the table is built, so large ones take memory
// just for that test. reasonPart needs to be a piece of the message, not the whole.
struct HostileZipCase {
  const char* name;
  std::function<std::string()> make;
  const char* reasonPart;
};

BuiltZip plainZip(ZipLayout layout = {}) {
  return buildZip(workbookFiles(), layout);
}

std::vector<HostileZipCase> hostileZipCases() {
  return {
      {"DirectoryOffsetPastTheFile",
       [] {
         auto zip = plainZip();
         // Offset 16 of the end record holds the start of the central directory. The value is far
         // past the file's end but is not 0xFFFFFFFF, which would send the reader to the zip64
         // record.
         patch(zip.bytes, zip.endOffset + 16, 0x7FFFFFF0, 4);
         return zip.bytes;
       },
       "central directory lies outside the file"},
      {"DirectoryCountsMoreEntries",
       [] {
         auto zip = plainZip();
         // Both counts, for this disk and in total, are raised alike, so they agree with each
         // other and the fault shows only when the directory runs out of entries.
         patch(zip.bytes, zip.endOffset + 8, zip.entries.size() + 1, 2);
         patch(zip.bytes, zip.endOffset + 10, zip.entries.size() + 1, 2);
         return zip.bytes;
       },
       "central directory"},
      {"Zip64CountOfBillions",
       [] {
         ZipLayout layout;
         layout.zip64End = true;
         auto zip = plainZip(layout);
         // entries in this disk and in all: far more than the directory could hold
         const std::uint64_t record = zip.endOffset - 20 - 56;
         // The record takes 56 bytes and its locator 20. With the end record at 1000, the zip64
         // record starts at 924 and the two counts lie at 948 and 956.
         patch(zip.bytes, record + 24, 1ULL << 40, 8);
         patch(zip.bytes, record + 32, 1ULL << 40, 8);
         return zip.bytes;
       },
       "central directory is too large"},
      {"Zip64DirectorySizeOfExabytes",
       [] {
         ZipLayout layout;
         layout.zip64End = true;
         auto zip = plainZip(layout);
         patch(zip.bytes, zip.endOffset - 20 - 56 + 40, 1ULL << 60, 8);
         return zip.bytes;
       },
       "lies outside the file"},
      {"EndRecordsDisagree",
       [] {
         ZipLayout layout;
         layout.zip64End = true;
         auto zip = plainZip(layout);
         patch(zip.bytes, zip.endOffset + 10, 2, 2);  // 32-bit count not saturated, and wrong
         return zip.bytes;
       },
       "end records disagree"},
      {"LocalHeaderOffsetIntoData",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         // A local header has 30 fixed bytes and this name has 24, so 40 bytes on lies within the
         // name, where no header starts.
         patch(zip.bytes, sheet.centralOffset + 42, sheet.localOffset + 40, 4);
         return zip.bytes;
       },
       "xl/worksheets/sheet1.xml"},
      {"TwoEntriesShareOneLocalHeader",
       [] {
         // The overlapping-entries bomb: many directory entries inflating one piece of data.
         auto zip = plainZip();
         // The shared local header names the sheet, so a comparison of names would fail too; the
         // expected reason requires that the overlap is what gets reported.
         const auto& sheet = entryOf(zip, kSheet);
         const auto& other = entryOf(zip, "xl/workbook.xml");
         patch(zip.bytes, other.centralOffset + 42, sheet.localOffset, 4);
         return zip.bytes;
       },
       "overlaps"},
      {"DataRunsIntoTheDirectory",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         // The whole archive's length is declared as compressed size. As the data begin after a
         // local header, they would end past the file whatever their place.
         patch(zip.bytes, sheet.centralOffset + 20, zip.bytes.size(), 4);  // compressed size
         return zip.bytes;
       },
       "overlaps"},
      {"HugeZip64DeclaredSize",
       [] {
         ZipLayout layout;
         layout.zip64Fields = layout.zip64End = true;
         auto zip = plainZip(layout);
         const auto& sheet = entryOf(zip, kSheet);
         // The extra field follows the 46 fixed bytes and the name of the directory entry. Its
         // first 4 bytes are an id and a length, so the 64-bit uncompressed size starts at 46 + 24
         // + 4 = 74.
         patch(zip.bytes, sheet.centralOffset + 46 + kSheet.size() + 4, 1ULL << 62, 8);
         return zip.bytes;
       },
       "too large"},
      {"ShortZip64Field",
       [] {
         ZipLayout layout;
         layout.zip64Fields = layout.zip64End = true;
         auto zip = plainZip(layout);
         const auto& sheet = entryOf(zip, kSheet);
         // Changes the length of the extra field instead of its contents: 8 bytes leave room for a
         // single 64-bit value.
         patch(zip.bytes, sheet.centralOffset + 46 + kSheet.size() + 2, 8, 2);
         return zip.bytes;
       },
       "zip64 field"},
      {"RatioBomb",
       [] {
         // 16 MiB of one character: deflate packs it about 1030 to 1.
         const std::string sheet =
             sheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>") + std::string(16 << 20, ' ');
         // The padding comes after the sheet's XML, where white space is allowed, so the document
         // stays well formed and its compression is what has to stop it. At 1030 to 1 the 16777216
         // spaces shrink to about 16 KB.
         Parts parts = workbookParts({sheet});
         return buildZip(
                    std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end()),
                    {})
             .bytes;
       },
       "ratio"},
      {"WrongChecksum",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         // Overwrites the CRC-32 in the directory and leaves the data and the local header as they
         // were, so the stream itself still inflates.
         patch(zip.bytes, sheet.centralOffset + 16, 0x12345678, 4);
         return zip.bytes;
       },
       "checksum"},
      {"DeclaredSizeLongerThanTheData",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         patch(zip.bytes, sheet.centralOffset + 24, 1 << 20, 4);
         return zip.bytes;
       },
       "shorter than it declares"},
      {"LocalNameDiffers",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         // Turns the first letter of the local name from x to X. Looking up a part ignores case,
         // but the two headers of an entry must match exactly.
         zip.bytes[sheet.localOffset + 30] = 'X';
         return zip.bytes;
       },
       "local header differs"},
      {"UnknownMethod",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         // The method is changed in the directory and in the local header, so the headers still
         // agree and the refusal is about the method itself.
         patch(zip.bytes, sheet.centralOffset + 10, 14, 2);
         patch(zip.bytes, sheet.localOffset + 8, 14, 2);
         return zip.bytes;
       },
       "method 14"},
      {"Encrypted",
       [] {
         auto zip = plainZip();
         const auto& sheet = entryOf(zip, kSheet);
         // Bit 0 of the flags marks an entry as encrypted. The data stay as they were, so the flag
         // by itself must be enough.
         patch(zip.bytes, sheet.centralOffset + 8, 1, 2);
         return zip.bytes;
       },
       "encrypted"},
      {"SpansDisks",
       [] {
         auto zip = plainZip();
         patch(zip.bytes, zip.endOffset + 4, 1, 2);
         return zip.bytes;
       },
       "several disks"},
      {"DeflateStreamDamaged",
       [] {
         ZipLayout layout;
         auto zip = plainZip(layout);
         const auto& sheet = entryOf(zip, kSheet);
         // The deflate data follow the 30 fixed bytes and the name. A first byte of 0xFF announces
         // the reserved block type 3, so inflating fails at the very start.
         const std::size_t data = sheet.localOffset + 30 + kSheet.size();
         for (std::size_t i = 0; i < 8; ++i) zip.bytes[data + i] = '\xFF';
         return zip.bytes;
       },
       "damaged"},
  };
}

class HostileZip : public testing::TestWithParam<HostileZipCase> {};

// Building and writing the archive happen before the try block, so a failure there is not taken
// for a refusal. Exceptions other than ReadError are not caught and fail the test as well.
TEST_P(HostileZip, IsRefusedNamingFileAndReason) {
  TempFolder folder;
  const fs::path file = folder / "hostile.xlsx";
  writeFile(file, GetParam().make());
  try {
    const auto got = readActiveSheet(file);
    FAIL() << "read " << got.size() << " rows";
  } catch (const ReadError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("'" + file.string() + "' cannot be opened"), std::string::npos)
        << message;
    EXPECT_NE(message.find(GetParam().reasonPart), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileZip, testing::ValuesIn(hostileZipCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The two added names differ in case alone and the lookup uses a third spelling, so finding
// "first" shows both that case is ignored and that the earlier entry wins. That text has 5 bytes,
// so a limit of 3 must throw rather than cut it short.
TEST(ZipPackage, FindsPartsWhateverTheirCaseAndKeepsTheFirstOfTwins) {
  auto files = workbookFiles(3);
  files.push_back({"Docs/Note.txt", "first"});
  files.push_back({"docs/note.TXT", "second"});
  auto bytes = std::make_shared<const std::string>(buildZip(files, {}).bytes);
  const auto package = ZipPackage::openBuffer(bytes, "twins.xlsx");
  EXPECT_EQ(package->readAll("DOCS/NOTE.TXT", 100), "first");
  EXPECT_THROW(package->readAll("docs/note.txt", 3), ReadError);  // past the caller's limit
}

}  // namespace

namespace {

// The whole message is compared, so a change of its wording has to be made here too. The binary
// parts are given with their lengths because they contain zero bytes, at which a string built from
// a plain literal would end.
TEST(BinaryWorkbook, IsRefusedInWordsTheUserCanActOn) {
  // The package of an .xlsb: its workbook and sheets are binary parts.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels", std::string("<Relationships><Relationship Id=\"rId1\" Type=\"") + kRelType +
                          "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"},
      {"xl/workbook.bin", std::string("\x83\x01\x00\x80\x01\x00", 6)},
      {"xl/worksheets/sheet1.bin", std::string("\x81\x01\x00", 3)}};
  TempFolder folder;
  const fs::path file = folder / "book.xlsb";
  writeFile(file, buildZip(files, {}).bytes);
  try {
    openSheetReader(file);
    FAIL() << "opened";
  } catch (const ReadError& error) {
    EXPECT_EQ(std::string(error.what()),
              "'" + file.string() +
                  "' cannot be opened: binary .xlsb workbooks are not supported; save the "
                  "workbook as .xlsx");
  }
}

}  // namespace
