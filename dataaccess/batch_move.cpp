#include "dataaccess/batch_move.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "dbengine/read_ahead.h"
#include "dbengine/sql_common.h"

namespace dataaccess {
namespace {

// Each commit costs the destination a few disk syncs (about 4 ms each here); what was stored
// before a failure or a stop is committed whatever the interval, so it only bounds what a crash
// of the whole program could lose.
constexpr qint64 kDefaultCommitInterval = 100000;
// A group of records handed to the destination at once holds at most the destination's group
// size and about this many bytes of values, so that long texts keep memory bounded.
constexpr std::size_t kGroupBytes = std::size_t{4} << 20;
// Records read from the source as one block.
constexpr std::size_t kReadBlock = 1000;
// The progress report comes at least this often (in records), also inside larger groups.
constexpr std::size_t kReportInterval = 1000;

// Roughly the bytes `row`'s values take.
std::size_t approximateBytes(const dbengine::Row& row) {
  std::size_t bytes = sizeof(dbengine::Value) * row.size();
  for (const dbengine::Value& value : row) {
    if (const auto* text = std::get_if<std::string>(&value))
      bytes += text->size();
    else if (const auto* decimal = std::get_if<dbengine::Decimal>(&value))
      bytes += decimal->text.size();
    else if (const auto* data = std::get_if<dbengine::Bytes>(&value))
      bytes += data->data.size();
  }
  return bytes;
}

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

// `in`'s first `paired` values converted to the destination's fields, the rest empty, into `out`
// (sized to the destination's fields); texts move from `in` to `out` rather than being copied.
// Throws the conversion's EngineError.
// With `emptyTextIsNull` (a source without nulls in its character fields, such as the dBASE
// table a spreadsheet is saved to) an empty text is no value, as the blank cell it came from.
void coerceRow(dbengine::Row& in, const std::vector<dbengine::FieldDesc>& fields,
               std::size_t paired, bool emptyTextIsNull, dbengine::Row& out) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto* text = i < paired ? std::get_if<std::string>(&in[i]) : nullptr;
    if (i < paired && !(emptyTextIsNull && text && text->empty()))
      dbengine::sql::coerceTaking(in[i], fields[i], out[i]);
    else
      out[i] = dbengine::Value{};
  }
}

// Reads `count` records from `first` into `rows` as one block; when the block fails, reads them
// one by one so that `done` counts the records read before the one that fails, whose EngineError
// is thrown.
void readBlock(dbengine::TableCursor* from, qint64 first, std::vector<dbengine::Row>& rows,
               std::size_t count, std::size_t& done) {
  done = 0;
  try {
    from->readRecords(first, std::span<dbengine::Row>(rows.data(), count));
    done = count;
    return;
  } catch (const dbengine::EngineError&) {
    // The block does not say which record failed.
  }
  for (; done < count; ++done) from->readRecord(first + static_cast<qint64>(done), rows[done]);
}

// The source's records [0, total) converted to the destination's fields, in order; the first one
// that cannot be read or converted throws its EngineError after the records before it came out.
class ConvertedRecords {
 public:
  ConvertedRecords(dbengine::TableCursor* from, const std::vector<dbengine::FieldDesc>& fields,
                   std::size_t paired, qint64 total, std::size_t block)
      : from_(from), fields_(fields), paired_(paired), total_(total), read_(block) {}

  // Converts the next record into `out`; false past the last.
  bool next(dbengine::Row& out) {
    if (position_ == count_ && !readBlockAhead()) return false;
    out.resize(fields_.size());
    coerceRow(read_[position_++], fields_, paired_, from_->emptyTextIsNull(), out);
    return true;
  }

