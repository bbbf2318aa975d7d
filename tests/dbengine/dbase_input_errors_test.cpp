// dBASE files from elsewhere that cannot be read as they are: the error says what is wrong and
// where, instead of guessing (a code page) or failing somewhere further on.
#include <gtest/gtest.h>

#include "dbase_test_support.h"
#include "dbengine/dbase/dbase_table.h"

using namespace dbengine;
using namespace dbengine::dbase;
using dbase_test::ScratchFolder;

namespace {

// Feeds the reader hand-made dBASE bytes in a scratch folder and checks both the status and the
// wording of each refusal. Faults in the header have to stop the open itself, and openError hands
// back the message so that a test can search it for the byte, setting or field at fault. A bad
// value inside a record is different: the table opens, and only reading that record fails.
std::string openError(const std::filesystem::path& path, Status expected,
                      const DbaseOpenOptions& options = {}) {
  std::string message;
  EXPECT_EQ(dbase_test::statusOf([&] { DbaseTable::open(path, options); }, &message), expected);
  return message;
}

}  // namespace

// Reading it as Windows-1252 would change every character outside ASCII without a word.
TEST(DbaseInputErrors, AnUnknownLanguageDriverFailsTheOpenNamingTheByteAndTheSetting) {
  ScratchFolder dir;
  dbase_test::writeBytes(dir / "t.dbf",
                         dbase_test::rawDbf(0x03, {{"T", 'C', 3}}, {" \xC6\xF3\xEA"}, 0x69));
  const std::string message = openError(dir / "t.dbf", status::unsupportedFormat);
  EXPECT_NE(message.find("0x69"), std::string::npos) << message;
  EXPECT_NE(message.find("LANGDRIVER"), std::string::npos) << message;

  // In code page 1251 the bytes C6 F3 EA are the three letters of Жук, so the value shows that the
  // override was used for decoding and not just accepted by the open.
  DbaseOpenOptions options;
  options.codePageOverride = 1251;
  auto table = DbaseTable::open(dir / "t.dbf", options);
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(row[0], Value(std::string("Жук"))) << "the alias's LANGDRIVER opens it";
  // Closes the table before the same file is opened again below, so that this handle cannot
  // influence the result.
  table.reset();

  // This open passes no options, which leaves the sidecar as the source of 1251.
  dbase_test::writeBytes(dir / "t.cpg", "1251");
  EXPECT_EQ(DbaseTable::open(dir / "t.dbf")->codePage(), 1251) << "so does a .cpg sidecar";
}

// Names clash without regard to case, and the message counts fields from 1: NAME is field 2, name
// is field 3.
TEST(DbaseInputErrors, TwoFieldsOfTheSameNameFailTheOpenNamingBoth) {
  ScratchFolder dir;
  dbase_test::writeBytes(
      dir / "t.dbf", dbase_test::rawDbf(0x03, {{"ID", 'N', 3}, {"NAME", 'C', 2}, {"name", 'C', 2}},
                                        {"   1abcd"}, 0x03));
  const std::string message = openError(dir / "t.dbf", status::corruptTable);
  EXPECT_NE(message.find("field 3 (name)"), std::string::npos) << message;
  EXPECT_NE(message.find("field 2 (NAME)"), std::string::npos) << message;
  EXPECT_EQ(message.find("vtable"), std::string::npos) << message;
}

TEST(DbaseInputErrors, AValueThatIsNoDateIsReportedWithRecordFieldAndValue) {
  ScratchFolder dir;
  // A record is one deletion flag (blank here), three characters of ID and eight of date, so the
  // second record holds month 13, day 45.
  dbase_test::writeBytes(dir / "t.dbf", dbase_test::rawDbf(0x03, {{"ID", 'N', 3}, {"BORN", 'D', 8}},
                                                           {"   120240102", "   220241345"}, 0x03));
  auto table = DbaseTable::open(dir / "t.dbf");
  Row row;
  table->readRecord(0, row);
  EXPECT_EQ(row[1], Value(Date{2024, 1, 2}));
  std::string message;
  // readRecord counts from 0 while the message counts from 1, so position 1 is reported as record
  // 2.
  EXPECT_EQ(dbase_test::statusOf([&] { table->readRecord(1, row); }, &message),
            status::invalidStoredValue);
  EXPECT_EQ(message.find("Corrupt table"), std::string::npos) << message;
  EXPECT_NE(message.find("field BORN, record 2"), std::string::npos) << message;
  EXPECT_NE(message.find("\"20241345\" is not a date"), std::string::npos) << message;
}
