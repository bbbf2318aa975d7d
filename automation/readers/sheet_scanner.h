// A purpose-built scanner for worksheet XML, the one large part of a workbook.
//
// It reads only a strict, well-formed subset of XML: UTF-8, an optional XML declaration
// (version 1.0, encoding UTF-8), elements with ASCII names, attributes in single or double
// quotes, text with the five predefined entities and numeric character references. Anything
// else (a DOCTYPE, comments, processing instructions, CDATA, other encodings or entities, bad
// UTF-8, any syntax error, nesting past kMaxXmlDepth, a token past kMaxScanToken) makes feed()
// return false without a word: the caller then reads the part again with the guarded expat
// parser, which accepts or refuses it with its own messages. So the scanner decides nothing
// about hostile input; it only takes the fast road where the answer is certain.
//
// What the sink sees matches what XmlStream delivers for the same document: local names,
// attribute values with references decoded and white space normalised, text with line ends
// normalised (possibly split differently, which the sink must not mind).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "automation/readers/xml_stream.h"

namespace automation::readers {

// The longest single token (a tag, or a text run between tags) the scanner reads; longer ones go
// to the general parser, which refuses them by the same bound.
constexpr std::size_t kMaxScanToken = kMaxXmlTokenBytes;

// What the scanner reports; the sink may throw (the scan then stops with that exception).
class SheetSink {
 public:
  virtual ~SheetSink() = default;
  // A <row> start tag with its r attribute (nullptr when it has none). The values are passed by
  // pointer, valid during the call: cheaper than optionals on a path taken for every cell.
  virtual void startRow(const std::string_view* r) = 0;
  // A <c> start tag with its r, t and s attributes (nullptr for each it lacks).
  virtual void startCell(const std::string_view* r, const std::string_view* t,
                         const std::string_view* s) = 0;
  // Any other start tag.
  virtual void startOther(std::string_view name) = 0;
  virtual void endElement(std::string_view name) = 0;
  virtual void characters(std::string_view text) = 0;
};

class SheetScanner {
 public:
  explicit SheetScanner(SheetSink& sink) : sink_(sink) {}
  // Scans the next chunk; `last` ends the document. False when the input leaves the subset the
  // scanner reads (from then on the scanner is spent).
  bool feed(const char* data, std::size_t size, bool last);

 private:
  enum class Step { done, needMore, leave };
  enum class Place { start, prolog, content, epilog };
  class Attributes;

  // Reads [data, data + size) from pos_ on: done when all of it is read, needMore when a token
  // runs on past it (pos_ then at its start).
  Step scan(const char* data, std::size_t size, bool last);
  bool giveUp();
  Step scanOne();
  Step scanContent();
  Step scanText();
  Step scanTag();
  Step scanEndTag();
  Step scanOtherEndTag(const char* nameStart, std::string_view openName, const char*& q) const;
  Step scanStartTag();
  bool scanLeaf(const char* content, std::string_view name, std::string_view local);
  Step scanAttributes(const char*& q, const char* end, Attributes& attributes, bool& selfClosing);
  Step scanDeclaration();
  void push(std::string_view name, std::size_t localAt) {
    if (names_.size() - namesSize_ < name.size()) names_.resize(2 * (namesSize_ + name.size()));
    char* to = names_.data() + namesSize_;
    // A sheet's names are mostly one or two letters: copied in place, without a library call.
    switch (name.size()) {
      case 1:
        to[0] = name[0];
        break;
      case 2:
        std::memcpy(to, name.data(), 2);
        break;
      case 3:
        std::memcpy(to, name.data(), 3);
        break;
      default:
        std::memcpy(to, name.data(), name.size());
    }
    open_[depth_++] = {namesSize_, localAt};
    namesSize_ += name.size();
  }

  // The first piece of a block that a token cut by the previous one takes to be completed;
  // most tokens are far shorter.
  static constexpr std::size_t kFirstPiece = 256;

  SheetSink& sink_;
  // The block being read (the caller's, or held_ while a cut token is completed) and where in it
  // the scan is.
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::string held_;  // the token the previous block cut, from its start
  Place place_ = Place::start;
  bool spent_ = false;
  bool last_ = false;
  // The open elements: their names end to end in names_ (its first namesSize_ bytes), and where
  // each one and its part after the prefix start.
  struct Open {
    std::size_t begin = 0;
    std::size_t local = 0;  // from begin
  };
  std::vector<char> names_ = std::vector<char>(256);
  std::size_t namesSize_ = 0;
  std::array<Open, kMaxXmlDepth> open_{};
  std::size_t depth_ = 0;
  std::string text_;       // decoded text or attribute value
  std::string values_[3];  // decoded r, t, s attribute values
};

}  // namespace automation::readers
