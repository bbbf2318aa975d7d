// kestrel-transfer: Kestrel's three transfers from the command line, for scripts, scheduled jobs
// and tables too large to watch.
//
//   kestrel-transfer aliases
//   kestrel-transfer tables ALIAS
//   kestrel-transfer export ALIAS TABLE [--columns A,B] --to FILE [--format dbf|xlsx]
//   kestrel-transfer import FILE --into ALIAS TABLE [--mode auto|append|update] [--sheet N]
//
// Exit status: 0 on success; 1 when a transfer fails, with the error text (as the GUI would show
// it) on standard error; 2 on a usage error; 130 when Ctrl+C stopped it. A password is never taken
// from the command line: it comes from the terminal without echo, or libpq finds it (PGPASSWORD,
// ~/.pgpass).
#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <exception>
#include <optional>

#include "automation/readers/sheet_reader.h"
#include "dbengine/session.h"
#include "tools/transfer/console.h"
#include "tools/transfer/transfer_commands.h"
#include "widgets/message_box.h"

namespace {

using namespace kestrel_transfer;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 128 + 2;  // as a shell reports a command ended by SIGINT

// The format from --format, else from the file's extension (case-insensitive).
ExportFormat exportFormat(const std::string& option, const std::string& file) {
  std::string kind = option;
  if (kind.empty()) {
    const auto dot = file.find_last_of('.');
    const auto slash = file.find_last_of("/\\");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      kind = QString::fromStdString(file.substr(dot + 1)).toLower().toStdString();
  }
  if (kind == "dbf") return ExportFormat::dbf;
  if (kind == "xlsx") return ExportFormat::xlsx;
  throw UsageError("Cannot tell the format of '" + file +
                   "' from its extension; give --format dbf or --format xlsx");
}

ImportMode importMode(const std::string& mode) {
  if (mode == "append") return ImportMode::append;
  if (mode == "update") return ImportMode::update;
  return ImportMode::automatic;
}

void printError(const std::string& message) {
  const QString text = widgets::errorDisplayText(QString::fromStdString(message));
  std::fprintf(stderr, "kestrel-transfer: %s\n", text.toUtf8().constData());
}

struct Options {
  LoginOptions login;
  std::string user;
  bool quiet = false;
  ExportRequest exportRequest;
  std::string columns;
  std::string format;
  ImportRequest importRequest;
  std::vector<std::string> into;
  std::string mode = "auto";
};

void describe(CLI::App& app, Options& o) {
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kestrel-transfer ") + KESTREL_VERSION);
  app.add_option("--user", o.user, "User name for aliases that ask for a login");
  app.add_flag("-w,--no-password", o.login.neverPrompt,
               "Never ask for a password; libpq finds one (PGPASSWORD, ~/.pgpass)");
  app.add_flag("-q,--quiet", o.quiet, "No progress display on standard error");

  app.add_subcommand("aliases", "List the engine's aliases");

  auto* tables = app.add_subcommand("tables", "List the tables of an alias");
  tables->add_option("ALIAS", o.exportRequest.alias, "Alias")->required();

  auto* exporter = app.add_subcommand("export", "Write a table's columns to a .dbf or .xlsx file");
  exporter->add_option("ALIAS", o.exportRequest.alias, "Alias")->required();
  exporter->add_option("TABLE", o.exportRequest.table, "Table of the alias")->required();
  exporter->add_option("--columns", o.columns, "Columns to export, comma-separated (default: all)");
  exporter->add_option("--to", o.exportRequest.file, "File to write")->required();
  exporter->add_option("--format", o.format, "dbf or xlsx (default: by the file's extension)")
      ->check(CLI::IsMember({"dbf", "xlsx"}));

  auto* importer = app.add_subcommand("import", "Move the rows of a workbook's sheet into a table");
  importer->add_option("FILE", o.importRequest.file, "Workbook to read (.xlsx, .xls, text)")
      ->required();
  importer->add_option("--into", o.into, "Alias and table to move the rows into")
      ->required()
      ->expected(2);
  importer
      ->add_option("--mode", o.mode,
                   "auto: update by the table's key index where it has one, else append")
      ->check(CLI::IsMember({"auto", "append", "update"}));
  importer->add_option("--sheet", o.importRequest.sheet, "Sheet to read, from 1 (default: active)")
      ->check(CLI::PositiveNumber);

  // Option settings such as --user may follow the subcommand as well.
  for (CLI::App* sub : {tables, exporter, importer}) sub->fallthrough();
  app.get_subcommand("aliases")->fallthrough();
}

// Splits "A,B" and rejects empty names.
std::vector<std::string> columnList(const std::string& text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (name.empty()) throw UsageError("--columns names an empty column");
    names.push_back(std::move(name));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

int run(CLI::App& app, Options& o) {
  if (!o.user.empty()) o.login.userName = o.user;
  Console console;
  console.showProgress = !o.quiet && standardErrorIsTerminal();
  prepareRun(o.login);
  if (app.got_subcommand("aliases")) {
    listAliases();
  } else if (app.got_subcommand("tables")) {
    listTables(o.exportRequest.alias);
  } else if (app.got_subcommand("export")) {
    if (app.get_subcommand("export")->count("--columns") && o.columns.empty())
      throw UsageError("--columns names no column");
    o.exportRequest.columns = columnList(o.columns);
    o.exportRequest.format = exportFormat(o.format, o.exportRequest.file);
    exportTable(o.exportRequest, console);
  } else {
    o.importRequest.alias = o.into[0];
    o.importRequest.table = o.into[1];
    o.importRequest.mode = importMode(o.mode);
    importWorkbook(o.importRequest, console);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Kestrel's table transfers without the window", "kestrel-transfer");
  Options options;
  describe(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& helpOrVersion) {
    return app.exit(helpOrVersion);
  } catch (const CLI::ParseError& error) {
    app.exit(error);  // prints the reason and the usage hint on standard error
    return kUsage;
  }

  QCoreApplication application(argc, argv);
  installInterruptHandler();
  // Ctrl+C also ends a workbook being read, at the next block the reader takes.
  automation::readers::setStopRequest(&interruptRequested);
  int status = 0;
  try {
    status = run(app, options);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kestrel-transfer: %s\n", error.what());
    status = kUsage;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    printError(error.what());
    status = interruptRequested() ? kInterrupted : kFailed;
  }
  std::fflush(stdout);
  dbengine::Session::instance().stop();
  return status;
}
