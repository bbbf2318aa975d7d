// Inflates a zip part on a worker thread into a few fixed blocks that the parsing thread takes
// in turn, so inflating and parsing run side by side while memory stays at those blocks.
//
//   PartPipe pipe(std::make_unique<ZipPart>(package, name, limit));
//   while (true) { auto block = pipe.next(); if (block.empty()) break; parse(block); }
//
// An error of the part (a damaged entry, one past its limits) is rethrown by next() in the order
// it happened, after the blocks read before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/readers/zip_part.h"

namespace automation::readers {

class PartPipe {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 18;
  static constexpr std::size_t kBlocks = 4;

  explicit PartPipe(std::unique_ptr<ZipPart> part);
  ~PartPipe();
  PartPipe(const PartPipe&) = delete;
  PartPipe& operator=(const PartPipe&) = delete;

  // The next block of the part, empty at its end; valid until the next call. Rethrows the error
  // that stopped the worker.
  std::string_view next();

 private:
  struct Filled {
    std::size_t block = 0;
    std::size_t size = 0;
  };
  void work();

  std::unique_ptr<ZipPart> part_;
  std::vector<std::string> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<Filled> filled_;
  std::exception_ptr error_;
  bool ended_ = false;    // the worker delivered the end (or an error)
  bool stop_ = false;     // the reader gave up
  bool holding_ = false;  // the reader holds the front block
  std::size_t held_ = 0;
  std::thread worker_;
};

}  // namespace automation::readers
