// Choosing a reader for a file, the date systems and date detection by number format.
#include "automation/readers/sheet_reader.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>

namespace automation::readers {

// Returns the error instead of throwing it, so call sites write the throw themselves. An empty
// reason leaves out the colon.
ReadError cannotOpen(const std::filesystem::path& file, std::string_view reason) {
  std::string text = "'" + file.string() + "' cannot be opened";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return ReadError(text);
}

namespace {
std::atomic<StopRequest> stopRequest{nullptr};
}  // namespace

void setStopRequest(StopRequest request) {
  stopRequest.store(request);
}

bool stopRequested() {
  // The pointer is loaded once, so the null test and the call use the same function even if
  // another thread replaces it in between.
  const StopRequest request = stopRequest.load(std::memory_order_relaxed);
  return request != nullptr && request();
}

void throwIfStopRequested(const std::filesystem::path& file) {
  if (stopRequested()) throw cannotOpen(file, "reading was stopped");
}

namespace {

// The result keeps its dot, so "A.XLSX" gives ".xlsx", and a name without an extension gives an
// empty string. The cast matters because tolower is undefined for negative values.
std::string lowerExtension(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

enum class Magic { zip, compoundDocument, other };

// The kind of content by its first bytes; throws ReadError when the file cannot be read.
Magic sniffMagic(const std::filesystem::path& file) {
  std::error_code ec;
  // With an error code the query does not throw, so a missing file and an unreachable path both
  // end in the ReadError below.
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw cannotOpen(file, "the file does not exist or is not a regular file");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw cannotOpen(file, "the file cannot be read");
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  static constexpr std::array<unsigned char, 8> kCompound{0xD0, 0xCF, 0x11, 0xE0,
                                                          0xA1, 0xB1, 0x1A, 0xE1};
  // PK 3 4 opens a zip with entries; PK 5 6 is the end record that an empty archive starts with.
  if (got >= 4 && head[0] == 'P' && head[1] == 'K' &&
      ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6))) {
    return Magic::zip;
  }
  if (got == 8 && head == kCompound) return Magic::compoundDocument;
  return Magic::other;
}

}  // namespace

// Content decides before the extension: a zip named .xls goes to the .xlsx reader, and a compound
// document named .xlsx to the .xls reader. Only a file with neither signature is judged by its
// name, and what is left is read as text.
std::unique_ptr<SheetReader> openSheetReader(const std::filesystem::path& file) {
  const Magic magic = sniffMagic(file);
  if (magic == Magic::zip) return openXlsxReader(file);
  const std::string ext = lowerExtension(file);
  // The .xls reader also names the older Excel formats that are not compound documents.
  if (magic == Magic::compoundDocument || ext == ".xls") return openXlsReader(file);
  if (ext == ".xlsx" || ext == ".xlsm") {
    throw cannotOpen(file, "the file format or file extension is not valid");
  }
  return openTextReader(file, ext == ".csv" ? 0 : '\t');
}

// ---- dates -------------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end and lets one formula
  // give the month starts. January and February therefore belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years too. For 1899-12-30 the era
  // is 4, yoe 299, doy 304 and doe 109511, so the result is 584388 + 109511 - 719468 = -25569.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days from the day count before dividing by 365, so the last day of a leap
  // year is not taken for the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: 0 is March and 10 is January, hence the shift back and the extra
  // year for months 1 and 2.
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// Serials from 61 on count straight from this day: 61 is 1900-03-01. Lower ones are off by one
// because the date system contains a 1900-02-29 that never existed.
const std::int64_t kEpoch1900 = daysFromCivil(1899, 12, 30);
constexpr std::int64_t kMsPerDay = 86400000;
constexpr double kMaxSerial = 2958466;  // 10000-01-01

}  // namespace

