// Files that our writer does not make (dBASE III memos, Visual FoxPro) and files that lie:
// every inconsistency ends in an engine error naming the file, never in a crash or a hang.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::putBe32;
using dbase_test::putLe16;
using dbase_test::putLe32;
using dbase_test::rawDbf;
using dbase_test::readAll;
using dbase_test::ScratchFolder;
using dbase_test::statusOf;

namespace {

// Pads with NUL bytes up to one memo block, so the next block starts at a multiple of `size`.
// Content longer than `size` would be cut, so callers keep it shorter.
std::string block(std::string content, std::size_t size = 512) {
  content.resize(size, '\0');
  return content;
}

}  // namespace

// Checks both directions on a dBASE III memo file: two hand-built memos are laid down first, then
// one is appended through the engine and checked in the raw bytes.
TEST(DbaseVariants, Dbase3MemoEndsAtItsMarkerAndTakesNewMemosInTheSameLayout) {
  ScratchFolder dir;
  // Each record is 14 bytes: the deletion flag, ID in 3 and the memo's block number in 10. The
  // second record is flagged deleted with '*', and the third has a blank block number, which must
  // read as null.
  dbase_test::writeBytes(dir / "old.dbf",
                         rawDbf(0x83, {{"ID", 'N', 3}, {"NOTE", 'M', 10}},
                                {"   1         1", "*  2         2", "   3          "}));
  // The first four bytes hold the next free block, 3, in little-endian order, since blocks 1 and 2
  // are taken below. The explicit length 4 keeps the NUL bytes in the string.
  std::string dbt = block(std::string("\x03\x00\x00\x00", 4));
  dbt += block("Old memo\r\nline two\x1A\x1A");
  dbt += block("deleted\x1A\x1A");
  dbase_test::writeBytes(dir / "OLD.DBT", dbt);  // found without regard to case

  auto t = DbaseTable::open(dir / "old.dbf");
  auto rows = readAll(*t);
  // Three records are stored but two are expected: the deleted one is not counted, so ID 3 comes
  // at position 1.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], Value(std::string("Old memo\r\nline two")));
  EXPECT_EQ(rows[1][0], Value(std::int64_t{3}));
  EXPECT_TRUE(isNull(rows[1][1]));

  t->appendRecord({std::int64_t{4}, std::string("new one")});
  // 0x1A ends a memo in this layout, so text containing it would read back cut short and must be
  // refused. The literal is split because "\x1Ab" would parse as one longer hex escape.
  EXPECT_EQ(statusOf([&] {
              t->appendRecord({std::int64_t{5}, std::string("a\x1A"
                                                            "b")});
            }),
            status::valueNotStorable);
  // The table is released before reopening, so the rows below come from the files. Three rows, not
  // four, show that the refused append left no record behind.
  t.reset();
  rows = readAll(*DbaseTable::open(dir / "old.dbf"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][1], Value(std::string("new one")));
  // The new memo must land in block 3, at byte 1536, as the header announced: 7 characters plus
  // two end markers make 9 bytes.
  EXPECT_EQ(dbase_test::readBytes(dir / "OLD.DBT").substr(3 * 512, 9), "new one\x1A\x1A");
}

