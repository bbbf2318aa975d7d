#include "dataaccess/batch_move.h"

#include <algorithm>

#include "dbengine/sql_common.h"

namespace dataaccess {
namespace {

constexpr qint64 kDefaultCommitInterval = 10000;

// Holds a table's data-aware controls still for the length of the move.
class ControlsHeld {
 public:
  explicit ControlsHeld(TTable* table) : table_(table) { table_->disableControls(); }
  ~ControlsHeld() { table_->enableControls(); }
  ControlsHeld(const ControlsHeld&) = delete;
  ControlsHeld& operator=(const ControlsHeld&) = delete;

 private:
  TTable* table_;
};

// Ends the destination's open batch on every way out; what was stored stays committed.
class BatchScope {
 public:
  explicit BatchScope(dbengine::TableCursor* cursor) : cursor_(cursor) { cursor_->beginBatch(); }
  ~BatchScope() {
    if (open_) {
      try {
        cursor_->endBatch(true);
      } catch (...) {
        // The error that ended the move is the one reported.
      }
    }
  }
  void commitAndReopen() {
    open_ = false;
    cursor_->endBatch(true);
    cursor_->beginBatch();
    open_ = true;
  }
  void finish() {
    open_ = false;
    cursor_->endBatch(true);
  }

 private:
  dbengine::TableCursor* cursor_;
  bool open_ = true;
};

[[noreturn]] void rethrowWithRecord(const dbengine::EngineError& error, qint64 record) {
  std::vector<std::string> lines = error.lines();
  lines.push_back("Source record " + std::to_string(record));
  throw dbengine::EngineError(error.status(), std::move(lines));
}

}  // namespace

TBatchMove::TBatchMove(const QString& componentName, QObject* parent)
    : QObject(parent), componentName_(componentName) {}

void TBatchMove::execute() {
  movedCount_ = 0;
  if (!source_ || !destination_)
    throw EDatabaseError(componentName_, QStringLiteral("Source and destination must be set"));
  if (!source_->active())
    throw EDatabaseError(source_->componentName(),
                         "Cannot perform this operation on a closed dataset");
  if (!destination_->active())
    throw EDatabaseError(destination_->componentName(),
                         "Cannot perform this operation on a closed dataset");

  ControlsHeld holdSource(source_);
  ControlsHeld holdDestination(destination_);
  source_->checkBrowseMode();
  destination_->checkBrowseMode();

  dbengine::TableCursor* from = source_->cursor();
  dbengine::TableCursor* to = destination_->cursor();
  const auto& targetFields = to->fields();
  const std::size_t paired = std::min(from->fields().size(), targetFields.size());
  std::vector<bool> assigned(targetFields.size(), false);
  std::fill(assigned.begin(), assigned.begin() + static_cast<std::ptrdiff_t>(paired), true);
  const bool update = mode_ == TBatchMode::batAppendUpdate && !to->keyFields().empty();

  qint64 total = from->recordCount();
  if (recordCount_ > 0) total = std::min(total, recordCount_);
  const qint64 interval = commitCount_ > 0 ? commitCount_ : kDefaultCommitInterval;

  struct Reposition {
    TTable* table;
    ~Reposition() {
      try {
        table->refresh();
        table->first();
      } catch (...) {
        // Positioning is a courtesy; the move's own outcome is what counts.
      }
    }
  } reposition{destination_};

  BatchScope batch(to);
  dbengine::Row in;
  dbengine::Row out(targetFields.size());
  for (qint64 record = 0; record < total; ++record) {
    try {
      from->readRecord(record, in);
      for (std::size_t i = 0; i < targetFields.size(); ++i)
        out[i] = i < paired ? dbengine::sql::coerce(in[i], targetFields[i]) : dbengine::Value{};
      if (update)
        to->upsertRecordFields(out, assigned);
      else
        to->appendRecord(out);
    } catch (const dbengine::EngineError& e) {
      rethrowWithRecord(e, record + 1);
    }
    ++movedCount_;
    if (movedCount_ % interval == 0) batch.commitAndReopen();
    if (progress_ && !progress_(movedCount_, total)) {
      batch.finish();
      throw dbengine::EngineError::fromStatus(
          dbengine::status::cancelled,
          {"Records stored before the stop: " + std::to_string(movedCount_)});
    }
  }
  batch.finish();
}

}  // namespace dataaccess
