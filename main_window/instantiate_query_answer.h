// Module Unit1: having the engine run a select and keep its answer as a permanent table.
#pragma once

#include <string>

#include "dbengine/query.h"

// Runs `query` on the open database `database` and writes its answer as a permanent table of
// `answerTableType` ("DBASE") named `answerTableName`, replacing one of that name. The statement
// is freed and the written table's cursor closed whatever happened; the first failing status is
// raised as the engine error (EDBEngineError).
void InstantiateQueryAnswer(const std::string& query, const std::string& answerTableName,
                            dbengine::hDBIDb database, const std::string& answerTableType);
