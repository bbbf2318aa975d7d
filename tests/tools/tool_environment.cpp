/*
 * Gives a test its private surroundings: an ini file with aliases under one root folder,
 * environment variables that point to it, and short helpers that run SQL through sqlite3 and libpq
 * without passing through the tool. The variables belong to the whole process and a child started
 * later inherits them, so useToolConfiguration has to run before the tool is started. A non-empty
 * KESTREL_PG_HOST decides whether the PostgreSQL parts take part.
 */
#include "tool_environment.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kestrel_test {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool pgAvailable() {
  return !env("KESTREL_PG_HOST").empty();
}

void useToolConfiguration(const std::filesystem::path& root, const std::string& extraSections) {
  std::ofstream ini(root / "kestrel.ini");
  ini << "[FOLDER]\nTYPE=DBASE\nPATH=" << (root / "dbf").string() << "\n";
  ini << "[LITE]\nTYPE=SQLITE\nDATABASE NAME=" << (root / "lite.sqlite").string() << "\n";
  if (pgAvailable())
    ini << "[PG]\nTYPE=POSTGRES\nSERVER NAME=" << env("KESTREL_PG_HOST")
        << "\nPORT=" << env("KESTREL_PG_PORT") << "\nDATABASE NAME=" << env("KESTREL_PG_DATABASE")
        << "\nUSER NAME=" << env("KESTREL_PG_USER") << "\n";
  ini << "[DRIVES]\nC=" << (root / "c").string() << "\n" << extraSections;
  ini.close();
  setenv("KESTREL_CONFIG", (root / "kestrel.ini").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  if (pgAvailable()) setenv("PGPASSWORD", env("KESTREL_PG_PASSWORD").c_str(), 1);
}

void runSqlite(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);
  // Ownership is taken at once because SQLite wants the handle closed even after an open that
  // failed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The text is copied first, since sqlite3_free releases the message it comes from.
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

PgConnection connectPg() {
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const std::string values[] = {env("KESTREL_PG_HOST"), env("KESTREL_PG_PORT"),
                                env("KESTREL_PG_DATABASE"), env("KESTREL_PG_USER"),
                                env("KESTREL_PG_PASSWORD")};
  // These pointers borrow from the strings in `values`, which must stay alive until
  // PQconnectdbParams has returned.
  const char* raw[] = {values[0].c_str(), values[1].c_str(), values[2].c_str(),
                       values[3].c_str(), values[4].c_str(), nullptr};
  PgConnection conn(PQconnectdbParams(keys, raw, 0), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  return conn;
}

void runPg(const std::string& sql) {
  // PQexec sends a string of several statements as one implicit transaction, so a failing
  // statement also undoes those before it.
  const PgConnection conn = connectPg();
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(PQresultErrorMessage(result.get()));
}

}  // namespace kestrel_test
