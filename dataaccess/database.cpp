// TDatabase: a named connection to an alias, with the login, the registry of connections by
// name, and the session's alias list.
//
// A password travels only from the login handler to the driver's connect call and is wiped
// right after; nothing here keeps, logs or shows it.
#include <algorithm>

#include "dataaccess/dataaccess.h"
#include "dataaccess/login_dialog.h"
#include "dbengine/session.h"

namespace dataaccess {

namespace {

const QString kUserName = QStringLiteral("USER NAME");

// Holds plain pointers without owning them, in order of registration. Being a local static, it is
// built on first use, so a TDatabase created during static initialisation already finds it.
QList<TDatabase*>& registry() {
  static QList<TDatabase*> databases;
  return databases;
}

// Empty until setLoginHandler is called. open() then falls back to defaultLoginHandler(), so
// installing an empty handler brings the default back.
LoginHandler& installedLoginHandler() {
  static LoginHandler handler;
  return handler;
}

// Overwrites the characters before letting go of them.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}
void wipe(QString& secret) {
  secret.fill(QChar(0));
  secret.clear();
}

dbengine::Session& startedSession() {
  auto& session = dbengine::Session::instance();
  if (!session.isStarted()) session.start();
  return session;
}

}  // namespace

void setLoginHandler(LoginHandler handler) {
  installedLoginHandler() = std::move(handler);
}

LoginHandler defaultLoginHandler() {
  return [](const QString& databaseName, QString& userName, QString& password) {
    return LoginDialog::ask(databaseName, userName, password);
  };
}

TDatabase::TDatabase(const QString& componentName, QObject* parent)
    : QObject(parent), componentName_(componentName) {
  setObjectName(componentName);
}

// Leaving the registry here keeps findDatabase from returning a pointer to a destroyed component.
TDatabase::~TDatabase() {
  close();
  registry().removeAll(this);
}

void TDatabase::setDatabaseName(const QString& name) {
  if (connected())
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on a connected database"));
  databaseName_ = name;
  // The registry stores the component rather than its name, so a later rename needs no second
  // entry and keeps its place in the order.
  if (!private_ && !registry().contains(this)) registry().append(this);
}

void TDatabase::setAliasName(const QString& alias) {
  if (connected())
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on a connected database"));
  aliasName_ = alias;
}

void TDatabase::open() {
  if (handle_) return;
  auto& session = startedSession();
  // An empty or unknown alias is tried under the connection's own name; when that is no alias
  // either, the engine says so in its own words.
  std::string alias = aliasName_.toStdString();
  // With alias "" and database name "db", "db" is what gets looked up and opened.
  if (alias.empty() || !session.findAlias(alias)) alias = databaseName_.toStdString();

  dbengine::Login login;
  // For an alias that needs no login, or a name that is no alias, this block is skipped and the
  // login goes to openDatabase with nothing filled in.
  if (const dbengine::Alias* configured = session.findAlias(alias);
      configured && session.needsLogin(alias)) {
    // The alias's configured user name is only a starting value: a name already in params_, set by
    // the caller or entered at an earlier login, wins over it.
    if (!params_.contains(kUserName)) {
      auto it = configured->params.find("USER NAME");
      params_.insert(kUserName, it == configured->params.end()
                                    ? QString()
                                    : QString::fromStdString(it->second));
    }
    QString userName = params_.value(kUserName);
    QString password;
    if (loginPrompt_) {
      LoginHandler handler =
          installedLoginHandler() ? installedLoginHandler() : defaultLoginHandler();
      if (!handler(databaseName_, userName, password)) {
        wipe(password);
        throw EDatabaseError(QStringLiteral("Cannot connect to database '%1'").arg(databaseName_));
      }
      // Stored before the connection is tried, so a failed attempt still offers the entered name
      // next time. A cancelled login leaves the former name in place.
      params_.insert(kUserName, userName);
    } else {
      password = params_.value(QStringLiteral("PASSWORD"));
    }
    login.userName = userName.toStdString();
    login.password = password.toStdString();
    wipe(password);
  }
  try {
    // handle_ is assigned only when openDatabase returns, so a throw leaves connected() false and
    // open() can be called again.
    handle_ = session.openDatabase(alias, login);
  } catch (...) {
    wipe(login.password);
    throw;
  }
  wipe(login.password);
}

void TDatabase::close() {
  // Iterates over a copy because a table that calls unregisterTable while closing would change
  // tables_ under the loop. The handle goes last, after the tables using it are closed.
  const QList<TTable*> open = tables_;
  for (TTable* table : open) table->close();
  tables_.clear();
  handle_.reset();
}

bool TDatabase::connected() const {
  return handle_ != nullptr;
}

void TDatabase::getTableNames(QStringList& list) {
  // Cleared before connecting, so the caller gets an empty list rather than old names when open()
  // throws.
  list.clear();
  open();
  for (const std::string& name : handle_->tableNames()) list.append(QString::fromStdString(name));
}

dbengine::Database* TDatabase::handle() const {
  return handle_.get();
}

void TDatabase::registerTable(TTable* table) {
  if (!tables_.contains(table)) tables_.append(table);
}

void TDatabase::unregisterTable(TTable* table) {
  tables_.removeAll(table);
}

// Works before or after setDatabaseName: the flag blocks a later registration, and the removal
// undoes an earlier one.
void TDatabase::setPrivate() {
  private_ = true;
  registry().removeAll(this);
}

TDatabase* TDatabase::findDatabase(const QString& name) {
  // Without this check, an empty name would match a component whose database name was set to
  // empty.
  if (name.isEmpty()) return nullptr;
  // When two components share a name, the one registered first is returned.
  for (TDatabase* db : registry())
    if (db->databaseName().compare(name, Qt::CaseInsensitive) == 0) return db;
  return nullptr;
}

QStringList sessionAliasNames() {
  auto& session = dbengine::Session::instance();
  if (!session.isStarted()) {
    try {
      session.start();
    } catch (const dbengine::EngineError& error) {
      // Keeps the status but replaces the engine's message lines with the start error text for
      // that status.
      throw EDBEngineError(error.status(), {dbengine::engineStartErrorText(error.status())});
    }
  }
  QStringList names;
  for (const std::string& name : session.aliasNames()) names.append(QString::fromStdString(name));
  return names;
}

}  // namespace dataaccess
