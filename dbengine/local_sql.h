// Local SQL: a select over the tables of a database that has no SQL of its own (a folder of
// dBASE tables) runs in an in-memory SQLite connection, where each table the text names is a
// virtual table over the engine's own cursor.
//
//   LocalSql sql(folderDatabase);
//   auto answer = sql.execute("select ID,NAME from customers");   // RowSource, streamed
//
// The virtual-table module is registered as direct-only on a private connection, so nothing but
// our own statements can reach it (no schema, view or trigger of a database file). The answer
// streams: rows are read from the tables while the caller fetches them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbengine/cursor.h"
#include "dbengine/database.h"

namespace dbengine {

// Opens `tableName` for reading on behalf of a query; the folder database passes its own
// openTable with the sharing that a query of the same process needs.
using TableOpener = std::function<std::unique_ptr<TableCursor>(const std::string& tableName)>;
// Lists the tables that a query may name (names as the database lists them).
using TableLister = std::function<std::vector<std::string>()>;

// Prepares and runs exactly one read-only select over the tables that `opener` reaches. Throws
// EngineError: queryInvalid (SQLite's text as a context line), queryMultipleStatements,
// queryNotReadOnly, noSuchTable.
std::unique_ptr<RowSource> executeLocalSql(const std::string& sql, TableLister lister,
                                           TableOpener opener);

// A plain "select A,B from T" is read from T's cursor without stepping SQLite (the same fields,
// values and failures, faster). Off makes every query step SQLite; tests compare the two.
void setLocalSqlDirectScans(bool enabled);
// Answers so far that read their table directly (diagnostics and tests).
std::int64_t localSqlDirectScanCount();

// The SQLite declared type that stands for a field, and the field that a declared type gives
// back ("VARCHAR(30)" <-> ftString size 30), so answers keep their fields' types.
std::string sqliteDeclaredType(const FieldDesc& field);

}  // namespace dbengine
