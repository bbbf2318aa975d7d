// Hand-made zip archives for the reader tests: every layout the zip format allows that real
// writers use (zip64 records and extra fields, data descriptors, stored entries, any entry order,
// comments), so each can be checked alone, and a record of where things lie so a test can make
// the archive lie.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace readers_test {

struct ZipLayout {
  bool stored = false;          // entries left uncompressed
  bool dataDescriptor = false;  // sizes and checksum after the data, zero in the local header
  bool descriptorSignature = true;
  bool zip64Fields = false;     // saturated 32-bit fields with a zip64 extra field (both headers)
  bool zip64LocalOnly = false;  // a zip64 field of zero sizes in the local header only, and
                                // "version needed" 4.5 there (libxlsxwriter's zip64 option)
  bool zip64End = false;        // zip64 end of central directory record
  bool zip64Locator = true;     // ... and its locator
  bool reversed = false;        // data written in the reverse of the directory's order
  std::string comment;
};

struct BuiltEntry {
  std::string name;
  std::uint64_t localOffset = 0;
  std::uint64_t centralOffset = 0;
};

struct BuiltZip {
  std::string bytes;
  std::vector<BuiltEntry> entries;  // in directory order
  std::uint64_t directoryOffset = 0;
  std::uint64_t endOffset = 0;  // the 32-bit end record
};

namespace zip_detail {
inline void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
inline std::string deflateRaw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace zip_detail

// Overwrites `bytes` little-endian bytes at `at`.
inline void patch(std::string& zip, std::uint64_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One entry ready to be written: its data as stored in the archive.
struct ZipSource {
  std::string name;
  std::string data;  // raw deflate, or the content itself when stored
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  bool stored = false;
};

inline ZipSource prepareEntry(const std::string& name, const std::string& content, bool stored) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  return {name, stored ? content : zip_detail::deflateRaw(content), crc, content.size(), stored};
}

// `head`, then `fill` repeated to `fillBytes`, then `tail`, deflated as it is generated, so a
// part of hundreds of megabytes takes little memory.
inline ZipSource generatedEntry(const std::string& name, const std::string& head,
                                const std::string& fill, std::uint64_t fillBytes,
                                const std::string& tail) {
  ZipSource out{name, {}, static_cast<std::uint32_t>(crc32(0, nullptr, 0)), 0, false};
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string buffer(1 << 16, '\0');
  auto push = [&](const std::string& piece, int flush) {
    out.crc = static_cast<std::uint32_t>(crc32(
        out.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    out.size += piece.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.data.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in != 0));
  };
  push(head, Z_NO_FLUSH);
  std::string block;
  while (block.size() < (1u << 20)) block += fill;
  for (std::uint64_t left = fillBytes; left > 0;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    push(block.substr(0, take), Z_NO_FLUSH);
    left -= take;
  }
  push(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

inline BuiltZip buildZip(const std::vector<ZipSource>& sources, const ZipLayout& layout) {
  using zip_detail::put;
  struct Made {
    std::string name, data;
    std::uint32_t crc;
    std::uint64_t size;
    bool stored;
    std::uint64_t offset = 0;
  };
  std::vector<Made> made;
  for (const auto& source : sources) {
    made.push_back({source.name, source.data, source.crc, source.size, source.stored});
  }
  const std::uint16_t flags = layout.dataDescriptor ? 0x0008 : 0;
  const bool wide = layout.zip64Fields;
  BuiltZip zip;
  std::string& out = zip.bytes;
  auto writeLocal = [&](Made& m) {
    m.offset = out.size();
    put(out, 0x04034b50, 4);
    put(out, wide || layout.zip64LocalOnly ? 45 : 20, 2);
    put(out, flags, 2);
    put(out, m.stored ? 0 : 8, 2);
    put(out, 0x0000, 2);
    put(out, 0x5921, 2);
    const bool later = layout.dataDescriptor;
    put(out, later ? 0 : m.crc, 4);
    put(out, later ? 0 : (wide ? 0xFFFFFFFF : m.data.size()), 4);
    put(out, later ? 0 : (wide ? 0xFFFFFFFF : m.size), 4);
    put(out, m.name.size(), 2);
    const bool extra = wide || layout.zip64LocalOnly;
    put(out, extra ? 20 : 0, 2);
    out += m.name;
    if (extra) {
      put(out, 0x0001, 2);
      put(out, 16, 2);
      put(out, wide && !later ? m.size : 0, 8);
      put(out, wide && !later ? m.data.size() : 0, 8);
    }
    out += m.data;
    if (later) {
      if (layout.descriptorSignature) put(out, 0x08074b50, 4);
      put(out, m.crc, 4);
      put(out, m.data.size(), wide ? 8 : 4);
      put(out, m.size, wide ? 8 : 4);
    }
  };
  if (layout.reversed) {
    for (auto m = made.rbegin(); m != made.rend(); ++m) writeLocal(*m);
  } else {
    for (auto& m : made) writeLocal(m);
  }
  zip.directoryOffset = out.size();
  for (const auto& m : made) {
    zip.entries.push_back({m.name, m.offset, out.size()});
    put(out, 0x02014b50, 4);
    put(out, 0x0314, 2);
    put(out, wide ? 45 : 20, 2);
    put(out, flags, 2);
    put(out, m.stored ? 0 : 8, 2);
    put(out, 0x0000, 2);
    put(out, 0x5921, 2);
    put(out, m.crc, 4);
    put(out, wide ? 0xFFFFFFFF : m.data.size(), 4);
    put(out, wide ? 0xFFFFFFFF : m.size, 4);
    put(out, m.name.size(), 2);
    put(out, wide ? 28 : 0, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 4);
    put(out, wide ? 0xFFFFFFFF : m.offset, 4);
    out += m.name;
    if (wide) {
      put(out, 0x0001, 2);
      put(out, 24, 2);
      put(out, m.size, 8);
      put(out, m.data.size(), 8);
      put(out, m.offset, 8);
    }
  }
  const std::uint64_t directorySize = out.size() - zip.directoryOffset;
  if (layout.zip64End) {
    const std::uint64_t recordAt = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, made.size(), 8);
    put(out, made.size(), 8);
    put(out, directorySize, 8);
    put(out, zip.directoryOffset, 8);
    if (layout.zip64Locator) {
      put(out, 0x07064b50, 4);
      put(out, 0, 4);
      put(out, recordAt, 8);
      put(out, 1, 4);
    }
  }
  const bool saturate = layout.zip64End && layout.zip64Locator;
  zip.endOffset = out.size();
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, saturate ? 0xFFFF : made.size(), 2);
  put(out, saturate ? 0xFFFF : made.size(), 2);
  put(out, saturate ? 0xFFFFFFFF : directorySize, 4);
  put(out, saturate ? 0xFFFFFFFF : zip.directoryOffset, 4);
  put(out, layout.comment.size(), 2);
  out += layout.comment;
  return zip;
}

inline BuiltZip buildZip(const std::vector<std::pair<std::string, std::string>>& files,
                         const ZipLayout& layout) {
  std::vector<ZipSource> sources;
  for (const auto& [name, content] : files)
    sources.push_back(prepareEntry(name, content, layout.stored));
  return buildZip(sources, layout);
}

}  // namespace readers_test
