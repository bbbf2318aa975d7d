// The "DBASE" driver: a database is a folder of .dbf tables (alias parameter PATH).
//
// Settings ([DRIVER DBASE]): LEVEL (4 or 7) and LANGDRIVER, the code page of new tables and of
// tables that name none. An alias may carry its own LANGDRIVER, which then overrides what the
// tables say about themselves (for files whose language-driver byte is wrong).
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/dbase_driver.h"
#include "dbengine/dbase/dbase_table.h"
#include "dbengine/drivers.h"
#include "dbengine/local_sql.h"
#include "dbengine/sqlite/sqlite_support.h"
#include "dbengine/status.h"
#include "platform/paths.h"

namespace dbengine {
namespace fs = std::filesystem;

namespace dbase {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing or empty entry gives nullopt, so the caller keeps its own default. A name that cannot
// be parsed, or a code page without support, throws with the key and value in the message instead
// of falling back quietly.
std::optional<int> codePageSetting(const Params& params, const std::string& key) {
  const auto it = params.find(key);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  const auto codePage = parseCodePageName(it->second);
  if (!codePage || !isSupportedCodePage(*codePage))
    throw EngineError::fromStatus(status::configError,
                                  {key + "=" + it->second + ": unknown language driver"});
  return codePage;
}

// Holds no open files: each listing or lookup reads the folder afresh, so tables added or removed
// meanwhile are noticed, and each openTable returns a cursor of its own.
class DbaseDatabase : public Database {
 public:
  DbaseDatabase(fs::path folder, DbaseDriverSettings settings, std::optional<int> override)
      : folder_(std::move(folder)), settings_(settings), override_(override) {}

  const std::string& driverName() const override {
    static const std::string name = "DBASE";
    return name;
  }
  Capabilities capabilities() const override { return {}; }

  // Lists regular files whose extension is .dbf in any case, without that extension: "Orders.DBF"
  // is listed as "Orders". An unreadable folder is an ioError, not an empty list.
  std::vector<std::string> tableNames() override {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, so that a file whose type cannot be read is skipped without ending the
      // whole listing.
      std::error_code typeError;
      if (!it->is_regular_file(typeError)) continue;
      const fs::path& p = it->path();
      if (lower(p.extension().string()) == ".dbf") names.push_back(p.stem().string());
    }
    if (ec)
      throw EngineError::fromStatus(status::ioError, {folder_.string() + ": " + ec.message()});
    // Sorts without regard to case, then by exact spelling, so names that differ just in case
    // still have a fixed order: "Orders" comes before "orders".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const std::string la = lower(a), lb = lower(b);
      return la != lb ? la < lb : a < b;
    });
    return names;
  }

  std::unique_ptr<TableCursor> openTable(const std::string& name, bool exclusive) override {
    DbaseOpenOptions options;
    options.exclusive = exclusive;
    options.codePageOverride = override_;
    options.defaultCodePage = settings_.codePage;
    return DbaseTable::open(resolveTableName(folder_, name), options);
  }

  // A folder has no SQL of its own: the select runs as local SQL over our table cursors.
  std::unique_ptr<RowSource> executeQuery(const std::string& sql) override {
    // Tables are opened shared, so a query can also read a table this process holds exclusively;
    // DbaseTable then admits it as a companion reader.
    return executeLocalSql(
        sql, [this] { return tableNames(); },
        [this](const std::string& name) { return openTable(name, false); });
  }

  // Local SQL runs in SQLite and knows a table by its listed name, the file's name without ".dbf".
  std::string columnInSql(const std::string& column) override {
    return sqlite::nameInSql(column, column);
  }
  std::string tableInSql(const TableCursor& table, const std::string& written) override {
    const fs::path file(table.tableName());
    // Drops .dbf alone, in any case, to match what tableNames lists: "sales.dbf" becomes "sales",
    // while "sales.old" keeps its extension.
    const std::string listed =
        lower(file.extension().string()) == ".dbf" ? file.stem().string() : file.string();
    return sqlite::nameInSql(listed, written);
  }

 private:
  fs::path folder_;
  DbaseDriverSettings settings_;
  // Empty when the alias has no LANGDRIVER; each table's own code page information then decides.
  std::optional<int> override_;
};

