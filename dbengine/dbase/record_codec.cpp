/*
 * Turns a table's fixed-length records into rows of values and back. For reading, the visible
 * fields are walked in row order; the reusing variant first tries a fast path that writes into the
 * slot's existing storage, and whatever that path declines goes to the general decoder, which also
 * raises the errors that name table, field and record. Writing takes two passes: the first checks
 * and stores the values and only notes the memos, the second appends those memos and puts their
 * block numbers into the record. Both directions share the header's field layout, the text codec
 * for the code page, and a memo file that may be absent.
 */
#include "dbengine/dbase/record_codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "dbengine/dbase/value_text.h"
#include "dbengine/status.h"
#include "platform/plain_number.h"

namespace dbengine::dbase {

namespace {

constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

// The field types that are memos in some flavor; the others never are.
constexpr bool mayBeMemo(char type) {
  // 'B' is a memo in one flavor and a plain double in another, so a true here still needs
  // isMemoField to confirm it. encodeField uses this as a cheap first test before that call.
  return type == 'M' || type == 'G' || type == 'P' || type == 'W' || type == 'B';
}

// Strips blanks and NUL bytes from both ends. The result is a view into the record buffer, so it
// holds only as long as those bytes do.
std::string_view trimmed(const unsigned char* p, int length) {
  std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// The block a memo field's digits name: 0 for none (blank), nullopt for text that is no number.
std::optional<std::uint32_t> memoBlock(std::string_view digits) {
  if (digits.empty()) return 0;
  std::uint32_t block = 0;
  // The target is unsigned, so a minus sign fails, as does a number above 4294967295. Digits
  // followed by something else, such as "12 7", stop early and fail the end check.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), block);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return block;
}

bool allZero(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

std::uint64_t readBe64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
std::uint64_t readLe64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void writeBe64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
void writeLe64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// dBASE 7 keeps doubles big-endian with the sign bit flipped (all bits for negatives), so that
// the bytes sort as the numbers do.
double decodeLevel7Double(const unsigned char* p) {
  // Undoes encodeLevel7Double: a set top bit marks a number that was positive, so only that bit is
  // cleared; otherwise every bit is inverted back. The bytes BF F0 followed by six zeros give
  // 3FF0000000000000, which is 1.0.
  std::uint64_t bits = readBe64(p);
  bits = (bits & 0x8000000000000000ull) ? bits & ~0x8000000000000000ull : ~bits;
  return std::bit_cast<double>(bits);
}
void encodeLevel7Double(unsigned char* p, double v) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  // Zero becomes 80 followed by seven zero bytes, so it stays distinct from the eight zero bytes
  // that stand for an empty field. -1.0 is BFF0000000000000 and goes out inverted as
  // 400FFFFFFFFFFFFF, which sorts below every positive number.
  bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
  writeBe64(p, bits);
}

// Yields a whole number without ever rounding: a value with a fraction, or one outside 64 bits,
// gives nullopt, and the caller turns that into its own refusal.
std::optional<std::int64_t> toInteger(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // The limit lies a little below 2^63 (about 9.223e18), so the cast that follows stays in
    // range; converting a larger double to a 64-bit integer would be undefined.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  const auto text = canonicalNumber(v);
  DecimalParts parts;
  if (!text || !splitDecimal(*text, parts) || !parts.fraction.empty()) return std::nullopt;
  std::int64_t out = 0;
  // The digits are put together again because from_chars accepts a leading minus but no plus, and
  // needs at least one digit, hence the "0" for an empty integer part.
  const std::string digits =
      (parts.negative ? "-" : "") + (parts.integer.empty() ? "0" : parts.integer);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> toDouble(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // Up to 2^53 every whole number has an exact double. Larger ones are refused altogether, even
    // those like 2^60 that a double could hold.
    if (std::llabs(*i) > (std::int64_t{1} << 53)) return std::nullopt;
    return static_cast<double>(*i);
  }
  const auto text = canonicalNumber(v);
  if (!text) return std::nullopt;
  double out = 0;
  // from_chars does not take a leading plus, so it is stepped over.
  const char* begin = text->data() + (text->front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text->data() + text->size(), out);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return out;
}

std::optional<DateTime> toDateTime(const Value& v) {
  if (const auto* dt = std::get_if<DateTime>(&v)) return *dt;
  // A plain date takes the default Time. The 'D' case of encodeField compares against the same
  // default when it accepts a DateTime as a date.
  if (const auto* d = std::get_if<Date>(&v)) return DateTime{*d, {}};
  return std::nullopt;
}

// Keeps millisecondsOf below one full day, which storedStamp demands when the stamp is read back.
// The latest time accepted is 23:59:59.999; a second of 60 is refused.
bool validTime(const Time& t) {
  return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60 && t.millisecond >= 0 && t.millisecond < 1000;
}

std::int64_t millisecondsOf(const Time& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

// The reverse of millisecondsOf, for less than one day of milliseconds: the hour is simply what
// remains and is not wrapped at 24. 3723004 leaves 4 ms, then 3723 s gives 3 s, 62 min gives 2
// min, and 1 hour is left.
Time timeOfMilliseconds(std::int64_t ms) {
  Time t;
  t.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  t.second = static_cast<int>(ms % 60);
  ms /= 60;
  t.minute = static_cast<int>(ms % 60);
  t.hour = static_cast<int>(ms / 60);
  return t;
}

// A logical field's byte: true, false, or nullopt for one not set ('?', blank or anything else).
std::optional<bool> storedTruth(unsigned char c) {
  switch (c) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
      return true;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      return false;
    default:
      return std::nullopt;
  }
}

// A time stamp that is not all zeros: Julian day and milliseconds, big-endian for level 7's '@',
// little-endian for FoxPro's 'T'; nullopt when they are no day and time.
std::optional<DateTime> storedStamp(char type, const unsigned char* p) {
  const bool level7 = type == '@';
  const std::int64_t day = level7 ? readBe32(p) : readLe32(p);
  const std::int64_t ms = level7 ? readBe32(p + 4) : readLe32(p + 4);
  const Date date = fromJulianDay(day);
  // The date is converted before the day is checked, but it is used only once this test passes.
  // 86399999 ms is the last moment of a day; 86400000 would already be the next midnight and is
  // refused.
  if (day < 1721426 || !isValidDate(date) || ms >= kMillisecondsPerDay) return std::nullopt;
  return DateTime{date, timeOfMilliseconds(ms)};
}

std::string typeLabel(const FieldInfo& f) {
  return f.desc.nativeType;
}

}  // namespace

RecordCodec::RecordCodec(const Header& header, const TextCodec& text, MemoFile* memo,
                         std::string tableName)
    : header_(header), text_(text), memo_(memo), tableName_(std::move(tableName)) {
  // visible_ and fields_ grow together: entry i of a row belongs to fields_[i] and to
  // header_.fields[visible_[i]]. Hidden fields appear in neither, so rows never carry them, yet
  // their bytes still take up room in the record.
  for (std::size_t i = 0; i < header_.fields.size(); ++i) {
    const auto& f = header_.fields[i];
    if (f.hidden) continue;
    visible_.push_back(static_cast<int>(i));
    FieldDesc d = f.desc;
    d.name = text_.toUtf8(f.name);
    fields_.push_back(std::move(d));
  }
}

void RecordCodec::fail(Status code, const FieldInfo& f, std::int64_t recordNumber,
                       const std::string& detail) const {
  // Always throws, and callers depend on that: they use an optional's value right after a failed
  // check has called this.
  throw EngineError::fromStatus(code, {tableName_ + ": field " + text_.toUtf8(f.name) +
                                       ", record " + std::to_string(recordNumber) + ": " + detail});
}

void RecordCodec::decode(const unsigned char* record, std::int64_t recordNumber, Row& row) const {
  row.resize(visible_.size());
  for (std::size_t i = 0; i < visible_.size(); ++i) {
    const FieldInfo& f = header_.fields[visible_[i]];
    // The extra 1 steps over the record's first byte, where encode puts the live mark; field
    // offsets count from the byte after it.
    row[i] = decodeField(f, record + 1 + f.offset, recordNumber);
  }
}

void RecordCodec::decodeReusing(const unsigned char* record, std::int64_t recordNumber,
                                Row& row) const {
  // Slots that were already in the row keep their values, and with them their string storage, for
  // decodeFieldFast to fill again.
  row.resize(visible_.size());
  for (std::size_t i = 0; i < visible_.size(); ++i) {
    const FieldInfo& f = header_.fields[visible_[i]];
    const unsigned char* p = record + 1 + f.offset;
    // The fast path leaves the slot untouched when it returns false, so decodeField starts from
    // the same bytes and its result replaces the old value.
    if (!decodeFieldFast(f, p, row[i])) row[i] = decodeField(f, p, recordNumber);
  }
}

// False means "not settled here", not "damaged": the caller must then ask decodeField. Whatever
// this does settle has to equal what decodeField would give, since a row may come through either
// path.
bool RecordCodec::decodeFieldFast(const FieldInfo& f, const unsigned char* p, Value& slot) const {
  switch (f.type) {
    case 'C':
    case 'V': {
      std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(f.length));
      while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
      if (!isAscii(s)) return false;  // ASCII reads the same in every code page
      holding<std::string>(slot).assign(s.data(), s.size());
      return true;
    }
    case 'N':
    case 'F': {
      std::string_view s = trimmed(p, f.length);
      // A field full of asterisks is what dBASE leaves when a number was too wide for its column;
      // it holds no value, so it reads as Null just like a blank one.
      if (s.empty() || s.find_first_not_of('*') == std::string_view::npos) {
        slot.emplace<Null>();
        return true;
      }
      if (s.front() == '+') s.remove_prefix(1);
      if (f.desc.type == FieldType::ftInteger || f.desc.type == FieldType::ftLargeint) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Text such as "12." stops from_chars at the point. decodeField then tries again with
        // splitDecimal before it calls the field corrupt.
        if (ec != std::errc() || end != s.data() + s.size()) return false;
        slot = v;
        return true;
      }
      if (f.desc.type == FieldType::ftFloat) {
        // Most stored numbers are short plain decimals, read exactly without the library.
        const bool negative = !s.empty() && s.front() == '-';
        if (const auto plain = platform::parsePlainDecimal(negative ? s.substr(1) : s)) {
          slot = negative ? -*plain : *plain;
          return true;
        }
        double v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size()) return false;
        slot = v;
        return true;
      }
      // A blank after the sign is not a plain decimal here: the general path judges it.
      const auto parts = s.empty() || s.front() == ' ' ? std::nullopt : splitDecimalViews(s);
      if (!parts) return false;
      std::string& text = holding<Decimal>(slot).text;
      text.clear();
      if (parts->negative) text += '-';
      if (parts->integer.empty())
        text += '0';
      else
        text.append(parts->integer);
      // Pads the fraction with zeros to the declared decimals but never shortens it: with two
      // decimals ".5" becomes "0.50", while "1.234" keeps all three digits. Taking the larger of
      // both lengths also keeps the subtraction below from wrapping around.
      const std::size_t places = std::max<std::size_t>(
          parts->fraction.size(), static_cast<std::size_t>(std::max(f.decimals, 0)));
      if (places > 0) {
        text += '.';
        text.append(parts->fraction);
        text.append(places - parts->fraction.size(), '0');
      }
      return true;
    }
    case 'D': {
      if (f.length != 8) return false;
      int digits[8];
      bool zero = true;
      for (int k = 0; k < 8; ++k) {
        // The digits are checked one by one so that the common case needs no string; "20240229"
        // gives 2024, 2 and 29.
        if (p[k] < '0' || p[k] > '9') return false;  // blanks and faults: decodeField decides
        digits[k] = p[k] - '0';
        zero = zero && digits[k] == 0;
      }
      if (zero) {
        slot.emplace<Null>();
        return true;
      }
      const Date d{digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3],
                   digits[4] * 10 + digits[5], digits[6] * 10 + digits[7]};
      if (!isValidDate(d)) return false;
      slot = d;
      return true;
    }
    case 'L':
      if (const auto truth = storedTruth(p[0]))
        slot = *truth;
      else
        slot.emplace<Null>();
      return true;
    case '@':
    case 'T': {
      if (allZero(p, 8)) {
        slot.emplace<Null>();
        return true;
      }
      const auto stamp = storedStamp(f.type, p);
      if (!stamp) return false;  // decodeField names the fault
      slot = *stamp;
      return true;
    }
    case 'M': {
      // A dBASE memo read into the slot's own text; anything unusual goes to decodeField.
      if (!memo_ || f.length != 10 || !isMemoField(header_.flavor, f)) return false;
      const auto block = memoBlock(trimmed(p, f.length));
      if (!block) return false;
      if (*block == 0) {
        slot.emplace<Null>();
        return true;
      }
      auto& text = holding<std::string>(slot);
      // A damaged memo throws from here instead of returning false, and the slot may by then have
      // lost its earlier value.
      memo_->readInto(*block, text);
      if (!isAscii(text)) text = text_.toUtf8(std::move(text));
      return true;
    }
    default:
      return false;
  }
}

