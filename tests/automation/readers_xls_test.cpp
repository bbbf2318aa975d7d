// The .xls reader on workbooks made by the fixture writer: the cell records of BIFF8 with their
// kinds, shared strings across CONTINUE records, the sheet list and the active sheet, rows stored
// out of order; and a table of hostile and unsupported files, each refused with a reason that
// names the file and says what is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/sheet_reader.h"
#include "automation/readers/xls_reader.h"
#include "readers_fixtures.h"
#include "xls_writer.h"

namespace {

using namespace automation::readers;
using namespace readers_test;
using xls_fixture::compoundFile;
using xls_fixture::XlsSheet;

std::string le16(std::uint16_t v) {
  return XlsSheet::le16(v);
}
std::string le32(std::uint32_t v) {
  return XlsSheet::le32(v);
}
// Copies the host's own bytes, which are in the order the record needs on a little-endian machine.
std::string leDouble(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}
// The six bytes that begin a single-cell record: row, column and the index of the cell format,
// which decides whether a number is a date.
std::string cellHead(std::uint16_t row, std::uint16_t col, std::uint16_t xf = 0) {
  return le16(row) + le16(col) + le16(xf);
}
// An RK value keeps the number in its upper 30 bits; bit 1 marks an integer and bit 0 a division
// by 100. For 7 this gives 28 | 2 = 30. The cast makes the shift of a negative number an unsigned
// one.
std::string rk(std::int32_t integer) {
  return le32(static_cast<std::uint32_t>(integer) << 2 | 2);
}

// A FORMULA record whose cached result is `value` (8 bytes), with a one-token expression.
std::string formula(std::uint16_t row, std::uint16_t col, const std::string& value,
                    std::uint16_t xf = 0) {
  // After the head and the 8-byte result come 2 bytes of flags, 4 further bytes, the expression's
  // length of 1 and its single token: 23 bytes in all.
  return cellHead(row, col, xf) + value + le16(0) + le32(0) + le16(1) + '\x1C';
}
// The closing FF FF marks the eight bytes as something other than a double. The first byte is the
// kind (0 text, 1 truth value, 2 error, 3 empty text) and the third its value. The braces build
// the string byte by byte, so its zero bytes are kept.
std::string specialResult(std::uint8_t kind, std::uint8_t value) {
  return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0} + "\xFF\xFF";
}
// A 16-bit character count, a zero flag byte meaning one byte per character, and then the Latin-1
// characters.
std::string unicodeText(const std::string& latin1) {
  return le16(static_cast<std::uint16_t>(latin1.size())) + '\0' + latin1;
}

// Takes a sheet through the real path: written to disk, opened, then read. The reader is declared
// after the folder, so it is destroyed first, before the folder that holds its file.
std::vector<Row> readXls(const XlsSheet& sheet, std::size_t index = 0) {
  TempFolder folder;
  const fs::path file = folder / "book.xls";
  xls_fixture::writeXls(file, sheet);
  auto reader = openSheetReader(file);
  return readSheet(*reader, index);
}

