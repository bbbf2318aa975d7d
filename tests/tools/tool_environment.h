// What the kestrel-transfer tests set up around the tool: a private configuration with a dBASE
// folder, a SQLite file and (where the test server is set up) PostgreSQL aliases, and the native
// clients that make their tables.
#pragma once

#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kestrel_test {

// The variable's value; empty when it is not set.
std::string env(const char* name);

// Whether KESTREL_PG_* name a PostgreSQL test server.
bool pgAvailable();

// Writes `root`/kestrel.ini with the aliases FOLDER (`root`/dbf), LITE (`root`/lite.sqlite) and,
// where the server is set up, PG, drive c: as `root`/c and then `extraSections`; points
// KESTREL_CONFIG, XDG_DATA_HOME (`root`/data) and PGPASSWORD at them for the tool and the test.
void useToolConfiguration(const std::filesystem::path& root, const std::string& extraSections = {});

// Runs SQL through sqlite3 on `file`; throws with SQLite's message.
void runSqlite(const std::filesystem::path& file, const std::string& sql);

using PgConnection = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// A connection to the KESTREL_PG_* server; throws when there is none.
PgConnection connectPg();

// Runs SQL on the KESTREL_PG_* server; throws with the server's message.
void runPg(const std::string& sql);

}  // namespace kestrel_test
