// The engine's query entry points, called by the program in this order:
//
//   hDBIStmt stmt = nullptr; hDBICur answer = nullptr, table = nullptr;
//   DbiQAlloc(db, qrylangSQL, &stmt);           // a statement bound to an open database
//   DbiQPrepare(stmt, "select ID from orders");  // one read-only statement, or a failure status
//   DbiQExec(stmt, &answer);                     // a cursor on the answer
//   DbiQInstantiateAnswer(stmt, answer, "c:\\temp\\tmp.dbf", "DBASE", true, &table);
//   DbiQFree(&stmt); DbiCloseCursor(&table);
//
// Each returns a status, 0 for success; nothing throws. After a failure the engine keeps the
// texts and context lines of that failure, which lastErrorLines() hands to the caller that raises
// the engine error (raiseOnFailure does both).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/database.h"
#include "dbengine/status.h"

namespace dbengine {

struct QueryStatement;
struct EngineCursor;

using hDBIDb = Database*;
using hDBIStmt = QueryStatement*;
using hDBICur = EngineCursor*;

enum DBIQryLang { qrylangSQL = 2 };

Status DbiQAlloc(hDBIDb hDb, DBIQryLang eQryLang, hDBIStmt* phStmt);
Status DbiQPrepare(hDBIStmt hStmt, const char* pszQuery);
Status DbiQExec(hDBIStmt hStmt, hDBICur* phCur);
// Writes the answer as a permanent table of `pszAnswerType` ("DBASE") named `pszAnswerName` (a
// drive path or a native path; ".dbf" is added to a name without an extension). The table is
// whole or absent: it is written beside its target and moved into place when complete.
Status DbiQInstantiateAnswer(hDBIStmt hStmt, hDBICur hCur, const char* pszAnswerName,
                             const char* pszAnswerType, bool bOverWrite, hDBICur* phCur);
Status DbiQFree(hDBIStmt* phStmt);
Status DbiCloseCursor(hDBICur* phCursor);

// The texts and context lines of the last failure on this thread (status text first).
const std::vector<std::string>& lastErrorLines();
// Throws EngineError(status, lastErrorLines()) unless status is 0.
void raiseOnFailure(Status status);

// Statements and cursors handed out and not yet released (diagnostics and tests).
std::int64_t openQueryHandleCount();

// Progress of an answer being written: rows so far; return false to stop (gives
// status::cancelled). Set by the command-line tool; the GUI sets none.
using AnswerProgress = std::function<bool(std::int64_t rows)>;
void setAnswerProgress(AnswerProgress progress);

}  // namespace dbengine
