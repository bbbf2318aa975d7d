/*
 * Converts text between UTF-8 and a dBASE table's code page, and translates code page numbers to
 * and from language-driver bytes and names. A number found from such a byte or name goes into a
 * TextCodec, which opens one iconv converter for each direction. Conversions first let pure ASCII
 * through unchanged and handle UTF-8 tables without iconv; the rest runs in pieces through a fixed
 * buffer. Reading replaces what it can't decode, while writing reports failure. The converters
 * carry state between calls even though the methods are const, so each conversion resets its
 * converter first, and one codec must not convert on two threads at once.
 */
#include "dbengine/dbase/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "dbengine/status.h"

namespace dbengine::dbase {

namespace {

struct LdidEntry {
  unsigned char ldid;
  int codePage;
};

// The first entry of a code page is the byte written for it.
constexpr LdidEntry kLdids[] = {
    {0x03, 1252}, {0x01, 437},  {0x02, 850},  {0x64, 852},  {0x65, 866}, {0xC8, 1250}, {0xC9, 1251},
    {0xCB, 1253}, {0xCA, 1254}, {0x7D, 1255}, {0x7E, 1256}, {0x66, 865}, {0x67, 861},  {0x6A, 737},
    {0x6B, 857},  {0x24, 860},  {0x50, 874},  {0x7B, 932},  {0x7A, 936}, {0x79, 949},  {0x78, 950},
    {0x57, 1252}, {0x58, 1252}, {0x59, 1252}, {0x08, 865},  {0x17, 865}, {0x13, 932},  {0x1F, 852},
    {0x22, 852},  {0x23, 852},  {0x40, 852},  {0x26, 866},  {0x4D, 936}, {0x4E, 949},  {0x4F, 950},
};

// Drops white space as well as upper-casing, so "cp 866" and a sidecar ending in a newline are
// still recognised.
std::string upper(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads digits up to the first other character: "866RU0" gives 866. No digits, or a number too
// large for int, gives nullopt.
std::optional<int> leadingNumber(std::string_view s) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr == s.data()) return std::nullopt;
  return value;
}

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte, narrowed below for four lead bytes. They reject overlong forms (E0
  // 80 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80).
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed; the test must precede the
  // reads of the following bytes.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// UTF-8 text with every ill-formed byte replaced by U+FFFD.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a good character after a broken lead survives: C3 41 becomes
      // U+FFFD and "A". A cut-off E2 82 becomes two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct IconvDeleter {
  void operator()(void* cd) const {
    if (cd) iconv_close(static_cast<iconv_t>(cd));
  }
};
using IconvHandle = std::unique_ptr<void, IconvDeleter>;

IconvHandle openIconv(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  // iconv_open signals failure with -1, not null. Turning it into null lets callers test the
  // handle and keeps the deleter from closing an invalid descriptor.
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(cd);
}

}  // namespace

std::optional<int> codePageFromLdid(unsigned char ldid) {
  for (const auto& e : kLdids)
    if (e.ldid == ldid) return e.codePage;
  return std::nullopt;
}

// Several bytes can share a code page, and the first in the table wins: 1252 gives 0x03, although
// 0x57 also reads as 1252.
unsigned char ldidFromCodePage(int codePage) {
  for (const auto& e : kLdids)
    if (e.codePage == codePage) return e.ldid;
  return 0;
}

// The order of the tests matters: "DBWIN..." must be caught before the general "DB" rule, which
// expects digits after the two letters. A number that is returned need not be one iconv knows;
// isSupportedCodePage tells that.
std::optional<int> parseCodePageName(std::string_view text) {
  const std::string s = upper(text);
  if (s.empty()) return std::nullopt;
  if (s == "UTF-8" || s == "UTF8" || s == "65001") return kUtf8CodePage;
  for (std::string_view prefix : {"ISO-8859-", "ISO8859-", "ISO8859_", "ISO8859"}) {
    // The bare "ISO8859" is tried last because it also begins the two forms before it: on
    // "ISO8859-1" it would leave "-1" and fail. With "ISO8859-" the rest is "1", giving 28591.
    if (s.rfind(prefix, 0) != 0) continue;
    const std::string rest = s.substr(prefix.size());
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return 28590 + (rest[0] - '0');
    return std::nullopt;
  }
  if (s.rfind("DBWIN", 0) == 0 || s == "ANSIINTL" || s == "ANSI") return 1252;
  if (s.rfind("DB", 0) == 0 && s.size() >= 5) {  // BDE names: DB437US0, DB866RU0 ...
    if (auto n = leadingNumber(std::string_view(s).substr(2, 3))) return *n;
    return std::nullopt;
  }
  if (s == "ANCYRR") return 1251;
  std::string_view rest = s;
  for (std::string_view prefix : {"ANSI", "CP", "OEM", "WINDOWS-", "IBM"})
    if (rest.rfind(prefix, 0) == 0) {
      rest.remove_prefix(prefix.size());
      break;
    }
  auto n = leadingNumber(rest);
  // Printing the number back shows whether it used up the whole rest: "1252" matches with four
  // characters, while "1252X" and "0437" differ in length and are refused.
  if (!n || std::to_string(*n).size() != rest.size()) return std::nullopt;
  return n;
}

std::string codePageSidecarText(int codePage) {
  if (codePage == kUtf8CodePage) return "UTF-8";
  if (codePage > 28590 && codePage < 28600) return "ISO-8859-" + std::to_string(codePage - 28590);
  return std::to_string(codePage);
}

