// Writing a query's answer as a permanent dBASE table.
//
// The answer streams twice without ever being held in memory: a first pass copies the rows into
// a spool file beside the target while it measures each column (longest text in the table's code
// page, digits before and after the point); the field layout is then planned so that no value
// loses what it carries, and a second pass writes the table from the spool. The table appears
// under its name only when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "dbengine/cursor.h"
#include "dbengine/database.h"

namespace dbengine {

// Rows written so far; return false to stop (the write then fails with status::cancelled and
// leaves nothing under the target name).
using RowProgress = std::function<bool(std::int64_t rows)>;

// Writes `answer` to `target` (".dbf" added when it has no extension), replacing a table of that
// name when `overwrite`, else failing with status::fileExists. `settings` are the dBASE driver's
// settings (LEVEL, LANGDRIVER). Returns the number of rows written. Throws EngineError.
std::int64_t writeDbaseAnswer(RowSource& answer, const std::filesystem::path& target,
                              bool overwrite, const Params& settings,
                              const RowProgress& progress = {});

}  // namespace dbengine
