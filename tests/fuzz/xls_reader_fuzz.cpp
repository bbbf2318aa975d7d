// Fuzz target: arbitrary bytes opened as an .xls from memory and every sheet streamed to its
// end. A ReadError is the expected outcome for damaged input; anything else (a crash, another
// exception, a sanitizer report, memory past libFuzzer's limit) is a finding.
//
// Linked with replay_main.cpp it is a plain program that runs each file named on its command
// line once, so the seed corpus runs as an ordinary test in every build.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/xls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace automation::readers;
  try {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    auto reader = openXlsReaderFromBuffer(bytes, "fuzz.xls");
    if (reader->activeSheet() >= reader->sheetNames().size()) __builtin_trap();
    for (std::size_t sheet = 0; sheet < reader->sheetNames().size(); ++sheet) {
      auto rows = reader->rows(sheet);
      Row row;
      std::uint32_t last = 0;
      bool first = true;
      while (rows->next(row)) {
        // Rows come in order, each once, never empty.
        if ((!first && row.index <= last) || row.cells.empty()) __builtin_trap();
        if (row.cells.back().kind == CellKind::empty) __builtin_trap();
        last = row.index;
        first = false;
      }
    }
  } catch (const ReadError&) {
  }
  return 0;
}
