// Code pages of dBASE tables: the language-driver byte, the `.cpg` sidecar and iconv conversion.
//
// A code page is its Windows number (437, 850, 1252 ...); 65001 stands for UTF-8 and 28591..28599
// for ISO-8859-1..9, the sidecar names other tools write. Conversions go to and from UTF-8.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dbengine::dbase {

constexpr int kUtf8CodePage = 65001;

// The code page a language-driver byte stands for; nullopt for 0 and unknown bytes.
std::optional<int> codePageFromLdid(unsigned char ldid);
// The language-driver byte to write for a code page; 0 when dBASE has none (UTF-8).
unsigned char ldidFromCodePage(int codePage);
// Parses a `.cpg` sidecar or a LANGDRIVER setting ("1252", "CP866", "UTF-8", "ISO-8859-1",
// "DBWINUS0", "DB866RU0"); nullopt when it names nothing known.
std::optional<int> parseCodePageName(std::string_view text);
// The text written into a `.cpg` sidecar ("1252", "UTF-8").
std::string codePageSidecarText(int codePage);
// The iconv name ("CP1252", "UTF-8", "ISO-8859-1").
std::string iconvName(int codePage);
bool isSupportedCodePage(int codePage);
// Whether every byte is below 0x80: such text is the same in every code page we read or write.
bool isAscii(std::string_view s);

// Converts between one code page and UTF-8. Reading is lenient (bytes the code page does not
// define become U+FFFD); writing is strict.
class TextCodec {
 public:
  // Throws EngineError(unsupportedFormat) when iconv lacks the code page.
  explicit TextCodec(int codePage);
  ~TextCodec();
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;

  int codePage() const { return codePage_; }
  std::string toUtf8(std::string_view bytes) const;
  // As above; text that needs no conversion is moved rather than copied (long memos).
  std::string toUtf8(std::string&& bytes) const;
  // Returns nullopt when a character cannot be held by the code page (or the text is not UTF-8).
  std::optional<std::string> fromUtf8(std::string_view text) const;
  // Hands the converted text to `piece` in consecutive parts of at most some ten kilobytes (or
  // `text` itself when it needs no conversion), so a long text is never converted whole in
  // memory. Returns false when a character cannot be held; the parts handed out before then are
  // not the whole text.
  using Piece = std::function<void(std::string_view)>;
  bool fromUtf8(std::string_view text, const Piece& piece) const;
  // The size of the converted text; nullopt as fromUtf8 would give.
  std::optional<std::size_t> fromUtf8Size(std::string_view text) const;

 private:
  struct Handles;
  int codePage_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace dbengine::dbase
