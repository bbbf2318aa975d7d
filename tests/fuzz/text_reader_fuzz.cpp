// Fuzz target: arbitrary bytes read as delimited text; the first byte picks the delimiter
// (sniffed, tab, comma or semicolon), the rest is the text. A ReadError is the expected outcome
// for text past the sheet's limits.
//
// Linked with replay_main.cpp it is a plain program that runs each file named on its command
// line once, so the seed corpus runs as an ordinary test in every build.
#include <cstddef>
#include <cstdint>
#include <string>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/text_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace automation::readers;
  if (size == 0) return 0;
  static constexpr char kDelimiters[] = {0, '\t', ',', ';'};
  const char delimiter = kDelimiters[data[0] % 4];
  try {
    auto reader = openTextReaderFromBuffer(
        std::string(reinterpret_cast<const char*>(data) + 1, size - 1), "fuzz.csv", delimiter);
    auto rows = reader->rows(0);
    Row row;
    while (rows->next(row)) {
    }
  } catch (const ReadError&) {
  }
  return 0;
}
