// Memo files beside a table: .dbt (dBASE III and IV layouts) and .fpt (FoxPro).
//
// A memo is found by its block number. Every read is checked against the memo file's size, so a
// damaged memo file ends in EngineError(corruptMemo) naming it. Reads go through a window of a
// few hundred kilobytes, so memos read in order cost a system call per window, not per memo. New
// memos are only appended, as dBASE does; the header's next-free block is updated after the memo's
// blocks are written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace dbengine::dbase {

enum class MemoLayout {
  dbase3,  // 512-byte blocks, memo ends with 0x1A 0x1A
  dbase4,  // FF FF 08 00 + length, block size in the header
  foxpro,  // big-endian type and length per memo, block size in the header
};

class MemoFile {
 public:
  // Checks the header of an existing memo file; throws EngineError(corruptMemo) naming it.
  MemoFile(std::unique_ptr<platform::File> file, MemoLayout layout);
  // Writes the header of a new, empty memo file. `tableStem` goes into dBASE IV headers.
  static std::unique_ptr<MemoFile> create(std::unique_ptr<platform::File> file, MemoLayout layout,
                                          const std::string& tableStem);

  // The memo stored at `block`; throws EngineError(corruptMemo) when it is damaged or outside.
  std::string read(std::uint32_t block);
  // As read, into `out`, whose storage is reused.
  void readInto(std::uint32_t block, std::string& out);
  // Whether `data` can be stored unchanged (a dBASE III memo cannot hold 0x1A).
  bool canHold(std::string_view data) const;
  // Appends a memo and returns its block number; throws platform::FileError on I/O failure.
  // A dBASE IV memo's text is followed by 0x1F, which readers that ignore the length look for.
  std::uint32_t append(std::string_view data);
  // As above for a memo of `size` bytes that `pieces` hands to its argument in consecutive
  // parts, so that a long memo goes to the file without ever being whole in memory.
  using Piece = std::function<void(std::string_view)>;
  using Pieces = std::function<void(const Piece&)>;
  std::uint32_t append(std::uint64_t size, const Pieces& pieces);

  // From now on appends collect in memory and go out with flush() (or by themselves once about
  // a megabyte waits; a memo of a megabyte or more goes straight to the file), for a writer that
  // alone uses a file it is making. Reads see only what was flushed.
  void bufferAppends();
  // Writes the collected memos in one write and then the header's next-free block.
  void flush();
  // Ends what bufferAppends began: memos still waiting are dropped (their records were never
  // written) and appends go to the file one by one again.
  void stopBuffering() noexcept;

  platform::File& file() { return *file_; }
  MemoLayout layout() const { return layout_; }
  std::uint32_t blockSize() const { return blockSize_; }

 private:
  [[noreturn]] void damaged(const std::string& detail) const;
  std::string readDbase3(std::uint64_t offset, std::uint32_t block);

  // The bytes that frame a memo of `size` bytes: its head, written into `out` (room for 8),
  // whose length is returned, and the end marker after its data. Zeros pad the last block.
  std::size_t writeHead(std::uint64_t size, char* out) const;
  std::string_view endMarker() const;
  std::uint64_t firstFreeBlock();
  // Copies `count` bytes at `offset` from a window of the file read in one go; false when they
  // lie beyond the file's end or are too many for the window.
  bool fetch(std::uint64_t offset, char* out, std::size_t count);
  void writeNextFree(std::uint64_t block);

  std::unique_ptr<platform::File> file_;
  MemoLayout layout_;
  std::uint32_t blockSize_ = 512;
  bool buffered_ = false;
  std::uint64_t nextBlock_ = 0;     // buffered: the block the next memo starts at
  std::uint64_t pendingBlock_ = 0;  // buffered: the block where pending_ goes
  std::string pending_;
  std::uint64_t knownSize_ = 0;    // the file's size when last asked
  std::uint64_t windowStart_ = 0;  // reads: the file's bytes from there are in window_
  std::string window_;
};

}  // namespace dbengine::dbase