TEST(DbaseVariants, VisualFoxProBinaryTypesAndFptMemos) {
  ScratchFolder dir;
  std::string record(1 + 4 + 8 + 8 + 8 + 4, '\0');
  record[0] = ' ';
  putLe32(record, 1, 0xFFFFFFFEu);   // I: -2
  // Currency is a 64-bit integer scaled by 10000, so 123456 means 12.3456. The upper four bytes
  // stay zero from the fill.
  putLe32(record, 5, 123456);        // Y: 12.3456
  putLe32(record, 13, 2460000);      // T: Julian day 2460000
  // The second half of T counts milliseconds since midnight: 3600000 is one hour, and 1 more gives
  // the .001.
  putLe32(record, 17, 3600000 + 1);  //    01:00:00.001
  const double b = 2.5;
  std::memcpy(&record[21], &b, 8);  // B: 2.5
  // The pointer is a binary number here, not digits. Block 8 times 64 bytes is offset 512, just
  // past the memo file's header.
  putLe32(record, 29, 8);           // M: block 8 of 64 bytes
  dbase_test::writeBytes(
      dir / "fox.dbf",
      rawDbf(0x30, {{"I", 'I', 4}, {"Y", 'Y', 8}, {"T", 'T', 8}, {"B", 'B', 8}, {"M", 'M', 4}},
             {record}, 0x03, 263));
  std::string fpt(512, '\0');
  // FPT numbers are big-endian, unlike those in the table file. The next free block is 9, because
  // the memo below fills block 8.
  putBe32(fpt, 0, 9);
  // Low byte of the big-endian 16-bit block size at offset 6, giving 64.
  fpt[7] = 64;
  std::string memo(8, '\0');
  // Each memo starts with eight bytes: the type, where 1 means text, then the length. The length
  // counts stored bytes, and the accented letter takes one of them, hence 5.
  putBe32(memo, 0, 1);
  putBe32(memo, 4, 5);
  fpt += block(memo + "h\xE9llo", 64);
  dbase_test::writeBytes(dir / "fox.fpt", fpt);

  auto t = DbaseTable::open(dir / "fox.dbf");
  ASSERT_EQ(t->fields().size(), 5u);
  EXPECT_EQ(t->fields()[1].type, FieldType::ftCurrency);
  EXPECT_EQ(t->fields()[3].type, FieldType::ftFloat);
  Row row;
  t->readRecord(0, row);
  EXPECT_EQ(row[0], Value(std::int64_t{-2}));
  EXPECT_EQ(row[1], Value(12.3456));
  EXPECT_EQ(row[2], Value(DateTime{{2023, 2, 24}, {1, 0, 0, 1}}));
  EXPECT_EQ(row[3], Value(2.5));
  EXPECT_EQ(row[4], Value(std::string("héllo")));  // stored in code page 1252

  t->appendRecord(
      {std::int64_t{7}, -1.5, DateTime{{2000, 1, 1}, {}}, 0.25, std::string("fox memo")});
  t.reset();
  auto rows = readAll(*DbaseTable::open(dir / "fox.dbf"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (Row{std::int64_t{7}, -1.5, DateTime{{2000, 1, 1}, {}}, 0.25,
                          std::string("fox memo")}));
}

TEST(DbaseVariants, Level7LongIsBigEndianWithTheSignBitSet) {
  ScratchFolder dir;
  auto w = DbaseTableWriter::create(dir / "t.dbf", {{"L", 'I', 4, 0}}, {.level = 7});
  w->append({std::int64_t{1}});
  w->append({std::int64_t{-1}});
  w->commit();
  const std::string b = dbase_test::readBytes(dir / "t.dbf");
  // Level 7 has a 68-byte fixed header and 48-byte field descriptors, then the terminator. Each
  // record after it is 5 bytes: the flag and the four-byte long.
  const std::size_t headerLength = 68 + 48 + 1;
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x04);
  // The sign bit is flipped before storing: 1 becomes 80 00 00 01 and -1 becomes 7F FF FF FF, so
  // negative values sort below positive ones byte by byte.
  EXPECT_EQ(b.substr(headerLength, 5), std::string(" \x80\x00\x00\x01", 5));
  EXPECT_EQ(b.substr(headerLength + 5, 5), std::string(" \x7F\xFF\xFF\xFF", 5));
}

// ---------------------------------------------------------------------------------------------
// Lies a header (or a memo file) can tell.

struct Lie {
  const char* label;
  // Edits the honest files in place before they are written; clearing `keepMemo` leaves the memo
  // file out altogether.
  std::function<void(std::string& dbf, std::string& dbt, bool& keepMemo)> tell;
  Status expected;
  bool atOpen;        // else when reading the records
  const char* names;  // the file the message must name
};

class DbaseLies : public ::testing::TestWithParam<Lie> {};

