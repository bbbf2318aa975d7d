/*
 * Runs a query as a chain of handle calls: preparing obtains the rows from the database, executing
 * moves them into an answer cursor, and instantiating writes them to a dBASE table and can return
 * a second cursor for it. A statement owns its rows and its answer cursor, while the cursor of a
 * written table belongs to the caller. The handle calls share one wrapper that turns exceptions
 * into a status and keeps the error lines per thread until the next such call there.
 */
#include "dbengine/query.h"

#include <atomic>
#include <memory>
#include <new>

#include "dbengine/answer_table.h"
#include "dbengine/session.h"
#include "dbengine/sql_common.h"
#include "platform/paths.h"

namespace dbengine {

namespace {
std::atomic<std::int64_t> liveHandles{0};
}  // namespace

struct EngineCursor {
  EngineCursor() { ++liveHandles; }
  ~EngineCursor() { --liveHandles; }
  EngineCursor(const EngineCursor&) = delete;
  EngineCursor& operator=(const EngineCursor&) = delete;

  std::unique_ptr<RowSource> rows;  // the answer's rows; empty for a written table
  std::filesystem::path table;      // the written table
  bool ownedByStatement = false;    // an answer cursor: freed with its statement
};

struct QueryStatement {
  QueryStatement() { ++liveHandles; }
  ~QueryStatement() { --liveHandles; }
  QueryStatement(const QueryStatement&) = delete;
  QueryStatement& operator=(const QueryStatement&) = delete;

  Database* db = nullptr;
  std::unique_ptr<RowSource> prepared;
  // The answer cursor belongs to its statement and goes with it, whatever became of it.
  std::unique_ptr<EngineCursor> answer;
};

namespace {

thread_local std::vector<std::string> lastLines;
AnswerProgress answerProgress;

// Runs `body`, turning what it throws into a status and the kept error lines.
template <typename Body>
Status guarded(Body&& body) {
  try {
    body();
    // A success wipes the lines of an earlier failure, so read or raise them before calling
    // DbiQFree or DbiCloseCursor to clean up.
    lastLines.clear();
    return status::ok;
  } catch (const EngineError& e) {
    lastLines = e.lines();
    return e.status();
  } catch (const std::bad_alloc&) {
    lastLines = {"Insufficient memory for this operation"};
    return status::ioError;
  } catch (const std::exception& e) {
    lastLines = {statusText(status::ioError), e.what()};
    return status::ioError;
  }
}

[[noreturn]] void fail(Status code, std::vector<std::string> context = {}) {
  throw EngineError::fromStatus(code, std::move(context));
}

Params dbaseSettings() {
  const auto& settings = Session::instance().configuration().driverSettings;
  auto it = settings.find("DBASE");
  return it == settings.end() ? Params{} : it->second;
}

}  // namespace

Status DbiQAlloc(hDBIDb hDb, DBIQryLang eQryLang, hDBIStmt* phStmt) {
  return guarded([&] {
    if (!phStmt) fail(status::invalidParameter);
    *phStmt = nullptr;
    if (!hDb) fail(status::invalidHandle, {"No database is connected"});
    if (eQryLang != qrylangSQL) fail(status::invalidParameter, {"Unknown query language"});
    auto stmt = std::make_unique<QueryStatement>();
    stmt->db = hDb;
    *phStmt = stmt.release();
  });
}

Status DbiQPrepare(hDBIStmt hStmt, const char* pszQuery) {
  return guarded([&] {
    if (!hStmt) fail(status::invalidHandle);
    if (!pszQuery) fail(status::invalidParameter);
    // The old answer cursor is destroyed here, so a handle from an earlier DbiQExec must not be
    // used again. If executeQuery then throws, the statement stays unprepared and DbiQExec reports
    // queryNotPrepared.
    hStmt->answer.reset();
    hStmt->prepared.reset();
    // Drivers check the text (one statement, reads only) while preparing it.
    hStmt->prepared = hStmt->db->executeQuery(pszQuery);
  });
}

Status DbiQExec(hDBIStmt hStmt, hDBICur* phCur) {
  return guarded([&] {
    if (!phCur) fail(status::invalidParameter);
    *phCur = nullptr;
    if (!hStmt) fail(status::invalidHandle);
    // The rows move out below, so each DbiQPrepare allows one DbiQExec; a second one fails here
    // and leaves the first answer untouched.
    if (!hStmt->prepared) fail(status::queryNotPrepared);
    hStmt->answer = std::make_unique<EngineCursor>();
    hStmt->answer->ownedByStatement = true;
    hStmt->answer->rows = std::move(hStmt->prepared);
    *phCur = hStmt->answer.get();
  });
}

Status DbiQInstantiateAnswer(hDBIStmt hStmt, hDBICur hCur, const char* pszAnswerName,
                             const char* pszAnswerType, bool bOverWrite, hDBICur* phCur) {
  return guarded([&] {
    if (phCur) *phCur = nullptr;
    // The comparison with the statement's own cursor comes before hCur->rows is read, so a foreign
    // pointer is rejected without being dereferenced.
    if (!hStmt || !hCur || hStmt->answer.get() != hCur || !hCur->rows) fail(status::invalidHandle);
    if (!pszAnswerName || !*pszAnswerName) fail(status::invalidParameter, {"No table name"});
    if (!pszAnswerType || !sql::equalsIgnoreCase(pszAnswerType, "DBASE"))
      fail(status::unsupportedFormat,
           {std::string("Table type: ") + (pszAnswerType ? pszAnswerType : "")});
    std::filesystem::path target = platform::toNativePath(pszAnswerName);
    // The name c:\temp\tmp gets .dbf added, while tmp.dat keeps its extension.
    if (!target.has_extension()) target += ".dbf";
    writeDbaseAnswer(*hCur->rows, target, bOverWrite, dbaseSettings(),
                     [](std::int64_t rows) { return !answerProgress || answerProgress(rows); });
    // An answer can be written once: with its rows gone, another call stops at the handle check.
    hCur->rows.reset();
    if (phCur) {
      auto written = std::make_unique<EngineCursor>();
      written->table = target;
      *phCur = written.release();
    }
  });
}

Status DbiQFree(hDBIStmt* phStmt) {
  return guarded([&] {
    if (!phStmt || !*phStmt) fail(status::invalidHandle);
    delete *phStmt;
    *phStmt = nullptr;
  });
}

Status DbiCloseCursor(hDBICur* phCursor) {
  return guarded([&] {
    if (!phCursor || !*phCursor) fail(status::invalidHandle);
    // The statement's unique_ptr still owns an answer cursor, so deleting it here would free it
    // twice; only the rows go now.
    if ((*phCursor)->ownedByStatement) (*phCursor)->rows.reset();
    else delete *phCursor;
    *phCursor = nullptr;
  });
}

// For one query the count is 1 after DbiQAlloc, 2 after DbiQExec and 3 once a table cursor is
// returned; DbiQFree takes it to 1 and DbiCloseCursor to 0.
std::int64_t openQueryHandleCount() { return liveHandles.load(); }

const std::vector<std::string>& lastErrorLines() { return lastLines; }

void raiseOnFailure(Status code) {
  if (code == status::ok) return;
  throw EngineError(code, lastLines);
}

void setAnswerProgress(AnswerProgress progress) { answerProgress = std::move(progress); }

}  // namespace dbengine
