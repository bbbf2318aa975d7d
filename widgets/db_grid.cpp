// The data grid and the item model under it.
#include "widgets/db_grid.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>
#include <climits>

#include "widgets/message_box.h"

namespace widgets {

using dataaccess::TDataEvent;
using dataaccess::TDataSetState;
using dataaccess::TField;
using dataaccess::TFieldType;
using dataaccess::TTable;

namespace {

// Decides only the alignment: data() sets these types to the right and all others to the left.
bool isNumeric(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint:
      return true;
    default:
      return false;
  }
}

// Binary values have no text to type, and the engine numbers auto-increment fields itself.
bool isTypable(TFieldType type) {
  switch (type) {
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftAutoInc:
    case TFieldType::ftUnknown:
      return false;
    default:
      return true;
  }
}

QString errorText(const std::exception& error) {
  return QString::fromUtf8(error.what());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DBGridModel

DBGridModel::DBGridModel(QObject* parent) : QAbstractTableModel(parent) {}

// Setting the same source again changes nothing. Otherwise the old source is disconnected first,
// so its events can no longer reach this model, and the final reload() resets the view even when
// the new source is null.
void DBGridModel::setDataSource(dataaccess::TDataSource* source) {
  if (source_ == source) return;
  if (source_) disconnect(source_, nullptr, this, nullptr);
  source_ = source;
  if (source_) {
    connect(source_, &dataaccess::TDataSource::dataEvent, this, &DBGridModel::onDataEvent);
    connect(source_, &dataaccess::TDataSource::tableClosed, this, &DBGridModel::onTableClosed);
    // A source being destroyed can no longer be asked for its table, so the pointer is dropped
    // before the rows are cleared and before any view reacts to that.
    connect(source_, &QObject::destroyed, this, [this] {
      source_ = nullptr;
      onTableClosed();
    });
  }
  reload();
}

// An inactive table counts as none, so callers need only test for null before they read fields or
// records.
TTable* DBGridModel::table() const {
  if (!source_) return nullptr;
  TTable* t = source_->dataSet();
  return t && t->active() ? t : nullptr;
}

// Record numbers start at 1 and rows at 0: record 1 is row 0, and a record number of 0 or less
// gives -1. The cap of INT_MAX - 1 keeps the row below the largest count tableRows() can return.
int DBGridModel::currentRow() const {
  TTable* t = table();
  if (!t || t->recNo() <= 0) return -1;
  return static_cast<int>(std::min<qint64>(t->recNo() - 1, INT_MAX - 1));
}

// A record being inserted takes a row of its own, so 10 records show as 11 rows until it is posted
// or dropped. refreshRows() relies on this to notice the start and end of an insert.
int DBGridModel::tableRows() const {
  TTable* t = table();
  if (!t) return 0;
  const qint64 rows = t->recordCount() + (t->state() == TDataSetState::dsInsert ? 1 : 0);
  return static_cast<int>(std::min<qint64>(rows, INT_MAX));
}

int DBGridModel::cachedRowCount() const {
  int count = 0;
  for (const Block& block : blocks_) count += static_cast<int>(block.rows.size());
  return count;
}

// Returns the stored count, not the live one, because a view must see the count change only inside
// a model reset. A valid parent has no children, as the table is flat.
int DBGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int DBGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columns_;
}

bool DBGridModel::editingRow(int row) const {
  TTable* t = table();
  return t && t->state() != TDataSetState::dsBrowse && row == currentRow();
}

// Finds the row's block, reading it on a miss. Row 130 is in block 2, which starts at row 128, at
// offset 2; with 150 rows that block holds only 22. The pointer leads into the cache, so use it
// before the next call that may evict or clear blocks.
const dbengine::Row* DBGridModel::cachedRow(int row) const {
  const int key = row / kBlockRows;
  auto it = blocks_.find(key);
  if (it == blocks_.end()) {
    TTable* t = table();
    // Held still: show only what was read before.
    if (!t || t->controlsDisabled()) return nullptr;
    // The block is filled before anything is evicted or inserted, so a read that throws leaves the
    // cache as it was.
    Block block;
    const int start = key * kBlockRows;
    const int end = std::min(start + kBlockRows, rows_);
    block.rows.resize(static_cast<std::size_t>(std::max(0, end - start)));
    for (int pos = start; pos < end; ++pos)
      t->readRecordAt(pos, block.rows[static_cast<std::size_t>(pos - start)]);
    // Evicting before the insert keeps the cache at 16 blocks, 1024 rows at most. The search for
    // the least recently used block is linear, which is cheap at this size.
    if (blocks_.size() >= kMaxBlocks) {
      auto oldest =
          std::min_element(blocks_.begin(), blocks_.end(),
                           [](const Block& a, const Block& b) { return a.lastUse < b.lastUse; });
      blocks_.erase(oldest);
    }
    it = blocks_.insert(key, std::move(block));
  }
  // The counter rises with each access, so the smallest lastUse marks the block left unused the
  // longest.
  it->lastUse = ++useCounter_;
  const auto offset = static_cast<std::size_t>(row - key * kBlockRows);
  // A row past the end of the table falls outside its shortened block and yields null, which
  // data() shows as an empty cell.
  return offset < it->rows.size() ? &it->rows[offset] : nullptr;
}

QVariant DBGridModel::data(const QModelIndex& index, int role) const {
  TTable* t = table();
  if (!t || !index.isValid() || index.column() >= t->fieldCount()) return {};
  // Answered from the field type alone, so asking for the alignment never reads a record.
  if (role == Qt::TextAlignmentRole) {
    const bool right = isNumeric(t->field(index.column())->dataType());
    return QVariant::fromValue(Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft));
  }
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const dbengine::Row* row = nullptr;
  try {
    // The row under edit bypasses the cache, which may hold a copy from before the edit. The next
    // such call overwrites scratch_, so the text is taken from it before returning.
    if (editingRow(index.row()) && !t->controlsDisabled()) {
      t->readRecordAt(index.row(), scratch_);
      row = &scratch_;
    } else {
      row = cachedRow(index.row());
    }
  } catch (const std::exception&) {
    return {};  // a record that cannot be read shows empty; opening it reports the error
  }
  const auto column = static_cast<std::size_t>(index.column());
  if (!row || column >= row->size()) return {};
  return TField::valueText((*row)[column]);
}

