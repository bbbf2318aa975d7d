// Deflate for the workbook writer: a part is cut into pieces that worker threads compress on
// their own (ISA-L's igzip at level 2), and the pieces are joined into one raw deflate stream.
//
// Each piece is compressed with a fresh history and flushed, so it is a run of non-final blocks
// that ends on a byte boundary (an empty stored block closes it, as a zlib sync flush does).
// Pieces therefore concatenate in order; finalDeflateBlock() ends the stream. The CRC-32 of the
// whole part is the pieces' CRCs combined.
//
// Why igzip: on sheet XML, one core deflated about 400 MB/s to 14.4% at its level 1, against
// about 200 MB/s to 14.1% for libdeflate's level 1 and 110 MB/s to 14.5% for zlib's; and igzip
// can flush a piece to a byte boundary without ending the stream, which libdeflate cannot. Its
// level 2 makes sheet XML about 2% smaller than level 1 at the same speed; level 3 is larger
// than level 2 there and three times slower.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace automation::excel {

// Compresses pieces with one reusable state; one per thread.
class PieceDeflater {
 public:
  PieceDeflater();
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  // Replaces `out` with `data` compressed as non-final blocks ending on a byte boundary; empty
  // data gives no bytes. Throws std::runtime_error when the compressor fails.
  void deflate(std::string_view data, std::vector<unsigned char>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The empty final block (fixed Huffman codes) that ends a stream of pieces.
std::span<const unsigned char> finalDeflateBlock();

std::uint32_t crc32Of(std::string_view data, std::uint32_t crc = 0);
// The CRC-32 of two runs of bytes one after the other, from the CRC of each.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

struct DeflatedPiece {
  std::vector<unsigned char> bytes;
  std::uint32_t crc = 0;
  std::uint64_t inputSize = 0;
};

// Compresses pieces on worker threads and hands them to `sink` in the order they were
// submitted, on the submitting thread. At most `maxInFlight` pieces are held at once, so memory
// stays bounded however much is written: submit() waits for the oldest piece when the limit is
// reached. A failure in a worker or in the sink is thrown by the next submit() or finish();
// destroying the deflater abandons pieces not yet handed over.
class ParallelDeflater {
 public:
  using Sink = std::function<void(const DeflatedPiece&)>;
  ParallelDeflater(int workers, std::size_t maxInFlight, Sink sink);
  ~ParallelDeflater();
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // An empty buffer for the next piece, with room reused from earlier pieces.
  std::string takeBuffer();
  void submit(std::string piece);
  // Hands over every piece still held.
  void finish();

 private:
  struct Job {
    std::string input;
    DeflatedPiece result;
    std::exception_ptr error;
    bool taken = false;
    bool done = false;
  };

  void run();
  void handOverOldest(std::unique_lock<std::mutex>& lock);

  Sink sink_;
  std::size_t maxInFlight_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable jobDone_;
  std::deque<std::unique_ptr<Job>> inFlight_;  // in submission order
  std::vector<std::string> spareInputs_;
  std::vector<std::vector<unsigned char>> spareOutputs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace automation::excel