std::string iconvName(int codePage) {
  if (codePage == kUtf8CodePage) return "UTF-8";
  if (codePage > 28590 && codePage < 28600) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

bool isSupportedCodePage(int codePage) {
  if (codePage <= 0) return false;
  return openIconv("UTF-8", iconvName(codePage)) != nullptr;
}

struct TextCodec::Handles {
  IconvHandle toUtf8;
  IconvHandle fromUtf8;
};

// For UTF-8 both handles stay null, so the conversion methods must branch on kUtf8CodePage before
// they use one.
TextCodec::TextCodec(int codePage) : codePage_(codePage), handles_(std::make_unique<Handles>()) {
  if (codePage != kUtf8CodePage) {
    handles_->toUtf8 = openIconv("UTF-8", iconvName(codePage));
    handles_->fromUtf8 = openIconv(iconvName(codePage), "UTF-8");
    if (!handles_->toUtf8 || !handles_->fromUtf8)
      throw EngineError::fromStatus(
          status::unsupportedFormat,
          {"Code page " + std::to_string(codePage) + " is not available"});
  }
}

// Defined here because the header only declares Handles, and unique_ptr needs the complete type to
// delete it.
TextCodec::~TextCodec() = default;

namespace {

constexpr std::size_t kPieceBytes = 16 << 10;

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string TextCodec::toUtf8(std::string_view bytes) const {
  if (isAscii(bytes)) return std::string(bytes);
  if (codePage_ == kUtf8CodePage) return repairUtf8(bytes);
  auto* cd = static_cast<iconv_t>(handles_->toUtf8.get());
  // Returns the converter to its initial state, which an earlier conversion may have left in the
  // middle of a sequence.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Converted through a small buffer, so the result takes what it needs and no more.
  std::string out;
  // Non-ASCII characters grow in UTF-8, so an eighth is added as a first estimate; the string
  // still grows when that is too little.
  out.reserve(bytes.size() + bytes.size() / 8);
  char buffer[kPieceBytes];
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Appended before the result is examined, since iconv may have converted good bytes before it
    // stopped. Those must come ahead of any replacement character.
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // A byte the code page leaves undefined (or a cut-off sequence): a replacement character.
    out += "\xEF\xBF\xBD";
    ++in;
    --inLeft;
  }
  return out;
}

// Ill-formed UTF-8 can't be moved as it stands, so it goes to the other overload to be repaired.
std::string TextCodec::toUtf8(std::string&& bytes) const {
  if (isAscii(bytes) || (codePage_ == kUtf8CodePage && validUtf8(bytes))) return std::move(bytes);
  return toUtf8(std::string_view(bytes));
}

bool TextCodec::fromUtf8(std::string_view text, const Piece& piece) const {
  if (isAscii(text)) {
    piece(text);
    return true;
  }
  if (codePage_ == kUtf8CodePage) {
    // The whole text is checked before any of it is handed out, unlike the iconv path below, which
    // may fail after some pieces.
    if (!validUtf8(text)) return false;
    piece(text);
    return true;
  }
  auto* cd = static_cast<iconv_t>(handles_->fromUtf8.get());
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[kPieceBytes];
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  // Runs in two phases: the input is converted, then a call with null input flushes what a
  // stateful encoding still owes. A full buffer repeats the current phase with an empty one.
  // Output of 40000 bytes in a single-byte code page arrives as pieces of 16384, 16384 and 7232.
  for (bool ending = false;;) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t done = ending ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                                    : iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    const bool full = done == static_cast<std::size_t>(-1) && errno == E2BIG;
    if (done == static_cast<std::size_t>(-1) && !full) return false;
    if (outPtr != buffer)
      piece(std::string_view(buffer, static_cast<std::size_t>(outPtr - buffer)));
    if (full) continue;
    if (ending) return true;
    ending = true;
  }
}

std::optional<std::string> TextCodec::fromUtf8(std::string_view text) const {
  std::string out;
  // On failure the parts already gathered are dropped, so a caller doesn't get half a text.
  if (!fromUtf8(text, [&out](std::string_view part) { out.append(part); })) return std::nullopt;
  return out;
}

std::optional<std::size_t> TextCodec::fromUtf8Size(std::string_view text) const {
  std::size_t size = 0;
  if (!fromUtf8(text, [&size](std::string_view part) { size += part.size(); })) return std::nullopt;
  return size;
}

bool isAscii(std::string_view s) {
  // Words at a time, the last one overlapping, no early exit: this runs over every text of every
  // record written and read, most of them short and all ASCII.
  const char* p = s.data();
  const std::size_t n = s.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // memcpy allows a read at any address, where a cast pointer would need alignment.
  const auto word = [p](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  if (n >= 8) {
    // The last eight bytes are read first, so the loop can stop short of them. With n = 11 this
    // covers bytes 3..10 and the loop adds 0..7; with n = 8 the loop doesn't run.
    std::uint64_t seen = word(n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      seen |= word(i);
      // True once every 4096 bytes, first at i = 4088, which keeps the branch rare.
      if ((i & 0xFF8) == 0xFF8 && (seen & kHighBits)) return false;  // a long text ends early
    }
    return (seen & kHighBits) == 0;
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    // For 4 to 7 bytes the two halves overlap: with n = 5 they cover 0..3 and 1..4.
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080U) == 0;
  }
  // Up to three bytes remain; an empty text leaves `seen` at 0 and counts as ASCII.
  unsigned char seen = 0;
  for (std::size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  return seen < 0x80;
}

}  // namespace dbengine::dbase
