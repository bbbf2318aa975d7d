// Text is stored in the table's code page and read back as UTF-8; the sidecar wins over the
// language-driver byte; a character the code page lacks is refused, never replaced.
#include <gtest/gtest.h>

#include "dbase_test_support.h"
#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/dbase/table_writer.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;
using dbase_test::statusOf;

// One text in two encodings, with the language-driver byte expected in the header for that code
// page.
struct CodePageCase {
  int codePage;
  unsigned char ldid;
  std::string text;   // UTF-8
  std::string bytes;  // as stored
  // UTF-8 text with a character the code page has no byte for, such as a Cyrillic letter for 437.
  std::string refused;
};

class DbaseCodePages : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(DbaseCodePages, StoresInTheCodePageAndReadsBackUtf8) {
  ScratchFolder dir;
  const auto& c = GetParam();
  {
    // A character field and a memo field, because the text of both has to be converted.
    auto w = DbaseTableWriter::create(dir / "t.dbf", {{"T", 'C', 10, 0}, {"M", 'M', 10, 0}},
                                      {.level = 4, .codePage = c.codePage});
    w->append({c.text, c.text});
    // The unsuitable text is tried once in each field. Neither attempt may leave a record behind,
    // which the record count of 1 confirms after the commit.
    EXPECT_EQ(statusOf([&] { w->append({c.refused, Null{}}); }), status::codePageMismatch);
    EXPECT_EQ(statusOf([&] { w->append({Null{}, c.refused}); }), status::codePageMismatch);
    w->commit();
  }
  const std::string file = dbase_test::readBytes(dir / "t.dbf");
  // Byte 29 of the header is the language-driver byte. The cast matters where char is signed,
  // since 0xC9 would otherwise compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(file[29]), c.ldid);
  // The 32-byte header, two 32-byte field descriptors and one terminator byte make 97. The first
  // record starts there with its deletion flag, so the text begins one byte later.
  const std::size_t headerLength = 32 + 2 * 32 + 1;
  // Compares only the text's own bytes, not the padding that fills the field to ten.
  EXPECT_EQ(file.substr(headerLength + 1, c.bytes.size()), c.bytes);
  EXPECT_EQ(dbase_test::readBytes(dir / "t.cpg"), std::to_string(c.codePage));

  auto t = DbaseTable::open(dir / "t.dbf");
  EXPECT_EQ(t->codePage(), c.codePage);
  ASSERT_EQ(t->recordCount(), 1);
  Row row;
  t->readRecord(0, row);
  // The padding must not come back: "Café ñ" takes six of the ten bytes in 437 and reads without
  // the four that follow.
  EXPECT_EQ(row[0], Value(c.text));
  EXPECT_EQ(row[1], Value(c.text));

  // The cursor refuses the same way as the writer.
  EXPECT_EQ(statusOf([&] { t->appendRecord({c.refused, Null{}}); }), status::codePageMismatch);
  EXPECT_EQ(t->recordCount(), 1);
}

// The d in the stored Polish text is written as \x64 because a plain d after \xA2 would be taken
// as another hex digit of that escape.
INSTANTIATE_TEST_SUITE_P(
    Pages, DbaseCodePages,
    ::testing::Values(CodePageCase{437, 0x01, "Café ñ", "Caf\x82 \xA4", "Ж"},
                      CodePageCase{850, 0x02, "Øre ÿ", "\x9Dre \x98", "Ж"},
                      CodePageCase{866, 0x65, "Жук ё", "\x86\xE3\xAA \xF1", "é"},
                      CodePageCase{1251, 0xC9, "Жук ё", "\xC6\xF3\xEA \xB8", "é"},
                      CodePageCase{1252, 0x03, "Crème €", "Cr\xE8me \x80", "Ж"},
                      CodePageCase{852, 0x64, "Łódź", "\x9D\xA2\x64\xAB", "Ж"},
                      CodePageCase{1250, 0xC8, "Łódź", "\xA3\xF3\x64\x9F", "Ж"}),
    [](const auto& info) { return "CP" + std::to_string(info.param.codePage); });

namespace {

// A table with LDID 0x65 (866) holding the bytes C6 F3 EA, which read "Жук" in 1251.
void writeCyrillicTable(const dbase_test::ScratchFolder& dir) {
  // No sidecar is written here, so each test adds whatever should compete with the language-driver
  // byte.
  dbase_test::writeBytes(dir / "t.dbf",
                         dbase_test::rawDbf(0x03, {{"T", 'C', 3}}, {" \xC6\xF3\xEA"}, 0x65));
}

}  // namespace

TEST(DbaseCodePageChoice, LanguageDriverByteWhenNothingElseSays) {
  ScratchFolder dir;
  writeCyrillicTable(dir);
  auto t = DbaseTable::open(dir / "t.dbf");
  EXPECT_EQ(t->codePage(), 866);
}

TEST(DbaseCodePageChoice, SidecarWinsOverTheByte) {
  ScratchFolder dir;
  writeCyrillicTable(dir);
  // The line end after the number must not spoil its parsing.
  dbase_test::writeBytes(dir / "T.CPG", "1251\r\n");  // found without regard to case
  auto t = DbaseTable::open(dir / "t.dbf");
  EXPECT_EQ(t->codePage(), 1251);
  Row row;
  t->readRecord(0, row);
  // Shows that the chosen page really decodes the text and is not merely reported.
  EXPECT_EQ(row[0], Value(std::string("Жук")));
}

