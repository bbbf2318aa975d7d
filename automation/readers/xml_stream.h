// A guarded, push-fed expat parser for the XML parts of a workbook.
//
// Refuses what a workbook part never needs and a hostile file uses: a DOCTYPE (and with it
// every entity declaration, so no entity expansion bomb), nesting deeper than kMaxXmlDepth, and
// any token (a tag with its attributes, a comment, a processing instruction, a CDATA section, a
// declaration, a text run) longer than kMaxXmlTokenBytes.
//
// Tokens are measured before expat sees them, and a tag, comment or other markup that a chunk
// leaves unfinished is held back until it ends: expat rescans an unfinished token from its start
// at every chunk it is fed, so feeding a long token piecemeal costs the square of its length.
// Held back whole, every byte is scanned a bounded number of times.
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
// The longest token a workbook part may hold. The longest a real workbook needs is a cell's text
// of 32,767 characters written as numeric character references (up to 10 bytes each, about
// 330 KB), or a long sqref list of ranges in an attribute (tens of KB); 4 MiB is more than ten
// times that, and memory for the held-back token stays at that.
constexpr std::size_t kMaxXmlTokenBytes = 4u << 20;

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
  void parse(const char* data, std::size_t size, bool last);
  // Where the markup left unfinished at the end of `data` begins (size when none), after
  // following the token structure through `data`. Throws when a token grows past the limit.
  std::size_t scanTokens(const char* data, std::size_t size);
  [[noreturn]] void tokenTooLong() const;

  // Where the token scanner is: in text, or inside some markup.
  enum class Lex { text, open, tag, quoted, bang, bangDash, comment, cdata, declaration, pi };
  Lex lex_ = Lex::text;
  char quote_ = 0;
  int run_ = 0;            // closing characters seen ('-' of a comment, ']' of CDATA, '?')
  int brackets_ = 0;       // '[' depth of a declaration
  std::size_t token_ = 0;  // length of the token so far
  std::string held_;       // the unfinished markup held back from expat

  XmlHandler& handler_;
  std::filesystem::path file_;
  std::string part_;
  XmlParserHandle parser_;
  int depth_ = 0;
  std::exception_ptr error_;
};

}  // namespace automation::readers
