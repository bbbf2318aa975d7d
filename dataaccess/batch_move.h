// TBatchMove: moves the records of a source table into a destination table through the engine.
//
// Fields pair by position (no mappings): the source's first field feeds the destination's first,
// and so on; destination fields without a partner are left empty on an append and unchanged on
// an update. batAppend appends every source record; batAppendUpdate updates the destination
// record whose current-index key values match and appends the others. The first record that
// cannot be stored ends the move with the engine's error naming the record and field; what was
// stored before it stays.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "dataaccess/dataaccess.h"

namespace dataaccess {

enum class TBatchMode { batAppend, batAppendUpdate };

class TBatchMove : public QObject {
  Q_OBJECT
 public:
  explicit TBatchMove(const QString& componentName, QObject* parent = nullptr);

  void setSource(TTable* table) { source_ = table; }
  TTable* source() const { return source_; }
  void setDestination(TTable* table) { destination_ = table; }
  TTable* destination() const { return destination_; }
  void setMode(TBatchMode mode) { mode_ = mode; }
  TBatchMode mode() const { return mode_; }
  // 0: every record of the source.
  void setRecordCount(qint64 count) { recordCount_ = count; }
  // Records between commits on drivers with transactions; 0 takes the engine's own interval.
  void setCommitCount(int count) { commitCount_ = count; }
  bool abortOnProblem() const { return abortOnProblem_; }
  bool abortOnKeyViol() const { return abortOnKeyViol_; }
  bool transliterate() const { return transliterate_; }

  // Called after each group of stored records (at most a thousand) with the count so far;
  // returning false stops the move there with status::cancelled (the command-line tool's Ctrl+C).
  using Progress = std::function<bool(qint64 moved, qint64 total)>;
  void setProgress(Progress progress) { progress_ = std::move(progress); }

  // Runs the move. Throws EDBEngineError (or EDatabaseError for a closed table).
  void execute();
  // Records stored by the last execute(), also when it ended in an error.
  qint64 movedCount() const { return movedCount_; }

 private:
  QString componentName_;
  TTable* source_ = nullptr;
  TTable* destination_ = nullptr;
  TBatchMode mode_ = TBatchMode::batAppend;
  qint64 recordCount_ = 0;
  int commitCount_ = 0;
  bool abortOnProblem_ = true;
  bool abortOnKeyViol_ = true;
  bool transliterate_ = true;
  Progress progress_;
  qint64 movedCount_ = 0;
};

}  // namespace dataaccess
