// A PostgreSQL table opened by name as a TableCursor.
//
// Reads go in primary-key order (physical ctid order without a key) through the shared block
// cache: keyset for the next block, OFFSET for jumps. Edits are prepared statements with bound
// parameters; upsert is INSERT ... ON CONFLICT (key) DO UPDATE. A batch is one transaction in
// which each write has its own savepoint, so a failing record leaves the earlier ones stored;
// groups of records in a batch go through COPY FROM STDIN (upserts through a staging table).
// Exclusive use is a session-level advisory lock on the table's oid (shared lock for shared
// opens), released when the cursor closes.
#pragma once

#include <memory>
#include <string>

#include "dbengine/cursor.h"
#include "dbengine/postgres/pg_support.h"

namespace dbengine::postgres {

// Throws EngineError: noSuchTable, tableInUse.
std::unique_ptr<TableCursor> openTable(std::shared_ptr<Connection> connection,
                                       const std::string& name, bool exclusive);

}  // namespace dbengine::postgres