TEST(XlsCells, EveryKindOfCellRecord) {
  XlsSheet sheet("Data");
  sheet.text(0, 0, "shared");
  sheet.number(0, 1, 2.5);
  sheet.addRecord(0x027E, cellHead(0, 2) + rk(-12));               // RK integer
  // With bit 1 clear, the upper 30 bits are the top of a double, here those of 1.0. Bit 0 is set,
  // so the expected cell is 0.01.
  sheet.addRecord(0x027E, cellHead(0, 3) + le32(0x3FF00000 | 1));  // RK 1.0 / 100
  // One MULRK record holds several cells: row 1, first column 1, a format and RK pair for each
  // cell, and the last column 2 at the end.
  sheet.addRecord(0x00BD, le16(1) + le16(1) + le16(0) + rk(7) + le16(0) + rk(8) + le16(2));
  sheet.addRecord(0x0204, cellHead(1, 0) + unicodeText("label \xE9"));  // LABEL, Latin-1
  sheet.boolean(2, 0, true);
  // The byte after the value tells the two uses of this record apart: 1 makes the 7 an error code,
  // 0 would make it a truth value.
  sheet.addRecord(0x0205, cellHead(2, 1) + '\x07' + '\x01');  // BOOLERR error #DIV/0!
  sheet.addRecord(0x0201, cellHead(2, 2));                    // BLANK
  // Blanks in columns 3 and 4 of row 2. Together with the BLANK in column 2 they must not lengthen
  // the row, which is expected to end after two cells.
  sheet.addRecord(0x00BE, le16(2) + le16(3) + le16(0) + le16(0) + le16(4));  // MULBLANK
  // Dates are stored as plain numbers; only the format index passed here makes them dates.
  sheet.date(3, 0, 45000, XlsSheet::kDate);
  sheet.date(3, 1, 45000.25, XlsSheet::kDateTime);
  const auto rows = readXls(sheet);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].cells, (std::vector<Cell>{Cell::ofText("shared"), Cell::ofNumber(2.5),
                                              Cell::ofNumber(-12), Cell::ofNumber(0.01)}));
  EXPECT_EQ(rows[1].cells, (std::vector<Cell>{Cell::ofText("label \xC3\xA9"), Cell::ofNumber(7),
                                              Cell::ofNumber(8)}));
  EXPECT_EQ(rows[2].cells, (std::vector<Cell>{Cell::ofBoolean(true), Cell::ofError("#DIV/0!")}))
      << "blank cells hold nothing";
  EXPECT_EQ(rows[3].cells, (std::vector<Cell>{Cell::ofDate(45000, DateKind::date),
                                              Cell::ofDate(45000.25, DateKind::dateTime)}));
}

TEST(XlsCells, FormulasKeepTheirCachedResults) {
  XlsSheet sheet("Data");
  sheet.addRecord(0x0006, formula(0, 0, leDouble(42)));
  // The result says only that there is a text; the text itself follows in a STRING record. The
  // reader has to remember the waiting cell across the record in between.
  sheet.addRecord(0x0006, formula(0, 1, specialResult(0, 0)));  // text in the STRING record
  sheet.addRecord(0x04BC, std::string(10, '\0'));               // a shared formula between
  sheet.addRecord(0x0207, unicodeText("from string"));
  sheet.addRecord(0x0006, formula(0, 2, specialResult(1, 1)));
  sheet.addRecord(0x0006, formula(0, 3, specialResult(2, 0x2A)));
  // Kind 3 is an empty text that is complete in itself, so no STRING record follows it.
  sheet.addRecord(0x0006, formula(0, 4, specialResult(3, 0)));
  sheet.addRecord(0x0006, formula(0, 5, leDouble(45000.5), XlsSheet::kDateTime));
  const auto rows = readXls(sheet);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells,
            (std::vector<Cell>{Cell::ofNumber(42), Cell::ofText("from string"),
                               Cell::ofBoolean(true), Cell::ofError("#N/A"), Cell::ofText(""),
                               Cell::ofDate(45000.5, DateKind::dateTime)}));
}

TEST(XlsCells, SharedStringsAcrossContinueRecords) {
  XlsSheet sheet("Data");
  // A BIFF8 record carries at most 8224 bytes, so a string of 20000 characters must run across
  // more than one record boundary.
  const std::string longText(20000, 'q');
  for (int i = 0; i < 3000; ++i)
    sheet.text(static_cast<std::uint16_t>(i + 1), 0, "s" + std::to_string(i));
  sheet.text(0, 0, longText);
  const auto rows = readXls(sheet);
  ASSERT_EQ(rows.size(), 3001u);
  EXPECT_EQ(rows[0].cells[0].text, longText);
  // Row 3000 holds the string made with i = 2999. It comes out right only if the position in the
  // table was kept over every boundary before it.
  EXPECT_EQ(rows[3000].cells[0].text, "s2999");
}

