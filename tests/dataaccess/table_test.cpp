// TTable and TField over real tables: the order of open errors, exclusive use, folder paths as
// database names, navigation flags, the edit buffer and what reaches the file, key order, and
// value texts for each field type.
#include "dataaccess/dataaccess.h"
#include "fixtures.h"
#include "platform/paths.h"

using namespace dataaccess;
using kestrel_test::DataAccessTest;

namespace {

std::string text(const dbengine::Value& v) {
  return TField::valueText(v).toStdString();
}

class TableTest : public DataAccessTest {
 protected:
  // Expects a closed table: the setters throw on an open one, so all three run before open.
  // Exclusive is the default here, which means a test must close its table before another
  // component reads the same file.
  void openPeople(TTable& t, bool exclusive = true) {
    t.setDatabaseName("db");
    t.setTableName("people");
    t.setExclusive(exclusive);
    t.open();
  }
  // Names in the table as stored, read through a fresh table component.
  std::vector<std::string> storedNames() {
    // Callers close their own table first, since openPeople took it exclusively. Reading through a
    // second component shows what was stored, not what the first one still held in its edit
    // buffer.
    TTable t("Check");
    openPeople(t, false);
    std::vector<std::string> names;
    // Field 0 holds the number and field 1 the name. On the last record next stays there and
    // raises eof, so the loop reads each record once, and an empty table, at eof from the start,
    // gives an empty list.
    for (t.first(); !t.eof(); t.next()) names.push_back(t.field(1)->displayText().toStdString());
    return names;
  }
  // Only prepares the names: the connection is made when a table opens with the database name db.
  // The records are numbered from 1 in the order given.
  void connectPeople(const std::vector<std::string>& names) {
    startSession({peopleFolder("PEOPLE", names)});
    db.setDatabaseName("db");
    db.setAliasName("PEOPLE");
  }
  // Tables declared in a test body, or in a derived fixture, are destroyed before this member, so
  // the database component they name outlives them.
  TDatabase db{"Database1"};
};

// --- opening --------------------------------------------------------------------------------

TEST_F(TableTest, ConnectionErrorsComeBeforeTheMissingName) {
  // Both errors are due here: the alias points to a folder that was not created, and the table has
  // no name. The engine's exception type shows that the connection was tried before the name was
  // looked at.
  startSession({dbengine::Alias{"GONE", "DBASE", {{"PATH", (folder() / "missing").string()}}}});
  db.setDatabaseName("db");
  db.setAliasName("GONE");
  TTable t("Table1");
  t.setDatabaseName("db");
  EXPECT_THROW(t.open(), EDBEngineError);
  EXPECT_FALSE(t.active());
}

TEST_F(TableTest, CancelledLoginComesBeforeTheMissingName) {
  const auto file = folder() / "s.sqlite";
  kestrel_test::makeSqlite(file, "create table t(a int);");
  startSession(
      {dbengine::Alias{"S", "SQLITE", {{"DATABASE NAME", file.string()}, {"USER NAME", "u"}}}});
  // Returning false plays the user who cancels the login. The alias carries a user name but no
  // password, and the table name is left empty, so the message asserted below, which quotes the
  // database name and not the alias S, must win over the missing name.
  setLoginHandler([](const QString&, QString&, QString&) { return false; });
  db.setDatabaseName("db");
  db.setAliasName("S");
  TTable t("Table1");
  t.setDatabaseName("db");
  try {
    t.open();
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to database 'db'");
  }
}

TEST_F(TableTest, EmptyNameIsMissingOnceConnected) {
  connectPeople({"Ann"});
  TTable t("Table1");
  t.setDatabaseName("db");
  try {
    t.open();
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Table1: Missing TableName property");
  }
  EXPECT_TRUE(db.connected()) << "the open connected the database first";
  EXPECT_FALSE(t.active());
}

TEST_F(TableTest, UnknownTableGivesTheEngineErrorAndStaysClosedWithTheName) {
  connectPeople({"Ann"});
  TTable t("Table1");
  t.setDatabaseName("db");
  t.setTableName("nobody");
  try {
    t.open();
    FAIL() << "no error";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::noSuchTable);
  }
  EXPECT_FALSE(t.active());
  EXPECT_EQ(t.tableName(), "nobody");
  EXPECT_EQ(t.recordCount(), 0);
}

