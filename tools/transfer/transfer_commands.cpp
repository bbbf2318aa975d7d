#include "tools/transfer/transfer_commands.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "automation/desktop.h"
#include "dataaccess/batch_move.h"
#include "dataaccess/dataaccess.h"
#include "dbengine/dbase/dbase_driver.h"
#include "dbengine/query.h"
#include "main_window/instantiate_query_answer.h"
#include "main_window/staging_file.h"
#include "main_window/transfers.h"
#include "platform/paths.h"
#include "tools/transfer/console.h"

namespace kestrel_transfer {
namespace {

using dataaccess::TBatchMode;
using dataaccess::TDatabase;
using dataaccess::TTable;

std::string currentAlias;

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// Whether libpq will find a password without us: PGPASSWORD, or a password file.
bool libpqFindsPassword() {
  const char* password = std::getenv("PGPASSWORD");
  if (password && *password) return true;
  std::error_code ec;
  if (const char* file = std::getenv("PGPASSFILE"); file && *file)
    return std::filesystem::exists(file, ec);
  const char* home = std::getenv("HOME");
  return home && std::filesystem::exists(std::filesystem::path(home) / ".pgpass", ec);
}

// The connection "db" to `alias`, set up as the main window sets up Database1.
class Connection {
 public:
  explicit Connection(const std::string& alias) : database_(QStringLiteral("Database1")) {
    currentAlias = alias;
    database_.setDatabaseName(QStringLiteral("db"));
    database_.setSessionName(QStringLiteral("Default"));
    database_.setLoginPrompt(true);
    database_.setKeepConnection(true);
    database_.setAliasName(qt(alias));
  }
  TDatabase& database() { return database_; }

 private:
  TDatabase database_;
};

// Table1 of the main window: the alias's table, opened for exclusive use.
void openBrowsedTable(TTable& table, const std::string& name) {
  table.setDatabaseName(QStringLiteral("db"));
  table.setExclusive(true);
  table.setTableName(qt(name));
  table.open();
}

void stopIfInterrupted(const char* whatIsLeft) {
  if (interruptRequested())
    throw dbengine::EngineError::fromStatus(dbengine::status::cancelled, {whatIsLeft});
}

// Feeds the answer writer's row counts to the meter and stops it on Ctrl+C; unhooks itself.
class AnswerProgressScope {
 public:
  AnswerProgressScope(ProgressMeter& meter, std::int64_t total) {
    dbengine::setAnswerProgress([&meter, total](std::int64_t rows) {
      meter.update(rows, total);
      return !interruptRequested();
    });
  }
  ~AnswerProgressScope() { dbengine::setAnswerProgress({}); }
  AnswerProgressScope(const AnswerProgressScope&) = delete;
  AnswerProgressScope& operator=(const AnswerProgressScope&) = delete;
};

// The run's own scratch folder, private to the user (mkdtemp, mode 0700) in the user's runtime
// folder or else the temporary folder, so that runs side by side never share a scratch file.
// It goes with everything in it when the command ends, however it ends (an error, a Ctrl+C); the
// staging table is closed first.
class ScratchFolder {
 public:
  explicit ScratchFolder(TTable& staging) : staging_(staging) {
    const std::filesystem::path base = scratchBase();
    std::string pattern = (base / "kestrel-transfer-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("Cannot make a scratch folder in '" + base.string() +
                               "': " + std::strerror(errno));
    names_ = main_window::ScratchNames::inFolder(pattern);
  }
  ~ScratchFolder() {
    try {
      staging_.close();
    } catch (...) {
      // Closing a read-only staging table has nothing to lose; the removal below still runs.
    }
    dbengine::dbase::deleteTable(names_.answerTable);
    dbengine::dbase::deleteTable(names_.importTable);
    std::error_code ec;
    std::filesystem::remove_all(names_.folder, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const main_window::ScratchNames& names() const { return names_; }

 private:
  static std::filesystem::path scratchBase() {
    std::error_code ec;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && *runtime && std::filesystem::is_directory(runtime, ec))
      return runtime;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temporary;
  }

  TTable& staging_;
  main_window::ScratchNames names_;
};

// The requested columns in the table's own spelling, or every column when none were named.
// Throws UsageError for a name the table does not have or one named twice.
std::vector<std::string> resolveColumns(const std::vector<std::string>& requested,
                                        const dbengine::TableCursor& table,
                                        const std::string& tableName) {
  std::vector<std::string> columns;
  if (requested.empty()) {
    for (const auto& field : table.fields()) columns.push_back(field.name);
    return columns;
  }
  std::set<QString> seen;
  for (const std::string& name : requested) {
    const auto& fields = table.fields();
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) {
      return qt(f.name).compare(qt(name), Qt::CaseInsensitive) == 0;
    });
    if (field == fields.end())
      throw UsageError("Table '" + tableName + "' has no column '" + name + "'");
    if (!seen.insert(qt(field->name).toUpper()).second)
      throw UsageError("Column '" + name + "' is named twice in --columns");
    columns.push_back(field->name);
  }
  return columns;
}

// The picked file as the open dialog would give it: a full path (drive paths stay as written).
std::string fullPath(const std::string& file) {
  const bool drivePath =
      file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0]));
  if (drivePath) return file;
  return std::filesystem::absolute(file).lexically_normal().string();
}

void exportDbf(const ExportRequest& request, const std::string& query, TDatabase& database,
               ProgressMeter& meter, std::int64_t total) {
  // The answer table replaces an earlier file only once complete; a failed export leaves it be.
  meter.begin("export");
  const AnswerProgressScope progress(meter, total);
  InstantiateQueryAnswer(query, request.file, database.handle(), "DBASE");
  meter.finish();
}

