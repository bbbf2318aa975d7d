// The engine configuration parser, its paths and the start-up failure text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dbengine/session.h"

namespace {

using dbengine::Configuration;
using dbengine::EngineError;

// The name becomes the test's name, and lines are counted from 1, with blank and comment lines
// included.
struct BrokenCase {
  const char* name;
  const char* text;
  int line;  // the line the error must name
};

class BrokenConfiguration : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenConfiguration, IsAConfigErrorNamingTheLine) {
  const BrokenCase& c = GetParam();
  try {
    Configuration::parse(c.text);
    // Reached only when parse returns normally. An exception of another type is not caught here,
    // and GoogleTest reports it as a failure.
    FAIL() << "parsed: " << c.text;
  } catch (const EngineError& error) {
    EXPECT_EQ(error.status(), dbengine::status::configError);
    EXPECT_NE(std::string(error.what()).find("Line " + std::to_string(c.line) + ":"),
              std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenConfiguration,
    ::testing::Values(BrokenCase{"LineWithoutEquals", "[A]\nTYPE=DBASE\njust words\n", 3},
                      BrokenCase{"KeyOutsideSection", "; top\nPATH=/tmp\n", 2},
                      BrokenCase{"AliasWithoutType", "[A]\nTYPE=DBASE\n\n[B]\nPATH=/tmp\n", 4},
                      BrokenCase{"LastAliasWithoutType", "[A]\nPATH=/tmp", 1},
                      BrokenCase{"UnknownDriver", "[A]\nPATH=/x\nTYPE=ORACLE\n", 3},
                      BrokenCase{"UnclosedSection", "[A\nTYPE=DBASE\n", 1},
                      BrokenCase{"EmptySection", "[ ]\n", 1},
                      BrokenCase{"EmptyKey", "[A]\n=1\n", 2},
                      BrokenCase{"DriveNotALetter", "[DRIVES]\nCD=/tmp\n", 2},
                      BrokenCase{"DriveWithoutFolder", "[DRIVES]\nC=\n", 2},
                      BrokenCase{"SettingsOfUnknownDriver", "[DRIVER PARADOX]\nLEVEL=4\n", 1},
                      BrokenCase{"AliasRepeatedInOtherCase", "[A]\nTYPE=DBASE\n[a]\nTYPE=SQLITE\n",
                                 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationParse, KeepsAliasesInFileOrderWithUpperCaseKeys) {
  // The text mixes both comment signs, both line endings, blanks around the equals sign and keys
  // in either case, so each expectation below rests on one of those rules.
  const Configuration config = Configuration::parse(
      "# comment\n"
      "; another\r\n"
      "[ZETA]\r\n"
      "type = sqlite\r\n"
      "database name = /data/z.sqlite\r\n"
      "\n"
      "[alpha]\n"
      "TYPE=POSTGRES\n"
      "Server Name=db.example\n"
      "USER NAME = ann \n"
      "PORT=5433\n"
      "[DRIVER DBASE]\n"
      "level=7\n"
      "[drives]\n"
      "c=/home/u/c drive\n"
      "[MIDDLE]\n"
      "TYPE=DBASE\n"
      "PATH=c:\\data\n"
      "EMPTY=\n");
  // Five sections give three aliases: [DRIVER DBASE] and [drives] are recognised by name, in
  // either case, and stored elsewhere.
  ASSERT_EQ(config.aliases.size(), 3u);
  EXPECT_EQ(config.aliases[0].name, "ZETA");
  // The driver is put in upper case, whereas the alias name keeps the spelling of the file, as
  // "alpha" shows.
  EXPECT_EQ(config.aliases[0].driver, "SQLITE");
  // The value ends before the carriage return; a leftover \r would make the path differ.
  EXPECT_EQ(config.aliases[0].params.at("DATABASE NAME"), "/data/z.sqlite");
  EXPECT_EQ(config.aliases[1].name, "alpha");
  // Blanks at the ends of a value are dropped, so " ann " becomes "ann".
  EXPECT_EQ(config.aliases[1].params.at("USER NAME"), "ann");
  EXPECT_EQ(config.aliases[1].params.at("SERVER NAME"), "db.example");
  // TYPE is taken out into the driver field and does not remain among the parameters.
  EXPECT_EQ(config.aliases[1].params.count("TYPE"), 0u);
  EXPECT_EQ(config.aliases[2].name, "MIDDLE");
  EXPECT_EQ(config.aliases[2].params.at("PATH"), "c:\\data");
  // A key with nothing after the equals sign stays as an entry with an empty value; were it
  // dropped, at() would throw.
  EXPECT_EQ(config.aliases[2].params.at("EMPTY"), "");
  EXPECT_EQ(config.driverSettings.at("DBASE").at("LEVEL"), "7");
  // The drive letter is stored in upper case, and the blank inside the folder name survives.
  EXPECT_EQ(config.drives.at('C'), std::filesystem::path("/home/u/c drive"));
}

TEST(ConfigurationParse, EmptyTextHasNoAliases) {
  EXPECT_TRUE(Configuration::parse("").aliases.empty());
  EXPECT_TRUE(Configuration::parse("\n; only a comment\n").aliases.empty());
}

TEST(ConfigurationParse, FindsAliasesWithoutRegardToCase) {
  const Configuration config = Configuration::parse("[Sales]\nTYPE=DBASE\nPATH=/s\n");
  // Asserted rather than expected because the next line dereferences the result.
  ASSERT_NE(config.findAlias("SALES"), nullptr);
  EXPECT_EQ(config.findAlias("sales")->name, "Sales");
  // The whole name must match; a leading part of it is not enough.
  EXPECT_EQ(config.findAlias("Sale"), nullptr);
  EXPECT_EQ(config.findAlias(""), nullptr);
}

// Puts one environment variable back when the scope ends, including when a failed assertion leaves
// the test early. Without it the changed paths would leak into later tests of the same process.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const char* name) : name_(name) {
    // Copies the text, because a later setenv may invalidate the pointer that getenv returned. An
    // empty optional means the variable was not set, which differs from being set to nothing.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentGuard() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ConfigurationPaths, FollowTheEnvironment) {
  // The guards are created before the first setenv, so they save the real values.
  EnvironmentGuard config("KESTREL_CONFIG"), xdg("XDG_CONFIG_HOME"), home("HOME"),
      data("XDG_DATA_HOME");
  setenv("HOME", "/home/someone", 1);
  unsetenv("KESTREL_CONFIG");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(dbengine::configurationPath(), "/home/someone/.config/kestrel/kestrel.ini");
  EXPECT_EQ(dbengine::userDataFolder(), "/home/someone/.local/share/kestrel");
  // Each XDG variable replaces its own default under HOME, and the kestrel folder is still
  // appended.
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(dbengine::configurationPath(), "/xdg/config/kestrel/kestrel.ini");
  EXPECT_EQ(dbengine::userDataFolder(), "/xdg/data/kestrel");
  // This one takes precedence over XDG_CONFIG_HOME and names the file itself, so nothing is
  // appended to it.
  setenv("KESTREL_CONFIG", "/tmp/test.ini", 1);
  EXPECT_EQ(dbengine::configurationPath(), "/tmp/test.ini");
}

TEST(ConfigurationBuiltIn, OffersTheDemoAliasesUnderTheDataFolder) {
  EnvironmentGuard data("XDG_DATA_HOME");
  // Fixes the data folder so that the expected paths do not depend on who runs the test.
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  const Configuration config = Configuration::builtIn();
  ASSERT_EQ(config.aliases.size(), 2u);
  EXPECT_EQ(config.aliases[0].name, "DEMO_DBASE");
  EXPECT_EQ(config.aliases[0].driver, "DBASE");
  EXPECT_EQ(config.aliases[0].params.at("PATH"), "/xdg/data/kestrel/demo/dbase");
  EXPECT_EQ(config.aliases[1].name, "DEMO_SQLITE");
  EXPECT_EQ(config.aliases[1].driver, "SQLITE");
  EXPECT_EQ(config.aliases[1].params.at("DATABASE NAME"), "/xdg/data/kestrel/demo/demo.sqlite");
}

TEST(EngineStartErrorText, ShowsTheStatusInFourLowerCaseHexDigits) {
  EXPECT_EQ(dbengine::engineStartErrorText(dbengine::status::configError),
            "An error occurred while attempting to initialize the Borland Database Engine "
            "(error $2802)");
  // This value has letters among its digits and so checks their case; 0x000f checks the padding
  // with zeros.
  EXPECT_EQ(dbengine::engineStartErrorText(0x2E0A),
            "An error occurred while attempting to initialize the Borland Database Engine "
            "(error $2e0a)");
  EXPECT_EQ(dbengine::engineStartErrorText(0x000f),
            "An error occurred while attempting to initialize the Borland Database Engine "
            "(error $000f)");
}

}  // namespace
