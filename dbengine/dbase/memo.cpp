/*
 * Reads and appends variable-length memos in a file made of equal blocks, in three layouts that
 * differ in header, byte order and framing. A memo is known by the number of its first block:
 * reading multiplies it by the block size, and appending takes the next unused blocks and returns
 * the first one's number. Appends reach the file at once or, after bufferAppends, gather in
 * pending_ until flush writes them and then the header's next free block. Reads look only at the
 * file, so a waiting memo can be read back only after a flush.
 */
#include "dbengine/dbase/memo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dbengine/dbase/dbf_format.h"
#include "dbengine/status.h"

namespace dbengine::dbase {

namespace {
constexpr std::uint32_t kHeaderSize = 512;
constexpr unsigned char kDbase4Signature[4] = {0xFF, 0xFF, 0x08, 0x00};
// Buffered memos go to the file in groups of about this size; a longer memo goes on its own.
constexpr std::size_t kGroupBytes = std::size_t{1} << 20;

std::uint16_t readBe16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
}  // namespace

// Takes the block size from the header, as every later offset is a multiple of it. The dbase3
// layout stores none and uses 512; in dbase4 a stored 0 also means 512, while in foxpro a 0 is
// refused.
MemoFile::MemoFile(std::unique_ptr<platform::File> file, MemoLayout layout)
    : file_(std::move(file)), layout_(layout) {
  unsigned char header[kHeaderSize];
  if (file_->readAt(0, header, kHeaderSize) != kHeaderSize) damaged("the memo header is truncated");
  switch (layout_) {
    case MemoLayout::dbase3:
      blockSize_ = 512;
      break;
    case MemoLayout::dbase4:
      blockSize_ = readLe16(header + 20);
      if (blockSize_ == 0) blockSize_ = 512;
      if (blockSize_ < 16)
        damaged("the memo block size " + std::to_string(blockSize_) + " is invalid");
      break;
    case MemoLayout::foxpro:
      blockSize_ = readBe16(header + 6);
      if (blockSize_ == 0) damaged("the memo block size is 0");
      break;
  }
}

std::unique_ptr<MemoFile> MemoFile::create(std::unique_ptr<platform::File> file, MemoLayout layout,
                                           const std::string& tableStem) {
  unsigned char header[kHeaderSize] = {};
  switch (layout) {
    case MemoLayout::dbase3:
      writeLe32(header, 1);
      header[16] = 0x03;
      break;
    case MemoLayout::dbase4: {
      writeLe32(header, 1);
      // At most eight bytes of the stem are stored; a shorter one is followed by the zeros already
      // in the header.
      const std::size_t n = std::min<std::size_t>(tableStem.size(), 8);
      std::memcpy(header + 8, tableStem.data(), n);
      writeLe16(header + 20, 512);
      break;
    }
    case MemoLayout::foxpro:
      // The first free block lies just past the header: 512 / 64 = block 8. With the 512-byte
      // blocks of the other layouts it is block 1.
      writeBe32(header, kHeaderSize / 64);
      header[6] = 0;
      header[7] = 64;
      break;
  }
  file->writeAt(0, header, kHeaderSize);
  // The header must be in the file by now, because the constructor reads it back.
  return std::make_unique<MemoFile>(std::move(file), layout);
}

void MemoFile::damaged(const std::string& detail) const {
  throw EngineError::fromStatus(status::corruptMemo, {file_->name() + ": " + detail});
}

// This form stores no length, so the text is gathered chunk by chunk up to the first 0x1A.
// Reaching the end of the file without one counts as damage.
std::string MemoFile::readDbase3(std::uint64_t offset, std::uint32_t block) {
  const std::uint64_t size = file_->size();
  std::string out;
  char chunk[4096];
  while (offset < size) {
    const std::size_t n = file_->readAt(offset, chunk, sizeof chunk);
    if (n == 0) break;
    const char* end = std::find(chunk, chunk + n, static_cast<char>(kEndOfFile));
    out.append(chunk, static_cast<std::size_t>(end - chunk));
    if (end != chunk + n) return out;
    offset += n;
  }
  damaged("the memo at block " + std::to_string(block) + " has no end marker");
}

// Serves small reads from a window of up to 256 KB, refilled from `offset` on a miss, so
// neighbouring memos share one file read. False means the bytes were not delivered and the caller
// must read the file itself.
bool MemoFile::fetch(std::uint64_t offset, char* out, std::size_t count) {
  if (offset < windowStart_ || offset + count > windowStart_ + window_.size()) {
    // Memos are only ever appended, so bytes once read stay what they are.
    constexpr std::size_t kWindow = std::size_t{256} << 10;
    // A request above 128 KB bypasses the window and leaves its content in place.
    if (count > kWindow / 2) return false;
    window_.resize(kWindow);
    window_.resize(file_->readAt(offset, window_.data(), kWindow));
    windowStart_ = offset;
    if (window_.size() < count) return false;
  }
  std::memcpy(out, window_.data() + (offset - windowStart_), count);
  return true;
}

std::string MemoFile::read(std::uint32_t block) {
  std::string out;
  readInto(block, out);
  return out;
}

void MemoFile::readInto(std::uint32_t block, std::string& out) {
  const std::uint64_t offset = std::uint64_t{block} * blockSize_;
  // The size is asked again only when the memo lies beyond what it was.
  if (offset + 8 > knownSize_) knownSize_ = file_->size();
  // Block 0 is the header. With 64-byte blocks, numbers 1 to 7 fall inside its 512 bytes as well,
  // hence the test on the offset.
  if (block == 0 || offset < kHeaderSize || offset + 8 > knownSize_)
    damaged("the memo block " + std::to_string(block) + " lies outside the memo file");
  unsigned char head[8];
  if (!fetch(offset, reinterpret_cast<char*>(head), 8)) file_->readExact(offset, head, 8);
  std::uint64_t start = offset + 8;
  std::uint64_t length;
  // The foxpro length counts the text alone, while the dbase4 one includes the 8-byte head: 100
  // bytes of text are stored as 108. Without the signature, the memo is read as text up to its end
  // marker, even in a dbase4 file.
  if (layout_ == MemoLayout::foxpro) {
    length = readBe32(head + 4);
  } else if (std::memcmp(head, kDbase4Signature, 4) == 0) {
    length = readLe32(head + 4);
    if (length < 8) damaged("the memo at block " + std::to_string(block) + " has a bad length");
    length -= 8;
  } else {
    out = readDbase3(offset, block);
    return;
  }
  if (length > knownSize_ - start) knownSize_ = file_->size();
  // The check above ensured that `start` is not past knownSize_, so the subtraction cannot wrap.
  // It comes before the resize so that a damaged length cannot ask for a huge string.
  if (length > knownSize_ - start)
    damaged("the memo at block " + std::to_string(block) + " is truncated");
  out.resize(static_cast<std::size_t>(length));
  if (!fetch(start, out.data(), out.size())) file_->readExact(start, out.data(), out.size());
}

// A dbase3 memo ends at its first 0x1A, so data containing one would come back cut short. The
// other layouts store a length and can hold any byte.
bool MemoFile::canHold(std::string_view data) const {
  return layout_ != MemoLayout::dbase3 ||
         data.find(static_cast<char>(kEndOfFile)) == std::string_view::npos;
}

// Returns the number of bytes put into `out`, which needs room for 8. The stored length must match
// what readInto expects, so dbase4 adds the head's own 8 bytes.
std::size_t MemoFile::writeHead(std::uint64_t size, char* out) const {
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  switch (layout_) {
    case MemoLayout::dbase3:
      return 0;
    case MemoLayout::dbase4:
      std::memcpy(bytes, kDbase4Signature, 4);
      writeLe32(bytes + 4, static_cast<std::uint32_t>(size + 8));
      return 8;
    case MemoLayout::foxpro:
      writeBe32(bytes, 1);
      writeBe32(bytes + 4, static_cast<std::uint32_t>(size));
      return 8;
  }
  return 0;
}

std::string_view MemoFile::endMarker() const {
  if (layout_ == MemoLayout::dbase3) return "\x1A\x1A";
  if (layout_ == MemoLayout::dbase4) return "\x1F";
  return {};
}

// Takes the largest of the header's number, the file's end rounded up to a block, and the header's
// own blocks, so that existing bytes are not overwritten when the header lags behind. With 64-byte
// blocks, a size of 1000 and a header saying 12, the answer is 16.
std::uint64_t MemoFile::firstFreeBlock() {
  unsigned char header[8];
  file_->readExact(0, header, 8);
  const std::uint32_t nextFree =
      layout_ == MemoLayout::foxpro ? readBe32(header) : readLe32(header);
  const std::uint64_t endBlock = (file_->size() + blockSize_ - 1) / blockSize_;
  return std::max<std::uint64_t>({nextFree, endBlock, kHeaderSize / blockSize_});
}

void MemoFile::writeNextFree(std::uint64_t block) {
  unsigned char next[4];
  if (layout_ == MemoLayout::foxpro)
    writeBe32(next, static_cast<std::uint32_t>(block));
  else
    writeLe32(next, static_cast<std::uint32_t>(block));
  file_->writeAt(0, next, 4);
}

std::uint32_t MemoFile::append(std::string_view data) {
  if (!buffered_ || data.size() >= kGroupBytes)
    return append(data.size(), [data](const Piece& put) { put(data); });
  // A short memo of a buffered file goes into the waiting group without a piece callback or
  // framing strings: most tables' memos are a few dozen bytes each.
  window_.clear();
  const std::uint64_t first = nextBlock_;
  char head[8];
  const std::size_t headSize = writeHead(data.size(), head);
  const std::string_view marker = endMarker();
  const std::size_t used = headSize + data.size() + marker.size();
  // Rounds up to whole blocks. With 512-byte dbase4 blocks, 500 bytes of text need 8 + 500 + 1 =
  // 509 and fit in one block; 504 bytes need 513 and take two.
  const std::uint64_t blocks = (used + blockSize_ - 1) / blockSize_;
  if (first + blocks > 0xFFFFFFFFull)
    throw platform::FileError(EFBIG, file_->name(), file_->name() + ": memo file is full");
  if (pending_.empty()) {
    pendingBlock_ = first;
    pending_.reserve(kGroupBytes + blockSize_);
  }
  const std::size_t start = pending_.size();
  // The block's bytes past the end marker are zeros, as dBASE leaves them.
  pending_.resize(start + blocks * blockSize_, '\0');
  char* out = pending_.data() + start;
  std::memcpy(out, head, headSize);
  std::memcpy(out + headSize, data.data(), data.size());
  marker.copy(out + headSize + data.size(), marker.size());
  nextBlock_ = first + blocks;
  if (pending_.size() >= kGroupBytes) flush();
  return static_cast<std::uint32_t>(first);
}

// The size must be known beforehand because the head with the length is written before the first
// piece arrives. The pieces are counted, and a total that differs from `size` throws.
std::uint32_t MemoFile::append(std::uint64_t size, const Pieces& pieces) {
  window_.clear();
  const std::uint64_t first = buffered_ ? nextBlock_ : firstFreeBlock();
  char head[8];
  const std::size_t headSize = writeHead(size, head);
  const std::string_view marker = endMarker();
  const std::uint64_t used = headSize + size + marker.size();
  const std::uint64_t blocks = (used + blockSize_ - 1) / blockSize_;
  const std::size_t padding = static_cast<std::size_t>(blocks * blockSize_ - used);
  // Block numbers are 32-bit. The size limit leaves room for the 8 bytes that dbase4 adds to the
  // stored length.
  if (first + blocks > 0xFFFFFFFFull || size > 0xFFFFFFF0ull)
    throw platform::FileError(EFBIG, file_->name(), file_->name() + ": memo file is full");
  std::uint64_t handed = 0;
  if (!buffered_ || size >= kGroupBytes) {
    // A long memo goes to the file as it comes, in writes of about a megabyte.
    if (buffered_) flush();
    std::uint64_t offset = first * blockSize_;
    std::string chunk(head, headSize);
    const auto writeChunk = [&] {
      file_->writeAt(offset, chunk.data(), chunk.size());
      offset += chunk.size();
      chunk.clear();
    };
    pieces([&](std::string_view part) {
      handed += part.size();
      if (chunk.size() + part.size() < kGroupBytes) {
        chunk.append(part);
        return;
      }
      writeChunk();
      // A large piece is written straight from the caller's memory, after the chunk before it so
      // that the bytes stay in order.
      if (part.size() >= kGroupBytes) {
        file_->writeAt(offset, part.data(), part.size());
        offset += part.size();
      } else {
        chunk.append(part);
      }
    });
    chunk += marker;
    chunk.append(padding, '\0');
    writeChunk();
    // Thrown before the next free block moves on, so the header does not count the faulty memo.
    if (handed != size) throw std::logic_error(file_->name() + ": a memo is not its stated size");
    if (buffered_)
      nextBlock_ = pendingBlock_ = first + blocks;
    else
      writeNextFree(first + blocks);
    return static_cast<std::uint32_t>(first);
  }
  if (pending_.empty()) pendingBlock_ = first;
  const std::size_t start = pending_.size();
  pending_.append(head, headSize);
  pieces([&](std::string_view part) {
    handed += part.size();
    pending_.append(part);
  });
  if (handed != size) {
    // Cuts the group back to its earlier length, dropping the partial memo while those before it
    // keep their places.
    pending_.resize(start);
    throw std::logic_error(file_->name() + ": a memo is not its stated size");
  }
  pending_ += marker;
  pending_.append(padding, '\0');
  nextBlock_ = first + blocks;
  if (pending_.size() >= kGroupBytes) flush();
  return static_cast<std::uint32_t>(first);
}

void MemoFile::bufferAppends() {
  // A repeated call must not ask the file again: it does not know of the waiting memos, and their
  // block numbers would be handed out twice.
  if (buffered_) return;
  nextBlock_ = pendingBlock_ = firstFreeBlock();
  buffered_ = true;
}

void MemoFile::flush() {
  window_.clear();
  if (!buffered_) return;
  if (!pending_.empty()) {
    // The memos are written before the header's number, and pending_ is emptied only after the
    // write returns, so a write that throws leaves the group in memory. Buffering stays on
    // afterwards.
    file_->writeAt(pendingBlock_ * blockSize_, pending_.data(), pending_.size());
    pending_.clear();
  }
  pendingBlock_ = nextBlock_;
  writeNextFree(nextBlock_);
}

// Drops waiting memos without writing them, so call flush first to keep them. Later appends find
// their place from the file again.
void MemoFile::stopBuffering() noexcept {
  pending_.clear();
  window_.clear();
  buffered_ = false;
}

}  // namespace dbengine::dbase