class DbaseDriver : public Driver {
 public:
  // Settings are parsed here, so a bad LEVEL or LANGDRIVER fails when the driver is made and not
  // at the first connect.
  explicit DbaseDriver(const Params& settings) : settings_(parseDriverSettings(settings)) {}

  const std::string& name() const override {
    static const std::string driverName = "DBASE";
    return driverName;
  }

  // Checks that PATH names an existing folder before the database is built. No table is opened
  // here, and the login is not used.
  std::unique_ptr<Database> connect(const Params& params, const Login&) override {
    const auto path = params.find("PATH");
    if (path == params.end() || path->second.empty())
      throw EngineError::fromStatus(status::connectFailed,
                                    {"The alias names no folder (PATH is missing)"});
    const fs::path folder = platform::toNativePath(path->second);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      throw EngineError::fromStatus(status::connectFailed,
                                    {folder.string() + ": the folder does not exist"});
    return std::make_unique<DbaseDatabase>(folder, settings_,
                                           codePageSetting(params, "LANGDRIVER"));
  }

 private:
  DbaseDriverSettings settings_;
};

}  // namespace

// Missing or empty entries keep the defaults of DbaseDriverSettings. LEVEL is compared as exact
// text, and 5 is accepted as another way to ask for level 4.
DbaseDriverSettings parseDriverSettings(const Params& settings) {
  DbaseDriverSettings out;
  if (const auto level = settings.find("LEVEL");
      level != settings.end() && !level->second.empty()) {
    if (level->second == "7")
      out.level = 7;
    else if (level->second == "4" || level->second == "5")
      out.level = 4;
    else
      throw EngineError::fromStatus(
          status::configError, {"LEVEL=" + level->second + ": the dBASE level must be 4 or 7"});
  }
  if (const auto codePage = codePageSetting(settings, "LANGDRIVER")) out.codePage = *codePage;
  return out;
}

fs::path resolveTableName(const fs::path& folder, const std::string& name) {
  // The length 3 makes the NUL part of the searched set; without it the string would end before
  // that character.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw EngineError::fromStatus(
        status::noSuchTable, {"'" + name + "': a table name must name a file inside the folder"});
  // "Orders" is looked up as "orders.dbf" and "Old.DAT" as "old.dat". Both sides of the comparison
  // are lowercased, and the path returned keeps the spelling found on disk.
  const std::string wanted = lower(fs::path(name).has_extension() ? name : name + ".dbf");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (lower(it->path().filename().string()) == wanted) return it->path();
  // Also reached when the folder cannot be listed, so that case is reported as a missing table
  // too.
  throw EngineError::fromStatus(status::noSuchTable,
                                {(folder / wanted).string() + ": no such table"});
}

bool deleteTable(std::string_view path) {
  const fs::path table = platform::toNativePath(path);
  std::error_code ec;
  // The table goes first: if it cannot be deleted, the function returns before its companions are
  // touched, and a surviving table keeps its memos.
  if (fs::exists(table, ec) && !platform::deleteFile(table.string())) return false;
  bool allGone = true;
  for (const char* companion : {".dbt", ".cpg"}) {
    fs::path file = table;
    file.replace_extension(companion);
    // The &= still calls deleteFile when an earlier companion could not be removed, so one failure
    // does not keep the other file from being tried.
    if (fs::exists(file, ec)) allGone &= platform::deleteFile(file.string());
  }
  return allGone;
}

}  // namespace dbase

std::unique_ptr<Driver> makeDbaseDriver(const Params& settings) {
  return std::make_unique<dbase::DbaseDriver>(settings);
}

}  // namespace dbengine