TEST_F(TableTest, SettingsAreFixedWhileOpen) {
  connectPeople({"Ann"});
  TTable t("Table1");
  openPeople(t);
  try {
    t.setTableName("other");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Table1: Cannot perform this operation on an open dataset");
  }
  EXPECT_THROW(t.setDatabaseName("x"), EDatabaseError);
  EXPECT_THROW(t.setExclusive(false), EDatabaseError);
  t.close();
  t.setTableName("other");
  EXPECT_EQ(t.tableName(), "other");
}

TEST_F(TableTest, ExclusiveOpenRefusesASecondOpener) {
  connectPeople({"Ann"});
  TTable first("Table1"), second("Table2");
  openPeople(first, true);
  try {
    openPeople(second, true);
    ADD_FAILURE() << "second opener got the table";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::tableInUse);
  }
  EXPECT_FALSE(second.active());
  first.close();
  openPeople(second, true);
  EXPECT_TRUE(second.active());
}

struct PathCase {
  const char* name;  // database name; "<dir>" stands for the folder
  bool driveLetter;
};

class FolderAsDatabase : public TableTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FolderAsDatabase, OpensTheFolderThroughTheDbaseDriver) {
  // No alias is defined, so the database name can only be resolved as a folder path.
  startSession({});
  const auto dir = folder() / "temp";
  std::filesystem::create_directories(dir);
  // The file is created in lower case while the table is asked for as TMP1.DBF, extension
  // included, so on a case-sensitive file system the lookup has to ignore case and cope with the
  // suffix.
  kestrel_test::writeDbf(dir / "tmp1.dbf", {{"A", 'C', 3}}, {{"x"}, {"y"}});
  QString name = GetParam().name;
  // Drive C is mapped to the scratch folder, which makes C:\TEMP mean its temp subfolder. The
  // second spelling, c:\temp, checks that the case of the drive letter does not matter.
  if (GetParam().driveLetter)
    platform::setDriveRoot('C', folder());
  else
    name.replace("<dir>", QString::fromStdString(dir.string()));
  TTable t("Table2");
  t.setDatabaseName(name);
  t.setTableName("TMP1.DBF");
  t.setTableType(TTable::TableType::ttDBase);
  t.open();
  EXPECT_EQ(t.recordCount(), 2);
  EXPECT_EQ(t.field(0)->displayText(), "x");
  t.close();
  // The drive mapping is not owned by the fixture, so it is taken back here for the tests that
  // follow.
  platform::resetDriveRoots();
}

INSTANTIATE_TEST_SUITE_P(Paths, FolderAsDatabase,
                         ::testing::Values(PathCase{"<dir>", false}, PathCase{"C:\\TEMP", true},
                                           PathCase{"c:\\temp", true}),
                         [](const auto& info) {
                           return std::string(info.param.driveLetter ? "DriveLetter" : "Folder") +
                                  std::to_string(info.index);
                         });

TEST_F(TableTest, AliasAsDatabaseNameGivesEachTableItsOwnConnection) {
  startSession({peopleFolder("PEOPLE", {"Ann", "Bob"})});
  TTable a("Table1"), b("Table2");
  for (TTable* t : {&a, &b}) {
    t->setDatabaseName("PEOPLE");
    t->setTableName("people");
    t->open();
  }
  EXPECT_EQ(TDatabase::findDatabase("PEOPLE"), nullptr) << "no component of that name appears";
  a.close();
  ASSERT_TRUE(b.active()) << "closing one table left the other open";
  b.last();
  EXPECT_EQ(b.field(1)->displayText(), "Bob");
}

// --- navigation -----------------------------------------------------------------------------

