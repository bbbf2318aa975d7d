// TDatabase: alias resolution, the login rules (user name offered and remembered, Cancel's
// text, no login for folders), failures that leave it disconnected, closing tables first, and
// the session's alias list.
#include <QFile>
#include <cstdlib>

#include "dataaccess/dataaccess.h"
#include "fixtures.h"

using namespace dataaccess;
using kestrel_test::DataAccessTest;

namespace {

// One entry per call of the login handler. The offered user is copied before the handler
// overwrites it with its answer.
struct LoginCall {
  QString databaseName;
  QString offeredUser;
};

// A test passes aliases to startSession(), installs an answer with answerLogins(), then works on
// `db` and reads `calls`, whose entries stand in the order the logins were asked.
class DatabaseLogin : public DataAccessTest {
 protected:
  // A SQLite alias that asks for a login (it carries "USER NAME").
  dbengine::Alias sqliteAlias(const std::string& name, const std::string& user) {
    const auto file = folder() / (name + ".sqlite");
    // Asking twice for the same name reuses the file, because creating the table a second time
    // would fail.
    if (!std::filesystem::exists(file))
      kestrel_test::makeSqlite(file, "create table items(id integer primary key, label text);");
    return dbengine::Alias{name, "SQLITE", {{"DATABASE NAME", file.string()}, {"USER NAME", user}}};
  }
  // Answers every login with `user` (OK) or cancels when `ok` is false; records what it was
  // offered.
  void answerLogins(bool ok, const QString& user = QString(), const QString& password = "s3cret") {
    // Captures the answer by copy, since the parameters are gone by the time a login calls this;
    // `calls` is reached through `this`.
    setLoginHandler([=, this](const QString& dbName, QString& userName, QString& pass) {
      calls.push_back({dbName, userName});
      // Cancel returns before either output is written, so the offered name stays as it was.
      if (!ok) return false;
      userName = user;
      pass = password;
      return true;
    });
  }

  std::vector<LoginCall> calls;
  TDatabase db{"Database1"};
};

TEST_F(DatabaseLogin, FolderAliasConnectsWithoutLogin) {
  startSession({peopleFolder("PEOPLE", {"Ann"})});
  answerLogins(true, "x");
  db.setDatabaseName("db");
  db.setAliasName("PEOPLE");
  // The stale entry shows that the list is replaced, not appended to.
  QStringList names{"stale"};
  // There is no open() before this: listing the tables has to connect by itself.
  db.getTableNames(names);
  EXPECT_EQ(names, QStringList{"people"});
  EXPECT_TRUE(db.connected());
  EXPECT_TRUE(calls.empty());
}

TEST_F(DatabaseLogin, FirstLoginOffersConfiguredUserThenTheRememberedOne) {
  startSession({sqliteAlias("SERVER_A", "alice"), sqliteAlias("SERVER_B", "carol")});
  answerLogins(true, "bob");
  db.setDatabaseName("db");
  db.setAliasName("SERVER_A");
  db.open();
  db.close();
  db.open();  // the same alias again asks again
  db.close();
  db.setAliasName("SERVER_B");  // another alias still gets the remembered name
  db.open();
  // The handler answers "bob" each time, so the offers run alice, bob, bob. "carol", configured
  // for SERVER_B, is not offered because the remembered name wins over the alias's own.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].databaseName, "db") << "the connection's name, not the alias";
  EXPECT_EQ(calls[0].offeredUser, "alice");
  EXPECT_EQ(calls[1].offeredUser, "bob");
  EXPECT_EQ(calls[2].offeredUser, "bob");
  EXPECT_EQ(db.params().value("USER NAME"), "bob");
}

TEST_F(DatabaseLogin, PasswordIsNeverKept) {
  startSession({sqliteAlias("SERVER_A", "alice")});
  answerLogins(true, "alice", "pa55-word");
  db.setDatabaseName("db");
  db.setAliasName("SERVER_A");
  db.open();
  // Looks through the values of all parameters for the password as a substring, so a copy under
  // another key or inside a longer text is found too.
  for (auto it = db.params().cbegin(); it != db.params().cend(); ++it)
    EXPECT_FALSE(it.value().contains("pa55-word")) << it.key().toStdString();
  EXPECT_FALSE(db.params().contains("PASSWORD"));
}

TEST_F(DatabaseLogin, CancelFailsWithTheConnectionNameAndListsNothing) {
  startSession({sqliteAlias("SERVER_A", "alice")});
  answerLogins(false);
  db.setDatabaseName("db");
  db.setAliasName("SERVER_A");
  QStringList names{"stale"};
  try {
    db.getTableNames(names);
    // FAIL() returns from the test instead of throwing, so the catch below does not swallow it.
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to database 'db'");
  }
  // The list is emptied even though the call threw, so a caller does not go on with old names.
  EXPECT_TRUE(names.isEmpty());
  EXPECT_FALSE(db.connected());
  EXPECT_EQ(db.aliasName(), "SERVER_A");
  // The next attempt asks again, offering the configured name it remembered.
  EXPECT_THROW(db.open(), EDatabaseError);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].offeredUser, "alice");
}

