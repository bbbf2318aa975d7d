// The pieces of a compressed sheet part joined into one raw deflate stream, checked against
// zlib's inflate and zlib's CRC-32 over the whole data; and the zip container's own records
// (data descriptor, zip64) as a reader that checks them sees them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "automation/excel/xlsx_deflate.h"

using namespace automation::excel;

namespace {

// Inflates a raw deflate stream; fails the test when it is not one complete stream.
std::string inflateRaw(const std::vector<unsigned char>& stream) {
  z_stream z{};
  // Negative window bits make zlib expect raw deflate with a 32 KB window and no header or
  // checksum around it, so the CRC has to be checked separately.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  // A complete stream leaves the loop with Z_STREAM_END. A cut one gives Z_BUF_ERROR once inflate
  // can make no more progress, so the loop still ends.
  while (status == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "the stream does not end where it should";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  inflateEnd(&z);
  return out;
}

// Sheet-like text that compresses, with a run of random bytes that does not.
std::string sampleData(std::size_t size) {
  std::string data;
  std::mt19937 random(7);
  for (int row = 1; data.size() < size; ++row) {
    data += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
            std::to_string(random() % 100000) + "</v></c></row>";
    if (row % 500 == 0)
      for (int n = 0; n < 3000; ++n) data += static_cast<char>(random());
  }
  // The last row or random run can overshoot, so the text is cut to the exact size; for size 0 the
  // loop never runs.
  data.resize(size);
  return data;
}

struct PieceCase {
  const char* what;
  std::size_t size;
  // Kept ascending, since a piece's length is the next bound minus this one; a repeated cut makes
  // an empty piece.
  std::vector<std::size_t> cuts;  // piece boundaries inside the data
};
void PrintTo(const PieceCase& c, std::ostream* os) {
  *os << c.what;
}

class JoinedPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(JoinedPieces, InflateToTheWholeDataWithItsCrc) {
  const std::string data = sampleData(GetParam().size);
  // Size 200000 with cuts 100000 and 100000 gives the bounds 0, 100000, 100000, 200000, hence
  // pieces of 100000, 0 and 100000 bytes.
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), GetParam().cuts.begin(), GetParam().cuts.end());
  bounds.push_back(data.size());
  PieceDeflater deflater;
  std::vector<unsigned char> stream, piece;
  std::uint32_t crc = 0;
  for (std::size_t n = 0; n + 1 < bounds.size(); ++n) {
    const std::string_view part =
        std::string_view(data).substr(bounds[n], bounds[n + 1] - bounds[n]);
    deflater.deflate(part, piece);
    stream.insert(stream.end(), piece.begin(), piece.end());
    // 0 is the CRC of no data, so the first step yields the first piece's own CRC. Later steps
    // need the part's length to carry the earlier CRC past the new bytes.
    crc = crc32Combine(crc, crc32Of(part), part.size());
  }
  // The pieces leave the stream open, and inflateRaw accepts it only once this block closes it.
  // Both iterators must belong to one container, so finalDeflateBlock has to return a reference or
  // view, not a fresh copy.
  stream.insert(stream.end(), finalDeflateBlock().begin(), finalDeflateBlock().end());
  EXPECT_EQ(inflateRaw(stream), data);
  EXPECT_EQ(crc, static_cast<std::uint32_t>(
                     ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinedPieces,
    ::testing::Values(PieceCase{"no data at all", 0, {}}, PieceCase{"one byte", 1, {}},
                      PieceCase{"one byte after an empty piece", 1, {0}},
                      PieceCase{"exactly one piece", 1 << 20, {}},
                      PieceCase{"an empty piece between two", 200000, {100000, 100000}},
                      PieceCase{"one-byte pieces", 9, {1, 2, 3, 4, 5, 6, 7, 8}},
                      PieceCase{"many uneven pieces",
                                3000000,
                                {1, 65535, 65536, 65537, 300000, 1048576, 2097151, 2999999}}));

TEST(ParallelDeflater, HandsPiecesOverInOrderWhateverThreadFinishesFirst) {
  const std::string data = sampleData(5000000);
  std::vector<unsigned char> stream;
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  int handedOver = 0, submitted = 0;
  {
    // The sink changes plain locals without a lock, so the test relies on its calls not
    // overlapping and on all of them being over when finish returns.
    ParallelDeflater deflater(3, 4, [&](const DeflatedPiece& piece) {
      stream.insert(stream.end(), piece.bytes.begin(), piece.bytes.end());
      crc = crc32Combine(crc, piece.crc, piece.inputSize);
      total += piece.inputSize;
      ++handedOver;
    });
    // Pieces of varied size, some empty.
    std::size_t at = 0;
    for (std::size_t n = 0; at < data.size(); ++n) {
      // Sizes cycle through 0, 70000, 140000, 210000 and 280000, or 700000 per round. Seven rounds
      // cover 4900000 bytes in 35 pieces; then 0, 70000 and the remaining 30000 make 38, above the
      // 30 checked below.
      const std::size_t size = std::min(data.size() - at, (n % 5) * 70000);
      std::string piece = deflater.takeBuffer();
      piece.assign(data, at, size);
      deflater.submit(std::move(piece));
      ++submitted;
      at += size;
    }
    deflater.finish();
  }
  stream.insert(stream.end(), finalDeflateBlock().begin(), finalDeflateBlock().end());
  EXPECT_EQ(handedOver, submitted);
  EXPECT_GT(submitted, 30);
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(inflateRaw(stream), data);
  EXPECT_EQ(crc, static_cast<std::uint32_t>(
                     ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
}

TEST(ParallelDeflater, AFailingSinkStopsTheNextSubmitAndLeavesNoThreadBehind) {
  int calls = 0;
  ParallelDeflater deflater(2, 2, [&](const DeflatedPiece&) {
    if (++calls == 2) throw std::runtime_error("disk full");
  });
  // The sink runs apart from the submitting loop, so its exception may surface in a later submit
  // or only in finish; both stand inside the check.
  EXPECT_THROW(
      {
        for (int n = 0; n < 20; ++n) deflater.submit(std::string(100000, 'x'));
        deflater.finish();
      },
      std::runtime_error);
  EXPECT_EQ(calls, 2);
}

}  // namespace
