// A SQLite table opened by name as a TableCursor.
//
// The cursor reads in primary-key order (rowid order without a primary key) through a block
// cache: the next block after a cached one is fetched by keyset ("WHERE key > last ORDER BY key
// LIMIT n"), a jump by OFFSET. Edits address rows by rowid (by primary key in WITHOUT ROWID
// tables) with bound parameters; upsert uses INSERT ... ON CONFLICT(key) DO UPDATE.
#pragma once

#include <memory>
#include <string>

#include "dbengine/cursor.h"
#include "dbengine/sqlite/sqlite_support.h"

namespace dbengine::sqlite {

// Opens `name` (matched to an existing table without regard to case). Throws EngineError:
// noSuchTable, tableInUse when another process holds a conflicting claim.
std::unique_ptr<TableCursor> openTable(std::shared_ptr<Connection> connection,
                                       const std::string& name, bool exclusive);

// The table's name as stored, for a name given in any case; empty when there is none.
std::string findTableName(sqlite3* db, const std::string& name);

}  // namespace dbengine::sqlite
