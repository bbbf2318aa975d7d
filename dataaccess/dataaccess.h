// Data-access components that forms use: a database connection, tables with fields, the data
// source that tells controls about changes, and the errors they raise.
//
// They stand over the engine (dbengine) the way the old platform's components stood over theirs:
// a TDatabase connects an alias under a name ("db"); a TTable opens a table through the TDatabase
// of that name, or directly through a folder of dBASE tables when its database name is a path
// ("C:\TEMP"); a TDataSource hands a table's data events to controls and to its OnDataChange
// handler. Everything runs on the GUI thread.
//
//   TDatabase db("Database1"); db.setDatabaseName("db"); db.setAliasName("DEMO_DBASE");
//   TTable t("Table1"); t.setDatabaseName("db"); t.setTableName("customers"); t.open();
//   for (t.first(); !t.eof(); t.next()) qDebug() << t.field(0)->asString();
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dbengine/database.h"
#include "dbengine/status.h"
#include "dbengine/types.h"

namespace dataaccess {

using TFieldType = dbengine::FieldType;
using EDBEngineError = dbengine::EngineError;

// An error of the data-access layer about a named component: the message reads "<name>: <text>"
// ("Table1: Missing TableName property").
class EDatabaseError : public std::runtime_error {
 public:
  EDatabaseError(const QString& componentName, const QString& text);
  explicit EDatabaseError(const QString& text);
};

class TTable;

struct TFieldDef {
  QString name;
  TFieldType dataType = TFieldType::ftUnknown;
  int size = 0;
  int precision = 0;
  bool required = false;
};

// One column of an open table; its value is that of the table's current record (or of the
// record being edited).
class TField {
 public:
  TField(TTable* dataSet, int index, TFieldDef def);
  QString fieldName() const { return def_.name; }
  TFieldType dataType() const { return def_.dataType; }
  int size() const { return def_.size; }
  int precision() const { return def_.precision; }
  int index() const { return index_; }  // 0-based column
  TTable* dataSet() const { return dataSet_; }

  bool isNull() const;
  const dbengine::Value& value() const;
  // Changes the value in the current record, putting the table into edit mode first when it is
  // browsing. Throws EDatabaseError when the table is not open or not editable.
  void setValue(const dbengine::Value& value);
  // Parses `text` for the field's type ("" gives null); throws EDatabaseError "'<text>' is not a
  // valid <kind> value for field '<name>'" when it does not parse.
  void setAsString(const QString& text);
  // The text a grid shows for the value (ISO dates, '.' decimals, full precision).
  QString displayText() const;
  // The same text for any value; setAsString reads it back unchanged.
  static QString valueText(const dbengine::Value& value);

 private:
  TTable* dataSet_;
  int index_;
  TFieldDef def_;
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// What changed, as a data source passes it on to its controls.
enum class TDataEvent {
  deFieldChange,     // a field's value changed in the current record
  deRecordChange,    // the current record changed as a whole (post, cancel, refresh of it)
  deDataSetChange,   // the contents changed (open, insert, delete, refresh)
  deDataSetScroll,   // moved to another record
  deLayoutChange,    // field list or layout changed
  deUpdateState,     // state changed (browse/edit/insert); not a data change
};

class TDatabase;

class TTable : public QObject {
  Q_OBJECT
 public:
  enum class TableType { ttDefault, ttDBase };

  explicit TTable(const QString& componentName, QObject* parent = nullptr);
  ~TTable() override;
  QString componentName() const { return componentName_; }

  // Settings; changing them while open throws EDatabaseError ("Cannot perform this operation on
  // an open dataset").
  void setDatabaseName(const QString& name);  // a TDatabase's name, or a folder path
  QString databaseName() const { return databaseName_; }
  void setTableName(const QString& name);
  QString tableName() const { return tableName_; }
  void setExclusive(bool exclusive);
  bool exclusive() const { return exclusive_; }
  void setTableType(TableType type);
  TableType tableType() const { return tableType_; }

  // Opening connects the database first when needed (login included), then checks the table
  // name (empty: EDatabaseError "<component>: Missing TableName property"), then opens it.
  // Engine failures propagate as EDBEngineError. close() does nothing when closed and drops an
  // unposted edit.
  void open();
  void close();
  bool active() const;

  int fieldCount() const;
  TField* field(int index) const;
  TField* findField(const QString& name) const;  // null when absent (case-insensitive)
  QList<TFieldDef> fieldDefs() const;

  // Navigation; recNo is 1-based, 0 on an empty table.
  void first();
  void next();
  void prior();
  void last();
  void setRecNo(qint64 recNo);
  bool eof() const;
  bool bof() const;
  qint64 recNo() const;
  qint64 recordCount() const;
  bool isEmpty() const;
  // Walks from the first record to the last as first() and next() would, handing each record to
  // `consume` in table order; the records are read `blockRows` (at least 1) at a time from the
  // engine cursor, so `consume` gets the row and must not look at the fields. Afterwards the table
  // stands past its last record, and controls have heard one scroll rather than one per record.
  // When a record cannot be read or `consume` throws, the table stands on that record and the
  // error propagates.
  void readForward(std::size_t blockRows, const std::function<void(const dbengine::Row&)>& consume);
  // Re-reads the record count and the current record after changes made through the engine
  // cursor directly (a batch move); sends deDataSetChange.
  void refresh();

