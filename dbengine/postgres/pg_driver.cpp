// The PostgreSQL driver: an alias names a server ("SERVER NAME", "PORT"), a database
// ("DATABASE NAME") and optionally "SSLMODE"; the login gives user and password. Parameters go
// to libpq as separate keywords, never as one connection string.
//
// Queries: exactly one statement, prepared on the server and run inside BEGIN READ ONLY. Its rows
// stream through COPY (query) TO STDOUT in text format (one round trip, no per-block statements)
// when the text is a plain query; otherwise through a NO SCROLL cursor fetched up to 5000 rows
// (a few megabytes) at a time. Memory does not grow with the answer either way.
// Statements without result columns (UPDATE, SELECT INTO) and row-returning statements that a
// cursor cannot hold (UPDATE ... RETURNING) are refused as not read-only without running.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>

#include "dbengine/drivers.h"
#include "dbengine/postgres/pg_support.h"
#include "dbengine/postgres/pg_table.h"
#include "dbengine/sql_common.h"

namespace dbengine {
namespace postgres {
namespace {

const std::string kDriverName = "POSTGRES";
constexpr int kFetchSize = 5000;
constexpr std::size_t kFetchBytes = std::size_t{4} << 20;

// Index just past the token at `i` that can hide a semicolon (quote, comment, dollar quote), or
// `i` itself when none starts there.
std::size_t skipQuoted(const std::string& sql, std::size_t i) {
  const std::size_t n = sql.size();
  auto until = [&](std::size_t from, const std::string& end) {
    const std::size_t at = sql.find(end, from);
    return at == std::string::npos ? n : at + end.size();
  };
  const char c = sql[i];
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') return until(i + 2, "\n");
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    int depth = 1;
    std::size_t j = i + 2;
    while (j < n && depth > 0) {
      if (sql.compare(j, 2, "/*") == 0)
        ++depth, j += 2;
      else if (sql.compare(j, 2, "*/") == 0)
        --depth, j += 2;
      else
        ++j;
    }
    return j;
  }
  if (c == '\'' || c == '"') {
    const bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
    std::size_t j = i + 1;
    while (j < n) {
      if (escapes && sql[j] == '\\')
        j += 2;
      else if (sql[j] == c && j + 1 < n && sql[j + 1] == c)
        j += 2;
      else if (sql[j] == c)
        return j + 1;
      else
        ++j;
    }
    return n;
  }
  if (c == '$') {
    std::size_t j = i + 1;
    while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
    if (j < n && sql[j] == '$' &&
        !(j > i + 1 && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      const std::string tag = sql.substr(i, j - i + 1);
      return until(j + 1, tag);
    }
  }
  return i;
}

struct StatementShape {
  bool empty = true;     // nothing but blanks, comments and semicolons
  bool several = false;  // more than one statement
};

StatementShape shapeOf(const std::string& sql) {
  StatementShape shape;
  bool afterSemicolon = false;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    const bool comment = (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') ||
                         (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*');
    if (comment) {
      i = skipQuoted(sql, i);
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == ';') {
      afterSemicolon = !shape.empty;
      ++i;
      continue;
    }
    if (afterSemicolon) shape.several = true;
    shape.empty = false;
    const std::size_t next = skipQuoted(sql, i);
    i = next == i ? i + 1 : next;
  }
  return shape;
}

// The answer's rows: through COPY (query) TO STDOUT when the query allows it, else through the
// cursor declared for it, fetched a block at a time. Both read the server's text of each value
// through readText, so they give the same values.
class PostgresAnswer final : public RowSource {
 public:
  PostgresAnswer(std::shared_ptr<Connection> connection, std::string cursor,
                 std::vector<FieldDesc> fields, std::string copySql)
      : connection_(std::move(connection)),
        cursor_(std::move(cursor)),
        fields_(std::move(fields)),
        copySql_(std::move(copySql)) {}

  ~PostgresAnswer() override { finish(); }

  const std::vector<FieldDesc>& fields() const override { return fields_; }

  bool next(Row& row) override {
    if (!copySql_.empty() || copying_) return nextCopied(row);
    if (block_ && nextRow_ >= PQntuples(block_.get())) fetchBlock();
    if (!block_) {
      if (!open_) return false;
      fetchBlock();
      if (!block_) return false;
    }
    row.resize(fields_.size());
    for (std::size_t c = 0; c < fields_.size(); ++c) {
      const int column = static_cast<int>(c);
      if (PQgetisnull(block_.get(), nextRow_, column)) {
        row[c] = Null{};
        continue;
      }
      readText(
          std::string_view(PQgetvalue(block_.get(), nextRow_, column),
                           static_cast<std::size_t>(PQgetlength(block_.get(), nextRow_, column))),
          fields_[c], row[c]);
    }
    ++nextRow_;
    return true;
  }

 private:
  struct CopyBufferFreer {
    void operator()(char* buffer) const { PQfreemem(buffer); }
  };

  PGconn* conn() const { return connection_->conn.get(); }

  // Starts the COPY on the first row asked for: until then the connection stays free, as with a
  // cursor. The cursor declared for the query (which checked it) is closed first.
  void startCopy() {
    const std::string sql = std::move(copySql_);
    copySql_.clear();
    try {
      run(conn(), "CLOSE " + cursor_, {}, status::queryFailed, {}, status::queryNotReadOnly);
      ResultPtr result(PQexecParams(conn(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
      if (PQresultStatus(result.get()) != PGRES_COPY_OUT) {
        check(conn(), result.get(), status::queryFailed, {}, status::queryNotReadOnly);
        throw EngineError::fromStatus(status::queryFailed, {"The server did not start the copy"});
      }
    } catch (...) {
      finish();
      throw;
    }
    copying_ = true;
  }

  bool nextCopied(Row& row) {
    if (!copySql_.empty()) {
      if (!open_) return false;
      startCopy();
    }
    if (!copying_) return false;
    char* data = nullptr;
    const int length = PQgetCopyData(conn(), &data, 0);
    std::unique_ptr<char, CopyBufferFreer> line(data);
    if (length < 0) {
      copying_ = false;
      endCopy(length);
      return false;
    }
    std::string_view text(data, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    row.resize(fields_.size());
    std::size_t column = 0;
    while (column < fields_.size()) {
      const std::size_t tab = text.find('\t');
      const std::string_view raw = text.substr(0, tab);
      if (const auto value = decodeCopyField(raw, scratch_))
        readText(*value, fields_[column], row[column]);
      else
        row[column] = Null{};
      ++column;
      if (tab == std::string_view::npos) break;
      text.remove_prefix(tab + 1);
    }
    // A long value's unescaped text is not kept beside the rows that follow.
    if (scratch_.capacity() > kKeptScratchBytes) std::string().swap(scratch_);
    if (column != fields_.size()) {
      finish();
      throw EngineError::fromStatus(status::queryFailed,
                                    {"The server sent a row of an unexpected shape"});
    }
    return true;
  }

  // After the last row (-1) or a failure (-2): the COPY's outcome, then the transaction's end.
  void endCopy(int length) {
    std::exception_ptr failure;
    try {
      if (length == -2) check(conn(), nullptr, status::queryFailed, {}, status::queryNotReadOnly);
      while (ResultPtr result{PQgetResult(conn())})
        if (!failure) {
          try {
            check(conn(), result.get(), status::queryFailed, {}, status::queryNotReadOnly);
          } catch (const EngineError&) {
            failure = std::current_exception();
          }
        }
    } catch (const EngineError&) {
      if (!failure) failure = std::current_exception();
    }
    finish();
    if (failure) std::rethrow_exception(failure);
  }

  // A COPY left before its end is cancelled, so that the connection is free again.
  void abandonCopy() {
    copying_ = false;
    if (std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel{PQgetCancel(conn()), PQfreeCancel}) {
      char error[256];
      PQcancel(cancel.get(), error, sizeof error);
    }
    for (;;) {
      char* data = nullptr;
      const int length = PQgetCopyData(conn(), &data, 0);
      if (data) PQfreemem(data);
      if (length < 0) break;
    }
    while (ResultPtr result{PQgetResult(conn())}) {
    }
  }

  void fetchBlock() {
    block_.reset();
    nextRow_ = 0;
    if (!open_) return;
    try {
      ResultPtr result = run(conn(), "FETCH " + std::to_string(fetchRows_) + " FROM " + cursor_, {},
                             status::queryFailed, {}, status::queryNotReadOnly);
      if (const int rows = PQntuples(result.get()); rows > 0) {
        nextFetchRows(*result, rows);
        block_ = std::move(result);
        return;
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }

  // Rows with long values make short fetches, so a fetched block holds a few megabytes at most
  // (one row however long); short rows go kFetchSize at a time.
  void nextFetchRows(const PGresult& result, int rows) {
    std::size_t bytes = 0;
    const int columns = PQnfields(&result);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        bytes += static_cast<std::size_t>(PQgetlength(&result, r, c)) + sizeof(void*);
    const std::size_t perRow = std::max<std::size_t>(1, bytes / static_cast<std::size_t>(rows));
    fetchRows_ = static_cast<int>(
        std::clamp<std::size_t>(kFetchBytes / perRow, 1, static_cast<std::size_t>(kFetchSize)));
  }

  // Ends the read-only transaction, which also closes the cursor.
  void finish() {
    if (copying_ && PQstatus(conn()) == CONNECTION_OK) abandonCopy();
    copying_ = false;
    if (!open_) return;
    open_ = false;
    if (PQstatus(conn()) == CONNECTION_OK && PQtransactionStatus(conn()) != PQTRANS_IDLE)
      ResultPtr(PQexec(conn(), "ROLLBACK"));
  }

  std::shared_ptr<Connection> connection_;
  std::string cursor_;
  std::vector<FieldDesc> fields_;
  std::string copySql_;  // the COPY still to start; empty once started or without COPY
  bool copying_ = false;
  int fetchRows_ = 1;    // rows the next FETCH asks for: one, then as many as fit kFetchBytes
  std::string scratch_;  // a field's text after its escapes
  static constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;
  ResultPtr block_;
  int nextRow_ = 0;
  bool open_ = true;
};

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  const std::string& driverName() const override { return kDriverName; }
  Capabilities capabilities() const override {
    Capabilities caps;
    caps.transactions = true;
    caps.nativeUpsert = true;
    caps.serverSide = true;
    return caps;
  }

  std::vector<std::string> tableNames() override {
    ResultPtr result =
        run(conn(),
            "SELECT c.relname FROM pg_catalog.pg_class c "
            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r', 'p') AND pg_catalog.pg_table_is_visible(c.oid) "
            "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
            "ORDER BY c.relname",
            {}, status::ioError);
    std::vector<std::string> names;
    for (int i = 0; i < PQntuples(result.get()); ++i)
      names.emplace_back(PQgetvalue(result.get(), i, 0));
    return names;
  }

  std::unique_ptr<TableCursor> openTable(const std::string& name, bool exclusive) override {
    return postgres::openTable(connection_, name, exclusive);
  }

  std::string columnInSql(const std::string& column) override { return nameInSql(column, column); }
  std::string tableInSql(const TableCursor& table, const std::string& written) override {
    return nameInSql(table.tableName(), written);
  }

  std::unique_ptr<RowSource> executeQuery(const std::string& sql) override {
    const StatementShape shape = shapeOf(sql);
    if (shape.empty) throw EngineError::fromStatus(status::queryInvalid, {"The query is empty"});
    if (shape.several) throw EngineError::fromStatus(status::queryMultipleStatements);
    if (PQtransactionStatus(conn()) != PQTRANS_IDLE)
      throw EngineError::fromStatus(status::queryFailed,
                                    {"A transaction is in progress on this connection"});
    run(conn(), "BEGIN READ ONLY", {}, status::queryFailed);
    try {
      return startAnswer(sql);
    } catch (...) {
      ResultPtr(PQexec(conn(), "ROLLBACK"));
      throw;
    }
  }

 private:
  PGconn* conn() const { return connection_->conn.get(); }

  // Unquoted names are folded to lower case, and every keyword but the unreserved ones needs
  // quotes as a name (the server's own rule, as quote_ident applies it).
  std::string nameInSql(const std::string& name, const std::string& written) {
    std::string folded = written;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool bare = sql::isPlainIdentifier(written, true) && folded == name &&
                      !reservedWords().contains(folded);
    return bare ? written : quoteIdentifier(conn(), name);
  }

  const std::set<std::string>& reservedWords() {
    if (!reservedWords_) {
      ResultPtr result =
          run(conn(), "SELECT word FROM pg_catalog.pg_get_keywords() WHERE catcode <> 'U'", {},
              status::ioError);
      std::set<std::string> words;
      for (int i = 0; i < PQntuples(result.get()); ++i)
        words.emplace(PQgetvalue(result.get(), i, 0));
      reservedWords_ = std::move(words);
    }
    return *reservedWords_;
  }

  std::unique_ptr<RowSource> startAnswer(const std::string& sql) {
    ResultPtr prepared(PQprepare(conn(), "", sql.c_str(), 0, nullptr));
    check(conn(), prepared.get(), status::queryInvalid, {}, status::queryNotReadOnly);
    ResultPtr described(PQdescribePrepared(conn(), ""));
    check(conn(), described.get(), status::queryInvalid, {});
    const int columns = PQnfields(described.get());
    if (columns == 0) throw EngineError::fromStatus(status::queryNotReadOnly);
    std::vector<FieldDesc> fields;
    for (int i = 0; i < columns; ++i)
      fields.push_back(fieldFromType(PQfname(described.get(), i), PQftype(described.get(), i),
                                     PQfmod(described.get(), i), ""));
    const std::string cursor = connection_->uniqueName("kestrel_answer_");
    // The text was checked above to be one statement; the extended protocol refuses more.
    ResultPtr declared(
        PQexecParams(conn(), ("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql + "\n").c_str(),
                     0, nullptr, nullptr, nullptr, nullptr, 0));
    const char* state = PQresultErrorField(declared.get(), PG_DIAG_SQLSTATE);
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK && state &&
        (std::strcmp(state, "42601") == 0 || std::strcmp(state, "0A000") == 0))
      throw EngineError::fromStatus(
          status::queryNotReadOnly,
          {PQresultErrorField(declared.get(), PG_DIAG_MESSAGE_PRIMARY)
               ? PQresultErrorField(declared.get(), PG_DIAG_MESSAGE_PRIMARY)
               : ""});
    check(conn(), declared.get(), status::queryFailed, {}, status::queryNotReadOnly);
    std::string copySql = copyStatement(sql);
    return std::make_unique<PostgresAnswer>(connection_, cursor, std::move(fields),
                                            std::move(copySql));
  }

  // COPY (query) TO STDOUT for `sql`, or empty when the query must stay with its cursor. The text
  // goes between COPY's parentheses unchanged; a text that closed them early could name a file
  // or program to write to. It goes to COPY only when the server also parses it as a subquery
  // in FROM: there a parenthesis closed early could not be followed by TO, which is what COPY
  // would need. The read-only transaction refuses every write the query itself could make.
  std::string copyStatement(const std::string& sql) {
    const char* conforming = PQparameterStatus(conn(), "standard_conforming_strings");
    if (!conforming || std::strcmp(conforming, "on") != 0) return {};
    std::string text = sql;
    while (!text.empty() &&
           (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';'))
      text.pop_back();
    run(conn(), "SAVEPOINT kestrel_copy_check", {}, status::queryFailed);
    ResultPtr probe(PQprepare(
        conn(), "", ("SELECT * FROM (\n" + text + "\n) AS kestrel_copied").c_str(), 0, nullptr));
    const bool subquery = PQresultStatus(probe.get()) == PGRES_COMMAND_OK;
    if (!subquery) run(conn(), "ROLLBACK TO SAVEPOINT kestrel_copy_check", {}, status::queryFailed);
    run(conn(), "RELEASE SAVEPOINT kestrel_copy_check", {}, status::queryFailed);
    return subquery ? "COPY (\n" + text + "\n) TO STDOUT" : std::string();
  }

  std::shared_ptr<Connection> connection_;
  std::optional<std::set<std::string>> reservedWords_;  // asked of the server once
};

// libpq's message without trailing line breaks, and without the password should it ever appear.
std::string connectionMessage(PGconn* conn, const std::string& password) {
  std::string message = conn ? PQerrorMessage(conn) : "out of memory";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (!password.empty())
    for (std::size_t at; (at = message.find(password)) != std::string::npos;)
      message.replace(at, password.size(), "********");
  return message;
}

class PostgresDriver final : public Driver {
 public:
  const std::string& name() const override { return kDriverName; }

  std::unique_ptr<Database> connect(const Params& params, const Login& login) override {
    std::vector<std::pair<std::string, std::string>> settings;
    auto take = [&](const char* keyword, const char* param) {
      if (auto it = params.find(param); it != params.end() && !it->second.empty())
        settings.emplace_back(keyword, it->second);
    };
    take("host", "SERVER NAME");
    take("port", "PORT");
    take("dbname", "DATABASE NAME");
    take("sslmode", "SSLMODE");
    std::string user = login.userName;
    if (user.empty())
      if (auto it = params.find("USER NAME"); it != params.end()) user = it->second;
    if (!user.empty()) settings.emplace_back("user", user);
    if (!login.password.empty()) settings.emplace_back("password", login.password);
    settings.emplace_back("connect_timeout", "10");
    settings.emplace_back("application_name", "kestrel");
    settings.emplace_back("client_encoding", "UTF8");
    std::vector<const char*> keywords, values;
    for (const auto& [keyword, value] : settings) {
      keywords.push_back(keyword.c_str());
      values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname = 0: a database name is only ever a name, never more settings.
    ConnectionPtr conn(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
      throw EngineError::fromStatus(status::connectFailed,
                                    {connectionMessage(conn.get(), login.password)});
    ResultPtr(PQexec(conn.get(),
                     "SET datestyle TO ISO, YMD; SET bytea_output TO hex; "
                     "SET client_min_messages TO warning"));
    auto connection = std::make_shared<Connection>();
    connection->conn = std::move(conn);
    return std::make_unique<PostgresDatabase>(std::move(connection));
  }
};

}  // namespace
}  // namespace postgres

std::unique_ptr<Driver> makePostgresDriver(const Params&) {
  return std::make_unique<postgres::PostgresDriver>();
}

}  // namespace dbengine
