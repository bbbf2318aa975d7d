// Factories of the engine's drivers; the session registers each at start.
#pragma once

#include <memory>

#include "dbengine/database.h"

namespace dbengine {

// A folder of dBASE tables. `settings` are the "[DRIVER DBASE]" settings of the configuration
// (LEVEL: 4 by default, or 7; LANGDRIVER default for new tables).
std::unique_ptr<Driver> makeDbaseDriver(const Params& settings);
std::unique_ptr<Driver> makeSqliteDriver(const Params& settings);
std::unique_ptr<Driver> makePostgresDriver(const Params& settings);

}  // namespace dbengine
