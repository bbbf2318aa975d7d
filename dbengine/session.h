// Engine configuration and the session that hands out databases.
//
// The configuration is an INI file: one section per alias, in the order listed, with a "TYPE"
// key naming the driver and the driver's parameters beside it; a section "[DRIVER DBASE]"
// (likewise for other drivers) holds driver settings such as LEVEL; "[DRIVES]" maps drive letters
// ("C=/home/u/.local/share/kestrel/c"). Without a file the built-in configuration applies, with
// the demo aliases over the sample data under the user's data folder.
//
//   auto& session = dbengine::Session::instance();
//   session.start();                                  // throws EngineError when it cannot
//   for (auto& name : session.aliasNames()) ...
//   auto db = session.openDatabase("DEMO_DBASE", {}); // Login ignored unless the alias wants one
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/database.h"
#include "dbengine/status.h"

namespace dbengine {

struct Alias {
  std::string name;
  std::string driver;  // upper case
  Params params;
};

struct Configuration {
  std::vector<Alias> aliases;                     // in file order
  std::map<std::string, Params> driverSettings;   // by driver name
  std::map<char, std::filesystem::path> drives;   // 'C' -> folder

  const Alias* findAlias(const std::string& name) const;  // case-insensitive; null if none
  // Parses INI text; throws EngineError(configError) naming the line when it is broken.
  static Configuration parse(const std::string& text);
  static Configuration builtIn();
};

// Where the configuration file lives: $KESTREL_CONFIG when set (tests), else
// $XDG_CONFIG_HOME/kestrel/kestrel.ini (~/.config/...).
std::filesystem::path configurationPath();
// The user's data folder: $XDG_DATA_HOME/kestrel (~/.local/share/kestrel).
std::filesystem::path userDataFolder();

// The start-up failure text: "An error occurred while attempting to initialize the Borland
// Database Engine (error $xxxx)" with the status in four lower-case hexadecimal digits.
std::string engineStartErrorText(Status code);

class Session {
 public:
  static Session& instance();

  // Reads the configuration and registers the drivers; idempotent. Throws EngineError.
  void start();
  // For tests: start on a given configuration instead of the file.
  void start(Configuration config);
  void stop();
  bool isStarted() const { return started_; }

  const Configuration& configuration() const;
  std::vector<std::string> aliasNames() const;
  const Alias* findAlias(const std::string& name) const;
  bool needsLogin(const std::string& aliasName) const;
  Driver* driver(const std::string& name) const;
  // Connects to the alias; throws EngineError (unknownDatabase, connectFailed, ...).
  std::unique_ptr<Database> openDatabase(const std::string& aliasName, const Login& login);

  // Drivers register themselves here at session start.
  void registerDriver(std::unique_ptr<Driver> driver);

 private:
  bool started_ = false;
  Configuration config_;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

}  // namespace dbengine
