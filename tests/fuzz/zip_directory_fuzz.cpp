// Fuzz target: arbitrary bytes opened as a zip package from memory, every entry it lists read to
// its end within a small limit. A ReadError is the expected outcome for damaged input; anything
// else (a crash, another exception, a sanitizer report, memory or time past libFuzzer's limits)
// is a finding. It reaches the directory reader (end records, zip64 records and fields, overlap
// checks) and inflation directly, without needing a valid workbook inside.
//
// Linked with replay_main.cpp it is a plain program that runs each file named on its command
// line once, so the seed corpus runs as an ordinary test in every build.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/zip_part.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace automation::readers;
  try {
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    const auto package = ZipPackage::openBuffer(bytes, "fuzz.zip");
    for (const auto& entry : package->entries()) {
      try {
        ZipPart part(package, entry.name, 4u << 20);
        char buffer[4096];
        while (part.read(buffer, sizeof buffer) != 0) {
        }
      } catch (const ReadError&) {
      }
    }
  } catch (const ReadError&) {
  }
  return 0;
}
