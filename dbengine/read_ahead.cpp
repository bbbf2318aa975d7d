#include "dbengine/read_ahead.h"

#include <algorithm>
#include <string>
#include <utility>

namespace dbengine {
namespace {

// Enough batches for a whole group of a bulk write (10,000 rows of a table of short fields) to be
// ready when the caller comes back from the server with the group before: the server then
// receives the next group at once instead of waiting while the rows are read.
constexpr int kBatches = 32;
constexpr std::size_t kBatchRows = 512;
// Rows with long texts make short batches, and their storage is not kept for reuse, so the
// memory in flight stays small whatever the texts.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
constexpr std::size_t kKeptTextBytes = std::size_t{64} << 10;
// The worker waits while this much is ready and not yet taken, counting the batch the caller
// is taking rows from.
constexpr std::size_t kInFlightBytes = 8 * kBatchBytes;

const std::string* textOf(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return s;
  if (const auto* d = std::get_if<Decimal>(&value)) return &d->text;
  if (const auto* b = std::get_if<Bytes>(&value)) return &b->data;
  return nullptr;
}

}  // namespace

std::size_t approximateRowBytes(const Row& row) {
  std::size_t bytes = sizeof(Value) * row.size();
  for (const auto& value : row)
    if (const auto* text = textOf(value)) bytes += text->size();
  return bytes;
}

void releaseLargeValues(Row& row) {
  for (auto& value : row)
    if (const auto* text = textOf(value); text && text->capacity() > kKeptTextBytes) value = Null{};
}

void BlockRows::measured(const Row* rows, std::size_t count) {
  if (count == 0) return;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += approximateRowBytes(rows[i]);
  const std::size_t perRow = std::max<std::size_t>(1, bytes / count);
  rows_ = std::clamp<std::size_t>(maxBytes_ / perRow, 1, maxRows_);
}

ReadAhead::ReadAhead(Producer produce) : produce_(std::move(produce)) {
  for (int i = 0; i < kBatches; ++i) free_.emplace_back();
  worker_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool ReadAhead::next(Row& row) {
  // The caller is done with the row it hands back: its long values go before the next is read.
  releaseLargeValues(row);
  while (position_ >= current_.count) {
    std::unique_lock lock(mutex_);
    if (current_.count > 0 || !current_.rows.empty()) {
      current_.count = 0;
      current_.bytes = 0;
      free_.push_back(std::move(current_));
      current_ = {};
      outstandingBytes_ = 0;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return !full_.empty() || finished_; });
    if (full_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    current_ = std::move(full_.front());
    full_.pop_front();
    queuedBytes_ -= current_.bytes;
    outstandingBytes_ = current_.bytes;
    position_ = 0;
  }
  row.swap(current_.rows[position_++]);
  return true;
}

void ReadAhead::run() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      // Rows too long to read ahead of the one the caller holds are read when it asks for them.
      changed_.wait(lock, [this] {
        const bool room = queuedBytes_ + outstandingBytes_ < kInFlightBytes ||
                          (full_.empty() && outstandingBytes_ == 0);
        return (!free_.empty() && room) || stop_;
      });
      if (stop_) break;
      batch = std::move(free_.back());
      free_.pop_back();
    }
    const bool more = fill(batch);
    {
      std::lock_guard lock(mutex_);
      if (batch.count > 0) {
        queuedBytes_ += batch.bytes;
        full_.push_back(std::move(batch));
      }
    }
    changed_.notify_all();
    if (!more) break;
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool ReadAhead::fill(Batch& batch) {
  try {
    batch.rows.resize(kBatchRows);
    std::size_t bytes = 0;
    while (batch.count < kBatchRows && bytes < kBatchBytes) {
      Row& row = batch.rows[batch.count];
      releaseLargeValues(row);
      if (!produce_(row)) return false;
      bytes += approximateRowBytes(row);
      batch.bytes = bytes;
      ++batch.count;
    }
    return true;
  } catch (...) {
    // The rows before the failure still go out; the failure follows them.
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
    return false;
  }
}

}  // namespace dbengine
