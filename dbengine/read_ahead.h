// Rows produced on a helper thread while the caller consumes them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dbengine/types.h"

namespace dbengine {

// Roughly the bytes a row's values take, long texts counted by their length.
std::size_t approximateRowBytes(const Row& row);

// Drops the storage of long texts in `row` (they become nulls), so that a row kept for reuse does
// not hold a long value after it was used.
void releaseLargeValues(Row& row);

// How many rows a reader that walks forward through blocks of rows should take next: up to
// `maxRows`, fewer when the rows read so far were long, so that a block holds about `maxBytes`
// (at least one row however long). Starts with one row and grows as rows prove short.
class BlockRows {
 public:
  BlockRows(std::size_t maxRows, std::size_t maxBytes) : maxRows_(maxRows), maxBytes_(maxBytes) {}
  std::size_t next() const { return rows_; }
  // Takes note of a block just read.
  void measured(const Row* rows, std::size_t count);

 private:
  std::size_t maxRows_;
  std::size_t maxBytes_;
  std::size_t rows_ = 1;
};

// Runs a producer on a worker thread ahead of the caller, through a few batches of rows that go
// back and forth (rows keep their storage), so memory stays bounded: the batches waiting hold a
// few megabytes, or one row however long its values when that row alone is larger: while the
// caller holds a batch larger than that, nothing more is read ahead. The rows
// produced before a producer throws are handed out first, then next() rethrows what it threw.
// Destroying the reader stops and joins the worker. The producer must touch nothing the caller uses
// meanwhile.
class ReadAhead {
 public:
  // Fills the row (which holds whatever an earlier row left in it) and returns true, or returns
  // false past the last row.
  using Producer = std::function<bool(Row&)>;

  explicit ReadAhead(Producer produce);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Swaps the next row into `row`; false past the last one.
  bool next(Row& row);

 private:
  struct Batch {
    std::vector<Row> rows;
    std::size_t count = 0;
    std::size_t bytes = 0;  // roughly, of the rows' values
  };

  void run();
  // Fills `batch` from the producer; false when the producer has no more rows or failed.
  bool fill(Batch& batch);

  Producer produce_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;
  std::size_t queuedBytes_ = 0;       // of the batches in full_
  std::size_t outstandingBytes_ = 0;  // of the batch the caller is taking rows from
  std::vector<Batch> free_;
  bool stop_ = false;
  bool finished_ = false;
  std::exception_ptr error_;  // set by the worker before finished_
  Batch current_;
  std::size_t position_ = 0;
  std::thread worker_;
};

}  // namespace dbengine
