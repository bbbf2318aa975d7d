// kestrel-transfer's subcommands. Each runs the same steps as the main window's command for the
// same transfer (query answer, staging file, spreadsheet automation, batch move), without the
// dialogs and the fixed pauses, and raises the same errors.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/database.h"

namespace kestrel_transfer {

// A mistake in the command line found after parsing (an unknown column, no format to be had
// from the file name); the program exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoginOptions {
  std::optional<std::string> userName;  // --user; else the alias's "USER NAME"
  bool neverPrompt = false;             // --no-password: leave the password to libpq
};

struct Console {
  bool showProgress = false;
};

enum class ExportFormat { dbf, xlsx };
enum class ImportMode { automatic, append, update };

struct ExportRequest {
  std::string alias;
  std::string table;
  std::vector<std::string> columns;  // empty: every column, in table order
  std::string file;
  ExportFormat format = ExportFormat::dbf;
};

struct ImportRequest {
  std::string file;
  std::string alias;
  std::string table;
  ImportMode mode = ImportMode::automatic;
  int sheet = 0;  // from 1; 0: the sheet the workbook opens on
};

// The process-wide settings the tool runs under: no pauses, no desktop program, the login
// answered from the terminal or left to libpq. Call once, with a QCoreApplication alive.
void prepareRun(const LoginOptions& login);

// Each writes its results to standard output and throws on failure (engine, automation,
// data-access and file errors carry the texts the GUI shows; UsageError for the command line).
void listAliases();
void listTables(const std::string& alias);
void exportTable(const ExportRequest& request, const Console& console);
void importWorkbook(const ImportRequest& request, const Console& console);

// The select text the column selection builds for `database`'s open table `table`, named
// `tableName` by the user: "select " + names joined by "," + " from " + table, each name as the
// database's SQL must write it to denote exactly that column or table.
std::string columnQuery(dbengine::Database& database, const std::vector<std::string>& columns,
                        const dbengine::TableCursor& table, const std::string& tableName);

}  // namespace kestrel_transfer
