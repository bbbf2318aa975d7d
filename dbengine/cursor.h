// Cursors: the engine's two ways of reading rows.
//
// RowSource is forward-only and streams (query answers, batch-move sources, staging writers).
// TableCursor is a table opened by name: random access by position in its current order, for a
// grid that reads lazily, plus editing. Positions are 0-based and count only live records (dBASE
// records flagged deleted are skipped).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dbengine/status.h"
#include "dbengine/types.h"

namespace dbengine {

class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const std::vector<FieldDesc>& fields() const = 0;
  // Fills `row` with the next row and returns true, or returns false past the last row.
  // Throws EngineError when a value cannot be read.
  virtual bool next(Row& row) = 0;
  // Number of rows when the source knows it cheaply; nullopt while streaming.
  virtual std::optional<std::int64_t> sizeHint() const { return std::nullopt; }
};

// How an upsert ended, for the batch move's count and report.
enum class UpsertResult { inserted, updated };

class TableCursor {
 public:
  virtual ~TableCursor() = default;

  virtual const std::vector<FieldDesc>& fields() const = 0;
  // The table's name as opened (without folder), for messages.
  virtual const std::string& tableName() const = 0;
  // Live records in the current order.
  virtual std::int64_t recordCount() = 0;
  // Reads the record at `position` (0-based, current order); throws recordOutOfRange past the end.
  // Reading in ascending order must be cheap: drivers cache or stream ahead.
  virtual void readRecord(std::int64_t position, Row& row) = 0;
  // Reads the records at positions first, first + 1, ... into rows[0], rows[1], ... (every
  // position must exist), for callers that walk forward through many records: drivers that
  // decode a run of records at once override this. Throws as readRecord.
  virtual void readRecords(std::int64_t first, std::span<Row> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      readRecord(first + static_cast<std::int64_t>(i), rows[i]);
  }

  // Field indices of the current index's key, in key order; empty for physical order.
  virtual std::vector<int> keyFields() const = 0;
  virtual bool isReadOnly() const { return false; }
  // Whether an empty text read from a character field stands for no value, because the format
  // has no null there (a dBASE character field is blank for both).
  virtual bool emptyTextIsNull() const { return false; }
  // Whether another thread may read this cursor (readRecord, readRecords) while `other` is used:
  // only when the two share no connection, file or buffer.
  virtual bool readableAlongside(const TableCursor& other) const {
    (void)other;
    return false;
  }

  // Editing. Rows carry every field in field order. Positions refer to the order before the call;
  // after an insert or update the record may move (SQL tables keep key order).
  virtual void appendRecord(const Row& row) = 0;
  virtual void updateRecord(std::int64_t position, const Row& row) = 0;
  virtual void deleteRecord(std::int64_t position) = 0;
  // Where key fields exist: updates the record whose key values equal those of `row`, else
  // appends. Without key fields it appends.
  virtual UpsertResult upsertRecord(const Row& row) = 0;
  // As upsertRecord, but an update changes only the fields marked in `assigned`; an append leaves
  // the others null. Drivers with key fields that support partial updates override this.
  virtual UpsertResult upsertRecordFields(const Row& row, const std::vector<bool>& assigned) {
    if (keyFields().empty() || std::find(assigned.begin(), assigned.end(), false) == assigned.end())
      return upsertRecord(row);
    throw EngineError::fromStatus(
        status::notEditable, {"Updating only some fields is not supported for " + tableName()});
  }

  // Stores `rows` in order, each as appendRecord would, or with `assigned` as upsertRecordFields
  // would; drivers that can send many records at once override it. `stored` is the number of
  // leading rows stored. The first row that cannot be stored throws its error, and the rows before
  // it stay stored (in the open batch); the rows after it are not stored.
  virtual void writeRecords(std::span<const Row> rows, const std::vector<bool>* assigned,
                            std::size_t& stored) {
    stored = 0;
    for (const Row& row : rows) {
      if (assigned)
        upsertRecordFields(row, *assigned);
      else
        appendRecord(row);
      ++stored;
    }
  }

  // How many records one writeRecords call takes best, for callers that gather groups: each call
  // costs a driver with a server a few round trips, so such drivers ask for larger groups.
  virtual std::size_t writeGroupSize() const { return 1000; }

  // Groups many writes; drivers with transactions commit at endBatch (or roll back on abort).
  virtual void beginBatch() {}
  virtual void endBatch(bool commit) {}

  // Writes that others can see are flushed (header counts, transactions); called after edits.
  virtual void flush() {}
};

}  // namespace dbengine