QVariant DBGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  TTable* t = table();
  if (!t) return {};
  if (orientation == Qt::Horizontal)
    return section < t->fieldCount() ? t->field(section)->fieldName() : QVariant();
  // Only the indicator row carries a mark; the others get an empty label, so no row numbers
  // appear.
  if (section != indicatorRow_) return QString();
  if (t->controlsDisabled()) return QStringLiteral("\u25B6");
  switch (t->state()) {
    case TDataSetState::dsEdit:
      return QStringLiteral("I");
    case TDataSetState::dsInsert:
      return QStringLiteral("*");
    default:
      return QStringLiteral("\u25B6");
  }
}

// Cells that cannot be typed into stay selectable, so the user can still move through them.
Qt::ItemFlags DBGridModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  TTable* t = table();
  if (!t || !index.isValid() || index.column() >= t->fieldCount()) return result;
  if (!t->cursor()->isReadOnly() && isTypable(t->field(index.column())->dataType()))
    result |= Qt::ItemIsEditable;
  return result;
}

// Writes one field of the current record and does not post it; posting waits until the grid moves
// to another row.
bool DBGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  TTable* t = table();
  if (role != Qt::EditRole || !t || t->controlsDisabled() || !index.isValid()) return false;
  // The view moves the table before it opens an editor; a stale row is not written.
  if (index.row() != currentRow() || index.column() >= t->fieldCount()) return false;
  TField* field = t->field(index.column());
  const QString text = value.toString();
  try {
    // Closing an editor without a change also lands here. Comparing with the same text that data()
    // hands the editor keeps that from starting an edit.
    if (text == TField::valueText(field->value())) return true;  // unchanged: no edit
    field->setAsString(text);
  } catch (const std::exception& error) {
    showErrorMessage(errorText(error));
    return false;
  }
  return true;
}

