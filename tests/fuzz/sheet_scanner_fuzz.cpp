// Fuzz target: arbitrary bytes as worksheet XML, read by the fast sheet scanner (fed in chunks
// whose size the first byte picks) and by the guarded expat stream. Whenever the scanner reads
// a document to its end, expat must accept it too and report the same events (names, the row
// and cell attributes, text joined between tags); a difference aborts.
//
// Linked with replay_main.cpp it is a plain program that runs each file named on its command
// line once, so the seed corpus runs as an ordinary test in every build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/sheet_scanner.h"
#include "automation/readers/xml_stream.h"

namespace {

using namespace automation::readers;

// The events of either reader as text, adjacent text joined.
class Recorder : public SheetSink, public XmlHandler {
 public:
  std::vector<std::string> events;

  void startRow(const std::string_view* r) override { add("R", {given(r)}); }
  void startCell(const std::string_view* r, const std::string_view* t,
                 const std::string_view* s) override {
    add("C", {given(r), given(t), given(s)});
  }
  void startOther(std::string_view name) override { add("S", {name}); }
  void endElement(std::string_view name) override { add("E", {name}); }
  void characters(std::string_view text) override {
    if (!events.empty() && events.back().rfind("T|", 0) == 0) {
      events.back() += text;
    } else {
      events.push_back("T|" + std::string(text));
    }
  }
  // The same dispatch the sheet reader makes of expat's start tags.
  void startElement(std::string_view name, const char** attributes) override {
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      const char* v = findAttribute(attributes, key);
      return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
    };
    if (name == "row") {
      const auto r = value("r");
      add("R", {r});
    } else if (name == "c") {
      add("C", {value("r"), value("t"), value("s")});
    } else {
      startOther(name);
    }
  }

 private:
  static std::optional<std::string_view> given(const std::string_view* value) {
    return value != nullptr ? std::optional<std::string_view>(*value) : std::nullopt;
  }
  void add(const char* kind, std::initializer_list<std::optional<std::string_view>> parts) {
    std::string event = kind;
    for (const auto& part : parts) event += part ? "|=" + std::string(*part) : std::string("|-");
    events.push_back(std::move(event));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view xml(reinterpret_cast<const char*>(data) + 1, size - 1);

  Recorder fast;
  SheetScanner scanner(fast);
  bool kept = true;
  for (std::size_t at = 0; kept && at < xml.size(); at += chunk) {
    const std::size_t take = std::min(chunk, xml.size() - at);
    kept = scanner.feed(xml.data() + at, take, false);
  }
  if (kept) kept = scanner.feed(nullptr, 0, true);
  if (!kept) return 0;  // expat's to judge; nothing to compare

  Recorder general;
  try {
    XmlStream stream(general, "fuzz.xlsx", "sheet");
    stream.feed(xml.data(), xml.size(), true);
  } catch (const ReadError& error) {
    std::fprintf(stderr, "the scanner read a document expat refuses: %s\n", error.what());
    std::abort();
  }
  if (fast.events != general.events) {
    std::fprintf(stderr, "the scanner and expat differ (%zu and %zu events)\n", fast.events.size(),
                 general.events.size());
    for (std::size_t i = 0; i < std::min(fast.events.size(), general.events.size()); ++i) {
      if (fast.events[i] != general.events[i]) {
        std::fprintf(stderr, "event %zu: [%s] vs [%s]\n", i, fast.events[i].c_str(),
                     general.events[i].c_str());
        break;
      }
    }
    std::abort();
  }
  return 0;
}
