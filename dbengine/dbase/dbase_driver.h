// Pieces of the "DBASE" driver that other parts of the engine reuse (answer tables, the
// spreadsheet's save as dBASE). The driver itself is made by makeDbaseDriver (drivers.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dbengine/database.h"

namespace dbengine::dbase {

struct DbaseDriverSettings {
  int level = 4;        // LEVEL: 4 or 7, the format of tables the engine creates
  int codePage = 1252;  // LANGDRIVER: new tables, and tables that name no code page
};

// Reads LEVEL and LANGDRIVER; throws EngineError(configError) for values it does not know.
DbaseDriverSettings parseDriverSettings(const Params& settings);

// The file in `folder` that a table name stands for: a bare name takes ".dbf", a name with an
// extension names that file, matched without regard to case. Throws EngineError(noSuchTable)
// when there is none or the name would leave the folder.
std::filesystem::path resolveTableName(const std::filesystem::path& folder,
                                       const std::string& name);

// Deletes the table `path` (its .dbf file, as a drive path or a native one) together with the
// files the engine writes beside it under the same name: the memo file (.dbt) and the code page
// file (.cpg). A table open as a locked table stays, and so do its companions; companions of a
// table that is already gone are removed. Returns whether no such file is left. Never throws.
bool deleteTable(std::string_view path);

}  // namespace dbengine::dbase