TEST_F(TableTest, NavigationFlagsFollowTheOldRules) {
  connectPeople({"Ann", "Bob", "Cid"});
  TTable t("Table1");
  openPeople(t);
  EXPECT_TRUE(t.bof());
  EXPECT_FALSE(t.eof());
  EXPECT_EQ(t.recNo(), 1);
  EXPECT_EQ(t.recordCount(), 3);
  std::vector<std::string> seen;
  // After the loop the table stands on record 3 with eof raised. The prior below then clears eof
  // and goes to record 2, Bob, and not back to Cid, because next never left the last record.
  for (t.first(); !t.eof(); t.next()) seen.push_back(t.field(1)->displayText().toStdString());
  EXPECT_EQ(seen, (std::vector<std::string>{"Ann", "Bob", "Cid"}));
  EXPECT_EQ(t.recNo(), 3) << "next past the last stays on it";
  t.prior();
  EXPECT_FALSE(t.eof());
  EXPECT_EQ(t.field(1)->displayText(), "Bob");
  t.first();
  t.prior();
  EXPECT_TRUE(t.bof());
  t.last();
  EXPECT_TRUE(t.eof());
  EXPECT_EQ(t.field(1)->displayText(), "Cid");
  t.setRecNo(2);
  EXPECT_EQ(t.field(0)->value(), dbengine::Value(std::int64_t{2}));
  t.setRecNo(99);
  EXPECT_EQ(t.recNo(), 3);
}

TEST_F(TableTest, EmptyTableIsBothEofAndBof) {
  connectPeople({});
  TTable t("Table1");
  openPeople(t);
  EXPECT_TRUE(t.eof());
  EXPECT_TRUE(t.bof());
  EXPECT_TRUE(t.isEmpty());
  EXPECT_EQ(t.recNo(), 0);
  EXPECT_TRUE(t.field(1)->isNull());
  // Moves on an empty table are accepted and leave both flags set, while deleting has no record to
  // act on and throws.
  t.next();
  t.last();
  EXPECT_TRUE(t.eof() && t.bof());
  EXPECT_THROW(t.deleteRecord(), EDatabaseError);
}

// --- editing --------------------------------------------------------------------------------

TEST_F(TableTest, PostWritesTheEditAndCancelDropsIt) {
  connectPeople({"Ann", "Bob"});
  TTable t("Table1");
  openPeople(t);
  t.setRecNo(2);
  t.field(1)->setAsString("Bea");
  EXPECT_EQ(t.state(), TDataSetState::dsEdit) << "setting a field starts an edit";
  EXPECT_EQ(t.field(1)->displayText(), "Bea");
  t.post();
  EXPECT_EQ(t.state(), TDataSetState::dsBrowse);
  t.first();
  t.field(1)->setAsString("Xavier");
  t.cancel();
  EXPECT_EQ(t.field(1)->displayText(), "Ann");
  t.close();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Ann", "Bea"}));
}

TEST_F(TableTest, MovingPostsAChangedEditAndDropsAnUnchangedOne) {
  connectPeople({"Ann", "Bob"});
  TTable t("Table1");
  openPeople(t);
  t.field(1)->setAsString("Ada");
  // No post is called: the move itself writes Ada. The edit started next sets no field, so moving
  // away drops it and Bob stays as it was.
  t.next();
  EXPECT_EQ(t.state(), TDataSetState::dsBrowse);
  t.edit();
  t.first();
  EXPECT_EQ(t.state(), TDataSetState::dsBrowse);
  t.close();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Ada", "Bob"}));
}

TEST_F(TableTest, ClosingDropsAnUnpostedEdit) {
  connectPeople({"Ann"});
  TTable t("Table1");
  openPeople(t);
  // Unlike a move, close does not post a changed edit; the caller has to post first to keep it.
  t.field(1)->setAsString("Lost");
  t.close();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Ann"}));
}

TEST_F(TableTest, AppendInsertAndDeleteReachTheFile) {
  connectPeople({"Ann", "Bob"});
  TTable t("Table1");
  openPeople(t);
  t.append();
  EXPECT_EQ(t.recNo(), 3);
  t.field(0)->setAsString("3");
  t.field(1)->setAsString("Cid");
  t.post();
  EXPECT_EQ(t.recordCount(), 3);
  EXPECT_EQ(t.recNo(), 3) << "on the appended record";
  t.first();
  t.deleteRecord();
  EXPECT_EQ(t.recordCount(), 2);
  EXPECT_EQ(t.field(1)->displayText(), "Bob") << "on the record after the deleted one";
  t.insert();
  t.checkBrowseMode();  // nothing set: the new record is dropped
  EXPECT_EQ(t.recordCount(), 2);
  t.close();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"Bob", "Cid"}));
}

