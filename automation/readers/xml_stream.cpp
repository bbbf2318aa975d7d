#include "automation/readers/xml_stream.h"

#include "automation/readers/sheet_reader.h"

namespace automation::readers {

std::string_view localName(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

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
    if (unit < 0) {
      out += text[i++];
      continue;
    }
    i += 7;
    char32_t code = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escapeAt(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      } else {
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
  XML_SetUserData(parser_.get(), this);
  XML_SetElementHandler(parser_.get(), &XmlStream::onStart, &XmlStream::onEnd);
  XML_SetCharacterDataHandler(parser_.get(), &XmlStream::onText);
  XML_SetStartDoctypeDeclHandler(parser_.get(), &XmlStream::onDoctype);
  XML_SetEntityDeclHandler(parser_.get(), &XmlStream::onEntity);
  XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
}

void XmlStream::feed(const char* data, std::size_t size, bool last) {
  if (error_) std::rethrow_exception(error_);
  const auto status =
      XML_Parse(parser_.get(), data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
  if (error_) std::rethrow_exception(error_);
  if (status != XML_STATUS_OK) {
    throw cannotOpen(file_, "the part " + part_ + " is not well-formed XML (" +
                                XML_ErrorString(XML_GetErrorCode(parser_.get())) + " at line " +
                                std::to_string(XML_GetCurrentLineNumber(parser_.get())) + ")");
  }
}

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
    me->handler_.characters(std::string_view(text, static_cast<std::size_t>(length)));
  } catch (...) {
    me->fail(std::current_exception());
  }
}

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
