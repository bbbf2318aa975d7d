/*
 * Runs the reading of a zip part on its own thread and passes the data on through a ring of reused
 * blocks. Block numbers travel from free_ to the worker, through filled_ to next(), and back to
 * free_ at the following call. The mutex guards the queues and flags, while block contents are
 * touched outside it by whichever side owns the number.
 */
#include "automation/readers/part_pipe.h"

namespace automation::readers {

PartPipe::PartPipe(std::unique_ptr<ZipPart> part)
    : part_(std::move(part)), blocks_(kBlocks, std::string(kBlockBytes, '\0')) {
  for (std::size_t i = 0; i < kBlocks; ++i) free_.push_back(i);
  // Started last, because work() uses the members set up above.
  worker_ = std::thread([this] { work(); });
}

PartPipe::~PartPipe() {
  {
    // A worker in the middle of a block finishes it before it sees the flag.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void PartPipe::work() {
  for (;;) {
    std::size_t block = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
      if (stop_) return;
      block = free_.front();
      free_.pop_front();
    }
    std::size_t got = 0;
    std::exception_ptr error;
    try {
      std::string& buffer = blocks_[block];
      // Fill the block: the parser does best with large pieces.
      while (got < buffer.size()) {
        const std::size_t more = part_->read(buffer.data() + got, buffer.size() - got);
        if (more == 0) break;
        got += more;
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      // Bytes read before a failure are queued first, so the reader gets them before the error.
      if (got > 0) filled_.push_back({block, got});
      if (got == 0 || error) {
        if (got == 0) free_.push_back(block);
        error_ = error;
        ended_ = true;
      }
    }
    changed_.notify_all();
    if (got == 0 || error) return;
  }
}

std::string_view PartPipe::next() {
  std::unique_lock lock(mutex_);
  if (holding_) {
    free_.push_back(held_);
    holding_ = false;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !filled_.empty() || ended_; });
  // The ended state stays, so further calls return empty or rethrow again.
  if (filled_.empty()) {
    if (error_) std::rethrow_exception(error_);
    return {};
  }
  const Filled front = filled_.front();
  filled_.pop_front();
  holding_ = true;
  held_ = front.block;
  return std::string_view(blocks_[front.block]).substr(0, front.size);
}

}  // namespace automation::readers