TEST_F(TableTest, EditingAnEmptyTableInserts) {
  connectPeople({});
  TTable t("Table1");
  openPeople(t);
  // With no record to edit, setting a field starts an insert. Posting it also ends the empty
  // state, so eof is cleared.
  t.field(1)->setAsString("First");
  EXPECT_EQ(t.state(), TDataSetState::dsInsert);
  t.post();
  EXPECT_EQ(t.recordCount(), 1);
  EXPECT_FALSE(t.eof());
  t.close();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"First"}));
}

TEST_F(TableTest, ReadRecordAtShowsTheEditBufferAndTheInsertedRow) {
  connectPeople({"Ann", "Bob"});
  TTable t("Table1");
  openPeople(t);
  dbengine::Row row;
  t.field(1)->setAsString("Amy");
  // readRecordAt counts from 0, where recNo counts from 1. For the current record it returns the
  // edit buffer, so Amy shows before any post.
  t.readRecordAt(0, row);
  EXPECT_EQ(text(row[1]), "Amy");
  t.cancel();
  t.setRecNo(2);
  t.insert();  // before Bob
  // The unposted row takes index 1 and pushes Bob to index 2, although only two records are
  // stored. Its fields are null until they are set.
  t.readRecordAt(1, row);
  EXPECT_TRUE(dbengine::isNull(row[1]));
  t.readRecordAt(2, row);
  EXPECT_EQ(text(row[1]), "Bob");
  t.cancel();
}

TEST_F(TableTest, KeyOrderedTableFindsThePostedRecordAndReportsItsKey) {
  const auto file = folder() / "k.sqlite";
  kestrel_test::makeSqlite(file,
                           "create table parts(code int primary key, label varchar(10));"
                           "insert into parts values (10,'a'),(20,'b'),(30,'c');");
  startSession({dbengine::Alias{"K", "SQLITE", {{"DATABASE NAME", file.string()}}}});
  db.setDatabaseName("db");
  db.setAliasName("K");
  TTable t("Table1");
  t.setDatabaseName("db");
  t.setTableName("parts");
  t.open();
  EXPECT_EQ(t.indexFieldCount(), 1);
  EXPECT_EQ(t.indexFields(), QList<int>{0});
  t.insert();
  t.field(0)->setAsString("15");
  t.field(1)->setAsString("new");
  t.post();
  EXPECT_EQ(t.recNo(), 2) << "between 10 and 20";
  EXPECT_EQ(t.field(1)->displayText(), "new");
  t.last();
  // The table now holds 10, 15, 20 and 30, and last stands on 30, labelled c. Changing that key to
  // 5 gives the order 5, 10, 15, 20, so the same record is found again at position 1.
  t.field(0)->setAsString("5");  // the edit moves the record to the front
  t.post();
  EXPECT_EQ(t.recNo(), 1);
  EXPECT_EQ(t.field(1)->displayText(), "c");
}

TEST_F(TableTest, RefreshSeesWritesMadeThroughTheCursor) {
  connectPeople({"Ann"});
  TTable t("Table1");
  openPeople(t);
  t.cursor()->appendRecord({std::int64_t{2}, std::string("Bob")});
  t.cursor()->flush();
  EXPECT_EQ(t.recordCount(), 1);
  t.refresh();
  EXPECT_EQ(t.recordCount(), 2);
}

// --- field values ---------------------------------------------------------------------------

struct ValueCase {
  const char* column;
  const char* input;
  const char* shown;  // null: the input is refused
};

