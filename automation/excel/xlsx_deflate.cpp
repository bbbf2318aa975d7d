/*
 * Compresses a byte stream piece by piece on several threads and hands the results to a sink in
 * the order the pieces were submitted. Each piece becomes a run of deflate blocks that refers to
 * no other piece and ends on a byte boundary, so the runs can be joined and closed with
 * finalDeflateBlock. Submitted jobs wait in one mutex-guarded queue, where workers take and finish
 * them in place; submit (when the queue is full) and finish remove them from the front. The
 * checksums of the pieces can be merged with crc32Combine.
 */
#include "automation/excel/xlsx_deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace automation::excel {

struct PieceDeflater::State {
  isal_zstream stream{};
  // Sized for compression level 2, so it has to change together with the level set in deflate.
  std::vector<std::uint8_t> levelBuffer = std::vector<std::uint8_t>(ISAL_DEF_LVL2_DEFAULT);
  // The compressor's output, kept between pieces and never cleared: a vector grown for each
  // piece would first fill with zeros several times the bytes the piece compresses to.
  std::unique_ptr<std::uint8_t[]> output;
  std::size_t outputSize = 0;

  // Room for `size` bytes, the first `kept` of them as they were.
  void reserve(std::size_t size, std::size_t kept) {
    if (size <= outputSize) return;
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    if (kept > 0) std::memcpy(larger.get(), output.get(), kept);
    output = std::move(larger);
    outputSize = size;
  }
};

PieceDeflater::PieceDeflater() : state_(std::make_unique<State>()) {}
PieceDeflater::~PieceDeflater() = default;

void PieceDeflater::deflate(std::string_view data, std::vector<unsigned char>& out) {
  out.clear();
  if (data.empty()) return;
  isal_zstream& z = state_->stream;
  // The init resets the stream to defaults, so the settings below must follow it, for every piece.
  isal_deflate_init(&z);
  z.level = 2;
  z.level_buf = state_->levelBuffer.data();
  z.level_buf_size = static_cast<std::uint32_t>(state_->levelBuffer.size());
  z.end_of_stream = 0;
  // A sync flush ends the piece on a byte boundary without marking the stream as finished.
  z.flush = SYNC_FLUSH;
  z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
  // The stream counts in 32 bits, so a piece must stay below 4 GiB.
  z.avail_in = static_cast<std::uint32_t>(data.size());
  // Room for stored blocks when nothing compresses: 5 bytes per 64 KiB and the flush.
  state_->reserve(data.size() + data.size() / 4096 + 1024, 0);
  std::size_t written = 0;
  for (;;) {
    z.next_out = state_->output.get() + written;
    z.avail_out = static_cast<std::uint32_t>(state_->outputSize - written);
    if (isal_deflate(&z) != COMP_OK) throw std::runtime_error("the compressor failed");
    written = state_->outputSize - z.avail_out;
    // Consumed input is not enough: compressed bytes or the flush may still be pending inside the
    // stream. Only spare output space and a stream ready for a new block header show that all is
    // written.
    if (z.avail_in == 0 && z.avail_out > 0 && z.internal_state.state == ZSTATE_NEW_HDR) break;
    state_->reserve(state_->outputSize * 2, written);
  }
  out.assign(state_->output.get(), state_->output.get() + written);
}

std::span<const unsigned char> finalDeflateBlock() {
  // BFINAL=1, BTYPE=01 (fixed codes), end-of-block code 0000000: ten bits, zero-padded.
  static constexpr unsigned char kBlock[] = {0x03, 0x00};
  return kBlock;
}

std::uint32_t crc32Of(std::string_view data, std::uint32_t crc) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// The checksum of two adjoining pieces, from their own checksums and the length of the second.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
  return static_cast<std::uint32_t>(
      crc32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

// At least one job must be allowed in flight, or submit would wait on the front of an empty queue.
ParallelDeflater::ParallelDeflater(int workers, std::size_t maxInFlight, Sink sink)
    : sink_(std::move(sink)), maxInFlight_(std::max<std::size_t>(1, maxInFlight)) {
  for (int n = 0; n < std::max(1, workers); ++n) workers_.emplace_back([this] { run(); });
}

// Jobs no worker has taken are dropped; call finish first to have them delivered.
ParallelDeflater::~ParallelDeflater() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::string ParallelDeflater::takeBuffer() {
  std::lock_guard lock(mutex_);
  if (spareInputs_.empty()) return {};
  std::string buffer = std::move(spareInputs_.back());
  spareInputs_.pop_back();
  buffer.clear();
  return buffer;
}

void ParallelDeflater::submit(std::string piece) {
  std::unique_lock lock(mutex_);
  while (inFlight_.size() >= maxInFlight_) handOverOldest(lock);
  auto job = std::make_unique<Job>();
  job->input = std::move(piece);
  if (!spareOutputs_.empty()) {
    job->result.bytes = std::move(spareOutputs_.back());
    spareOutputs_.pop_back();
  }
  inFlight_.push_back(std::move(job));
  lock.unlock();
  workAvailable_.notify_one();
}

void ParallelDeflater::finish() {
  std::unique_lock lock(mutex_);
  while (!inFlight_.empty()) handOverOldest(lock);
}

// Runs the sink on the calling thread. Expects `lock` held and returns or throws with it held.
void ParallelDeflater::handOverOldest(std::unique_lock<std::mutex>& lock) {
  jobDone_.wait(lock, [&] { return inFlight_.front()->done; });
  std::unique_ptr<Job> job = std::move(inFlight_.front());
  inFlight_.pop_front();
  if (job->error) std::rethrow_exception(job->error);
  lock.unlock();
  // The sink writes the file: no lock held meanwhile, so the workers go on compressing.
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() { lock.lock(); }
  } relock{lock};
  sink_(job->result);
  // Declared after `relock`, so it is released first; otherwise relocking the same mutex would
  // deadlock.
  std::lock_guard spare(*lock.mutex());
  spareInputs_.push_back(std::move(job->input));
  spareOutputs_.push_back(std::move(job->result.bytes));
}

void ParallelDeflater::run() {
  PieceDeflater deflater;
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    workAvailable_.wait(lock, [&] {
      if (stopping_) return true;
      for (auto& candidate : inFlight_)
        if (!candidate->taken) {
          job = candidate.get();
          return true;
        }
      return false;
    });
    if (stopping_) return;
    // Marked under the lock, so no other worker picks it. The job stays queued until done, which
    // keeps the pointer valid.
    job->taken = true;
    lock.unlock();
    try {
      deflater.deflate(job->input, job->result.bytes);
      job->result.crc = crc32Of(job->input);
      job->result.inputSize = job->input.size();
    } catch (...) {
      // An exception leaving the thread would end the program; handOverOldest rethrows it to the
      // submitter instead.
      job->error = std::current_exception();
    }
    lock.lock();
    job->done = true;
    jobDone_.notify_all();
  }
}

}  // namespace automation::excel