// The full decoder, and the one that words the errors. Types settled by their letter return from
// the switch; the rest fall out of it to the memo test, then to the double, and last to raw bytes.
Value RecordCodec::decodeField(const FieldInfo& f, const unsigned char* p,
                               std::int64_t recordNumber) const {
  const bool fox = header_.flavor == Flavor::foxpro || header_.flavor == Flavor::visualFoxpro;
  switch (f.type) {
    case 'C':
    case 'V': {
      std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(f.length));
      while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
      return text_.toUtf8(s);
    }
    case 'N':
    case 'F': {
      std::string_view s = trimmed(p, f.length);
      if (s.empty() || s.find_first_not_of('*') == std::string_view::npos) return Null{};
      if (s.front() == '+') s.remove_prefix(1);
      if (f.desc.type == FieldType::ftInteger || f.desc.type == FieldType::ftLargeint) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size()) return v;
        // Second chance for a whole number that from_chars did not read to its end: it passes if
        // splitDecimal finds no fraction and the digits fit 64 bits.
        DecimalParts parts;
        if (splitDecimal(s, parts) && parts.fraction.empty()) {
          const std::string digits =
              (parts.negative ? "-" : "") + (parts.integer.empty() ? "0" : parts.integer);
          auto [e2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
          if (ec2 == std::errc() && e2 == digits.data() + digits.size()) return v;
        }
        fail(status::corruptTable, f, recordNumber,
             "\"" + std::string(s) + "\" is not a whole number");
      }
      if (f.desc.type == FieldType::ftFloat) {
        double v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size()) return v;
        fail(status::corruptTable, f, recordNumber, "\"" + std::string(s) + "\" is not a number");
      }
      DecimalParts parts;
      if (!splitDecimal(s, parts))
        fail(status::corruptTable, f, recordNumber, "\"" + std::string(s) + "\" is not a number");
      std::string text =
          (parts.negative ? "-" : "") + (parts.integer.empty() ? "0" : parts.integer);
      std::string fraction = parts.fraction;
      if (static_cast<int>(fraction.size()) < f.decimals) fraction.resize(f.decimals, '0');
      if (!fraction.empty()) text += "." + fraction;
      return Decimal{text};
    }
    case 'L':
      if (const auto truth = storedTruth(p[0])) return *truth;
      return Null{};
    case 'D': {
      std::string_view s = trimmed(p, f.length);
      if (s.empty() || s == "00000000") return Null{};
      auto d = parseDateText(std::string_view(reinterpret_cast<const char*>(p), 8));
      if (!d)
        fail(status::invalidStoredValue, f, recordNumber,
             "\"" + std::string(s) + "\" is not a date (YYYYMMDD)");
      return *d;
    }
    case 'I':
    case '+':
      // FoxPro stores plain little-endian integers, where four zero bytes are the number 0 and no
      // pattern is left for an empty value.
      if (fox) return static_cast<std::int64_t>(static_cast<std::int32_t>(readLe32(p)));
      if (allZero(p, 4)) return Null{};
      // Big-endian with the sign bit flipped: 5 is stored as 80 00 00 05 and -1 as 7F FF FF FF.
      // The number 0 is 80 00 00 00, which leaves four zero bytes free to mean Null.
      return static_cast<std::int64_t>(static_cast<std::int32_t>(readBe32(p) ^ 0x80000000u));
    case 'O':
      if (allZero(p, 8)) return Null{};
      return decodeLevel7Double(p);
    case '@':
    case 'T': {
      if (allZero(p, 8)) return Null{};
      const auto stamp = storedStamp(f.type, p);
      if (!stamp) fail(status::corruptTable, f, recordNumber, "the stored time stamp is invalid");
      return *stamp;
    }
    case 'Y':
      // The stored integer counts ten-thousandths: 123456 reads as 12.3456.
      return static_cast<double>(static_cast<std::int64_t>(readLe64(p))) / 10000.0;
    default:
      break;
  }
  // This test must come before the one for 'B' below, because isMemoField decides by flavor
  // whether such a field points to a memo or holds a double itself.
  if (isMemoField(header_.flavor, f)) {
    std::uint32_t block = 0;
    if (f.length == 4) {
      block = readLe32(p);
    } else {
      const std::string_view s = trimmed(p, f.length);
      const auto number = memoBlock(s);
      if (!number)
        fail(status::corruptTable, f, recordNumber,
             "\"" + std::string(s) + "\" is not a memo block number");
      block = *number;
    }
    // Checked before memo_, so a record whose memos are all empty can be read even without a memo
    // file.
    if (block == 0) return Null{};
    if (!memo_) fail(status::corruptMemo, f, recordNumber, "the memo file is missing");
    std::string data = memo_->read(block);
    // Only 'M' memos are text and go through the code page; the other memo types come back as the
    // bytes stored.
    if (f.type == 'M') return text_.toUtf8(std::move(data));
    return Bytes{std::move(data)};
  }
  if (f.type == 'B') {  // Visual FoxPro double
    return std::bit_cast<double>(readLe64(p));
  }
  // A type not handled above is returned whole, padding included. encodeField takes back only
  // bytes of exactly that length, so such a field survives a read and a write unchanged.
  return Bytes{std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(f.length))};
}

