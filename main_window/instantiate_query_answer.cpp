/*
 * Runs a query through four engine calls, each attempted only if the one before it succeeded.
 * Whatever handles were obtained are then released, and the first recorded failure is thrown last.
 */
#include "main_window/instantiate_query_answer.h"

#include <optional>

using namespace dbengine;

void InstantiateQueryAnswer(const std::string& query, const std::string& answerTableName,
                            hDBIDb database, const std::string& answerTableType) {
  hDBIStmt statement = nullptr;
  hDBICur answer = nullptr;
  hDBICur table = nullptr;
  // The first failure is kept with its texts; the release steps still run before it is raised.
  std::optional<EngineError> failure;
  // Returns success so calls can be chained; a later failure never overwrites the first.
  auto test = [&](Status result) {
    if (result != status::ok && !failure) failure.emplace(result, lastErrorLines());
    return result == status::ok;
  };

  test(DbiQAlloc(database, qrylangSQL, &statement)) &&
      test(DbiQPrepare(statement, query.c_str())) && test(DbiQExec(statement, &answer)) &&
      test(DbiQInstantiateAnswer(statement, answer, answerTableName.c_str(),
                                 answerTableType.c_str(), true, &table));

  // A failing release is itself raised if nothing failed earlier.
  if (statement) test(DbiQFree(&statement));
  if (table) test(DbiCloseCursor(&table));
  if (failure) throw *failure;
}
