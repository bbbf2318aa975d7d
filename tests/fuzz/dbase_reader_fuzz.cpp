// Fuzz target: arbitrary bytes read by the dBASE driver, through in-memory files, in three roles:
// as the table (.dbf, with a small valid memo file beside it), as a dBASE IV/III memo file (.dbt)
// behind a fixed table whose memo field points at several blocks, and as a FoxPro memo (.fpt)
// behind a fixed Visual FoxPro table. Every table that opens is read to the end and then edited
// (append, update, delete) in memory. An EngineError is the expected outcome for damaged input;
// anything else (a crash, a sanitizer report, another exception, a hang) is a finding.
//
// Linked with replay_main.cpp it is a plain program that runs each file named on its command
// line once, so the seed corpus runs as an ordinary test in every build.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbengine/dbase/dbase_table.h"
#include "dbengine/status.h"
#include "platform/file.h"

namespace {

using dbengine::EngineError;
using dbengine::Row;

void putLe(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A table of one memo field (length `memoLength`) whose records point at blocks 1, 2, 3 and 8.
std::string memoTable(std::uint8_t version, int memoLength, std::size_t gap) {
  const std::size_t headerLength = 32 + 32 + 1 + gap;
  std::string h(headerLength, '\0');
  h[0] = static_cast<char>(version);
  putLe(h, 4, 4, 4);
  putLe(h, 8, static_cast<std::uint32_t>(headerLength), 2);
  putLe(h, 10, static_cast<std::uint32_t>(memoLength + 1), 2);
  h[29] = 0x03;
  h.replace(32, 4, "NOTE");
  h[32 + 11] = 'M';
  h[32 + 16] = static_cast<char>(memoLength);
  h[64] = 0x0D;
  for (std::uint32_t block : {1u, 2u, 3u, 8u}) {
    std::string record(1 + memoLength, ' ');
    if (memoLength == 4) {
      putLe(record, 1, block, 4);
    } else {
      const std::string digits = std::to_string(block);
      record.replace(record.size() - digits.size(), digits.size(), digits);
    }
    h += record;
  }
  return h + '\x1A';
}

std::string validDbt() {
  std::string dbt(512, '\0');
  putLe(dbt, 0, 2, 4);
  putLe(dbt, 20, 512, 2);
  std::string memo("\xFF\xFF\x08\x00", 4);
  memo += std::string(4, '\0');
  putLe(memo, 4, 8 + 4, 4);
  memo += "memo";
  memo.resize(512, '\0');
  return dbt + memo;
}

// Reads every record (bounded) and edits the table; EngineError ends the exercise.
void exercise(std::unique_ptr<platform::File> dbf, std::unique_ptr<platform::File> memo) {
  try {
    auto table = dbengine::dbase::DbaseTable::open(std::move(dbf), std::move(memo), "fuzz.dbf");
    const std::int64_t count = table->recordCount();
    Row row, first;
    for (std::int64_t i = 0; i < count && i < 4096; ++i) {
      table->readRecord(i, row);
      if (i == 0) first = row;
    }
    if (first.empty()) first.assign(table->fields().size(), dbengine::Null{});
    try {
      table->appendRecord(first);
    } catch (const EngineError&) {
    }
    if (table->recordCount() > 0) {
      try {
        table->updateRecord(0, first);
      } catch (const EngineError&) {
      }
      table->deleteRecord(0);
    }
    for (std::int64_t i = 0; i < table->recordCount() && i < 4096; ++i) table->readRecord(i, row);
  } catch (const EngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  exercise(platform::makeMemoryFile(bytes, "fuzz.dbf"),
           platform::makeMemoryFile(validDbt(), "fuzz.dbt"));
  exercise(platform::makeMemoryFile(memoTable(0x8B, 10, 0), "memo4.dbf"),
           platform::makeMemoryFile(bytes, "fuzz.dbt"));
  exercise(platform::makeMemoryFile(memoTable(0x83, 10, 0), "memo3.dbf"),
           platform::makeMemoryFile(bytes, "fuzz.dbt"));
  exercise(platform::makeMemoryFile(memoTable(0x30, 4, 263), "fox.dbf"),
           platform::makeMemoryFile(bytes, "fuzz.fpt"));
  return 0;
}
