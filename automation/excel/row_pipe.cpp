/*
 * Copies rows into batches on the calling thread and visits them on one worker. add() fills
 * current_ without a lock; handOver() queues it in full_ and takes a spare from free_, where the
 * worker puts batches back once emptied. With no spare left the caller waits, which bounds the
 * memory. The queues, flags and error_ are shared under mutex_. Call finish() after the last
 * add(), since the destructor drops what is still queued.
 */
#include "automation/excel/row_pipe.h"

#include <utility>

namespace automation::excel {
namespace {

constexpr int kSpareBatches = 2;  // besides the one being filled
constexpr std::size_t kBatchRows = 512;
constexpr std::size_t kBatchTextBytes = std::size_t{256} << 10;

}  // namespace

bool RowPipe::Batch::full() const {
  // Tested after a whole row is in, so one long row can carry a batch past the text limit.
  return rows.size() >= kBatchRows || texts.size() >= kBatchTextBytes;
}

void RowPipe::Batch::clear() {
  rows.clear();
  rowEnds.clear();
  cells.clear();
  textStart.clear();
  texts.clear();
}

RowPipe::RowPipe(SheetData::RowVisitor visit) : visit_(std::move(visit)) {
  free_.resize(kSpareBatches);
  // Started last, when the members that run() uses are initialized and the spares are in place.
  worker_ = std::thread([this] { run(); });
}

RowPipe::~RowPipe() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void RowPipe::add(int row, std::span<const Cell> cells) {
  current_.rows.push_back(row);
  for (const Cell& cell : cells) {
    // An offset, not a view, because `texts` may move as it grows: "ab" and "cde" start at 0 and
    // 2.
    current_.textStart.push_back(current_.texts.size());
    current_.texts.append(cell.text);
    current_.cells.push_back(cell);
  }
  current_.rowEnds.push_back(current_.cells.size());
  if (current_.full()) handOver();
}

void RowPipe::handOver() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !free_.empty() || error_; });
  if (error_) std::rethrow_exception(error_);
  full_.push_back(std::move(current_));
  current_ = std::move(free_.back());
  free_.pop_back();
  changed_.notify_all();
}

void RowPipe::finish() {
  if (!current_.rows.empty()) handOver();
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

void RowPipe::run() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !full_.empty() || closed_; });
      // After finish() the queue is drained before the loop ends; abandoned_ ends it with batches
      // still waiting.
      if (full_.empty() || abandoned_) break;
      batch = std::move(full_.front());
      full_.pop_front();
    }
    try {
      visitBatch(batch);
    } catch (...) {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      break;
    }
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  // Also wakes a handOver() waiting for a spare after a failure, as the failed batch never returns
  // to free_.
  changed_.notify_all();
}

void RowPipe::visitBatch(Batch& batch) {
  // The view copied from the caller may dangle by now; only its size is still used.
  for (std::size_t i = 0; i < batch.cells.size(); ++i)
    batch.cells[i].text =
        std::string_view(batch.texts).substr(batch.textStart[i], batch.cells[i].text.size());
  std::size_t begin = 0;
  for (std::size_t r = 0; r < batch.rows.size(); ++r) {
    const std::size_t end = batch.rowEnds[r];
    visit_(batch.rows[r], std::span<const Cell>(batch.cells.data() + begin, end - begin));
    begin = end;
  }
}

}  // namespace automation::excel
