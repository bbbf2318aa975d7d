// A connected database and the drivers that make one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor.h"

namespace dbengine {

// Alias parameters, keys upper case as written in the configuration ("PATH", "USER NAME").
using Params = std::map<std::string, std::string>;

struct Login {
  std::string userName;
  std::string password;  // never logged, stored or put into a message
};

// What a driver can do, so callers ask instead of testing driver names.
struct Capabilities {
  bool transactions = false;
  bool nativeUpsert = false;
  bool serverSide = false;  // queries run on a server
};

class Database {
 public:
  virtual ~Database() = default;
  virtual const std::string& driverName() const = 0;
  virtual Capabilities capabilities() const = 0;
  // Table names without extensions and without system tables, in the engine's order.
  virtual std::vector<std::string> tableNames() = 0;
  // Opens a table by name. `exclusive`: no other process using this engine may open it meanwhile.
  virtual std::unique_ptr<TableCursor> openTable(const std::string& name, bool exclusive) = 0;
  // Prepares and runs exactly one statement that only reads; anything else is refused with
  // queryMultipleStatements or queryNotReadOnly before it runs.
  virtual std::unique_ptr<RowSource> executeQuery(const std::string& sql) = 0;
  // How this database's SQL writes the column `column` so that the text denotes exactly that
  // column: the name as it stands where the bare word does (a plain identifier, no reserved word,
  // no letters whose case the database folds away), else the name quoted as an identifier.
  virtual std::string columnInSql(const std::string& column) = 0;
  // Likewise for the open table `table`, which the caller named `written`: `written` as it stands
  // where that bare text denotes exactly this table, else the table's own name quoted.
  virtual std::string tableInSql(const TableCursor& table, const std::string& written) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual const std::string& name() const = 0;  // "DBASE", "SQLITE", "POSTGRES"
  // Whether connecting needs a login (the alias carries "USER NAME").
  virtual bool needsLogin(const Params& params) const { return params.count("USER NAME") > 0; }
  virtual std::unique_ptr<Database> connect(const Params& params, const Login& login) = 0;
};

}  // namespace dbengine
