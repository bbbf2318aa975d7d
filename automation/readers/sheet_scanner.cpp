#include "automation/readers/sheet_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "automation/readers/xml_stream.h"

namespace automation::readers {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ASCII name characters; colons only inside a name (checked by the caller).
constexpr std::array<bool, 256> nameCharTable(bool first) {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  table['_'] = true;
  if (!first) {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    table['.'] = table['-'] = table[':'] = true;
  }
  return table;
}
constexpr auto kNameStart = nameCharTable(true);
constexpr auto kNameChar = nameCharTable(false);

// The end of the name starting at `p`, `end` when it may go on past the buffer, nullptr when
// there is no name the scanner reads. `local` is where the part after its last colon starts.
const char* nameEnd(const char* p, const char* end, const char*& local) {
  local = p;
  if (p == end) return end;
  if (!kNameStart[static_cast<unsigned char>(*p)]) return nullptr;
  const char* q = p + 1;
  for (; q < end && kNameChar[static_cast<unsigned char>(*q)]; ++q)
    if (*q == ':') local = q + 1;
  if (q < end && q[-1] == ':') return nullptr;
  return q;
}

bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the valid UTF-8 sequence of an XML character at `p` (a lead byte >= 0x80),
// or 0.
std::size_t utf8Length(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const std::size_t room = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < room && u[i] >= lo && u[i] <= hi;
  };
  const unsigned c0 = u[0];
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return cont(1) ? 2 : 0;
  if (c0 < 0xF0) {
    const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    if (c0 == 0xEF && u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)) return 0;  // U+FFFE/F
    return 3;
  }
  if (c0 < 0xF5) {
    const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code point of a numeric reference body ("#65", "#x41"), or nothing.
std::optional<std::uint32_t> numericReference(std::string_view body) {
  const bool hex = body.size() > 1 && body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (!isXmlChar(value)) return std::nullopt;
  return value;
}

// Appends what the reference at `p` ('&') stands for; the bytes it spans, or 0 when it is not
// one the scanner reads.
std::size_t decodeReference(const char* p, const char* end, std::string& out) {
  const char* limit = std::min(end, p + 16);
  const char* semi = std::find(p + 1, limit, ';');
  if (semi == limit) return 0;
  const std::string_view body(p + 1, static_cast<std::size_t>(semi - p - 1));
  if (body == "lt") {
    out += '<';
  } else if (body == "gt") {
    out += '>';
  } else if (body == "amp") {
    out += '&';
  } else if (body == "quot") {
    out += '"';
  } else if (body == "apos") {
    out += '\'';
  } else if (!body.empty() && body[0] == '#') {
    const auto code = numericReference(body);
    if (!code) return 0;
    appendUtf8(out, static_cast<char32_t>(*code));
  } else {
    return 0;
  }
  return static_cast<std::size_t>(semi - p + 1);
}

// Bytes that character data passes on unchanged in text and attribute values alike.
constexpr std::array<bool, 256> plainDataTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '&' && c != '<' && c != ']';
  return table;
}
constexpr auto kPlainData = plainDataTable();

// The first byte in [p, end) that character data does not pass on unchanged, or `quote` (pass
// '<' for text, which stops there anyway); `end` when there is none. Sixteen bytes at a time
// where the machine has the instructions: most runs of a sheet are plain and short.
const char* skipPlain(const char* p, const char* end, char quote) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  const __m128i quoteByte = _mm_set1_epi8(quote);
  // Signed bytes: below 0x20 are the control characters and, as negatives, every byte >= 0x80.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, bracket), _mm_cmplt_epi8(v, space)),
                     _mm_cmpeq_epi8(v, quoteByte)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlainData[static_cast<unsigned char>(*p)] && *p != quote) ++p;
  return p;
}

