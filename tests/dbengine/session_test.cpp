// The engine session over real configuration files and a real SQLite database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "dbengine/session.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using dbengine::EngineError;
using dbengine::Session;

// A private folder with a configuration file that KESTREL_CONFIG points at.
class SessionWithConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("kestrel-session-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that ended before TearDown and had the same process
    // id.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    configPath_ = folder_ / "kestrel.ini";
    setenv("KESTREL_CONFIG", configPath_.c_str(), 1);
    // The session is one object shared by the whole process, so one left running by another test
    // would keep its old aliases when start is called.
    Session::instance().stop();
  }
  void TearDown() override {
    // Stops the session first, while its configuration file and the databases in the folder still
    // exist.
    Session::instance().stop();
    unsetenv("KESTREL_CONFIG");
    fs::remove_all(folder_);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // test goes on. Call this before start, which reads the file.
  void writeConfig(const std::string& text) { std::ofstream(configPath_) << text; }

  // Builds the database with the SQLite library directly, so the engine under test has no part in
  // preparing its own data. The connection is closed before the path is handed out.
  fs::path makeSqliteFile() {
    const fs::path path = folder_ / "data.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE first (a INTEGER); CREATE TABLE second (b TEXT);", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }

  fs::path folder_;
  fs::path configPath_;
};

TEST_F(SessionWithConfigFile, ListsAliasesInFileOrder) {
  // The names are neither in alphabetical order nor in one case, so any sorting would be noticed.
  writeConfig(
      "[ZULU]\nTYPE=DBASE\nPATH=/tmp\n"
      "[alpha]\nTYPE=SQLITE\nDATABASE NAME=/nowhere.sqlite\n"
      "[Mike]\nTYPE=POSTGRES\nSERVER NAME=localhost\nUSER NAME=someone\n");
  Session& session = Session::instance();
  session.start();
  EXPECT_TRUE(session.isStarted());
  EXPECT_EQ(session.aliasNames(), (std::vector<std::string>{"ZULU", "alpha", "Mike"}));
  session.start();  // a second start changes nothing
  EXPECT_EQ(session.aliasNames().size(), 3u);
}

TEST_F(SessionWithConfigFile, LoginIsNeededExactlyWhereAUserNameIsConfigured) {
  // What counts is that the key is present: SERVER has an empty USER NAME and still needs a login,
  // and LOCAL needs one although its driver is SQLITE and its key is in lower case. An unknown
  // alias answers false instead of throwing.
  writeConfig(
      "[FILES]\nTYPE=DBASE\nPATH=/tmp\n"
      "[SERVER]\nTYPE=POSTGRES\nSERVER NAME=localhost\nUSER NAME=\n"
      "[LOCAL]\nTYPE=SQLITE\nDATABASE NAME=/x.sqlite\nuser name=someone\n");
  Session& session = Session::instance();
  session.start();
  EXPECT_FALSE(session.needsLogin("FILES"));
  EXPECT_TRUE(session.needsLogin("server"));
  EXPECT_TRUE(session.needsLogin("LOCAL"));
  EXPECT_FALSE(session.needsLogin("NOT_THERE"));
}

TEST_F(SessionWithConfigFile, UnknownAliasIsUnknownDatabaseNamingIt) {
  writeConfig("[FILES]\nTYPE=DBASE\nPATH=/tmp\n");
  Session& session = Session::instance();
  session.start();
  // Besides a plain unknown name, this tries an empty one and one that merely begins with a
  // configured alias.
  for (const std::string name : {"db", "", "FILES2"}) {
    try {
      session.openDatabase(name, {});
      FAIL() << "opened " << name;
    } catch (const EngineError& error) {
      EXPECT_EQ(error.status(), dbengine::status::unknownDatabase);
      // For the empty name this still requires the "Alias: " label in the message.
      EXPECT_NE(std::string(error.what()).find("Alias: " + name), std::string::npos);
    }
  }
}

TEST_F(SessionWithConfigFile, OpensAnAliasWithoutRegardToCase) {
  const fs::path file = makeSqliteFile();
  writeConfig("[Local]\nTYPE=SQLITE\nDATABASE NAME=" + file.string() + "\n");
  Session& session = Session::instance();
  session.start();
  auto db = session.openDatabase("LOCAL", {});
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->driverName(), "SQLITE");
  EXPECT_EQ(db->tableNames(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SessionWithConfigFile, BrokenFileFailsTheStartNamingFileAndLine) {
  writeConfig("[A]\nTYPE=DBASE\n\nnonsense\n");
  Session& session = Session::instance();
  try {
    session.start();
    FAIL() << "started";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.status(), dbengine::status::configError);
    const std::string message = error.what();
    EXPECT_NE(message.find("Line 4:"), std::string::npos) << message;
    // The parser is given only text, so the path in the message has to be added while the session
    // starts.
    EXPECT_NE(message.find(configPath_.string()), std::string::npos) << message;
  }
  EXPECT_FALSE(session.isStarted());
  // A failed start leaves the session unusable, even for alias A, which was complete before the
  // bad line.
  EXPECT_THROW(session.openDatabase("A", {}), EngineError);
}

TEST_F(SessionWithConfigFile, MissingFileGivesTheBuiltInAliases) {
  // No configuration is written here, so KESTREL_CONFIG points at a file that does not exist.
  Session& session = Session::instance();
  session.start();
  EXPECT_EQ(session.aliasNames(), (std::vector<std::string>{"DEMO_DBASE", "DEMO_SQLITE"}));
}

TEST_F(SessionWithConfigFile, AppliesDriveRootsUntilStop) {
  writeConfig("[DRIVES]\nQ=" + folder_.string() + "\n[A]\nTYPE=DBASE\nPATH=q:\\\n");
  Session& session = Session::instance();
  session.start();
  // The file says Q and the lookup uses q, so the case of the letter must not matter.
  EXPECT_EQ(platform::driveRoot('q'), folder_);
  session.stop();
  // Drive roots live in the platform layer, outside the session, so stop has to withdraw them or
  // they would affect later tests.
  EXPECT_NE(platform::driveRoot('q'), folder_);
}

TEST(SessionNotStarted, RefusesToOpenDatabases) {
  // This test has no fixture, so it stops the shared session itself; that must also work when the
  // session is not running.
  Session::instance().stop();
  try {
    Session::instance().openDatabase("DEMO_DBASE", {});
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.status(), dbengine::status::notInitialized);
  }
}

TEST(SessionRegistry, HasEveryDriverAfterStart) {
  Session& session = Session::instance();
  // Passing an empty configuration avoids reading any file, and shows that the drivers are
  // registered even when no alias uses them.
  session.start(dbengine::Configuration{});
  for (const char* name : {"DBASE", "SQLITE", "POSTGRES"}) {
    ASSERT_NE(session.driver(name), nullptr) << name;
    EXPECT_EQ(session.driver(name)->name(), name);
  }
  // Leaves the shared session stopped for whichever test runs next.
  session.stop();
}

}  // namespace
