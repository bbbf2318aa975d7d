/*
 * Feeds an XML part to expat in chunks and passes elements and text on to an XmlHandler. feed()
 * first runs scanTokens(), which measures tokens across chunk borders and says where unfinished
 * markup begins; the bytes from there wait in held_ and reach expat ahead of a later chunk. An
 * exception thrown inside a callback is stored in error_ and the parser is stopped; parse()
 * rethrows it once XML_Parse has returned, so no exception unwinds through expat's C code. The
 * free functions deal with prefixed names, attribute lists and _xHHHH_ escapes.
 */
#include "automation/readers/xml_stream.h"

#include <cstring>

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

// The result is a view into `name`, so it is valid only as long as the caller's characters are.
std::string_view localName(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// expat passes names and values alternately and ends the list with a null name, hence the step of
// two. The first match wins when two prefixes share a local name, and the returned value belongs
// to expat, so copy it before the callback returns.
const char* findAttribute(const char** attributes, std::string_view name) {
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (localName(a[0]) == name) return a[1];
  }
  return nullptr;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an "_xHHHH_" escape at `at`, or -1.
int escapeAt(std::string_view text, std::size_t at) {
  // The length test comes first, so the indexes below stay inside the text. An escape is seven
  // characters with a lower-case x: "_x000D_" gives 13.
  if (at + 7 > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') {
    return -1;
  }
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

// U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not filtered here;
// decodeEscapes() replaces unpaired ones before it calls.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decodeEscapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int unit = escapeAt(text, i);
    // Only one character is copied, so an escape starting at the next one is still found:
    // "__x0041_" becomes "_A".
    if (unit < 0) {
      out += text[i++];
      continue;
    }
    // Decoded output is not scanned again, so "_x005F_x0041_" yields the literal text "_x0041_".
    i += 7;
    char32_t code = static_cast<char32_t>(unit);
    // Code points above U+FFFF are written as two adjacent escapes: "_xD83D__xDE00_" gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escapeAt(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      } else {
        // `i` stays behind the first escape, so whatever follows the lone high half is decoded by
        // itself.
        code = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    appendUtf8(out, code);
  }
  return out;
}

XmlStream::XmlStream(XmlHandler& handler, std::filesystem::path file, std::string part)
    : handler_(handler),
      file_(std::move(file)),
      part_(std::move(part)),
      parser_(XML_ParserCreate("UTF-8")) {
  if (!parser_) throw std::bad_alloc();
  // The callbacks find their object through this pointer, so the stream must stay at its address
  // while it is fed.
  XML_SetUserData(parser_.get(), this);
  XML_SetElementHandler(parser_.get(), &XmlStream::onStart, &XmlStream::onEnd);
  XML_SetCharacterDataHandler(parser_.get(), &XmlStream::onText);
  XML_SetStartDoctypeDeclHandler(parser_.get(), &XmlStream::onDoctype);
  XML_SetEntityDeclHandler(parser_.get(), &XmlStream::onEntity);
  XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
}

void XmlStream::feed(const char* data, std::size_t size, bool last) {
  if (error_) std::rethrow_exception(error_);
  const std::size_t cut = scanTokens(data, size);
  if (last) {
    // At the end, unfinished markup goes to expat as well, which then reports it as malformed. The
    // final call is needed even for an empty chunk, as it tells expat that the document is over.
    if (!held_.empty()) parse(held_.data(), held_.size(), false);
    held_.clear();
    parse(data, size, true);
    return;
  }
  if (cut == 0 && !held_.empty()) {
    held_.append(data, size);  // the held token goes on through this chunk
    return;
  }
  // After the chunk `ab<row r=` the bytes `<row r=` are held; when `"1">` arrives, they must go
  // first to keep document order.
  if (!held_.empty()) {
    parse(held_.data(), held_.size(), false);
    held_.clear();
  }
  parse(data, cut, false);
  held_.assign(data + cut, size - cut);
}

void XmlStream::tokenTooLong() const {
  const char* what = "a text run";
  switch (lex_) {
    case Lex::open:
    case Lex::tag:
    case Lex::quoted:
      what = "a tag (with its attributes)";
      break;
    case Lex::bang:
    case Lex::bangDash:
    case Lex::comment:
      what = "a comment";
      break;
    case Lex::cdata:
      what = "a CDATA section";
      break;
    case Lex::declaration:
      what = "a declaration";
      break;
    case Lex::pi:
      what = "a processing instruction";
      break;
    case Lex::text:
      break;
  }
  throw cannotOpen(file_, "the part " + part_ + " holds " + what + " longer than " +
                              std::to_string(kMaxXmlTokenBytes >> 20) +
                              " MB, more than any workbook needs");
}