CivilDateTime civilFromSerial(double serial) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(serial >= 0 && serial < kMaxSerial)) {
    throw std::out_of_range("date serial out of range");
  }
  // Rounding to whole milliseconds comes before the split, so a time just short of midnight
  // carries into the next day instead of giving 24 hours. For 45292.75 this leaves day 45292 and
  // 64800000 ms, which is 2024-01-01 18:00.
  const auto totalMs = static_cast<std::int64_t>(std::llround(serial * kMsPerDay));
  const std::int64_t days = totalMs / kMsPerDay;
  std::int64_t ms = totalMs % kMsPerDay;
  CivilDateTime out;
  if (days == 60) {
    out.year = 1900, out.month = 2, out.day = 29;
  } else {
    // Below the invented day the calendar is shifted by one: serial 1 becomes epoch + 2, which is
    // 1900-01-01.
    civilFromDays(kEpoch1900 + days + (days < 60 ? 1 : 0), out.year, out.month, out.day);
  }
  out.hour = static_cast<int>(ms / 3600000);
  ms %= 3600000;
  out.minute = static_cast<int>(ms / 60000);
  ms %= 60000;
  out.second = static_cast<int>(ms / 1000);
  out.millisecond = static_cast<int>(ms % 1000);
  return out;
}

double serialFromCivil(const CivilDateTime& v) {
  std::int64_t days = 0;
  // This date must be caught first, since daysFromCivil would count it as March 1.
  if (v.year == 1900 && v.month == 2 && v.day == 29) {
    days = 60;
  } else {
    days = daysFromCivil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day)) -
           kEpoch1900;
    // Undoes the shift of civilFromSerial: 1900-01-01 lies 2 days after the epoch and becomes 1,
    // while 1900-03-01 stays at 61. 1899-12-31 becomes 0, the earliest date accepted.
    if (days < 61) --days;
  }
  if (days < 0 || days >= static_cast<std::int64_t>(kMaxSerial)) {
    throw std::out_of_range("date out of range");
  }
  const std::int64_t ms = ((v.hour * 60LL + v.minute) * 60 + v.second) * 1000 + v.millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

// A result of none means only that the id by itself does not mark a date; the format's code may
// still do so.
DateKind dateKindOfBuiltinFormat(int id) {
  if (id >= 14 && id <= 17) return DateKind::date;
  if (id >= 18 && id <= 21) return DateKind::time;
  if (id == 22) return DateKind::dateTime;
  if (id >= 45 && id <= 47) return DateKind::time;
  return DateKind::none;
}

namespace {

// Only the text is folded, so prefix must be in lower case. The position must not exceed the
// text's length, or the subtraction would wrap.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

// "[h]", "[mm]", "[ss]": elapsed-time brackets; everything else in brackets is a colour,
// condition or locale tag.
bool isElapsedBracket(std::string_view inner) {
  if (inner.empty()) return false;
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(inner[0])));
  if (first != 'h' && first != 'm' && first != 's') return false;
  // A repeated letter is required, so "[magenta]" starts like minutes but is rejected at its
  // second letter.
  for (char c : inner) {
    if (std::tolower(static_cast<unsigned char>(c)) != first) return false;
  }
  return true;
}

}  // namespace

// Scans for date and time letters while skipping whatever is shown literally, and settles the
// meaning of "m" only at the end. "yyyy-mm-dd" is a date, "mm:ss" a time, "d hh:mm" both, and
// "[Red]0.00" none.
DateKind dateKindOfFormatCode(std::string_view code) {
  bool date = false, time = false, month = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // only the first section decides
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      // An unclosed quote or bracket ends the scan, and the letters found so far decide.
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is a literal, a spacing or a fill character
      continue;
    }
    if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      if (isElapsedBracket(code.substr(i + 1, close - i - 1))) time = true;
      i = close;
      continue;
    }
    // Must come before the single letters, or the "m" in "am/pm" would count as a month. The
    // loop's own increment skips the fifth character.
    if (startsWithNoCase(code, i, "am/pm")) {
      time = true;
      i += 4;
      continue;
    }
    if (startsWithNoCase(code, i, "a/p")) {
      time = true;
      i += 2;
      continue;
    }
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'd':
      case 'y':
        date = true;
        break;
      case 'h':
      case 's':
        time = true;
        break;
      case 'm':
        month = true;
        break;
      default:
        break;
    }
  }
  // An "m" is a month beside days or years or alone, a minute beside hours or seconds only.
  if (month && !time) date = true;
  if (date && time) return DateKind::dateTime;
  if (date) return DateKind::date;
  if (time) return DateKind::time;
  return DateKind::none;
}

}  // namespace automation::readers