class FieldText : public TableTest, public ::testing::WithParamInterface<ValueCase> {
 protected:
  void SetUp() override {
    TableTest::SetUp();
    const auto file = folder() / "types.sqlite";
    // The one row gives a value only to s; the other columns start as null. Each case therefore
    // edits an existing record, one field at a time.
    kestrel_test::makeSqlite(
        file,
        "create table v(s varchar(20), i int, si smallint, f real, n numeric(8,2), d date,"
        " t time, dt datetime, b boolean);"
        "insert into v(s) values ('row');");
    startSession({dbengine::Alias{"V", "SQLITE", {{"DATABASE NAME", file.string()}}}});
    db.setDatabaseName("db");
    db.setAliasName("V");
    table.setDatabaseName("db");
    table.setTableName("v");
    table.open();
  }
  TTable table{"Table1"};
};

TEST_P(FieldText, ParsesWhatItShowsAndRefusesTheRest) {
  TField* f = table.findField(QString::fromLatin1(GetParam().column).toUpper());
  ASSERT_NE(f, nullptr);
  // A refused case ends inside this block. The error has to quote the input as typed and name the
  // field, while the wording for the type in the middle is left unchecked.
  if (!GetParam().shown) {
    try {
      f->setAsString(GetParam().input);
      FAIL() << "accepted " << GetParam().input;
    } catch (const EDatabaseError& e) {
      EXPECT_TRUE(
          QString(e.what()).startsWith(QString("'%1' is not a valid ").arg(GetParam().input)))
          << e.what();
      EXPECT_TRUE(QString(e.what()).endsWith(QString(" value for field '%1'").arg(f->fieldName())))
          << e.what();
    }
    return;
  }
  f->setAsString(GetParam().input);
  EXPECT_EQ(f->displayText().toStdString(), GetParam().shown);
  // What it shows reads back to the same value, through the file too.
  table.post();
  table.close();
  table.open();
  f = table.findField(QString::fromLatin1(GetParam().column).toUpper());
  EXPECT_EQ(f->displayText().toStdString(), GetParam().shown);
}

// Refusals sit at the edges of each type: 3000000000 is above the 32-bit limit of 2147483647,
// 40000 is above the 16-bit 32767, and 2023 has no 29 February. Text keeps its blanks where a
// number drops them. A numeric(8,2) shows both decimals, so 12.50 keeps its zero, while the float
// -2.5e3 shows as -2500. Milliseconds appear when the input has them, and the T separator comes
// back as a blank.
INSTANTIATE_TEST_SUITE_P(
    Types, FieldText,
    ::testing::Values(ValueCase{"s", "  two words ", "  two words "}, ValueCase{"s", "", ""},
                      ValueCase{"i", " 42 ", "42"}, ValueCase{"i", "-7", "-7"},
                      ValueCase{"i", "4x", nullptr}, ValueCase{"i", "1.5", nullptr},
                      ValueCase{"i", "3000000000", nullptr}, ValueCase{"si", "40000", nullptr},
                      ValueCase{"f", "0.1", "0.1"}, ValueCase{"f", "-2.5e3", "-2500"},
                      ValueCase{"f", "1,5", nullptr}, ValueCase{"n", "12.50", "12.50"},
                      ValueCase{"n", "+.25", "0.25"}, ValueCase{"n", "1.2.3", nullptr},
                      ValueCase{"d", "2024-02-29", "2024-02-29"},
                      ValueCase{"d", "2023-02-29", nullptr}, ValueCase{"d", "29.02.2024", nullptr},
                      ValueCase{"t", "13:05:09", "13:05:09"}, ValueCase{"t", "25:00", nullptr},
                      ValueCase{"dt", "2024-03-01 08:30:00", "2024-03-01 08:30:00"},
                      ValueCase{"dt", "2024-03-01T08:30:15.250", "2024-03-01 08:30:15.250"},
                      ValueCase{"b", "True", "True"}, ValueCase{"b", "no", "False"},
                      ValueCase{"b", "maybe", nullptr}),
    [](const auto& info) {
      return std::string(info.param.column) + (info.param.shown ? "_accepts_" : "_refuses_") +
             std::to_string(info.index);
    });

// TEST_F gives no parameter, so neither this body nor SetUp may call GetParam. Setting 5 first
// makes sure that the empty text clears a value and does not just leave the initial null.
TEST_F(FieldText, EmptyTextMakesTheValueNull) {
  TField* f = table.findField("I");
  f->setAsString("5");
  f->setAsString("");
  EXPECT_TRUE(f->isNull());
}

}  // namespace