void exportXlsx(const ExportRequest& request, const std::string& query, TDatabase& database,
                ProgressMeter& meter, std::int64_t total) {
  TTable staging(QStringLiteral("Table2"));
  staging.setTableType(TTable::TableType::ttDBase);
  const ScratchFolder scratch(staging);
  const main_window::ScratchNames& names = scratch.names();
  {
    meter.begin("query");
    const AnswerProgressScope progress(meter, total);
    InstantiateQueryAnswer(query, names.answerTable, database.handle(), "DBASE");
    meter.finish();
  }
  stopIfInterrupted("The workbook was not written");
  meter.begin("staging", false);
  platform::sleepMilliseconds(1000);
  staging.setDatabaseName(QString::fromStdString(names.folder));
  staging.setTableName(QStringLiteral("tmp.dbf"));
  staging.open();
  WriteTabSeparatedFile(staging, names.stagingText);
  stopIfInterrupted("The workbook was not written");
  // The save itself cannot stop half-way; it writes beside the target and renames when whole.
  meter.begin("saving workbook", false);
  std::string fileName = request.file;
  main_window::SaveStagingTextAsWorkbook(fileName, names);
  meter.finish();
}

}  // namespace

std::string columnQuery(dbengine::Database& database, const std::vector<std::string>& columns,
                        const dbengine::TableCursor& table, const std::string& tableName) {
  std::string query = "select ";
  for (std::size_t i = 0; i < columns.size(); ++i)
    query += (i ? "," : "") + database.columnInSql(columns[i]);
  return query + " from " + database.tableInSql(table, tableName);
}

void prepareRun(const LoginOptions& login) {
  platform::setPausesEnabled(false);
  automation::setDesktopShowingEnabled(false);
  dataaccess::setLoginHandler([login](const QString&, QString& userName, QString& password) {
    if (login.userName) userName = qt(*login.userName);
    password.clear();
    if (login.neverPrompt || libpqFindsPassword()) return true;
    std::string secret;
    const std::string prompt =
        "Password for " + userName.toStdString() + " on " + currentAlias + ": ";
    if (readPasswordFromTerminal(prompt, secret)) {
      password = qt(secret);
      wipe(secret);
      return true;
    }
    // No terminal: libpq may still find one; a Ctrl+C at the prompt cancels the login.
    return !interruptRequested();
  });
}

void listAliases() {
  for (const QString& name : dataaccess::sessionAliasNames())
    std::printf("%s\n", name.toUtf8().constData());
}

void listTables(const std::string& alias) {
  Connection connection(alias);
  QStringList names;
  connection.database().getTableNames(names);
  for (const QString& name : names) std::printf("%s\n", name.toUtf8().constData());
}

void exportTable(const ExportRequest& request, const Console& console) {
  Connection connection(request.alias);
  // The engine's table itself, claimed for exclusive use as Table1 would be: opening a data-access
  // table counts its records, which costs a whole scan on a SQL table.
  connection.database().open();
  dbengine::Database& database = *connection.database().handle();
  const std::unique_ptr<dbengine::TableCursor> table = database.openTable(request.table, true);
  const std::string query = columnQuery(
      database, resolveColumns(request.columns, *table, request.table), *table, request.table);
  // Counted only for a progress display (-1: unknown).
  const std::int64_t total = console.showProgress ? table->recordCount() : -1;
  ProgressMeter meter(console.showProgress);
  if (request.format == ExportFormat::dbf)
    exportDbf(request, query, connection.database(), meter, total);
  else
    exportXlsx(request, query, connection.database(), meter, total);
}

void importWorkbook(const ImportRequest& request, const Console& console) {
  Connection connection(request.alias);
  TTable destination(QStringLiteral("Table1"));
  openBrowsedTable(destination, request.table);
  if (request.mode == ImportMode::update && destination.indexFieldCount() == 0)
    throw std::runtime_error("Table '" + request.table + "' has no key index to update records by");

  TTable staging(QStringLiteral("Table2"));
  staging.setTableType(TTable::TableType::ttDBase);
  const ScratchFolder scratch(staging);
  std::string workbookName = fullPath(request.file);
  ProgressMeter meter(console.showProgress);
  main_window::SaveWorkbookAsStagingTable(&staging, workbookName, request.sheet, scratch.names(),
                                          [&meter](const char* step) { meter.begin(step, false); });
  meter.finish();
  stopIfInterrupted("No records were stored");
  platform::sleepMilliseconds(1000);
  staging.setDatabaseName(QString::fromStdString(scratch.names().folder));
  staging.setTableName(QStringLiteral("tmp1.dbf"));
  staging.open();

  const bool byKey = request.mode == ImportMode::update ||
                     (request.mode == ImportMode::automatic && destination.indexFieldCount() > 0);
  dataaccess::TBatchMove move(QStringLiteral("BatchMove1"));
  move.setSource(&staging);
  move.setDestination(&destination);
  move.setMode(byKey ? TBatchMode::batAppendUpdate : TBatchMode::batAppend);
  meter.begin("import");
  move.setProgress([&meter](qint64 moved, qint64 total) {
    meter.update(moved, total);
    return !interruptRequested();
  });
  move.execute();
  meter.finish();
  std::printf("BatchMove complete. Number of records applied: %lld\n",
              static_cast<long long>(move.movedCount()));
}

}  // namespace kestrel_transfer