namespace {

// Two records: NAME C(5), QTY N(4), NOTE M; the first has a memo in block 1.
void honestTable(std::string& dbf, std::string& dbt) {
  // Records are 20 bytes: flag at 0, NAME at 1, QTY at 6, NOTE at 10. The second record's blank
  // NOTE means no memo.
  dbf = rawDbf(0x8B, {{"NAME", 'C', 5}, {"QTY", 'N', 4}, {"NOTE", 'M', 10}},
               {" alpha  12         1", " beta   -3           "});
  std::string header(512, '\0');
  putLe32(header, 0, 2);
  putLe16(header, 20, 512);
  std::string memo("\xFF\xFF\x08\x00", 4);
  memo += std::string(4, '\0');
  // The length in a dBASE IV memo block includes its own 8-byte prefix, so "hello" is stored as
  // 13.
  putLe32(memo, 4, 8 + 5);
  dbt = header + block(memo + "hello");
}

constexpr std::size_t kHeaderLength = 32 + 3 * 32 + 1;
constexpr std::size_t kRecordLength = 20;

}  // namespace

TEST_P(DbaseLies, EndInAnEngineErrorNamingTheFile) {
  ScratchFolder dir;
  std::string dbf, dbt;
  honestTable(dbf, dbt);
  bool keepMemo = true;
  GetParam().tell(dbf, dbt, keepMemo);
  dbase_test::writeBytes(dir / "t.dbf", dbf);
  if (keepMemo) dbase_test::writeBytes(dir / "t.dbt", dbt);

  std::string message;
  std::unique_ptr<DbaseTable> table;
  // A lie caught at open leaves `table` null. The other branch therefore asserts a clean open
  // before it dereferences the pointer to read the records.
  const Status atOpen = statusOf([&] { table = DbaseTable::open(dir / "t.dbf"); }, &message);
  if (GetParam().atOpen) {
    EXPECT_EQ(atOpen, GetParam().expected) << message;
  } else {
    ASSERT_EQ(atOpen, status::ok) << message;
    EXPECT_EQ(statusOf([&] { readAll(*table); }, &message), GetParam().expected) << message;
  }
  // For the honest control nothing is thrown and `message` stays empty; its empty name is found at
  // position 0, so the check still passes.
  EXPECT_NE(message.find(GetParam().names), std::string::npos) << message;
}

