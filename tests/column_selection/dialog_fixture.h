// Shared by the dialog tests: a headless application and real tables in a scratch SQLite
// database, opened through the data-access components the way the main window opens them.
//
//   DialogTables tables("create table orders (ID INT, NAME VARCHAR(20), QTY INT);");
//   std::unique_ptr<dataaccess::TTable> orders = tables.open("orders");
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dataaccess/dataaccess.h"
#include "dbengine/session.h"

namespace dialog_test {

// A SQLite database made from `sql` in a scratch folder, reached through the alias "DIALOGS" and
// a TDatabase named "db".
class DialogTables {
 public:
  explicit DialogTables(const std::string& sql) {
    if (!dir_.isValid()) throw std::runtime_error("no scratch folder");
    const std::filesystem::path file =
        std::filesystem::path(dir_.path().toStdString()) / "dialogs.sqlite";
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(file.string().c_str(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot create " + file.string());
    char* error = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + message);
    }
    dbengine::Configuration config;
    config.aliases.push_back({"DIALOGS", "SQLITE", {{"DATABASE NAME", file.string()}}});
    dbengine::Session::instance().start(std::move(config));
    database_.setDatabaseName("db");
    database_.setAliasName("DIALOGS");
    database_.setLoginPrompt(false);
  }
  ~DialogTables() {
    database_.close();
    dbengine::Session::instance().stop();
  }

  // Opens a table of the database, as the main window opens its browsed table.
  std::unique_ptr<dataaccess::TTable> open(const QString& name) {
    auto table = std::make_unique<dataaccess::TTable>(QStringLiteral("Table1"));
    table->setDatabaseName("db");
    table->setTableName(name);
    table->open();
    return table;
  }
  QString folder() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  dataaccess::TDatabase database_{QStringLiteral("Database1")};
};

}  // namespace dialog_test
