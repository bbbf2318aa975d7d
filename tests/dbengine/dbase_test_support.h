// Helpers for the dBASE tests: a scratch folder per test and hand-built .dbf bytes for the
// variants our own writer does not produce (dBASE III memos, FoxPro, damaged headers).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbengine/cursor.h"
#include "dbengine/status.h"

namespace dbase_test {

namespace fs = std::filesystem;

// Every record of the table, read by position.
inline std::vector<dbengine::Row> readAll(dbengine::TableCursor& t) {
  std::vector<dbengine::Row> rows;
  dbengine::Row row;
  for (std::int64_t i = 0; i < t.recordCount(); ++i) {
    t.readRecord(i, row);
    rows.push_back(row);
  }
  return rows;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-dbase-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void putLe16(std::string& s, std::size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void putLe32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putBe32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + 3 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct RawField {
  std::string name;
  char type;
  int length;
  int decimals = 0;
};

// A dBASE III/IV/FoxPro style file: 32-byte descriptors, `gap` extra header bytes after the
// terminator (Visual FoxPro's backlink), records given whole (deletion flag first).
inline std::string rawDbf(std::uint8_t version, const std::vector<RawField>& fields,
                          const std::vector<std::string>& records, std::uint8_t ldid = 0,
                          std::size_t gap = 0, bool endMarker = true) {
  const std::size_t headerLength = 32 + 32 * fields.size() + 1 + gap;
  int recordLength = 1;
  for (const auto& f : fields) recordLength += f.length;
  std::string h(headerLength, '\0');
  h[0] = static_cast<char>(version);
  h[1] = 124;
  h[2] = 1;
  h[3] = 2;
  putLe32(h, 4, static_cast<std::uint32_t>(records.size()));
  putLe16(h, 8, static_cast<unsigned>(headerLength));
  putLe16(h, 10, static_cast<unsigned>(recordLength));
  h[29] = static_cast<char>(ldid);
  std::size_t pos = 32;
  for (const auto& f : fields) {
    h.replace(pos, f.name.size(), f.name);
    h[pos + 11] = f.type;
    h[pos + 16] = static_cast<char>(f.length);
    h[pos + 17] = static_cast<char>(f.decimals);
    pos += 32;
  }
  h[pos] = 0x0D;
  std::string out = h;
  for (const auto& r : records) out += r;
  if (endMarker) out += '\x1A';
  return out;
}

// Runs `body` and returns the engine status it threw (0 when it threw nothing); the message is
// stored in `message`.
template <typename F>
dbengine::Status statusOf(F&& body, std::string* message = nullptr) {
  try {
    body();
  } catch (const dbengine::EngineError& e) {
    if (message) *message = e.what();
    return e.status();
  }
  return dbengine::status::ok;
}

}  // namespace dbase_test