TEST(XlsCells, RowsStoredOutOfOrderComeInOrder) {
  XlsSheet sheet("Data");
  // Both rows and the columns of row 1 are stored out of order, and the records of the two rows
  // alternate. Rows come back ascending, rows without cells are left out, and the hole at column 1
  // of row 5 is filled with an empty cell.
  sheet.number(5, 0, 5);
  sheet.number(1, 1, 11);
  sheet.number(5, 2, 52);
  sheet.number(1, 0, 10);
  const auto rows = readXls(sheet);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, 1u);
  EXPECT_EQ(rows[0].cells, (std::vector<Cell>{Cell::ofNumber(10), Cell::ofNumber(11)}));
  EXPECT_EQ(rows[1].index, 5u);
  EXPECT_EQ(rows[1].cells, (std::vector<Cell>{Cell::ofNumber(5), Cell{}, Cell::ofNumber(52)}));
}

TEST(XlsCells, SheetsFoundInOrderWhenTheListGivesWrongOffsets) {
  XlsSheet sheet("Data");
  sheet.number(0, 0, 7);
  std::string stream = sheet.stream();
  // Finds the sheet list entry by its type bytes. The length is given because the second byte is
  // zero and would end an ordinary C string.
  const std::size_t entry = stream.find(std::string("\x85\x00", 2));
  // Skips the entry's type and length to reach its 4-byte stream offset. Offset 3 is not the start
  // of a record, so the sheet can be found only by looking through the stream itself.
  std::memcpy(stream.data() + entry + 4, le32(3).data(), 4);  // inside the globals' BOF
  TempFolder folder;
  xls_fixture::writeBytes(folder / "offsets.xls", compoundFile(stream));
  auto reader = openSheetReader(folder / "offsets.xls");
  const auto rows = readSheet(*reader, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells, std::vector<Cell>{Cell::ofNumber(7)});
}

TEST(XlsCells, DatesOfThe1904System) {
  XlsSheet sheet("Data");
  sheet.addGlobalsRecord(0x0022, le16(1));  // DATEMODE: a second one, 1904, wins
  // Day 0 of the 1904 system is 1904-01-01, serial 1462 in the 1900 system. The plain zero beside
  // it must stay zero, which shows that only dates are shifted.
  sheet.date(0, 0, 0, XlsSheet::kDate);
  sheet.number(0, 1, 0);
  const auto rows = readXls(sheet);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(civilFromSerial(rows[0].cells[0].number), (CivilDateTime{1904, 1, 1}));
  EXPECT_EQ(rows[0].cells[1], Cell::ofNumber(0));
}

TEST(XlsCells, ActiveSheetComesFromTheWorkbookWindow) {
  XlsSheet sheet("Only");
  // A WINDOW1 record of 18 bytes, with the active sheet's index in the two bytes at offset 10.
  sheet.addGlobalsRecord(0x003D, std::string(10, '\0') + le16(0) + std::string(6, '\0'));
  sheet.number(0, 0, 1);
  TempFolder folder;
  xls_fixture::writeXls(folder / "one.xls", sheet);
  EXPECT_EQ(openSheetReader(folder / "one.xls")->activeSheet(), 0u);
}

TEST(XlsStop, ARequestedStopEndsTheRead) {
  XlsSheet sheet("Data");
  for (int i = 0; i < 6000; ++i) sheet.number(static_cast<std::uint16_t>(i), 0, i);
  TempFolder folder;
  xls_fixture::writeXls(folder / "big.xls", sheet);
  // The workbook is opened before the stop is requested, so the exception expected below has to
  // come from reading the sheet.
  auto reader = openSheetReader(folder / "big.xls");
  setStopRequest([] { return true; });
  try {
    readSheet(*reader, 0);
    // The stop request outlives this test unless it is cleared, and would end later reads too.
    // FAIL returns from the function at once, so the reset has to stand before it; the catch block
    // does the same on the other path.
    setStopRequest(nullptr);
    FAIL() << "the read went on";
  } catch (const ReadError& error) {
    setStopRequest(nullptr);
    EXPECT_NE(std::string(error.what()).find("reading was stopped"), std::string::npos);
  }
}

// ---- hostile and unsupported files ---------------------------------------------------------