// Fills the whole record buffer, which must have room for header_.recordLength bytes. A value that
// is refused throws before any memo has been appended, so it leaves no stray blocks in the memo
// file, though the buffer may be half filled.
void RecordCodec::encode(const Row& row, std::int64_t recordNumber, unsigned char* record) const {
  if (row.size() != visible_.size())
    throw EngineError::fromStatus(status::fieldCountMismatch,
                                  {tableName_ + ": the row has " + std::to_string(row.size()) +
                                   " values for " + std::to_string(visible_.size()) + " fields"});
  // Blanks are the empty value of text, number, date and digit memo fields, so encodeField can
  // just return for a null there, and shorter texts are already padded.
  std::memset(record, ' ', header_.recordLength);
  record[0] = kRecordLive;
  // The memos of this record wait in a list that keeps its storage from record to record.
  auto& memos = memos_;
  std::size_t memoCount = 0;
  for (std::size_t i = 0; i < visible_.size(); ++i) {
    const FieldInfo& f = header_.fields[visible_[i]];
    if (memoCount == memos.size()) memos.emplace_back();
    // The entry is offered to each field in turn and counted only if encodeField sets memo.field.
    // A field that is no memo, or an empty memo, leaves it null and the next field gets the same
    // entry. The reference stays valid because the list grows only at the top of the loop.
    MemoPayload& memo = memos[memoCount];
    memo.field = nullptr;
    encodeField(f, row[i], recordNumber, record + 1 + f.offset, memo);
    if (memo.field) ++memoCount;
  }
  // The row has no values for hidden fields, so their blanks from above are replaced by zero
  // bytes.
  for (const auto& f : header_.fields)
    if (f.hidden) std::memset(record + 1 + f.offset, 0, f.length);
  // Every value fits: only now may memo blocks be written.
  for (std::size_t i = 0; i < memoCount; ++i) {
    MemoPayload& m = memos[i];
    // Checked to convert above; the memo file refuses a memo shorter than announced.
    const std::uint32_t block =
        m.convert
            ? memo_->append(
                  m.size, [this, &m](const MemoFile::Piece& put) { text_.fromUtf8(m.text(), put); })
            : memo_->append(m.text());
    unsigned char* p = record + 1 + m.field->offset;
    if (m.field->length == 4) {
      writeLe32(p, block);
    } else {
      // Ten characters hold the largest block number, 4294967295. The number is right-aligned:
      // block 37 in a ten-byte field becomes eight blanks and "37".
      char digits[10];
      const auto end = std::to_chars(digits, digits + sizeof digits, block).ptr;
      const auto count = static_cast<std::size_t>(end - digits);
      std::memset(p, ' ', m.field->length);
      std::memcpy(p + m.field->length - count, digits, count);
    }
    // The source points into the caller's row and must not outlive this call; clearing the owned
    // text keeps its storage for the next record.
    m.source = nullptr;
    m.owned.clear();
  }
}