  // Editing of the current record.
  TDataSetState state() const;
  // Whether a field was set since edit() or insert().
  bool modified() const;
  void edit();
  void insert();  // a new record before the current one (appended for tables in key order)
  void append();
  void post();
  void cancel();
  void deleteRecord();
  // Posts a pending edit when it changed something, drops it otherwise.
  void checkBrowseMode();

  // While disabled, data events are not passed to controls; enabling again sends one
  // deDataSetChange when the table is open.
  void disableControls();
  void enableControls();
  bool controlsDisabled() const;

  // Key fields of the current index (0 for physical order or an expression index).
  int indexFieldCount() const;
  QList<int> indexFields() const;

  // For the grid: reads the record at a 0-based position without moving the cursor. While the
  // current record is being edited, that position returns the edited values. While inserting,
  // the new record shows at recNo() - 1 and the records from there on one position further down
  // (recordCount() + 1 positions in all).
  void readRecordAt(qint64 position, dbengine::Row& row) const;
  // The table's name and a field's name as the database's SQL must write them to denote exactly
  // this table and that field: as they stand where the bare word does, else quoted. While
  // closed, as they stand.
  QString tableNameInSql() const;
  QString fieldNameInSql(const QString& fieldName) const;
  // The open engine table; null while closed.
  dbengine::TableCursor* cursor() const;
  // The value of a field in the current record (edit buffer while editing).
  const dbengine::Value& currentValue(int fieldIndex) const;
  void setCurrentValue(int fieldIndex, const dbengine::Value& value);

 signals:
  // Every data event; the data source filters and forwards. `field` is set for deFieldChange.
  void dataEvent(dataaccess::TDataEvent event, dataaccess::TField* field);
  void afterOpen();
  void beforeClose();
  // Sent even while controls are disabled, so that controls let go of a closed table.
  void afterClose();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
  QString componentName_;
  QString databaseName_;
  QString tableName_;
  bool exclusive_ = false;
  TableType tableType_ = TableType::ttDefault;
};

// Passes a table's data events to controls. OnDataChange runs once when the table has opened and,
// while it is open, after every scroll, field change, record change, data-set change and layout
// change; never when it closes or while it is closed.
class TDataSource : public QObject {
  Q_OBJECT
 public:
  explicit TDataSource(QObject* parent = nullptr);
  void setDataSet(TTable* table);
  TTable* dataSet() const { return dataSet_; }
  using DataChangeHandler = std::function<void(QObject* sender, TField* field)>;
  void setOnDataChange(DataChangeHandler handler) { onDataChange_ = std::move(handler); }

 signals:
  // Forwarded events for data-aware controls (the grid); not sent while controls are disabled.
  void dataEvent(dataaccess::TDataEvent event, dataaccess::TField* field);
  void tableOpened();
  void tableClosed();

 private:
  void onTableEvent(TDataEvent event, TField* field);
  TTable* dataSet_ = nullptr;
  DataChangeHandler onDataChange_;
};

// Asks for a login; returns false when the user cancels. The default shows the "Database Login"
// dialog; tests install their own.
using LoginHandler =
    std::function<bool(const QString& databaseName, QString& userName, QString& password)>;
void setLoginHandler(LoginHandler handler);
LoginHandler defaultLoginHandler();

class TDatabase : public QObject {
  Q_OBJECT
 public:
  explicit TDatabase(const QString& componentName, QObject* parent = nullptr);
  ~TDatabase() override;

  void setDatabaseName(const QString& name);  // "db"; registers the connection under that name
  QString databaseName() const { return databaseName_; }
  // Only while disconnected; else EDatabaseError "Cannot perform this operation on a connected
  // database".
  void setAliasName(const QString& alias);
  QString aliasName() const { return aliasName_; }
  void setLoginPrompt(bool on) { loginPrompt_ = on; }
  void setKeepConnection(bool on) { keepConnection_ = on; }
  void setSessionName(const QString& name) { sessionName_ = name; }
  QString sessionName() const { return sessionName_; }
  // "USER NAME" is remembered here for the rest of the run; a password never is.
  QMap<QString, QString>& params() { return params_; }

  // Connects to the alias (an empty or unknown alias is tried under the database name), showing
  // the login where the alias asks for one. Cancel: EDatabaseError "Cannot connect to database
  // '<name>'". Engine failures propagate as EDBEngineError; the database stays disconnected.
  void open();
  // Closes every table opened through it, then disconnects; nothing when disconnected.
  void close();
  bool connected() const;
  // Clears `list`, connects when needed, adds the table names.
  void getTableNames(QStringList& list);
  dbengine::Database* handle() const;

  // Tables register while open so close() can close them first.
  void registerTable(TTable* table);
  void unregisterTable(TTable* table);

  // The database component registered under a name (case-insensitive), or null.
  static TDatabase* findDatabase(const QString& name);
  // Takes it out of the registry for good: a connection that one table opens for itself when its
  // database name is an alias rather than a database component.
  void setPrivate();

 private:
  QString componentName_;
  QString databaseName_;
  QString aliasName_;
  QString sessionName_ = QStringLiteral("Default");
  bool loginPrompt_ = true;
  bool keepConnection_ = true;
  bool private_ = false;
  QMap<QString, QString> params_;
  std::unique_ptr<dbengine::Database> handle_;
  QList<TTable*> tables_;
};

// Starts the engine session if needed and lists its aliases in the engine's order. Throws
// EDBEngineError when the engine cannot start.
QStringList sessionAliasNames();

}  // namespace dataaccess