// Offsets in what compoundFile() writes: the header, the stream's sectors, the directory, the FAT.
struct Layout {
  std::size_t streamSectors;
  // The header fills the first 512 bytes, so sector n begins at 512 * (n + 1). With 8 stream
  // sectors, numbered 0 to 7, the directory is sector 8 at byte 4608 and the FAT sector 9 at byte
  // 5120.
  std::size_t directory() const { return 512 * (streamSectors + 1); }
  std::size_t fat() const { return 512 * (streamSectors + 2); }
};
Layout layoutOf(const std::string& file) {
  // Three blocks are not stream: the header, one directory sector and one FAT sector. The count
  // holds only while the stream is small enough for a single FAT sector.
  return {file.size() / 512 - 3};
}

// Overwrites bytes in place and leaves the length alone; the four bytes at the offset must already
// exist.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, le32(value).data(), 4);
}
void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
  std::memcpy(bytes.data() + at, le16(value).data(), 2);
}

// The common starting point of most cases: two shared strings and a number, which gives the cases
// a string table, cells that refer to it and a sheet list entry to damage.
XlsSheet smallSheet() {
  XlsSheet sheet("Data");
  sheet.text(0, 0, "alpha");
  sheet.text(1, 0, "beta");
  sheet.number(1, 1, 3);
  return sheet;
}

std::string validFile() {
  return compoundFile(smallSheet().stream());
}

std::uint16_t u16At(const std::string& bytes, std::size_t at) {
  // Without the casts a byte above 0x7F could be negative where char is signed, and its sign bits
  // would spoil the other half.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The offset of the first record of `type` in a Workbook stream.
std::size_t recordAt(const std::string& stream, std::uint16_t type) {
  // Steps from record to record by their lengths, so bytes inside a record's data are never taken
  // for a type. The callers add to the result without testing it, so they may ask only for types
  // the stream has.
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    if (u16At(stream, at) == type) return at;
    at += 4 + u16At(stream, at + 2);
  }
  return std::string::npos;
}

// The file is built when its test runs, not when the table is made. The reason part is a piece of
// the message that only the intended check should give.
struct XlsCase {
  const char* name;
  std::function<std::string()> make;
  const char* reasonPart;
};

// Damages the workbook stream before it is wrapped, so the container stays well formed and the
// refusal has to come from the code that reads the records.
std::string withStream(const std::function<void(std::string&)>& change) {
  std::string stream = smallSheet().stream();
  change(stream);
  return compoundFile(stream);
}