// Does the least work each event allows: a full reset for a new data set or layout, a cache
// refresh for changed records, and header or single-row repaints for the rest.
void DBGridModel::onDataEvent(TDataEvent event, TField* field) {
  switch (event) {
    case TDataEvent::deDataSetChange:
    case TDataEvent::deLayoutChange:
      reload();
      break;
    case TDataEvent::deRecordChange:
    case TDataEvent::deUpdateState:
      refreshRows();
      break;
    // Moving the cursor changes no record, so the cache stays and only the old and new indicator
    // rows are repainted.
    case TDataEvent::deDataSetScroll: {
      const int old = indicatorRow_;
      indicatorRow_ = currentRow();
      if (old >= 0 && old < rows_) emit headerDataChanged(Qt::Vertical, old, old);
      if (indicatorRow_ >= 0) emit headerDataChanged(Qt::Vertical, indicatorRow_, indicatorRow_);
      emit currentRowChanged(indicatorRow_);
      break;
    }
    // The cache need not be cleared here, because data() reads the row under edit directly from
    // the table.
    case TDataEvent::deFieldChange: {
      const int row = currentRow();
      if (row >= 0 && row < rows_ && columns_ > 0)
        emit dataChanged(index(row, 0), index(row, columns_ - 1));
      break;
    }
  }
}

// Returns early when already empty, which spares the view a second reset if closing and
// destruction both report.
void DBGridModel::onTableClosed() {
  if (rows_ == 0 && columns_ == 0 && blocks_.isEmpty()) return;
  beginResetModel();
  blocks_.clear();
  rows_ = columns_ = 0;
  indicatorRow_ = -1;
  endResetModel();
  emit currentRowChanged(-1);
}

// The counts change between the begin and end calls, as Qt requires. A reset makes the view lose
// its current cell, so currentRowChanged comes last and lets followTable() restore it.
void DBGridModel::reload() {
  beginResetModel();
  blocks_.clear();
  TTable* t = table();
  rows_ = tableRows();
  columns_ = t ? t->fieldCount() : 0;
  indicatorRow_ = currentRow();
  endResetModel();
  emit currentRowChanged(indicatorRow_);
}

