// The tick picture; see check_bitmap.h.
#include "column_selection/check_bitmap.h"

#include <QFile>
#include <cstdint>
#include <memory>

#include "widgets/bit_btn.h"

namespace column_selection {

// Loads the tick picture into an image owned by this module and publishes it through a plain
// pointer, which is null while no picture is held. decodeBitmap checks the file's headers against
// each other and the data size before Qt decodes the bytes; LoadCheckBitmap then makes the
// background transparent and stores the result. The pointer is only a view of the owned image, so
// loading and freeing have to change both.
QImage* CheckBitmap = nullptr;

namespace {

constexpr qsizetype kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;

std::unique_ptr<QImage>& ownedBitmap() {
  static std::unique_ptr<QImage> image;
  return image;
}

std::uint32_t readU32(const QByteArray& b, qsizetype at) {
  // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over the higher
  // bytes. The lowest byte comes first: 36 00 00 00 in hex reads as 54. Callers have to make sure
  // that all four bytes exist.
  auto byte = [&](qsizetype i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

std::uint16_t readU16(const QByteArray& b, qsizetype at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

[[noreturn]] void fail(const char* what) { throw InvalidBitmapError(what); }

struct DibInfo {
  std::int64_t width = 0;
  std::int64_t height = 0;  // absolute; rows may be stored top-down
  std::uint16_t planes = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t compression = 0;
};

// Expects the whole header to lie within bytes, which decodeBitmap checks first. The 12-byte form
// has 16-bit sizes and no compression field, so compression keeps its default of 0.
DibInfo readDibHeader(const QByteArray& bytes, std::uint32_t headerSize) {
  constexpr qsizetype at = kFileHeaderSize;
  DibInfo info;
  if (headerSize == kCoreHeaderSize) {
    info.width = readU16(bytes, at + 4);
    info.height = readU16(bytes, at + 6);
    info.planes = readU16(bytes, at + 8);
    info.bitCount = readU16(bytes, at + 10);
    return info;
  }
  info.width = static_cast<std::int32_t>(readU32(bytes, at + 4));
  const auto height = static_cast<std::int32_t>(readU32(bytes, at + 8));
  // Widened before the sign changes, because the lowest 32-bit value has no positive 32-bit
  // counterpart.
  info.height = height < 0 ? -static_cast<std::int64_t>(height) : height;
  info.planes = readU16(bytes, at + 12);
  info.bitCount = readU16(bytes, at + 14);
  info.compression = readU32(bytes, at + 16);
  return info;
}

void checkDibInfo(const DibInfo& info, std::uint32_t pixelOffset, qsizetype fileSize) {
  if (info.width <= 0 || info.height <= 0) fail("bitmap has no pixels");
  // With both sides at most 32768 and 32 bits a pixel, the size computed below stays within 4 GiB,
  // far inside 64 bits.
  if (info.width > 0x8000 || info.height > 0x8000) fail("bitmap too large");
  if (info.planes != 1) fail("bitmap plane count is not 1");
  switch (info.bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: fail("bitmap colour depth not supported");
  }
  constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;
  const bool compressionFits =
      info.compression == kRgb || (info.compression == kRle8 && info.bitCount == 8) ||
      (info.compression == kRle4 && info.bitCount == 4) ||
      (info.compression == kBitFields && (info.bitCount == 16 || info.bitCount == 32));
  if (!compressionFits) fail("bitmap compression not supported");
  if (info.compression == kRle8 || info.compression == kRle4) return;  // sizes vary by content
  // Rows are padded to four bytes: 13 pixels of 24 bits are 312 bits, and (312 + 31) / 32 * 4
  // gives 40 bytes.
  const std::int64_t stride = (info.width * info.bitCount + 31) / 32 * 4;
  if (stride * info.height > fileSize - static_cast<qsizetype>(pixelOffset)) {
    fail("bitmap pixel data is cut short");
  }
}

}  // namespace

QImage decodeBitmap(const QByteArray& bytes) {
  // The four extra bytes cover the header size field, which is read before the rest of the header
  // is known to exist.
  if (bytes.size() < kFileHeaderSize + 4 || !bytes.startsWith("BM")) fail("not a bitmap file");
  const std::uint32_t pixelOffset = readU32(bytes, 10);
  const std::uint32_t headerSize = readU32(bytes, kFileHeaderSize);
  const bool knownHeader = headerSize == kCoreHeaderSize || headerSize == 40 ||
                           headerSize == 52 || headerSize == 56 || headerSize == 108 ||
                           headerSize == 124;
  if (!knownHeader) fail("bitmap header size not known");
  if (kFileHeaderSize + static_cast<qsizetype>(headerSize) > bytes.size()) fail("bitmap header cut short");
  // Pixels cannot start inside the headers, so with a 40-byte header the offset is at least 54. A
  // larger one is accepted, as a colour table may come between.
  if (pixelOffset < kFileHeaderSize + headerSize || pixelOffset >= static_cast<std::uint64_t>(bytes.size())) {
    fail("bitmap pixel offset outside the file");
  }
  checkDibInfo(readDibHeader(bytes, headerSize), pixelOffset, bytes.size());
  QImage image;
  if (!image.loadFromData(bytes, "BMP") || image.isNull()) fail("bitmap cannot be decoded");
  return image;
}

void LoadCheckBitmap() {
  QFile file(QStringLiteral("check.bmp"));  // relative: the current working folder
  if (!file.open(QIODevice::ReadOnly)) throw InvalidBitmapError("cannot open check.bmp");
  const QByteArray bytes = file.readAll();
  // readAll returns whatever it got even after an error, so the error state is asked for
  // separately.
  if (file.error() != QFileDevice::NoError) throw InvalidBitmapError("cannot read check.bmp");
  // The steps that can throw finish before the assignment, so a failed reload leaves the earlier
  // picture and its pointer in place.
  ownedBitmap() = std::make_unique<QImage>(widgets::transparentFromBottomLeft(decodeBitmap(bytes)));
  CheckBitmap = ownedBitmap().get();
}

void FreeCheckBitmap() {
  // Cleared before the image goes, so the pointer never refers to a destroyed picture.
  CheckBitmap = nullptr;
  ownedBitmap().reset();
}

}  // namespace column_selection
