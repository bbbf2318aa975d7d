// TTable: a table opened through the engine, its fields, navigation over a lazily read current
// record, the edit buffer, and the data events that controls follow.
//
// The position is 0-based internally; recNo() is 1-based. The current record is read from the
// cursor only when someone asks for a value, so moving through a large table costs nothing until
// a value is looked at.
#include <QDir>
#include <algorithm>
#include <span>

#include "dataaccess/dataaccess.h"
#include "dbengine/read_ahead.h"
#include "dbengine/session.h"
#include "platform/paths.h"

namespace dataaccess {

namespace {

// Tells a folder from an alias. A slash of either kind is enough, and so is a drive letter with a
// colon, as in "C:data".
bool looksLikePath(const QString& name) {
  if (name.contains(QChar('\\')) || name.contains(QChar('/'))) return true;
  return name.size() >= 2 && name[0].isLetter() && name[1] == QChar(':');
}

// Starts the engine session on first need, so opening a path does not depend on an earlier start.
dbengine::Session& startedSession() {
  auto& session = dbengine::Session::instance();
  if (!session.isStarted()) session.start();
  return session;
}

// Orders two values of one field the way the SQL drivers sort keys: numbers by value, text by
// bytes. Values of different kinds sort by kind.
int compareValues(const dbengine::Value& a, const dbengine::Value& b) {
  auto number = [](const dbengine::Value& v, double& out) {
    // The comma expression stores the number and then returns true.
    if (auto* i = std::get_if<std::int64_t>(&v)) return out = static_cast<double>(*i), true;
    if (auto* d = std::get_if<double>(&v)) return out = *d, true;
    return false;
  };
  double x = 0, y = 0;
  // An integer and a double are compared as numbers although they are different alternatives, so 2
  // and 2.0 are equal. This must come before the comparison of kinds.
  if (number(a, x) && number(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
  // The order of kinds is the order of alternatives in the Value variant; after this line both
  // sides hold the same kind.
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  if (auto* s = std::get_if<std::string>(&a)) {
    const int c = s->compare(std::get<std::string>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a == b) return 0;
  // Dates, times and the rest: compare their texts, which sort like the values.
  const QString ta = TField::valueText(a), tb = TField::valueText(b);
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

}  // namespace

// Holds the state of an open table. `position` and `count` drive navigation, `current` caches one
// stored record, and `buffer` holds the unposted one. Whatever changes the position or the stored
// data must call invalidateCurrent(), or field values would still come from the old record.
struct TTable::Impl {
  TTable* q;
  TDatabase* database = nullptr;                 // connection used while open
  std::unique_ptr<TDatabase> temporaryDatabase;  // for a database name that is an alias
  std::unique_ptr<dbengine::Database> folder;    // for a database name that is a path
  // Declared after the connections above, so it is destroyed before them.
  std::unique_ptr<dbengine::TableCursor> cursor;
  std::vector<std::unique_ptr<TField>> fields;
  TDataSetState state = TDataSetState::dsInactive;
  qint64 count = 0;
  // Runs from 0 to count - 1 while browsing and is 0 for an empty table. It equals count when a
  // new record is shown at the end.
  qint64 position = 0;  // current record; while inserting, where the new record shows
  // Set when a move runs into the end, not on arrival at the last record by next(); see there.
  bool eof = true;
  bool bof = true;
  mutable dbengine::Row current;  // the current record as stored, read on demand
  mutable bool currentValid = false;
  // Has one value per field while editing; empty otherwise.
  dbengine::Row buffer;  // edit buffer while editing or inserting
  bool modified = false;
  // A depth rather than a flag, so that nested disableControls() calls work.
  int disableCount = 0;

  explicit Impl(TTable* owner) : q(owner) {}

  bool active() const { return state != TDataSetState::dsInactive; }
  bool editing() const {
    return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
  }

  void checkActive() const {
    if (!active())
      throw EDatabaseError(q->componentName(),
                           QStringLiteral("Cannot perform this operation on a closed dataset"));
  }
  // Reads the cursor, so checkActive() has to come first.
  void checkCanModify() const {
    if (cursor->isReadOnly())
      throw EDatabaseError(q->componentName(), QStringLiteral("Cannot modify a read-only dataset"));
  }

  // Events raised while controls are disabled are dropped, not queued; enableControls() makes up
  // for them with one deDataSetChange.
  void notify(TDataEvent event, TField* field = nullptr) {
    if (disableCount == 0) emit q->dataEvent(event, field);
  }
  // Setting the same state again sends nothing.
  void setState(TDataSetState s) {
    if (state == s) return;
    state = s;
    notify(TDataEvent::deUpdateState);
  }

  void invalidateCurrent() {
    currentValid = false;
    current.clear();
  }
  // The first call after a move reads the record and later calls reuse it. An empty table gives a
  // row of nulls, so fields can be read without a special case. If the read throws, currentValid
  // stays false and the next call tries again.
  const dbengine::Row& currentRow() const {
    if (!currentValid) {
      if (count > 0)
        cursor->readRecord(position, current);
      else
        current.assign(fields.size(), dbengine::Null{});
      currentValid = true;
    }
    return current;
  }

  // The count is cached, so it must be refreshed after a write before the position is limited by
  // it.
  void refreshCount() { count = cursor->recordCount(); }

  void dropEdit() {
    buffer.clear();
    modified = false;
  }

  // Where a record with the key values of `row` sits now, or nullopt when it cannot be found
  // cheaply. Tables in key order are searched by halving.
  std::optional<qint64> locateByKey(const dbengine::Row& row) const;
  void resolveDatabase();
  void releaseDatabase();
};

std::optional<qint64> TTable::Impl::locateByKey(const dbengine::Row& row) const {
  const std::vector<int> keys = cursor->keyFields();
  // Without key fields there is nothing to search by, and post() then falls back on the position
  // it knows.
  if (keys.empty() || count == 0) return std::nullopt;
  auto compareAt = [&](qint64 pos) {
    dbengine::Row other;
    cursor->readRecord(pos, other);
    // Key fields are compared in key order, and the first difference decides.
    for (int k : keys) {
      const int c = compareValues(other[k], row[k]);
      if (c != 0) return c;
    }
    return 0;
  };
  // Each step reads one record, so a million records need about 20 reads. With 10 records the
  // first probe is at 4; if its key is smaller, the search goes on in 5 to 9.
  qint64 lo = 0, hi = count - 1;
  while (lo <= hi) {
    const qint64 mid = lo + (hi - lo) / 2;
    const int c = compareAt(mid);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  // The server may sort text differently from byte order; a small table is searched in full.
  constexpr qint64 kFullSearchLimit = 5000;
  // With more records than the limit, the cost of reading each one is avoided and the position
  // counts as unknown.
  if (count <= kFullSearchLimit)
    for (qint64 pos = 0; pos < count; ++pos)
      if (compareAt(pos) == 0) return pos;
  return std::nullopt;
}

void TTable::Impl::resolveDatabase() {
  const QString name = q->databaseName();
  // A path, or no name at all for a dBASE table, uses a folder connection. With an empty name the
  // folder is the current directory.
  if (looksLikePath(name) || (name.isEmpty() && q->tableType() == TableType::ttDBase)) {
    auto& session = startedSession();
    dbengine::Driver* driver = session.driver("DBASE");
    if (!driver)
      throw dbengine::EngineError::fromStatus(dbengine::status::unknownDriver, {"Driver: DBASE"});
    const std::string path = name.isEmpty() ? QDir::currentPath().toStdString()
                                            : platform::toNativePath(name.toStdString()).string();
    folder = driver->connect({{"PATH", path}}, {});
    return;
  }
  // A registered database with this name takes precedence; only if there is none is the name taken
  // as an alias.
  database = TDatabase::findDatabase(name);
  if (!database) {
    // An alias named directly: a connection of its own for as long as the table is open.
    temporaryDatabase = std::make_unique<TDatabase>(name);
    temporaryDatabase->setPrivate();
    temporaryDatabase->setDatabaseName(name);
    temporaryDatabase->setAliasName(name);
    database = temporaryDatabase.get();
  }
  // Opens the connection for either case, so open() can ask for its handle right afterwards.
  database->open();
}

void TTable::Impl::releaseDatabase() {
  // The table must sign off while the object still exists: `database` may point to
  // temporaryDatabase, which is destroyed two lines below.
  if (database) database->unregisterTable(q);
  database = nullptr;
  temporaryDatabase.reset();
  folder.reset();
}

TTable::TTable(const QString& componentName, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this)), componentName_(componentName) {
  setObjectName(componentName);
}

// Closing here means beforeClose and afterClose are still sent for a table that is open when
// destroyed.
TTable::~TTable() {
  close();
}

void TTable::setDatabaseName(const QString& name) {
  if (active())
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on an open dataset"));
  databaseName_ = name;
}

// tableNameInSql() combines this name with the open cursor, so the two must not drift apart while
// the table is open.
void TTable::setTableName(const QString& name) {
  if (active())
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on an open dataset"));
  tableName_ = name;
}

// Takes effect at the next open(), which passes it to openTable().
void TTable::setExclusive(bool exclusive) {
  if (active())
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on an open dataset"));
  exclusive_ = exclusive;
}

// Matters to the choice of connection only when the database name is empty.
void TTable::setTableType(TableType type) {
  if (active())
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on an open dataset"));
  tableType_ = type;
}

// The state stays dsInactive until the cursor, fields and count are ready, so a failure at
// connecting or opening leaves the table closed. Calling it on an open table does nothing.
void TTable::open() {
  if (active()) return;
  try {
    d->resolveDatabase();
    if (tableName_.isEmpty())
      throw EDatabaseError(componentName_, QStringLiteral("Missing TableName property"));
    // Exactly one of the two connections is set by resolveDatabase().
    dbengine::Database* db = d->folder ? d->folder.get() : d->database->handle();
    d->cursor = db->openTable(tableName_.toStdString(), exclusive_);
    d->refreshCount();
  } catch (...) {
    // The cursor goes before the connection it came from, then the error is passed on unchanged.
    d->cursor.reset();
    d->releaseDatabase();
    throw;
  }
  if (d->database) d->database->registerTable(this);
  const auto& descs = d->cursor->fields();
  d->fields.clear();
  // Field i takes description i of the cursor; currentValue() and fieldDefs() rely on this equal
  // numbering.
  for (int i = 0; i < static_cast<int>(descs.size()); ++i) {
    const auto& f = descs[static_cast<std::size_t>(i)];
    d->fields.push_back(std::make_unique<TField>(
        this, i,
        TFieldDef{QString::fromStdString(f.name), f.type, f.size, f.precision, f.required}));
  }
  d->position = 0;
  d->bof = true;
  d->eof = d->count == 0;
  d->invalidateCurrent();
  d->dropEdit();
  // Sends deUpdateState before afterOpen, and deDataSetChange follows last, so controls load their
  // data after afterOpen handlers have run.
  d->setState(TDataSetState::dsBrowse);
  emit afterOpen();
  d->notify(TDataEvent::deDataSetChange);
}

void TTable::close() {
  if (!active()) return;
  // Sent while the cursor and fields still exist, so handlers can read values.
  emit beforeClose();
  // An unposted edit is dropped, as closing never writes.
  d->dropEdit();
  // Set directly, not through setState(), so that deUpdateState goes out only after fields, cursor
  // and connection are released.
  d->state = TDataSetState::dsInactive;
  d->cursor.reset();
  d->fields.clear();
  d->invalidateCurrent();
  d->count = 0;
  d->position = 0;
  d->eof = d->bof = true;
  d->releaseDatabase();
  d->notify(TDataEvent::deUpdateState);
  emit afterClose();
}

bool TTable::active() const {
  return d->active();
}

int TTable::fieldCount() const {
  return static_cast<int>(d->fields.size());
}

// An index out of range throws, while findField() returns nullptr for an unknown name. The table
// keeps ownership of the field.
TField* TTable::field(int index) const {
  if (index < 0 || index >= fieldCount())
    throw EDatabaseError(componentName_, QStringLiteral("Field index out of range"));
  return d->fields[static_cast<std::size_t>(index)].get();
}

TField* TTable::findField(const QString& name) const {
  for (const auto& f : d->fields)
    if (f->fieldName().compare(name, Qt::CaseInsensitive) == 0) return f.get();
  return nullptr;
}

QList<TFieldDef> TTable::fieldDefs() const {
  QList<TFieldDef> defs;
  for (const auto& f : d->fields)
    defs.append(TFieldDef{f->fieldName(), f->dataType(), f->size(), f->precision(), false});
  // TField is not asked whether it is required; the flag comes from the cursor's description at
  // the same index. On a closed table the list is empty.
  if (d->cursor) {
    const auto& descs = d->cursor->fields();
    for (qsizetype i = 0; i < defs.size(); ++i)
      defs[i].required = descs[static_cast<std::size_t>(i)].required;
  }
  return defs;
}

void TTable::first() {
  d->checkActive();
  // Ends a pending edit first: a changed record is posted, an unchanged one cancelled. If posting
  // throws, the table does not move. Posting may also change the position and the count, so they
  // are read only afterwards.
  checkBrowseMode();
  const bool moved = d->position != 0;
  d->position = 0;
  d->bof = true;
  d->eof = d->count == 0;
  // Already on the first record, only the flags change: the cached record stays valid and no event
  // is sent.
  if (moved) {
    d->invalidateCurrent();
    d->notify(TDataEvent::deDataSetScroll);
  }
}

void TTable::next() {
  d->checkActive();
  checkBrowseMode();
  // The last record is kept and only eof is set. With 3 records, two calls after first() reach
  // position 2 with eof still false, and the third sets it, so a loop until eof visits the last
  // record too.
  if (d->position + 1 >= d->count) {
    d->eof = true;
    if (d->count == 0) d->bof = true;
    return;
  }
  ++d->position;
  d->bof = d->eof = false;
  d->invalidateCurrent();
  d->notify(TDataEvent::deDataSetScroll);
}

void TTable::prior() {
  d->checkActive();
  checkBrowseMode();
  // Mirrors next(): bof is set by the attempt to go before the first record, not by arriving
  // there.
  if (d->position <= 0 || d->count == 0) {
    d->bof = true;
    if (d->count == 0) d->eof = true;
    return;
  }
  --d->position;
  d->bof = d->eof = false;
  d->invalidateCurrent();
  d->notify(TDataEvent::deDataSetScroll);
}

void TTable::last() {
  d->checkActive();
  checkBrowseMode();
  // The maximum with 0 keeps the position valid for an empty table.
  const qint64 target = std::max<qint64>(0, d->count - 1);
  const bool moved = d->position != target;
  d->position = target;
  // Unlike next(), this sets eof at once, even if the table already stood on the last record.
  d->eof = true;
  d->bof = d->count == 0;
  if (moved) {
    d->invalidateCurrent();
    d->notify(TDataEvent::deDataSetScroll);
  }
}

void TTable::setRecNo(qint64 recNo) {
  d->checkActive();
  checkBrowseMode();
  if (d->count == 0) return;
  // Numbers outside the table go to the nearest record: with 10 records, 0 gives the first and 99
  // the last.
  const qint64 target = std::clamp<qint64>(recNo, 1, d->count) - 1;
  d->bof = d->eof = false;
  if (target == d->position) return;
  d->position = target;
  d->invalidateCurrent();
  d->notify(TDataEvent::deDataSetScroll);
}

bool TTable::eof() const {
  return d->eof;
}
bool TTable::bof() const {
  return d->bof;
}

qint64 TTable::recNo() const {
  if (!active()) return 0;
  // While inserting into an empty table the new record counts as number 1.
  if (d->count == 0 && d->state != TDataSetState::dsInsert) return 0;
  return d->position + 1;
}

qint64 TTable::recordCount() const {
  return active() ? d->count : 0;
}

// An empty table with a record being inserted does not count as empty, as there is a row to show.
bool TTable::isEmpty() const {
  return recordCount() == 0 && d->state != TDataSetState::dsInsert;
}

void TTable::refresh() {
  d->checkActive();
  checkBrowseMode();
  d->refreshCount();
  // Others may have deleted records, so the position is pulled back: position 9 with 4 records
  // left becomes 3.
  d->position = std::clamp<qint64>(d->position, 0, std::max<qint64>(0, d->count - 1));
  d->bof = d->position == 0;
  d->eof = d->count == 0;
  d->invalidateCurrent();
  d->notify(TDataEvent::deDataSetChange);
}

// Hands each record to `consume` in order, reading in blocks. The table itself stays on the first
// record during the walk, so `consume` must use the row it is given and not the field values. Only
// an error or the end moves the position, with at most one scroll event instead of one per record.
void TTable::readForward(std::size_t blockRows,
                         const std::function<void(const dbengine::Row&)>& consume) {
  first();
  if (d->eof) return;
  // Where a walk by next() would stand after reaching `position`.
  const auto standAt = [this](qint64 position) {
    if (position == d->position) return;
    d->position = position;
    d->bof = d->eof = false;
    d->invalidateCurrent();
    d->notify(TDataEvent::deDataSetScroll);
  };
  // If the consumer throws, the table is left standing on the record it was working on.
  const auto deliver = [&](qint64 position, const dbengine::Row& row) {
    try {
      consume(row);
    } catch (...) {
      standAt(position);
      throw;
    }
  };
  const qint64 count = d->count;
  // At least one row and no more than the table has: 500 asked for and 120 records give 120, and 0
  // gives 1.
  std::vector<dbengine::Row> rows(
      static_cast<std::size_t>(std::clamp<qint64>(static_cast<qint64>(blockRows), 1, count)));
  // Records with long values make short blocks, so a block holds a few megabytes at most.
  dbengine::BlockRows blockSize(rows.size(), std::size_t{4} << 20);
  for (qint64 start = 0; start < count;) {
    // The last block is cut to what remains.
    const auto n = static_cast<std::size_t>(
        std::min<qint64>(static_cast<qint64>(blockSize.next()), count - start));
    for (std::size_t i = 0; i < n; ++i) dbengine::releaseLargeValues(rows[i]);
    bool blockRead = true;
    try {
      d->cursor->readRecords(start, std::span<dbengine::Row>(rows.data(), n));
      blockSize.measured(rows.data(), n);
    } catch (...) {
      // The error is not passed on yet, as a block read does not tell which record failed; the
      // single reads below find it.
      blockRead = false;
    }
    if (blockRead) {
      // Delivery is outside the try block, so an error of the consumer is not mistaken for a read
      // error and no record is handed over twice.
      for (std::size_t i = 0; i < n; ++i) deliver(start + static_cast<qint64>(i), rows[i]);
    } else {
      // Again record by record, to hand on the records before the unreadable one and stand on it.
      for (std::size_t i = 0; i < n; ++i) {
        const qint64 position = start + static_cast<qint64>(i);
        try {
          d->cursor->readRecord(position, rows[0]);
        } catch (...) {
          standAt(position);
          throw;
        }
        deliver(position, rows[0]);
      }
    }
    start += static_cast<qint64>(n);
  }
  // Must precede the assignment to eof, because standAt() clears the flag when it moves.
  standAt(count - 1);
  d->eof = true;
}

TDataSetState TTable::state() const {
  return d->state;
}

bool TTable::modified() const {
  return d->editing() && d->modified;
}

void TTable::edit() {
  d->checkActive();
  if (d->editing()) return;
  // An empty table has no record to change, so editing starts a new one; the state is then
  // dsInsert.
  if (d->count == 0) {
    insert();
    return;
  }
  d->checkCanModify();
  // May read from the cursor. If that fails, the table is still browsing, as the state changes
  // last.
  d->buffer = d->currentRow();
  d->modified = false;
  d->setState(TDataSetState::dsEdit);
}

void TTable::insert() {
  d->checkActive();
  d->checkCanModify();
  // Comes before the position is taken from the count, since posting a pending record can change
  // both.
  checkBrowseMode();
  d->buffer.assign(d->fields.size(), dbengine::Null{});
  d->modified = false;
  // Without a key the position stays, and the new record shows before the current one until it is
  // posted.
  if (!d->cursor->keyFields().empty() || d->count == 0) {
    // Tables in key order put the record where its key says; it shows at the end meanwhile.
    d->position = d->count;
  }
  d->bof = d->eof = false;
  d->setState(TDataSetState::dsInsert);
  d->notify(TDataEvent::deDataSetChange);
}

// Differs from insert() in showing the new record at the end for each kind of table.
void TTable::append() {
  d->checkActive();
  d->checkCanModify();
  checkBrowseMode();
  d->buffer.assign(d->fields.size(), dbengine::Null{});
  d->modified = false;
  d->position = d->count;
  d->bof = d->eof = false;
  d->setState(TDataSetState::dsInsert);
  d->notify(TDataEvent::deDataSetChange);
}

// If writing fails, the exception leaves the buffer and the state alone, so the user can correct
// the record and post again, or cancel.
void TTable::post() {
  d->checkActive();
  if (!d->editing())
    throw EDatabaseError(componentName_, QStringLiteral("Dataset not in edit or insert mode"));
  const bool inserting = d->state == TDataSetState::dsInsert;
  if (inserting)
    d->cursor->appendRecord(d->buffer);
  else
    d->cursor->updateRecord(d->position, d->buffer);
  d->cursor->flush();
  d->refreshCount();
  // The record may have moved: tables in key order keep it where its key puts it, other tables
  // append at the end.
  std::optional<qint64> found = d->locateByKey(d->buffer);
  if (found)
    d->position = *found;
  else if (inserting)
    d->position = d->count - 1;
  d->position = std::clamp<qint64>(d->position, 0, std::max<qint64>(0, d->count - 1));
  d->bof = d->eof = false;
  d->dropEdit();
  d->invalidateCurrent();
  d->setState(TDataSetState::dsBrowse);
  d->notify(TDataEvent::deRecordChange);
}

void TTable::cancel() {
  if (!d->editing()) return;
  const bool inserting = d->state == TDataSetState::dsInsert;
  d->dropEdit();
  // A new record shown at the end had position == count, which is no stored record, so the table
  // steps back to the last one.
  if (inserting && d->position >= d->count) d->position = std::max<qint64>(0, d->count - 1);
  d->eof = d->bof = d->count == 0;
  d->invalidateCurrent();
  d->setState(TDataSetState::dsBrowse);
  d->notify(TDataEvent::deRecordChange);
}

void TTable::deleteRecord() {
  d->checkActive();
  // An unposted record exists only in the buffer, so deleting it means cancelling.
  if (d->state == TDataSetState::dsInsert) {
    cancel();
    return;
  }
  if (d->count == 0)
    throw EDatabaseError(componentName_,
                         QStringLiteral("Cannot perform this operation on an empty dataset"));
  d->checkCanModify();
  d->cursor->deleteRecord(d->position);
  d->cursor->flush();
  d->dropEdit();
  d->refreshCount();
  // The next record moves up into the same position; after deleting the last one, the new last
  // becomes current.
  d->position = std::clamp<qint64>(d->position, 0, std::max<qint64>(0, d->count - 1));
  d->eof = d->bof = d->count == 0;
  d->invalidateCurrent();
  d->setState(TDataSetState::dsBrowse);
  d->notify(TDataEvent::deDataSetChange);
}

// Only a setCurrentValue() call makes a record count as modified, so an untouched new record
// vanishes when the user moves on.
void TTable::checkBrowseMode() {
  if (!d->editing()) return;
  if (d->modified)
    post();
  else
    cancel();
}

void TTable::disableControls() {
  ++d->disableCount;
}

// Only the call that brings the depth back to 0 sends the event; a surplus call is ignored. On a
// closed table nothing is sent.
void TTable::enableControls() {
  if (d->disableCount == 0) return;
  if (--d->disableCount == 0 && active()) d->notify(TDataEvent::deDataSetChange);
}

bool TTable::controlsDisabled() const {
  return d->disableCount > 0;
}

int TTable::indexFieldCount() const {
  return d->cursor ? static_cast<int>(d->cursor->keyFields().size()) : 0;
}

QList<int> TTable::indexFields() const {
  QList<int> result;
  if (d->cursor)
    for (int k : d->cursor->keyFields()) result.append(k);
  return result;
}

// Lets a caller read other rows without moving the current record. Positions are those shown,
// including a record being inserted.
void TTable::readRecordAt(qint64 position, dbengine::Row& row) const {
  d->checkActive();
  if (d->editing() && position == d->position) {
    row = d->buffer;
    return;
  }
  qint64 stored = position;
  // A new record shown at position 3 pushes the stored ones down: shown position 4 is stored
  // record 3.
  if (d->state == TDataSetState::dsInsert && position > d->position) --stored;
  // The cached row is used only while browsing; rows being edited were answered from the buffer
  // above.
  if (d->state == TDataSetState::dsBrowse && position == d->position && d->currentValid) {
    row = d->current;
    return;
  }
  d->cursor->readRecord(stored, row);
}

// Null while closed. The table keeps ownership, and close() destroys the cursor.
dbengine::TableCursor* TTable::cursor() const {
  return d->cursor.get();
}

// An open table asks its connection for the proper form; a closed one has no connection and gives
// the plain name.
QString TTable::tableNameInSql() const {
  if (!active()) return tableName_;
  dbengine::Database* db = d->folder ? d->folder.get() : d->database->handle();
  return QString::fromStdString(db->tableInSql(*d->cursor, tableName_.toStdString()));
}

QString TTable::fieldNameInSql(const QString& fieldName) const {
  if (!active()) return fieldName;
  dbengine::Database* db = d->folder ? d->folder.get() : d->database->handle();
  return QString::fromStdString(db->columnInSql(fieldName.toStdString()));
}

const dbengine::Value& TTable::currentValue(int fieldIndex) const {
  // Static so that a reference can be returned when there is no row to point into, for a closed
  // table or a bad index.
  static const dbengine::Value null{dbengine::Null{}};
  if (!active() || fieldIndex < 0 || fieldIndex >= fieldCount()) return null;
  if (d->editing()) return d->buffer[static_cast<std::size_t>(fieldIndex)];
  return d->currentRow()[static_cast<std::size_t>(fieldIndex)];
}

void TTable::setCurrentValue(int fieldIndex, const dbengine::Value& value) {
  d->checkActive();
  // Looked up first, so a wrong index throws before an edit is started.
  TField* f = field(fieldIndex);
  // Starts an edit on the first change; on an empty table this begins an insert. The buffer is
  // filled by then, so the other fields keep their values.
  if (!d->editing()) edit();
  d->buffer[static_cast<std::size_t>(fieldIndex)] = value;
  d->modified = true;
  d->notify(TDataEvent::deFieldChange, f);
}

}  // namespace dataaccess