// Checks and decodes character data in [begin, end) as the parser would deliver it: references
// replaced, line ends normalised to '\n' (or every white space to ' ' in an attribute value).
// Sets `out` to a view of the input when nothing changed, else to `scratch`. False when the data
// is outside the subset.
bool decodeData(const char* begin, const char* end, bool attribute, std::string& scratch,
                std::string_view& out) {
  const char* copied = begin;
  bool changed = false;
  auto flush = [&](const char* upTo) {
    if (!changed) scratch.clear();
    changed = true;
    scratch.append(copied, upTo);
  };
  for (const char* p = begin; p < end;) {
    while (p < end && kPlainData[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80) {
      if (c == '&') {
        flush(p);
        const std::size_t length = decodeReference(p, end, scratch);
        if (length == 0) return false;
        p += length;
        copied = p;
      } else if (c == '<') {
        return false;
      } else if (c == ']' && !attribute && end - p >= 3 && p[1] == ']' && p[2] == '>') {
        return false;
      } else {
        ++p;
      }
    } else if (c == '\r' || (attribute && (c == '\n' || c == '\t'))) {
      flush(p);
      scratch += attribute ? ' ' : '\n';
      p += (c == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
      copied = p;
    } else if (c == '\n' || c == '\t') {
      ++p;
    } else if (c < 0x20) {
      return false;
    } else {
      const std::size_t length = utf8Length(p, end);
      if (length == 0) return false;
      p += length;
    }
  }
  if (!changed) {
    out = std::string_view(begin, static_cast<std::size_t>(end - begin));
  } else {
    scratch.append(copied, end);
    out = scratch;
  }
  return true;
}

bool sameBytes(const char* a, const char* b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// An attribute in the form almost every one of a sheet has: one space, an ASCII name, '=' and a
// value in double quotes with nothing in it to decode or check.
struct PlainAttribute {
  const char* name;
  const char* local;  // the name's part after its prefix
  const char* value;
  const char* valueEnd;  // the closing quote
};

// Reads the attribute at `p` (the byte after the tag's name or the previous attribute) when it
// has the plain form: true with `out` set. False when it has another form, or may go on past
// the buffer: the general road then reads it from `p` and decides.
bool readPlainAttribute(const char* p, const char* end, PlainAttribute& out) {
  if (end - p < 5 || p[0] != ' ' || !kNameStart[static_cast<unsigned char>(p[1])]) return false;
  const char* local = p + 1;
  const char* q = p + 2;
  for (; q < end && kNameChar[static_cast<unsigned char>(*q)]; ++q)
    if (*q == ':') local = q + 1;
  if (end - q < 3 || q[-1] == ':' || q[0] != '=' || q[1] != '"') return false;
  const char* valueEnd = skipPlain(q + 2, end, '"');
  if (valueEnd == end || *valueEnd != '"') return false;
  out = {p + 1, local, q + 2, valueEnd};
  return true;
}

}  // namespace

// The attributes of one start tag: each name once (a repeated one, or more than the scanner
// keeps track of, leaves the subset), and the values of r, t and s when the sink wants them.
class SheetScanner::Attributes {
 public:
  // `kind`: 0 when the sink wants no attribute, 1 for a row (r), 2 for a cell (r, t and s).
  explicit Attributes(int kind) : kind_(kind) {}

  // Notes the name [name, nameEnd) whose part after the prefix starts at `local`: false when it
  // leaves the subset, else true with the slot its value goes to (-1 for none).
  // Inlined: it runs for nearly every attribute of a sheet.
  [[gnu::always_inline]] bool add(const char* name, const char* local, const char* nameEnd,
                                  int& slot) {
    const auto size = static_cast<std::size_t>(nameEnd - name);
    if (count_ == std::size(seen_)) return false;
    for (std::size_t i = 0; i < count_; ++i)
      if (seen_[i].size == size && sameBytes(seen_[i].data, name, size)) return false;
    seen_[count_++] = {name, size};
    slot = nameEnd - local == 1 ? slotOf(*local) : -1;
    if (slot >= 0 && (present_ & (1u << slot)) != 0) slot = -1;  // the first one counts
    return true;
  }

  void set(int slot, std::string_view value) {
    wanted_[slot] = value;
    present_ |= 1u << slot;
  }
  const std::string_view* given(int slot) const {
    return (present_ & (1u << slot)) != 0 ? &wanted_[slot] : nullptr;
  }

 private:
  int slotOf(char local) const {
    if (kind_ == 0) return -1;
    if (local == 'r') return 0;
    if (kind_ == 2 && local == 't') return 1;
    if (kind_ == 2 && local == 's') return 2;
    return -1;
  }

  // Names seen so far; left uninitialized (an array of string_view would be cleared on every
  // tag) and read only below count_.
  struct SeenName {
    const char* data;
    std::size_t size;
  };
  SeenName seen_[32];
  std::size_t count_ = 0;
  int kind_;
  unsigned present_ = 0;
  std::string_view wanted_[3];
};

bool SheetScanner::feed(const char* data, std::size_t size, bool last) {
  if (spent_) return false;
  std::size_t from = 0;  // where this block is read in place
  if (!held_.empty()) {
    // The token the previous block cut, completed with as little of this block as it takes (at
    // the very start, the whole block: the declaration's end may lie far on).
    const std::size_t heldSize = held_.size();
    std::size_t taken = 0;
    pos_ = 0;
    for (std::size_t piece = std::max(heldSize, kFirstPiece);; piece *= 2) {
      const std::size_t more = place_ == Place::start ? size : std::min(piece, size - taken);
      held_.append(data + taken, more);
      taken += more;
      const bool whole = taken == size;
      if (scan(held_.data(), held_.size(), whole && last) == Step::leave) return giveUp();
      if (pos_ >= heldSize) {
        from = pos_ - heldSize;
        break;
      }
      if (whole) {  // still cut: wait for the next block
        held_.erase(0, pos_);
        return true;
      }
    }
    held_.clear();
  }
  pos_ = from;
  const Step step = scan(data, size, last);
  if (step == Step::leave) return giveUp();
  if (step == Step::needMore) held_.assign(data + pos_, size - pos_);
  return true;
}

bool SheetScanner::giveUp() {
  spent_ = true;
  return false;
}

SheetScanner::Step SheetScanner::scan(const char* data, std::size_t size, bool last) {
  data_ = data;
  size_ = size;
  last_ = last;
  for (;;) {
    if (pos_ == size_) return last && place_ != Place::epilog ? Step::leave : Step::done;
    Step step = Step::leave;
    if (place_ == Place::content) {
      step = scanContent();
    } else {
      const std::size_t before = pos_;
      step = scanOne();
      if (step == Step::done && pos_ - before > kMaxScanToken) step = Step::leave;
    }
    if (step == Step::done) continue;
    if (step == Step::needMore && !last && size_ - pos_ <= kMaxScanToken) return Step::needMore;
    return Step::leave;
  }
}

SheetScanner::Step SheetScanner::scanOne() {
  const char* begin = data_ + pos_;
  const char* end = data_ + size_;
  switch (place_) {
    case Place::start: {
      if (end - begin < 6 && !last_) return Step::needMore;
      if (end - begin >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) {
        pos_ += 3;
        begin += 3;
      }
      if (end - begin >= 6 && std::memcmp(begin, "<?xml", 5) == 0 && isSpace(begin[5]))
        return scanDeclaration();
      place_ = Place::prolog;
      return Step::done;
    }
    case Place::prolog:
    case Place::epilog: {
      const char* p = skipSpace(begin, end);
      pos_ = static_cast<std::size_t>(p - data_);
      if (p == end) return Step::done;
      if (*p != '<') return Step::leave;
      return scanTag();
    }
    case Place::content:
      return *begin == '<' ? scanTag() : scanText();
  }
  return Step::leave;
}

// The tokens of the content one after another, without going back to feed() for each: a sheet
// is almost all content.
SheetScanner::Step SheetScanner::scanContent() {
  while (place_ == Place::content && pos_ < size_) {
    const std::size_t before = pos_;
    const char* p = data_ + pos_;
    Step step = Step::leave;
    if (*p != '<') {
      step = scanText();
    } else if (size_ - pos_ < 2) {
      return Step::needMore;
    } else if (p[1] == '/') {
      step = scanEndTag();
    } else if (p[1] == '!' || p[1] == '?') {
      return Step::leave;
    } else {
      step = scanStartTag();
    }
    if (step != Step::done) return step;
    if (pos_ - before > kMaxScanToken) return Step::leave;
  }
  return Step::done;
}

SheetScanner::Step SheetScanner::scanText() {
  const char* begin = data_ + pos_;
  const char* end = data_ + size_;
  const char* lt = skipPlain(begin, end, '<');
  if (lt == end) return Step::needMore;
  std::string_view text(begin, static_cast<std::size_t>(lt - begin));
  if (*lt != '<') {  // something to decode or check
    lt = static_cast<const char*>(std::memchr(lt, '<', static_cast<std::size_t>(end - lt)));
    if (lt == nullptr) return Step::needMore;
    if (!decodeData(begin, lt, false, text_, text)) return Step::leave;
  }
  pos_ = static_cast<std::size_t>(lt - data_);
  sink_.characters(text);
  return Step::done;
}

SheetScanner::Step SheetScanner::scanTag() {
  const char* begin = data_ + pos_;
  const char* end = data_ + size_;
  if (end - begin < 2) return Step::needMore;
  if (begin[1] == '/') return place_ == Place::content ? scanEndTag() : Step::leave;
  if (begin[1] == '!' || begin[1] == '?' || place_ == Place::epilog) return Step::leave;
  return scanStartTag();
}

SheetScanner::Step SheetScanner::scanEndTag() {
  const char* begin = data_ + pos_;
  const char* end = data_ + size_;
  const Open& open = open_[depth_ - 1];
  const char* openName = names_.data() + open.begin;
  const std::size_t length = namesSize_ - open.begin;
  const char* nameStart = begin + 2;
  const char* q = nameStart + length;
  // Most end tags are the open element's name and '>' right after it.
  if (static_cast<std::size_t>(end - nameStart) <= length || *q != '>' ||
      !sameBytes(nameStart, openName, length)) {
    const Step step = scanOtherEndTag(nameStart, {openName, length}, q);
    if (step != Step::done) return step;
  }
  const std::string_view local(nameStart + open.local, length - open.local);
  namesSize_ = open.begin;
  --depth_;
  pos_ = static_cast<std::size_t>(q + 1 - data_);
  if (depth_ == 0) place_ = Place::epilog;
  sink_.endElement(local);
  return Step::done;
}

// An end tag in another form: white space before its '>', or a name other than the open
// element's (which leaves the subset). Out of line: it is rare, and inlined it would make the
// common end tag set up a larger frame.
[[gnu::noinline]] SheetScanner::Step SheetScanner::scanOtherEndTag(const char* nameStart,
                                                                   std::string_view openName,
                                                                   const char*& q) const {
  const char* end = data_ + size_;
  const char* local = nullptr;
  const char* nameStop = nameEnd(nameStart, end, local);
  if (nameStop == nullptr) return Step::leave;
  q = skipSpace(nameStop, end);
  if (q == end) return Step::needMore;
  if (*q != '>') return Step::leave;
  if (static_cast<std::size_t>(nameStop - nameStart) != openName.size() ||
      !sameBytes(nameStart, openName.data(), openName.size()))
    return Step::leave;
  return Step::done;
}

SheetScanner::Step SheetScanner::scanStartTag() {
  const char* begin = data_ + pos_;
  const char* end = data_ + size_;
  const char* nameStart = begin + 1;
  const char* localStart = nullptr;
  const char* q = nameEnd(nameStart, end, localStart);
  if (q == nullptr) return Step::leave;
  if (q == end) return Step::needMore;
  const std::string_view name(nameStart, static_cast<std::size_t>(q - nameStart));
  const std::string_view local(localStart, static_cast<std::size_t>(q - localStart));
  const int kind = is(local, "row") ? 1 : is(local, "c") ? 2 : 0;
  // About half the tags of a sheet (<v>, <is>, <t>) have no attributes, and most of those hold
  // just a plain text.
  if (kind == 0 && *q == '>') {
    if (depth_ >= static_cast<std::size_t>(kMaxXmlDepth)) return Step::leave;
    if (depth_ > 0 && scanLeaf(q + 1, name, local)) return Step::done;
    pos_ = static_cast<std::size_t>(q + 1 - data_);
    push(name, static_cast<std::size_t>(localStart - nameStart));
    place_ = Place::content;
    sink_.startOther(local);
    return Step::done;
  }
  Attributes attributes(kind);
  int slot = -1;
  for (PlainAttribute plain{}; readPlainAttribute(q, end, plain); q = plain.valueEnd + 1) {
    if (!attributes.add(plain.name, plain.local, plain.value - 2, slot)) return Step::leave;
    if (slot >= 0)
      attributes.set(slot, {plain.value, static_cast<std::size_t>(plain.valueEnd - plain.value)});
  }
  bool selfClosing = false;
  if (q != end && *q == '>') {
    ++q;
  } else if (const Step step = scanAttributes(q, end, attributes, selfClosing);
             step != Step::done) {
    return step;
  }
  if (depth_ >= static_cast<std::size_t>(kMaxXmlDepth)) return Step::leave;
  pos_ = static_cast<std::size_t>(q - data_);
  if (selfClosing) {
    if (depth_ == 0) place_ = Place::epilog;
  } else {
    push(name, static_cast<std::size_t>(localStart - nameStart));
    place_ = Place::content;
  }
  if (kind == 1) {
    sink_.startRow(attributes.given(0));
  } else if (kind == 2) {
    sink_.startCell(attributes.given(0), attributes.given(1), attributes.given(2));
  } else {
    sink_.startOther(local);
  }
  if (selfClosing) sink_.endElement(local);
  return Step::done;
}

// An element without attributes whose start tag ends just before `content`, when a plain text
// (or none) and its end tag in the simplest form follow within the block: reports it as the
// general road would, start, text and end, and moves past it. False, with nothing done, for
// anything else.
bool SheetScanner::scanLeaf(const char* content, std::string_view name, std::string_view local) {
  const char* end = data_ + size_;
  const char* lt = skipPlain(content, end, '<');
  const std::size_t length = name.size();
  if (lt == end || *lt != '<' || static_cast<std::size_t>(end - lt) < length + 3 || lt[1] != '/' ||
      lt[2 + length] != '>' || !sameBytes(lt + 2, name.data(), length))
    return false;
  const char* after = lt + 3 + length;
  // The general road bounds each token; the text is the only one that can be long.
  if (static_cast<std::size_t>(lt - content) > kMaxScanToken) return false;
  pos_ = static_cast<std::size_t>(after - data_);
  sink_.startOther(local);
  if (lt != content) sink_.characters({content, static_cast<std::size_t>(lt - content)});
  sink_.endElement(local);
  return true;
}

// The attributes of any form from `q` on, and the tag's end ('>' or "/>", past which `q` is
// left).
SheetScanner::Step SheetScanner::scanAttributes(const char*& q, const char* end,
                                                Attributes& attributes, bool& selfClosing) {
  int slot = -1;
  for (;;) {
    const char* afterPrevious = q;
    q = skipSpace(q, end);
    if (q == end) return Step::needMore;
    if (*q == '>') {
      ++q;
      return Step::done;
    }
    if (*q == '/') {
      if (q + 1 == end) return Step::needMore;
      if (q[1] != '>') return Step::leave;
      q += 2;
      selfClosing = true;
      return Step::done;
    }
    if (q == afterPrevious) return Step::leave;  // attributes are set apart by white space
    const char* attrStart = q;
    const char* attrLocalStart = nullptr;
    q = nameEnd(attrStart, end, attrLocalStart);
    if (q == nullptr) return Step::leave;
    if (q == end) return Step::needMore;
    const char* attrEnd = q;
    q = skipSpace(q, end);
    if (q == end) return Step::needMore;
    if (*q != '=') return Step::leave;
    q = skipSpace(q + 1, end);
    if (q == end) return Step::needMore;
    const char quote = *q;
    if (quote != '"' && quote != '\'') return Step::leave;
    const char* valueStart = q + 1;
    // A plain value ends at the first byte the scan stops at; any other is looked at again.
    const char* valueEnd = skipPlain(valueStart, end, quote);
    const bool plain = valueEnd != end && *valueEnd == quote;
    if (!plain) {
      valueEnd = static_cast<const char*>(
          std::memchr(valueStart, quote, static_cast<std::size_t>(end - valueStart)));
      if (valueEnd == nullptr) return Step::needMore;
    }
    if (!attributes.add(attrStart, attrLocalStart, attrEnd, slot)) return Step::leave;
    std::string_view value(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
    if (!plain && !decodeData(valueStart, valueEnd, true, slot >= 0 ? values_[slot] : text_, value))
      return Step::leave;
    if (slot >= 0) attributes.set(slot, value);
    q = valueEnd + 1;
  }
}

SheetScanner::Step SheetScanner::scanDeclaration() {
  const char* begin = data_ + pos_;
  const char* end = data_ + size_;
  const char* close = nullptr;
  for (const char* p = begin; p + 1 < end; ++p) {
    if (p[0] == '?' && p[1] == '>') {
      close = p;
      break;
    }
  }
  if (close == nullptr) return end - begin > 1024 ? Step::leave : Step::needMore;
  // Pseudo-attributes in their fixed order: version, then optionally encoding and standalone.
  const char* q = begin + 5;
  int order = 0;
  for (;;) {
    const char* afterPrevious = q;
    q = skipSpace(q, close);
    if (q == close) break;
    if (q == afterPrevious) return Step::leave;
    const char* nameStop = q;
    while (nameStop < close && kNameChar[static_cast<unsigned char>(*nameStop)]) ++nameStop;
    const std::string_view name(q, static_cast<std::size_t>(nameStop - q));
    q = skipSpace(nameStop, close);
    if (q == close || *q != '=') return Step::leave;
    q = skipSpace(q + 1, close);
    if (q == close || (*q != '"' && *q != '\'')) return Step::leave;
    const char* valueEnd = std::find(q + 1, close, *q);
    if (valueEnd == close) return Step::leave;
    const std::string_view value(q + 1, static_cast<std::size_t>(valueEnd - q - 1));
    q = valueEnd + 1;
    // Encoding names are matched without regard to case; "yes" and "no" are not.
    std::string encoding(value);
    std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    if (order == 0 && name == "version" && value == "1.0") {
      order = 1;
    } else if (order == 1 && name == "encoding" && encoding == "UTF-8") {
      order = 2;
    } else if (order >= 1 && order <= 2 && name == "standalone" &&
               (value == "yes" || value == "no")) {
      order = 3;
    } else {
      return Step::leave;
    }
  }
  if (order == 0) return Step::leave;
  pos_ = static_cast<std::size_t>(close + 2 - data_);
  place_ = Place::prolog;
  return Step::done;
}

}  // namespace automation::readers