// An alias to try, and whether the configuration also has an alias with the database's own name,
// "db".
struct AliasCase {
  const char* alias;
  bool configHasDb;
};

class AliasFallback : public DataAccessTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(AliasFallback, EmptyOrUnknownAliasIsTriedUnderTheDatabaseName) {
  std::vector<dbengine::Alias> aliases{peopleFolder("PEOPLE", {"Ann"})};
  // This folder holds two people and PEOPLE holds one, so the record count of 2 below tells which
  // of them was opened.
  if (GetParam().configHasDb) aliases.push_back(peopleFolder("db", {"Ann", "Bob"}, "dbfolder"));
  startSession(aliases);
  TDatabase db("Database1");
  db.setDatabaseName("db");
  db.setAliasName(GetParam().alias);
  if (GetParam().configHasDb) {
    db.open();
    TTable t("Table1");
    t.setDatabaseName("db");
    t.setTableName("people");
    t.open();
    EXPECT_EQ(t.recordCount(), 2) << "opened the table of the alias named db";
  } else {
    try {
      db.open();
      FAIL() << "no error";
    } catch (const EDBEngineError& e) {
      // Neither the alias nor the database name is configured here, so the fallback fails as well
      // and the engine's status comes through.
      EXPECT_EQ(e.status(), dbengine::status::unknownDatabase);
    }
    EXPECT_FALSE(db.connected());
    // The fallback name is used only for the attempt; the alias property keeps what was set.
    EXPECT_EQ(db.aliasName(), GetParam().alias);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AliasFallback,
                         ::testing::Values(AliasCase{"", false}, AliasCase{"NOPE", false},
                                           AliasCase{"", true}, AliasCase{"NOPE", true}),
                         [](const auto& info) {
                           // Tests the alias's first character to choose the word. For example
                           // {"NOPE", true} becomes UnknownWithDbAlias; the names must be unique
                           // and free of punctuation for the test framework.
                           return std::string(*info.param.alias ? "Unknown" : "Empty") +
                                  (info.param.configHasDb ? "WithDbAlias" : "WithoutDbAlias");
                         });

TEST_F(DatabaseLogin, FailedConnectLeavesItDisconnectedWithTheNewAlias) {
  startSession({peopleFolder("PEOPLE", {"Ann"}),
                dbengine::Alias{"GONE", "DBASE", {{"PATH", (folder() / "missing").string()}}}});
  db.setDatabaseName("db");
  db.setAliasName("PEOPLE");
  // Connects once with a working alias first, so the checks below would notice a return to the
  // earlier connection or name.
  db.open();
  db.close();
  db.setAliasName("GONE");
  QStringList names{"stale"};
  EXPECT_THROW(db.getTableNames(names), EDBEngineError);
  EXPECT_TRUE(names.isEmpty());
  EXPECT_FALSE(db.connected());
  EXPECT_EQ(db.aliasName(), "GONE");
}

TEST_F(DatabaseLogin, AliasChangesOnlyWhileDisconnected) {
  startSession({peopleFolder("PEOPLE", {"Ann"})});
  db.setDatabaseName("db");
  db.setAliasName("PEOPLE");
  db.open();
  try {
    db.setAliasName("OTHER");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    // The text starts with the component's name, Database1, not with the database name "db".
    EXPECT_STREQ(e.what(), "Database1: Cannot perform this operation on a connected database");
  }
  EXPECT_EQ(db.aliasName(), "PEOPLE");
}

TEST_F(DatabaseLogin, CloseClosesItsTablesBeforeDisconnecting) {
  startSession({peopleFolder("PEOPLE", {"Ann"})});
  db.setDatabaseName("db");
  db.setAliasName("PEOPLE");
  TTable t("Table1");
  t.setDatabaseName("db");
  t.setTableName("people");
  t.open();
  // Starts false, so the test fails both when beforeClose never fires and when the connection is
  // dropped before the table closes.
  bool connectedWhileClosing = false;
  QObject::connect(&t, &TTable::beforeClose, [&] { connectedWhileClosing = db.connected(); });
  db.close();
  EXPECT_TRUE(connectedWhileClosing);
  EXPECT_FALSE(t.active());
  EXPECT_FALSE(db.connected());
  db.close();  // nothing when disconnected
}

TEST_F(DatabaseLogin, DatabasesAreFoundByNameWithoutRegardToCase) {
  db.setDatabaseName("db");
  EXPECT_EQ(TDatabase::findDatabase("DB"), &db);
  EXPECT_EQ(TDatabase::findDatabase("other"), nullptr);
  {
    TDatabase gone("Database2");
    gone.setDatabaseName("gone");
  }
  // The destructor must take the database out of the lookup, or this would return a pointer to a
  // dead object.
  EXPECT_EQ(TDatabase::findDatabase("gone"), nullptr);
}

// The PostgreSQL test server; skipped where the environment does not name it.
class PostgresLogin : public DatabaseLogin {
 protected:
  // GTEST_SKIP returns from SetUp at the first unset variable and the test body does not run. The
  // getenv calls below therefore never pass null to a string. The password is required here but
  // left out of the alias; the tests give it through the login handler.
  void SetUp() override {
    DatabaseLogin::SetUp();
    for (const char* name : {"KESTREL_PG_HOST", "KESTREL_PG_PORT", "KESTREL_PG_USER",
                             "KESTREL_PG_PASSWORD", "KESTREL_PG_DATABASE"})
      if (!std::getenv(name)) GTEST_SKIP() << name << " is not set";
    startSession({dbengine::Alias{"PG",
                                  "POSTGRES",
                                  {{"SERVER NAME", std::getenv("KESTREL_PG_HOST")},
                                   {"PORT", std::getenv("KESTREL_PG_PORT")},
                                   {"DATABASE NAME", std::getenv("KESTREL_PG_DATABASE")},
                                   {"USER NAME", std::getenv("KESTREL_PG_USER")}}}});
    db.setDatabaseName("db");
    db.setAliasName("PG");
  }
};

TEST_F(PostgresLogin, WrongPasswordGivesTheEngineTextWithoutThePassword) {
  const QString wrong = "wrong-Pw-4711";
  answerLogins(true, std::getenv("KESTREL_PG_USER"), wrong);
  try {
    db.open();
    FAIL() << "connected with a wrong password";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::connectFailed);
    EXPECT_EQ(QString::fromUtf8(e.what()).indexOf(wrong), -1) << e.what();
  }
  // A refused password leaves it disconnected, and the single entry in `calls` shows that the
  // login is not asked again within one open().
  EXPECT_FALSE(db.connected());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].databaseName, "db");
  EXPECT_EQ(calls[0].offeredUser, QString(std::getenv("KESTREL_PG_USER")));
}