// Each case changes one thing in the honest pair, and the control shows that the unchanged pair
// reads. Descriptors start at 32, 64 and 96, with the length at byte 16 and decimals at byte 17 of
// each. The labels become test names, so they must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Headers, DbaseLies,
    ::testing::Values(
        Lie{"HonestControl", [](auto&, auto&, bool&) {}, status::ok, false, ""},
        Lie{"FileShorterThanAHeader", [](std::string& f, auto&, bool&) { f.resize(20); },
            status::corruptTable, true, "t.dbf"},
        Lie{"RecordCountPastTheEnd", [](std::string& f, auto&, bool&) { putLe32(f, 4, 3); },
            status::corruptTable, true, "t.dbf"},
        Lie{"HugeRecordCount", [](std::string& f, auto&, bool&) { putLe32(f, 4, 0xFFFFFFFFu); },
            status::corruptTable, true, "t.dbf"},
        Lie{"RecordLengthMismatch",
            [](std::string& f, auto&, bool&) { putLe16(f, 10, kRecordLength + 1); },
            status::corruptTable, true, "t.dbf"},
        Lie{"RecordLengthZero", [](std::string& f, auto&, bool&) { putLe16(f, 10, 0); },
            status::corruptTable, true, "t.dbf"},
        Lie{"HeaderLengthPastTheFile", [](std::string& f, auto&, bool&) { putLe16(f, 8, 60000); },
            status::corruptTable, true, "t.dbf"},
        Lie{"HeaderLengthTooSmall", [](std::string& f, auto&, bool&) { putLe16(f, 8, 20); },
            status::corruptTable, true, "t.dbf"},
        Lie{"NoTerminator", [](std::string& f, auto&, bool&) { f[kHeaderLength - 1] = 'X'; },
            status::corruptTable, true, "t.dbf"},
        Lie{"HeaderEndsInsideADescriptor", [](std::string& f, auto&, bool&) { putLe16(f, 8, 80); },
            status::corruptTable, true, "t.dbf"},
        Lie{"FieldCountTooLarge",
            [](std::string& f, auto&, bool&) {
              // 1100 descriptors make a header of 35233 bytes, which still fits the 16-bit length,
              // so the header length itself remains truthful.
              std::vector<dbase_test::RawField> many(1100, {"F", 'C', 1});
              f = rawDbf(0x03, many, {});
            },
            status::corruptTable, true, "t.dbf"},
        Lie{"NoFields", [](std::string& f, auto&, bool&) { f = rawDbf(0x03, {}, {}); },
            status::corruptTable, true, "t.dbf"},
        Lie{"FieldLengthZero", [](std::string& f, auto&, bool&) { f[32 + 16] = 0; },
            status::corruptTable, true, "t.dbf"},
        Lie{"MemoFieldOfWrongLength", [](std::string& f, auto&, bool&) { f[64 + 32 + 16] = 9; },
            status::corruptTable, true, "t.dbf"},
        Lie{"DecimalsFillTheWidth", [](std::string& f, auto&, bool&) { f[64 + 17] = 4; },
            status::corruptTable, true, "t.dbf"},
        Lie{"EmptyFieldName", [](std::string& f, auto&, bool&) { f[32] = '\0'; },
            status::corruptTable, true, "t.dbf"},
        Lie{"UnknownVersion", [](std::string& f, auto&, bool&) { f[0] = 0x02; },
            status::unsupportedFormat, true, "t.dbf"},
        Lie{"Encrypted", [](std::string& f, auto&, bool&) { f[15] = 1; }, status::unsupportedFormat,
            true, "t.dbf"},
        Lie{"GarbageInANumber", [](std::string& f, auto&, bool&) { f[kHeaderLength + 7] = 'x'; },
            status::corruptTable, false, "t.dbf"},
        Lie{"MemoFileMissing", [](auto&, auto&, bool& keep) { keep = false; }, status::corruptMemo,
            true, "t.dbt"},
        Lie{"MemoHeaderTruncated", [](auto&, std::string& m, bool&) { m.resize(100); },
            status::corruptMemo, true, "t.dbt"},
        Lie{"MemoBlockSizeInvalid", [](auto&, std::string& m, bool&) { putLe16(m, 20, 3); },
            status::corruptMemo, true, "t.dbt"},
        Lie{"MemoLengthPastTheEnd", [](auto&, std::string& m, bool&) { putLe32(m, 516, 100000); },
            status::corruptMemo, false, "t.dbt"},
        Lie{"MemoTruncated", [](auto&, std::string& m, bool&) { m.resize(515); },
            status::corruptMemo, false, "t.dbt"},
        Lie{"MemoBlockPastTheEnd",
            [](std::string& f, auto&, bool&) { f.replace(kHeaderLength + 10, 10, "      9999"); },
            status::corruptMemo, false, "t.dbt"},
        Lie{"MemoPointerGarbage",
            [](std::string& f, auto&, bool&) { f.replace(kHeaderLength + 10, 10, "   abc    "); },
            status::corruptTable, false, "t.dbf"},
        Lie{"Dbase3MemoWithoutEndMarker",
            [](auto&, std::string& m, bool&) { m = m.substr(0, 512) + std::string(600, 'x'); },
            status::corruptMemo, false, "t.dbt"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DbaseLiesInMemory, HeaderClaimingHugeCountsAllocatesNothingLarge) {
  // The same lie through the in-memory file the fuzzer uses.
  std::string dbf = rawDbf(0x03, {{"A", 'C', 200}}, {});
  // Claims 2147483647 records of 201 bytes, about 431 GB, in a buffer of 66 bytes. Open itself
  // must reject it, before any record is read.
  putLe32(dbf, 4, 0x7FFFFFFF);
  EXPECT_EQ(statusOf([&] {
              DbaseTable::open(platform::makeMemoryFile(dbf, "mem.dbf"), nullptr, "mem.dbf");
            }),
            status::corruptTable);
}