std::vector<XlsCase> hostileXlsCases() {
  return {
      {"OleHeaderThenRandomSectors",
       [] {
         std::string file = validFile().substr(0, 512);
         // A fixed seed gives the same bytes on every run, so a failure can be repeated.
         std::mt19937 random(33);
         while (file.size() < 33 * 1024) file += static_cast<char>(random() & 0xFF);
         return file;
       },
       "compound document is damaged"},
      {"HeaderOnly", [] { return validFile().substr(0, 512); }, "compound document is damaged"},
      {"FatLoop",
       [] {
         std::string file = validFile();
         // A FAT entry is 4 bytes and holds the number of the sector that follows its own. The
         // stream's chain becomes 0, 1, 2, 3, 1 and would never end.
         put32(file, layoutOf(file).fat() + 4 * 3, 1);  // sector 3 goes back to sector 1
         return file;
       },
       "loops"},
      {"SectorIndexOutOfRange",
       [] {
         std::string file = validFile();
         put32(file, layoutOf(file).fat() + 4 * 2, 0x00FFFFFF);
         return file;
       },
       "outside the file"},
      {"DirectoryStartOutOfRange",
       [] {
         std::string file = validFile();
         // Offset 48 of the header holds the first sector of the directory.
         put32(file, 48, 0x7FFFFFFF);
         return file;
       },
       "outside the file"},
      {"HugeDeclaredStreamSize",
       [] {
         std::string file = validFile();
         // Directory entries are 128 bytes long. Entry 0 is the root and entry 1 the workbook
         // stream, whose size stands at offset 120 of the entry.
         put32(file, layoutOf(file).directory() + 128 + 120, 0xFFFFFFF0);
         return file;
       },
       "larger than the file"},
      {"StreamChainEndsEarly",
       [] {
         std::string file = validFile();
         // 0xFFFFFFFE ends a chain. Only sectors 0, 1 and 2 remain, 1536 bytes, fewer than the
         // directory promises.
         put32(file, layoutOf(file).fat() + 4 * 2, 0xFFFFFFFE);
         return file;
       },
       "ends too early"},
      {"DirectoryTreeLoops",
       [] {
         std::string file = validFile();
         // Offset 68 of an entry is its left neighbour in the directory tree.
         put32(file, layoutOf(file).directory() + 128 + 68, 1);  // entry 1 is its own left
         return file;
       },
       "directory loops"},
      {"TooManyFatSectors",
       [] {
         std::string file = validFile();
         // Offset 44 of the header is the number of FAT sectors; the value claims over a million
         // of them.
         put32(file, 44, 0x00100000);
         return file;
       },
       "more table sectors than the file holds"},
      {"FileCutInTheStream", [] { return validFile().substr(0, 512 * 4 + 100); },
       "compound document is damaged"},
      {"NoWorkbookStream", [] { return compoundFile(smallSheet().stream(), u"Document"); },
       "no workbook stream"},
      {"NotACompoundFile", [] { return std::string("Name\tQty\nA\t1\n"); },
       "not a compound document"},
      {"Biff2File", [] { return std::string("\x09\x00\x04\x00\x00\x00\x10\x00", 8); },
       "BIFF2 (Excel 2) workbooks are not supported"},
      {"Biff3File", [] { return std::string("\x09\x02\x06\x00\x00\x00\x10\x00\x00\x00", 10); },
       "BIFF3 (Excel 3) workbooks are not supported"},
      {"Biff4File", [] { return std::string("\x09\x04\x06\x00\x00\x00\x10\x00\x00\x00", 10); },
       "BIFF4 (Excel 4) workbooks are not supported"},
      {"Biff5InBookStream",
       [] {
         std::string stream = smallSheet().stream();
         // Byte 4 is the first after the type and length of the opening BOF record, where the
         // version stands.
         put16(stream, 4, 0x0500);
         return compoundFile(stream, u"Book");
       },
       "BIFF5 (Excel 5/95) workbooks are not supported"},
      {"EncryptedWorkbook",
       [] {
         XlsSheet sheet = smallSheet();
         // A FILEPASS record among the globals marks the workbook as encrypted.
         sheet.addGlobalsRecord(0x002F, le16(1) + std::string(52, '\x11'));
         return compoundFile(sheet.stream());
       },
       "encrypted"},
      {"TruncatedRecord",
       [] {
         return withStream([](std::string& s) {
           const std::size_t eof = s.rfind(std::string("\x0A\x00\x00\x00", 4));
           s.resize(eof + 2);  // the sheet's EOF loses its length
           // The stream grows again so that the new record head has room. Its length of 8000 is
           // within the 8224 a record may have, but more than is left of the 4096 bytes, so
           // running past the end is the only thing wrong.
           s.resize(4096, 'x');
           put16(s, eof, 0x0203);
           put16(s, eof + 2, 8000);
         });
       },
       "runs past the end"},
      {"RecordLongerThanTheFormatAllows",
       [] { return withStream([](std::string& s) { put16(s, recordAt(s, 0x00FC) + 2, 9000); }); },
       "longer than the format allows"},
      {"SharedStringCountLies",
       [] { return withStream([](std::string& s) { put32(s, recordAt(s, 0x00FC) + 8, 100000); }); },
       "lists more strings than it holds"},
      {"SharedStringLengthLies",
       [] { return withStream([](std::string& s) { put16(s, recordAt(s, 0x00FC) + 12, 60); }); },
       "shared string table ends too early"},
      {"ContinueChainLies",
       [] {
         XlsSheet sheet("Data");
         sheet.text(0, 0, std::string(12000, 'c'));  // SST and one CONTINUE
         std::string stream = sheet.stream();
         // Offset 12 skips the record head and the table's two counts and reaches the first
         // string's length. 30000 stays below the 32767 characters a cell can hold, so the missing
         // data must be the reason.
         put16(stream, recordAt(stream, 0x00FC) + 12, 30000);  // more than both hold
         return compoundFile(stream);
       },
       "shared string table ends too early"},
      {"SharedStringPastTheCellLimit",
       [] {
         XlsSheet sheet("Data");
         // 40000 fits the 16-bit length field but exceeds the 32767 characters of a cell.
         sheet.text(0, 0, std::string(40000, 'c'));
         return compoundFile(sheet.stream());
       },
       "more characters than a cell can"},
      {"CellRefersToMissingSharedString",
       [] { return withStream([](std::string& s) { put32(s, recordAt(s, 0x00FD) + 10, 99); }); },
       "shared string that does not exist"},
      {"SheetMissingFromTheStream",
       [] {
         return withStream([](std::string& s) {
           // A wrong offset alone is not enough, since the reader can find sheets by their order
           // in the stream, so both ways have to be blocked.
           put32(s, recordAt(s, 0x0085) + 4, 0x00FFFFFF);
           // The first EOF record closes the globals and has no data, so the type of the sheet's
           // BOF begins 4 bytes after it.
           put16(s, recordAt(s, 0x000A) + 4, 0x0999);  // the sheet's BOF is gone as well
         });
       },
       "cannot be found in the workbook stream"},
      {"CellBeyondTheLastColumn",
       [] {
         XlsSheet sheet("Data");
         sheet.addRecord(0x0203, cellHead(0, 20000) + leDouble(1));
         return compoundFile(sheet.stream());
       },
       "beyond the last column"},
      {"MulRkOfBrokenLength",
       [] {
         XlsSheet sheet("Data");
         // Between the row and first column and the closing last column there must be whole pairs
         // of 6 bytes; here 7 bytes are left.
         sheet.addRecord(0x00BD, le16(0) + le16(0) + le16(0) + rk(1) + le16(0) + "x");
         return compoundFile(sheet.stream());
       },
       "too short"},
      {"FormulaTextResultMissing",
       [] {
         XlsSheet sheet("Data");
         // The result announces a text, but no STRING record follows before the sheet ends.
         sheet.addRecord(0x0006, formula(0, 0, specialResult(0, 0)));
         return compoundFile(sheet.stream());
       },
       "text result is missing"},
      {"UnknownErrorCode",
       [] {
         XlsSheet sheet("Data");
         sheet.addRecord(0x0205, cellHead(0, 0) + '\x55' + '\x01');
         return compoundFile(sheet.stream());
       },
       "unknown error value"},
      {"NoSheets",
       [] { return withStream([](std::string& s) { put16(s, recordAt(s, 0x0085), 0x0099); }); },
       "lists no sheets"},
      {"GlobalsWithoutEof",
       [] {
         return withStream([](std::string& s) {
           // Cutting at the first EOF removes the end of the globals and the whole sheet after it.
           const std::size_t eof = recordAt(s, 0x000A);
           s.resize(eof);
         });
       },
       "ends before its sheet list does"},
  };
}

class HostileXls : public testing::TestWithParam<XlsCase> {};

TEST_P(HostileXls, IsRefusedWithAReason) {
  TempFolder folder;
  const fs::path file = folder / "hostile.xls";
  writeFile(file, GetParam().make());
  try {
    auto reader = openSheetReader(file);
    // Some damage is noticed on opening and some only when cells are read, so every sheet is read
    // before the file counts as accepted.
    for (std::size_t s = 0; s < reader->sheetNames().size(); ++s) readSheet(*reader, s);
    FAIL() << "the file was read";
  } catch (const ReadError& error) {
    const std::string message = error.what();
    // The message must begin with the quoted path, not merely contain it.
    EXPECT_EQ(message.rfind("'" + file.string() + "' cannot be opened: ", 0), 0u) << message;
    EXPECT_NE(message.find(GetParam().reasonPart), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileXls, testing::ValuesIn(hostileXlsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