// Checks one value and writes it at `p`, which the caller has already filled with blanks. A memo
// is only described in `memo`; its block number is not known until encode appends it.
void RecordCodec::encodeField(const FieldInfo& f, const Value& v, std::int64_t recordNumber,
                              unsigned char* p, MemoPayload& memo) const {
  const bool fox = header_.flavor == Flavor::foxpro || header_.flavor == Flavor::visualFoxpro;
  const bool null = isNull(v);
  auto notStorable = [&](const std::string& detail) {
    fail(status::valueNotStorable, f, recordNumber, detail);
  };
  // The value as the refusal shows it: at most 40 characters, never cut inside a character.
  auto shown = [&] {
    std::string text = valueAsText(v).value_or("");
    if (text.size() > 40) {
      // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). If a
      // two-byte character occupies bytes 39 and 40, the cut moves from 40 to 39 and the character
      // is dropped whole.
      std::size_t cut = 40;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text = text.substr(0, cut) + "...";
    }
    return "\"" + text + "\"";
  };
  auto unrepresentable = [&] {
    fail(status::codePageMismatch, f, recordNumber,
         shown() + " holds a character that code page " + std::to_string(text_.codePage()) +
             " cannot represent");
  };
  auto convertText = [&](const std::string& text) {
    auto bytes = text_.fromUtf8(text);
    if (!bytes) unrepresentable();
    return std::move(*bytes);
  };

  if (mayBeMemo(f.type) && isMemoField(header_.flavor, f)) {
    // A binary block number must be zeroed for "no memo": the blanks already there would read as
    // block 0x20202020. Digit fields can stay blank, since memoBlock takes that as 0.
    if (f.length == 4) std::memset(p, 0, 4);
    if (null) return;
    memo.field = &f;
    memo.source = nullptr;
    memo.convert = false;
    if (const auto* b = std::get_if<Bytes>(&v)) {
      // Points at the row's own data instead of copying it, which works because encode appends the
      // memo before it returns.
      memo.source = &b->data;
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      memo.source = text;
    } else {
      memo.owned = *valueAsText(v);
    }
    memo.size = memo.text().size();
    // Plain ASCII is the same in every code page we write: it goes out as it stands.
    if (f.type == 'M' && !std::holds_alternative<Bytes>(v) && !isAscii(memo.text())) {
      // Only measures the converted text, which also proves that every character can be converted.
      // The conversion itself happens piece by piece when encode appends the memo, so a long one
      // is not held twice.
      const auto size = text_.fromUtf8Size(memo.text());
      if (!size) unrepresentable();
      memo.convert = true;
      memo.size = *size;
    }
    if (!memo_) fail(status::corruptMemo, f, recordNumber, "the memo file is missing");
    // The end marker is plain ASCII, the same before and after conversion.
    if (!memo_->canHold(memo.text()))
      notStorable("a dBASE III memo cannot hold the character 0x1A");
    return;
  }

  switch (f.type) {
    case 'C':
    case 'V': {
      if (null) return;
      // The length counts bytes in the table's code page, not UTF-8: an accented letter of two
      // UTF-8 bytes takes one in a single-byte code page. Text that is too long is refused, never
      // cut.
      const auto put = [&](std::string_view bytes) {
        if (static_cast<int>(bytes.size()) > f.length)
          notStorable(shown() + ": a text of " + std::to_string(bytes.size()) +
                      " bytes does not fit " + typeLabel(f));
        std::memcpy(p, bytes.data(), bytes.size());
      };
      // Plain ASCII is the same in every code page we write: no conversion, no copy.
      if (const auto* text = std::get_if<std::string>(&v); text && isAscii(*text))
        return put(*text);
      if (const auto* dt = std::get_if<DateTime>(&v)) {
        // The commonest value that is no text, written without a string in between.
        char text[kDateTimeTextMax];
        return put(std::string_view(text, writeDateTimeText(*dt, text)));
      }
      // Raw bytes go in as they are, without any code page conversion.
      if (const auto* b = std::get_if<Bytes>(&v)) return put(b->data);
      if (std::holds_alternative<std::string>(v)) return put(convertText(*valueAsText(v)));
      return put(*valueAsText(v));  // a number, date or time: ASCII, the same in every code page
    }
    case 'N':
    case 'F': {
      if (null) return;
      // The commonest number, written right-aligned without a detour through text: 42 in a field
      // of five is three blanks and "42".
      if (const auto* i = std::get_if<std::int64_t>(&v); i && f.decimals == 0) {
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *i);
        const auto n = static_cast<int>(end - digits);
        if (n > f.length) notStorable(std::string(digits, end) + " does not fit " + typeLabel(f));
        std::memcpy(p + (f.length - n), digits, static_cast<std::size_t>(n));
        return;
      }
      // Two shortcuts for values that fit as they stand. A false from either is no refusal; the
      // general path below decides.
      if (const auto* dec = std::get_if<Decimal>(&v);
          dec && fitPlainDecimal(dec->text, f.length, f.decimals, p))
        return;
      if (const auto* d = std::get_if<double>(&v);
          d && fitFifteenDigits(*d, f.length, f.decimals, p))
        return;
      const auto text = canonicalNumber(v);
      DecimalParts parts;
      if (!text || !splitDecimal(*text, parts)) notStorable("the value is not a number");
      const auto fitted = fitNumeric(parts, f.length, f.decimals);
      if (!fitted) notStorable(shown() + " does not fit " + typeLabel(f) + " without rounding");
      std::memcpy(p, fitted->data(), fitted->size());
      return;
    }
    case 'L': {
      // Written as '?', which storedTruth reads back as neither true nor false.
      if (null) {
        p[0] = '?';
        return;
      }
      // Takes a bool, the integers 0 and 1, or one of eight words in upper or lower case. Another
      // number, such as 2, is refused rather than counted as true.
      std::optional<bool> b;
      if (const auto* x = std::get_if<bool>(&v))
        b = *x;
      else if (const auto* i = std::get_if<std::int64_t>(&v); i && (*i == 0 || *i == 1))
        b = *i == 1;
      else if (const auto* s = std::get_if<std::string>(&v)) {
        std::string u;
        for (char c : *s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (u == "T" || u == "Y" || u == "TRUE" || u == "1") b = true;
        if (u == "F" || u == "N" || u == "FALSE" || u == "0") b = false;
      }
      if (!b) notStorable("the value is not a truth value");
      p[0] = *b ? 'T' : 'F';
      return;
    }
    case 'D': {
      if (null) return;
      // A DateTime passes only when its time is the default one, so no time of day is lost
      // silently.
      std::optional<Date> d;
      if (const auto* x = std::get_if<Date>(&v))
        d = *x;
      else if (const auto* dt = std::get_if<DateTime>(&v); dt && dt->time == Time{})
        d = dt->date;
      else if (const auto* s = std::get_if<std::string>(&v))
        d = parseDateText(*s);
      if (!d || !isValidDate(*d)) notStorable("the value is not a date");
      int parts[3] = {d->year, d->month, d->day};
      int widths[3] = {4, 2, 2};
      // Fills the eight digits from the right, taking the lowest digit each time: 2024-02-09
      // writes 9, 0, then 2, 0, then 4, 2, 0, 2, which reads "20240209". The widths supply the
      // leading zeros.
      unsigned char* out = p + 8;
      for (int k = 2; k >= 0; --k)
        for (int w = 0; w < widths[k]; ++w, parts[k] /= 10)
          *--out = static_cast<unsigned char>('0' + parts[k] % 10);
      return;
    }
    case 'I':
    case '+': {
      if (null) {
        // Every pattern of a FoxPro integer is a number, so a null would come back as some value;
        // it is refused instead.
        if (fox) notStorable("the field cannot hold an empty value");
        std::memset(p, 0, 4);
        return;
      }
      const auto i = toInteger(v);
      if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
          *i > std::numeric_limits<std::int32_t>::max())
        notStorable("the value is not a 32-bit whole number");
      const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(*i));
      // Flipping the sign bit turns the smallest number, 80000000, into four zero bytes, which
      // decodeField reads as Null. That is why this one value is refused outside FoxPro.
      if (fox)
        writeLe32(p, bits);
      else if (bits == 0x80000000u)
        notStorable("the smallest 32-bit number is reserved for empty values");
      else
        writeBe32(p, bits ^ 0x80000000u);
      return;
    }
    case 'O': {
      if (null) {
        std::memset(p, 0, 8);
        return;
      }
      const auto d = toDouble(v);
      if (!d) notStorable("the value is not a number that a double holds exactly");
      encodeLevel7Double(p, *d);
      return;
    }
    case '@':
    case 'T': {
      if (null) {
        std::memset(p, 0, 8);
        return;
      }
      const auto dt = toDateTime(v);
      // Text is not parsed here: only a Date or a DateTime gets through toDateTime.
      if (!dt || !isValidDate(dt->date) || !validTime(dt->time))
        notStorable("the value is not a date and time");
      const auto day = static_cast<std::uint32_t>(toJulianDay(dt->date));
      const auto ms = static_cast<std::uint32_t>(millisecondsOf(dt->time));
      if (f.type == '@') {
        writeBe32(p, day);
        writeBe32(p + 4, ms);
      } else {
        writeLe32(p, day);
        writeLe32(p + 4, ms);
      }
      return;
    }
    case 'Y': {
      if (null) notStorable("the field cannot hold an empty value");
      const auto text = canonicalNumber(v);
      DecimalParts parts;
      // At most 14 digits before the point and 4 after it make 18 digits, which fit a signed
      // 64-bit integer. The from_chars below therefore needs no overflow check.
      if (!text || !splitDecimal(*text, parts) || parts.fraction.size() > 4 ||
          parts.integer.size() > 14)
        notStorable("the value does not fit a currency field without rounding");
      // Scales by 10000 in text, so no floating-point rounding creeps in: for -12.5 the pieces
      // "12", "5" and "000" give 125000, and the sign is applied last.
      std::string digits = (parts.integer.empty() ? "0" : parts.integer) + parts.fraction +
                           std::string(4 - parts.fraction.size(), '0');
      std::int64_t scaled = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), scaled);
      writeLe64(p, static_cast<std::uint64_t>(parts.negative ? -scaled : scaled));
      return;
    }
    case 'B': {  // Visual FoxPro double
      // Reached only where isMemoField said no; 'B' memos have already returned above. All 64 bits
      // hold a double here, so no pattern is set aside for null.
      if (null) notStorable("the field cannot hold an empty value");
      const auto d = toDouble(v);
      if (!d) notStorable("the value is not a number that a double holds exactly");
      writeLe64(p, std::bit_cast<std::uint64_t>(*d));
      return;
    }
    default: {
      if (null) return;
      const auto* b = std::get_if<Bytes>(&v);
      if (!b || static_cast<int>(b->data.size()) != f.length)
        notStorable("only raw bytes of the field's length can be stored in a field of type " +
                    std::string(1, f.type));
      std::memcpy(p, b->data.data(), b->data.size());
      return;
    }
  }
}

}  // namespace dbengine::dbase
