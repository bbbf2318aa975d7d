// A sheet's rows handed to a visitor on a worker thread, so that reading the sheet and working
// on its rows share two cores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "automation/excel/sheet.h"

namespace automation::excel {

// Rows given to add() reach the visitor in order on the worker, copied (texts too) in a few
// batches of bounded size. The visitor's first exception ends the work: the next add() or
// finish() rethrows it. Destroying the pipe abandons rows not yet visited and joins the worker.
class RowPipe {
 public:
  explicit RowPipe(SheetData::RowVisitor visit);
  ~RowPipe();
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;

  // Copies the row for the worker; rethrows the visitor's exception once it has failed.
  void add(int row, std::span<const Cell> cells);
  // Waits until every row added is visited; rethrows the visitor's exception.
  void finish();

 private:
  struct Batch {
    std::vector<int> rows;
    std::vector<std::size_t> rowEnds;    // end of each row's cells in `cells`
    std::vector<Cell> cells;             // texts are re-pointed into `texts` when visited
    std::vector<std::size_t> textStart;  // where each cell's text starts in `texts`
    std::string texts;
    bool full() const;
    void clear();
  };

  void handOver();
  void run();
  void visitBatch(Batch& batch);

  SheetData::RowVisitor visit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;
  std::vector<Batch> free_;
  Batch current_;
  bool closed_ = false;     // no more rows will come
  bool abandoned_ = false;  // rows not yet visited are dropped
  bool done_ = false;       // the worker has ended
  std::exception_ptr error_;
  std::thread worker_;
};

}  // namespace automation::excel