 private:
  bool readBlockAhead() {
    if (error_) std::rethrow_exception(error_);
    if (first_ >= total_) return false;
    const auto wanted = static_cast<std::size_t>(
        std::min<qint64>(static_cast<qint64>(read_.size()), total_ - first_));
    std::size_t done = 0;
    try {
      readBlock(from_, first_, read_, wanted, done);
    } catch (const dbengine::EngineError&) {
      // Thrown once the records read before it are converted.
      error_ = std::current_exception();
    }
    first_ += static_cast<qint64>(done);
    count_ = done;
    position_ = 0;
    if (done == 0) std::rethrow_exception(error_);
    return true;
  }

  dbengine::TableCursor* from_;
  const std::vector<dbengine::FieldDesc>& fields_;
  std::size_t paired_;
  qint64 total_;
  std::vector<dbengine::Row> read_;
  qint64 first_ = 0;  // the next record to read
  std::size_t count_ = 0, position_ = 0;
  std::exception_ptr error_;
};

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
  const std::size_t chunk = static_cast<std::size_t>(std::min<qint64>(
      static_cast<qint64>(std::max<std::size_t>(to->writeGroupSize(), 1)), interval));
  std::vector<dbengine::Row> out(chunk, dbengine::Row(targetFields.size()));
  const std::vector<bool>* assignedFields = update ? &assigned : nullptr;

  // Stores out[0, count) for the records from `first` on; throws the error of the first that
  // cannot be stored, naming it, with the ones before it stored.
  auto store = [&](qint64 first, std::size_t count) {
    std::size_t stored = 0;
    try {
      to->writeRecords(std::span<const dbengine::Row>(out.data(), count), assignedFields, stored);
    } catch (const dbengine::EngineError& e) {
      movedCount_ += static_cast<qint64>(stored);
      rethrowWithRecord(e, first + static_cast<qint64>(stored) + 1);
    }
    movedCount_ += static_cast<qint64>(count);
  };

  // Where the source can be read apart from the destination, a helper thread reads and converts
  // the next records while this one stores the last.
  ConvertedRecords records(from, targetFields, paired, total, std::min(chunk, kReadBlock));
  std::optional<dbengine::ReadAhead> ahead;
  if (from->readableAlongside(*to))
    ahead.emplace([&records](dbengine::Row& row) { return records.next(row); });
  auto nextRecord = [&](dbengine::Row& row) {
    return ahead ? ahead->next(row) : records.next(row);
  };

  // Whether the move goes on after `handed` records (the stored ones and those gathered for the
  // next group); a stop is raised once those are stored.
  auto goesOn = [&](qint64 handed) { return !progress_ || progress_(handed, total); };

  for (qint64 first = 0; first < total;) {
    // Groups end on commit boundaries so that each commit holds exactly `interval` records.
    const qint64 toBoundary = interval - movedCount_ % interval;
    const auto count = static_cast<std::size_t>(
        std::min<qint64>({static_cast<qint64>(chunk), total - first, toBoundary}));
    std::size_t ready = 0, bytes = 0;
    bool ended = false, stopped = false;
    try {
      while (ready < count && bytes < kGroupBytes) {
        if (!nextRecord(out[ready])) {
          ended = true;  // the source ended early
          break;
        }
        bytes += approximateBytes(out[ready]);
        ++ready;
        if (ready % kReportInterval == 0 && ready < count &&
            !goesOn(movedCount_ + static_cast<qint64>(ready))) {
          stopped = true;
          break;
        }
      }
    } catch (const dbengine::EngineError& e) {
      // The records before the one that could not be read or converted are stored first.
      store(first, ready);
      rethrowWithRecord(e, first + static_cast<qint64>(ready) + 1);
    }
    store(first, ready);
    first += static_cast<qint64>(ready);
    if (ended) break;
    if (movedCount_ % interval == 0) batch.commitAndReopen();
    if (stopped || !goesOn(movedCount_)) {
      batch.finish();
      throw dbengine::EngineError::fromStatus(
          dbengine::status::cancelled,
          {"Records stored before the stop: " + std::to_string(movedCount_)});
    }
  }
  batch.finish();
}

}  // namespace dataaccess