TEST(DbaseCodePageChoice, OverrideWinsOverEverything) {
  ScratchFolder dir;
  writeCyrillicTable(dir);
  // Three sources now disagree: 866 in the header, UTF-8 in the sidecar and 1251 in the options.
  dbase_test::writeBytes(dir / "t.cpg", "UTF-8");
  DbaseOpenOptions options;
  options.codePageOverride = 1251;
  EXPECT_EQ(DbaseTable::open(dir / "t.dbf", options)->codePage(), 1251);
}

TEST(DbaseCodePageChoice, DefaultForTablesThatNameNone) {
  ScratchFolder dir;
  // A language-driver byte of 0 names no code page and there is no sidecar, which leaves the
  // default from the options.
  dbase_test::writeBytes(dir / "t.dbf", dbase_test::rawDbf(0x03, {{"T", 'C', 3}}, {" abc"}, 0));
  DbaseOpenOptions options;
  options.defaultCodePage = 850;
  EXPECT_EQ(DbaseTable::open(dir / "t.dbf", options)->codePage(), 850);
}

TEST(DbaseCodePageChoice, BytesUndefinedInTheCodePageReadAsReplacementCharacters) {
  ScratchFolder dir;
  // 0x81 has no character in 1252.
  dbase_test::writeBytes(dir / "t.dbf",
                         dbase_test::rawDbf(0x03, {{"T", 'C', 3}}, {" a\x81z"}, 0x03));
  Row row;
  DbaseTable::open(dir / "t.dbf")->readRecord(0, row);
  // EF BF BD is U+FFFD in UTF-8. Reading substitutes it for the one bad byte and keeps the
  // neighbours, whereas writing refuses text that does not fit.
  EXPECT_EQ(row[0], Value(std::string("a\xEF\xBF\xBDz")));
}

TEST(DbaseCodePageChoice, Utf8TablesRefuseBrokenText) {
  ScratchFolder dir;
  auto w =
      DbaseTableWriter::create(dir / "t.dbf", {{"T", 'C', 10, 0}}, {.level = 4, .codePage = 65001});
  w->append({std::string("日本")});
  // C3 opens a two-byte sequence, but the text ends there, so it is not valid UTF-8.
  EXPECT_EQ(statusOf([&] { w->append({std::string("bad \xC3")}); }), status::codePageMismatch);
  w->commit();
  // Code page 65001 is written by name, unlike the other pages, whose sidecar holds the bare
  // number.
  EXPECT_EQ(dbase_test::readBytes(dir / "t.cpg"), "UTF-8");
  Row row;
  DbaseTable::open(dir / "t.dbf")->readRecord(0, row);
  EXPECT_EQ(row[0], Value(std::string("日本")));
}

struct NameCase {
  const char* text;
  // Empty when the name must not be recognised.
  std::optional<int> codePage;
};

class DbaseCodePageNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DbaseCodePageNames, SidecarAndSettingNames) {
  EXPECT_EQ(parseCodePageName(GetParam().text), GetParam().codePage) << GetParam().text;
}

// Blanks, line ends, letter case and missing hyphens must not matter. ISO 8859 parts map to 28590
// plus the part number, so "ISO88595" is 28595. "12x" is refused although it starts with digits.
INSTANTIATE_TEST_SUITE_P(Names, DbaseCodePageNames,
                         ::testing::Values(NameCase{"1252", 1252}, NameCase{" 866\n", 866},
                                           NameCase{"CP1251", 1251}, NameCase{"UTF-8", 65001},
                                           NameCase{"utf8", 65001}, NameCase{"ISO-8859-1", 28591},
                                           NameCase{"ISO88595", 28595}, NameCase{"ANSI 1250", 1250},
                                           NameCase{"DB866RU0", 866}, NameCase{"DBWINUS0", 1252},
                                           NameCase{"", std::nullopt},
                                           NameCase{"klingon", std::nullopt},
                                           NameCase{"12x", std::nullopt}));

// The ASCII check reads words that overlap at the end: a high byte at any place of a text of any
// length, including right at its end and past a long run of ASCII, must be seen.
TEST(DbaseAsciiCheck, FindsAHighByteAtEveryPlace) {
  // Length 0 skips the inner loop and checks that an empty text counts as ASCII.
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_TRUE(isAscii(ascii)) << length;
    for (std::size_t at = 0; at < length; ++at)
      for (const char high : {'\x80', '\xC3', '\xFF'}) {
        std::string text = ascii;
        text[at] = high;
        EXPECT_FALSE(isAscii(text)) << length << " " << at;
        // Seen through a view that starts inside a longer text, so reads are not aligned.
        const std::string framed = "x" + text + "\xFF";
        EXPECT_FALSE(isAscii(std::string_view(framed).substr(1, length))) << length << " " << at;
      }
    // High bytes touch both ends of the view, so a check that reads even one byte outside it would
    // wrongly report a non-ASCII text.
    const std::string framed = "\xFF" + ascii + "\xFF";
    EXPECT_TRUE(isAscii(std::string_view(framed).substr(1, length))) << length;
  }
  // The first and last bytes of a long text, both sides of offset 4096, and a place deep inside
  // it.
  for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096},
                               std::size_t{100'000}, std::size_t{299'999}}) {
    std::string text(300'000, 'z');
    text[at] = '\x80';
    EXPECT_FALSE(isAscii(text)) << at;
  }
  // The same long text without a high byte must pass, so the refusals above come from that byte
  // and not from the length.
  EXPECT_TRUE(isAscii(std::string(300'000, 'z')));
}