// lex_, token_, quote_, run_ and brackets_ persist between calls, so a token may be split at any
// byte.
std::size_t XmlStream::scanTokens(const char* data, std::size_t size) {
  std::size_t cut = size;  // start of the markup still open at the end
  std::size_t markupStart = 0;
  bool startedHere = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (lex_ == Lex::text) {
      // Text needs no look at each character, so the scan jumps to the next '<'. Text is counted
      // towards the limit but never held back.
      const auto* lt = static_cast<const char*>(std::memchr(data + i, '<', size - i));
      const std::size_t stop = lt != nullptr ? static_cast<std::size_t>(lt - data) : size;
      token_ += stop - i;
      if (token_ > kMaxXmlTokenBytes) tokenTooLong();
      if (lt == nullptr) break;
      i = stop;
      lex_ = Lex::open;
      token_ = 1;
      markupStart = i;
      startedHere = true;
      continue;
    }
    if (++token_ > kMaxXmlTokenBytes) tokenTooLong();
    bool ended = false;
    switch (lex_) {
      case Lex::open:
        lex_ = c == '!' ? Lex::bang : c == '?' ? Lex::pi : Lex::tag;
        run_ = 0;
        ended = c == '>';
        break;
      case Lex::tag:
        // Inside quotes a '>' does not end the tag, as in `<a b="x>y">`.
        if (c == '"' || c == '\'') {
          quote_ = c;
          lex_ = Lex::quoted;
        }
        ended = c == '>';
        break;
      case Lex::quoted:
        if (c == quote_) lex_ = Lex::tag;
        break;
      case Lex::bang:
        lex_ = c == '-' ? Lex::bangDash : c == '[' ? Lex::cdata : Lex::declaration;
        brackets_ = 0;
        run_ = 0;
        ended = c == '>';
        break;
      case Lex::bangDash:
        lex_ = c == '-' ? Lex::comment : Lex::declaration;
        run_ = 0;
        break;
      case Lex::comment:
        // run_ is tested before it is updated because it counts the dashes just before `c`. It
        // starts at 0 after "<!--", so "<!-->" does not count as closed.
        ended = c == '>' && run_ >= 2;
        run_ = c == '-' ? run_ + 1 : 0;
        break;
      case Lex::cdata:
        ended = c == '>' && run_ >= 2;
        run_ = c == ']' ? run_ + 1 : 0;
        break;
      case Lex::declaration:
        if (c == '[') ++brackets_;
        if (c == ']') --brackets_;
        // A '>' between the brackets of an internal subset belongs to an inner declaration and
        // does not end this one.
        ended = c == '>' && brackets_ <= 0;
        break;
      case Lex::pi:
        ended = c == '>' && run_ > 0;
        run_ = c == '?' ? 1 : 0;
        break;
      case Lex::text:
        break;
    }
    if (ended) {
      lex_ = Lex::text;
      token_ = 0;
    }
  }
  // Markup begun in an earlier chunk gives 0, which makes feed() append the whole chunk to held_.
  if (lex_ != Lex::text) cut = startedHere ? markupStart : 0;
  return cut;
}

void XmlStream::parse(const char* data, std::size_t size, bool last) {
  const auto status =
      XML_Parse(parser_.get(), data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
  // Checked before the status: stopping the parser makes XML_Parse fail too, and its own error
  // would hide the real cause.
  if (error_) std::rethrow_exception(error_);
  if (status != XML_STATUS_OK) {
    throw cannotOpen(file_, "the part " + part_ + " is not well-formed XML (" +
                                XML_ErrorString(XML_GetErrorCode(parser_.get())) + " at line " +
                                std::to_string(XML_GetCurrentLineNumber(parser_.get())) + ")");
  }
}

// The first error is kept. expat may still deliver some callbacks after the stop, which is why the
// element and text callbacks return early once error_ is set.
void XmlStream::fail(std::exception_ptr error) {
  if (!error_) error_ = std::move(error);
  XML_StopParser(parser_.get(), XML_FALSE);
}

void XmlStream::onStart(void* self, const char* name, const char** attributes) {
  auto* me = static_cast<XmlStream*>(self);
  if (me->error_) return;
  try {
    if (++me->depth_ > kMaxXmlDepth) {
      throw cannotOpen(me->file_, "the part " + me->part_ + " is nested too deeply");
    }
    me->handler_.startElement(localName(name), attributes);
  } catch (...) {
    me->fail(std::current_exception());
  }
}

void XmlStream::onEnd(void* self, const char* name) {
  auto* me = static_cast<XmlStream*>(self);
  if (me->error_) return;
  try {
    --me->depth_;
    me->handler_.endElement(localName(name));
  } catch (...) {
    me->fail(std::current_exception());
  }
}

void XmlStream::onText(void* self, const char* text, int length) {
  auto* me = static_cast<XmlStream*>(self);
  if (me->error_) return;
  try {
    // expat may split one run of text over several calls, so a handler has to join the pieces.
    me->handler_.characters(std::string_view(text, static_cast<std::size_t>(length)));
  } catch (...) {
    me->fail(std::current_exception());
  }
}

// Fires at the start of the DOCTYPE, before the declarations inside it are read.
void XmlStream::onDoctype(void* self, const char*, const char*, const char*, int) {
  auto* me = static_cast<XmlStream*>(self);
  me->fail(std::make_exception_ptr(
      cannotOpen(me->file_, "the part " + me->part_ + " carries a document type declaration")));
}

void XmlStream::onEntity(void* self, const char*, int, const char*, int, const char*, const char*,
                         const char*, const char*) {
  auto* me = static_cast<XmlStream*>(self);
  me->fail(std::make_exception_ptr(
      cannotOpen(me->file_, "the part " + me->part_ + " declares entities")));
}

}  // namespace automation::readers
