// A guarded, push-fed expat parser for the XML parts of a workbook.
//
// Refuses what a workbook part never needs and a hostile file uses: a DOCTYPE (and with it
// every entity declaration, so no entity expansion bomb), and nesting deeper than kMaxXmlDepth.
// Element and attribute names reach the handler without their namespace prefix ("x:row" and
// "row" are the same). Handler exceptions are carried across expat and rethrown from feed().
#pragma once

#include <expat.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace automation::readers {

constexpr int kMaxXmlDepth = 256;

struct XmlParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using XmlParserHandle = std::unique_ptr<XML_ParserStruct, XmlParserFree>;

// The part of a qualified name after its prefix.
std::string_view localName(std::string_view name);
// Whether `s` is the literal `text` (cheaper than a general compare for the short tag names).
template <std::size_t N>
bool is(std::string_view s, const char (&text)[N]) {
  if (s.size() != N - 1) return false;
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (s[i] != text[i]) return false;
  return true;
}
// The value of the attribute with local name `name`, or nullptr.
const char* findAttribute(const char** attributes, std::string_view name);
// Appends code point `c` (at most 0x10FFFF) to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t c);

// Text with the _xHHHH_ escapes of the spreadsheet format decoded (to UTF-8).
std::string decodeEscapes(std::string_view text);

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void startElement(std::string_view name, const char** attributes) = 0;
  virtual void endElement(std::string_view name) = 0;
  virtual void characters(std::string_view text) = 0;
};

class XmlStream {
 public:
  // `part` names the part in messages; errors name `file`.
  XmlStream(XmlHandler& handler, std::filesystem::path file, std::string part);
  // Parses the next chunk; `last` ends the document. Throws ReadError on malformed or refused
  // XML, and rethrows what the handler threw.
  void feed(const char* data, std::size_t size, bool last);

 private:
  static void onStart(void* self, const char* name, const char** attributes);
  static void onEnd(void* self, const char* name);
  static void onText(void* self, const char* text, int length);
  static void onDoctype(void* self, const char*, const char*, const char*, int);
  static void onEntity(void* self, const char*, int, const char*, int, const char*, const char*,
                       const char*, const char*);
  void fail(std::exception_ptr error);

  XmlHandler& handler_;
  std::filesystem::path file_;
  std::string part_;
  XmlParserHandle parser_;
  int depth_ = 0;
  std::exception_ptr error_;
};

}  // namespace automation::readers
