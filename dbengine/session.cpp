// The engine session: reads the configuration once, registers the drivers, applies the drive
// roots and connects aliases on demand.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dbengine/drivers.h"
#include "dbengine/session.h"
#include "platform/paths.h"

namespace dbengine {
namespace fs = std::filesystem;
namespace {

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  return fs::temp_directory_path();
}

fs::path environmentPath(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? fs::path(value) : fs::path();
}

// The configuration file's text, or nullopt when there is no file; throws configError when the
// file exists but cannot be read.
std::optional<std::string> readConfigurationFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  // Opening a directory as a stream succeeds on some platforms, so the file type is tested as well
  // as the stream.
  if (!fs::is_regular_file(path, ec) || !in)
    throw EngineError::fromStatus(status::configError, {"Configuration file: " + path.string()});
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives an empty string, not nullopt, so it is parsed instead of falling back to
  // the built-in configuration.
  return text.str();
}

Params settingsOf(const Configuration& config, const std::string& driver) {
  auto it = config.driverSettings.find(driver);
  return it == config.driverSettings.end() ? Params{} : it->second;
}

}  // namespace

// KESTREL_CONFIG names the file itself; the other variables name folders. Without it,
// XDG_CONFIG_HOME=/x gives /x/kestrel/kestrel.ini, and HOME=/home/u alone gives
// /home/u/.config/kestrel/kestrel.ini. A variable set to nothing counts as unset.
fs::path configurationPath() {
  if (fs::path path = environmentPath("KESTREL_CONFIG"); !path.empty()) return path;
  fs::path base = environmentPath("XDG_CONFIG_HOME");
  if (base.empty()) base = homeFolder() / ".config";
  return base / "kestrel" / "kestrel.ini";
}

fs::path userDataFolder() {
  fs::path base = environmentPath("XDG_DATA_HOME");
  if (base.empty()) base = homeFolder() / ".local" / "share";
  return base / "kestrel";
}

// The code is printed with at least four lowercase hex digits, so 33 gives $0021.
std::string engineStartErrorText(Status code) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer,
                "An error occurred while attempting to initialize the Borland Database Engine "
                "(error $%.4x)",
                static_cast<unsigned>(code));
  return buffer;
}

Session& Session::instance() {
  static Session session;
  return session;
}

// Does nothing on a running session, so a changed file is read only after stop(); the overload
// taking a Configuration restarts instead.
void Session::start() {
  if (started_) return;
  const fs::path path = configurationPath();
  const std::optional<std::string> text = readConfigurationFile(path);
  if (!text) return start(Configuration::builtIn());
  try {
    start(Configuration::parse(*text));
  } catch (const EngineError& error) {
    // The parser is given only the text, so the path is added to the error lines here; the status
    // is passed on unchanged.
    std::vector<std::string> lines = error.lines();
    lines.push_back("Configuration file: " + path.string());
    throw EngineError(error.status(), std::move(lines));
  }
}

void Session::start(Configuration config) {
  if (started_) stop();
  // The drivers are built in a local list while config still holds their settings. If a factory
  // throws, none of them has been registered and the session is left stopped.
  std::vector<std::unique_ptr<Driver>> drivers;
  drivers.push_back(makeDbaseDriver(settingsOf(config, "DBASE")));
  drivers.push_back(makeSqliteDriver(settingsOf(config, "SQLITE")));
  drivers.push_back(makePostgresDriver(settingsOf(config, "POSTGRES")));
  config_ = std::move(config);
  drivers_.clear();
  for (auto& driver : drivers) registerDriver(std::move(driver));
  for (const auto& [letter, folder] : config_.drives) platform::setDriveRoot(letter, folder);
  started_ = true;
}

void Session::stop() {
  if (!started_) return;
  // Tested before config_ is cleared, since its drive list tells whether start() set any roots.
  if (!config_.drives.empty()) platform::resetDriveRoots();
  drivers_.clear();
  config_ = Configuration{};
  started_ = false;
}

const Configuration& Session::configuration() const {
  return config_;
}

std::vector<std::string> Session::aliasNames() const {
  std::vector<std::string> names;
  names.reserve(config_.aliases.size());
  for (const Alias& alias : config_.aliases) names.push_back(alias.name);
  return names;
}

const Alias* Session::findAlias(const std::string& name) const {
  return config_.findAlias(name);
}

// An unknown alias answers false here and becomes an error in openDatabase. Without a registered
// driver, the presence of a USER NAME parameter decides.
bool Session::needsLogin(const std::string& aliasName) const {
  const Alias* alias = findAlias(aliasName);
  if (!alias) return false;
  const Driver* found = driver(alias->driver);
  return found ? found->needsLogin(alias->params) : alias->params.count("USER NAME") > 0;
}

// The session keeps ownership: the pointer dies when the driver is replaced or the session stops.
Driver* Session::driver(const std::string& name) const {
  for (const auto& driver : drivers_)
    if (driver->name() == name) return driver.get();
  return nullptr;
}

std::unique_ptr<Database> Session::openDatabase(const std::string& aliasName, const Login& login) {
  if (!started_) throw EngineError::fromStatus(status::notInitialized);
  const Alias* alias = findAlias(aliasName);
  if (!alias) throw EngineError::fromStatus(status::unknownDatabase, {"Alias: " + aliasName});
  Driver* found = driver(alias->driver);
  if (!found) throw EngineError::fromStatus(status::unknownDriver, {"Driver: " + alias->driver});
  return found->connect(alias->params, login);
}

// Keeps one driver per name: a newcomer takes the slot of its namesake, so a lookup by name has
// one match at most.
void Session::registerDriver(std::unique_ptr<Driver> driver) {
  for (auto& existing : drivers_) {
    if (existing->name() == driver->name()) {
      existing = std::move(driver);
      return;
    }
  }
  drivers_.push_back(std::move(driver));
}

}  // namespace dbengine