TEST_F(PostgresLogin, RightPasswordConnectsAndListsTables) {
  answerLogins(true, std::getenv("KESTREL_PG_USER"), std::getenv("KESTREL_PG_PASSWORD"));
  QStringList names{"stale"};
  db.getTableNames(names);
  EXPECT_TRUE(db.connected());
  // The server's tables are not known here, so only the replacement of the old entry is checked.
  EXPECT_FALSE(names.contains("stale"));
}

class SessionAliases : public DataAccessTest {};

TEST_F(SessionAliases, ListsAliasesInConfigurationOrder) {
  // The names are deliberately out of alphabetical order, so a sorted list would fail.
  startSession({peopleFolder("ZETA", {}), peopleFolder("ALPHA", {}), peopleFolder("MID", {})});
  EXPECT_EQ(sessionAliasNames(), (QStringList{"ZETA", "ALPHA", "MID"}));
}

TEST_F(SessionAliases, StartFailureCarriesTheEngineStartText) {
  // Kept as a copy because the variable is overwritten below and has to be put back for later
  // tests.
  const QByteArray saved = qgetenv("KESTREL_CONFIG");
  const QString broken = QString::fromStdString((folder() / "broken.ini").string());
  {
    // The inner scope destroys the QFile, which flushes and closes it before the engine reads it.
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this line is no setting\n[ALIAS\n");
  }
  qputenv("KESTREL_CONFIG", broken.toUtf8());
  // A running session would not read the new configuration; once it is stopped, asking for the
  // alias names has to start it again.
  dbengine::Session::instance().stop();
  try {
    sessionAliasNames();
    // Not FAIL(), which would return here and skip restoring the variable at the end.
    ADD_FAILURE() << "the engine started on a broken configuration";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.status(), dbengine::status::configError);
    EXPECT_STREQ(e.what(),
                 "An error occurred while attempting to initialize the Borland Database Engine "
                 "(error $2802)");
  }
  qputenv("KESTREL_CONFIG", saved);
}

}  // namespace