// Changed counts need a full reset, as when an insert turns 10 rows into 11. Otherwise the scroll
// position and current cell survive, and only the contents are announced as changed.
void DBGridModel::refreshRows() {
  TTable* t = table();
  if (tableRows() != rows_ || (t ? t->fieldCount() : 0) != columns_) {
    reload();
    return;
  }
  // Cleared before the signals go out, since a view may ask for data while it handles them.
  blocks_.clear();
  const int old = indicatorRow_;
  indicatorRow_ = currentRow();
  if (rows_ > 0 && columns_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
  if (old >= 0 && old < rows_) emit headerDataChanged(Qt::Vertical, old, old);
  if (indicatorRow_ >= 0) emit headerDataChanged(Qt::Vertical, indicatorRow_, indicatorRow_);
  emit currentRowChanged(indicatorRow_);
}

// ---------------------------------------------------------------------------------------------
// TDBGrid

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent), model_(new DBGridModel(this)) {
  // The model is set before the connections below, so the view's own reset handling is connected
  // first and the columns exist by the time applyColumnWidths() runs.
  setModel(model_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setTabKeyNavigation(true);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setHighlightSections(false);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  verticalHeader()->setMinimumWidth(fontMetrics().horizontalAdvance(QChar('W')) * 2);
  connect(model_, &DBGridModel::currentRowChanged, this, &TDBGrid::followTable);
  connect(model_, &QAbstractItemModel::modelReset, this, &TDBGrid::applyColumnWidths);
}

void TDBGrid::setDataSource(dataaccess::TDataSource* source) {
  model_->setDataSource(source);
}

template <typename F>
bool TDBGrid::guarded(F action) {
  // Qt event handlers must not let exceptions escape into the event loop, so the error ends here
  // as a message and a false result.
  try {
    action();
    return true;
  } catch (const std::exception& error) {
    showErrorMessage(errorText(error));
    return false;
  }
}

// Moves the view to the table's row, keeping the column. following_ tells currentChanged() that
// this move came from the table, so it does not move the table in turn. A row of -1 clears the
// current cell; a row past the end leaves it alone.
void TDBGrid::followTable(int row) {
  following_ = true;
  if (row < 0 || row >= model_->rowCount()) {
    if (row < 0 && selectionModel()) selectionModel()->clearCurrentIndex();
  } else {
    const int column = currentIndex().isValid() ? currentIndex().column() : 0;
    const QModelIndex target = model_->index(row, std::max(0, column));
    if (target != currentIndex()) setCurrentIndex(target);
    scrollTo(target);
  }
  following_ = false;
}

void TDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  // The base class commits an open editor to the previous row first.
  QTableView::currentChanged(current, previous);
  if (following_ || !current.isValid()) return;
  TTable* t = model_->table();
  if (!t || t->controlsDisabled()) return;
  // Read after the base class has committed the editor and before checkBrowseMode(), which can end
  // an insert and shift the rows.
  const int tableRow = model_->currentRow();
  if (current.row() == tableRow) return;
  // With a new record at row 3, a click on row 5 gives target 4, since the inserted row is counted
  // out, and setRecNo(5). A click on row 2 needs no correction.
  int target = current.row();
  guarded([&] {
    // Rows under a record being inserted move up one when it is posted or dropped.
    if (t->state() == TDataSetState::dsInsert && tableRow >= 0 && target > tableRow) --target;
    // The pending edit is finished before the move; if that throws, setRecNo() is skipped and the
    // table stays on its record.
    t->checkBrowseMode();
    t->setRecNo(target + 1);
  });
  // Whatever happened (a post can fail), show the record the table is on.
  followTable(model_->currentRow());
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
  TTable* t = model_->table();
  const bool editorOpen = state() == QAbstractItemView::EditingState;
  if (t && !t->controlsDisabled() && !editorOpen) {
    // Only these three modifiers count, so the keypad flag does not stop keypad keys from
    // matching.
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    const bool canModify = !t->cursor()->isReadOnly();
    // The key is consumed even when nothing is deleted, whether the table is empty or read-only or
    // the user answers No.
    if (event->key() == Qt::Key_Delete && mods == Qt::ControlModifier) {
      if (!t->isEmpty() && canModify && confirm(QStringLiteral("Delete record?")))
        guarded([&] { t->deleteRecord(); });
      event->accept();
      return;
    }
    // In browse state there is nothing to drop, so Esc goes on to the base class.
    if (event->key() == Qt::Key_Escape && t->state() != TDataSetState::dsBrowse) {
      guarded([&] { t->cancel(); });
      event->accept();
      return;
    }
    if (event->key() == Qt::Key_Insert && mods == Qt::NoModifier && canModify) {
      guarded([&] { t->insert(); });
      event->accept();
      return;
    }
    // This also holds for an empty grid, where the current row is -1 and the row count less one is
    // -1 too, so Down adds the first record.
    if (event->key() == Qt::Key_Down && mods == Qt::NoModifier && canModify &&
        currentIndex().row() == model_->rowCount() - 1) {
      // Down from the last row appends, unless that row is an untouched new record already.
      if (!(t->state() == TDataSetState::dsInsert && !t->modified()))
        guarded([&] {
          t->checkBrowseMode();
          t->append();
        });
      event->accept();
      return;
    }
  }
  QTableView::keyPressEvent(event);
}

// Runs after each model reset but sets widths only when the field names differ, so widths the user
// dragged survive a refresh. Closing the table empties the list, so reopening it sets them afresh.
void TDBGrid::applyColumnWidths() {
  TTable* t = model_->table();
  QStringList names;
  if (t)
    for (int i = 0; i < t->fieldCount(); ++i) names << t->field(i)->fieldName();
  if (names == columnsSized_) return;
  columnsSized_ = names;
  const int charWidth = fontMetrics().averageCharWidth();
  for (int i = 0; i < names.size(); ++i) {
    TField* f = t->field(i);
    // A size of 20 named "ID" gives 20 characters, a size of 0 counts as 10, and 255 is cut to 40.
    // At 6 pixels a character, 40 become 250 pixels wide.
    const int chars = std::clamp(
        std::max(f->size() > 0 ? f->size() : 10, static_cast<int>(names[i].size())), 4, 40);
    setColumnWidth(i, chars * charWidth + 10);
  }
}

}  // namespace widgets
