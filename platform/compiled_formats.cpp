/*
 * Reads the short date pattern once, in the constructor, into a list of steps, and replays that
 * list for each date. While addText and addPiece build the list, they add up the most bytes a date
 * can take; the constructor works out the same bound for times. putDate and putTime write through
 * a bare pointer without bounds checks, so these totals must never be smaller than what is
 * written. appendVia supplies a buffer of that size and appends the finished text to the caller's
 * string.
 */
#include "platform/compiled_formats.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Writers into a buffer with room enough; each returns the end of what it wrote.
char* putNumber(char* p, int n) {
  // The longest 32-bit int, "-2147483648", has 11 characters, so the limit of 12 is enough. No
  // terminating zero is written.
  return std::to_chars(p, p + 12, n).ptr;
}

// The last two decimal digits of |n|.
char* putTwoDigits(char* p, int n) {
  // The sign must go before the remainder is split: -5 % 100 is -5 and would give characters below
  // '0'. 2024 gives "24" and 7 gives "07".
  n = std::abs(n) % 100;
  p[0] = static_cast<char>('0' + n / 10);
  p[1] = static_cast<char>('0' + n % 10);
  return p + 2;
}

// |n| with at least four digits, "-" in front of a negative n.
char* putYear4(char* p, int n) {
  char digits[12];
  // The digits go to a scratch buffer first because the padding needs their count. 33 becomes
  // "0033", -33 becomes "-0033", and 12024 keeps its five digits.
  const char* end = std::to_chars(digits, digits + sizeof digits, std::abs(n)).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (n < 0) *p++ = '-';
  for (std::size_t i = length; i < 4; ++i) *p++ = '0';
  std::memcpy(p, digits, length);
  return p + length;
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Room for one number piece of a date or time: a sign and ten digits.
constexpr std::size_t kNumberRoom = 12;

// "AM " for a designator in front, " AM" for one behind; nothing on a 24-hour clock or for an
// empty designator.
std::string designatorPart(const RegionalSettings& settings, const std::string& designator,
                           bool before) {
  // The constructor calls this twice per designator, with `before` true and false. At most one
  // call returns text, so putTime can write both the front and the back part without asking which
  // applies.
  if (!settings.twelveHour || designator.empty() || settings.designatorBefore != before) return {};
  return before ? designator + " " : " " + designator;
}

}  // namespace

// Members are initialized in the order of their declaration, so timeRoom_ must stay declared after
// the separators and designator parts whose sizes it adds. Its four number pieces are hour,
// minute, second and thousandths.
CompiledDateTimeFormats::CompiledDateTimeFormats(const RegionalSettings& settings,
                                                 Precision precision)
    : timeSeparator_(settings.timeSeparator),
      decimalSeparator_(settings.decimalSeparator.empty() ? "." : settings.decimalSeparator),
      lossless_(precision == Precision::lossless),
      hourLeadingZero_(settings.hourLeadingZero),
      twelveHour_(settings.twelveHour),
      amBefore_(designatorPart(settings, settings.amDesignator, true)),
      amAfter_(designatorPart(settings, settings.amDesignator, false)),
      pmBefore_(designatorPart(settings, settings.pmDesignator, true)),
      pmAfter_(designatorPart(settings, settings.pmDesignator, false)),
      timeRoom_(std::max(amBefore_.size() + amAfter_.size(), pmBefore_.size() + pmAfter_.size()) +
                2 * timeSeparator_.size() + decimalSeparator_.size() + 4 * kNumberRoom) {
  // The same reading of the pattern as formatShortDate's, done once.
  const std::string& pattern = settings.shortDateFormat;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\'') {
      // Quoted text is copied without its quotes: for 'de' at position 0, close is 3 and the two
      // characters from position 1 are taken. Two quotes in a row give one apostrophe, and a quote
      // that is never closed takes the rest of the pattern.
      const std::size_t close = pattern.find('\'', i + 1);
      if (close == i + 1)
        addText("'");
      else
        addText(std::string_view(pattern).substr(
            i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
      i = close == std::string::npos ? pattern.size() : close + 1;
      continue;
    }
    // Equal letters are taken as one run, since the run's length chooses the form: "dd.MM.yyyy"
    // has runs of 2, 1, 2, 1 and 4.
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'd':
        addPiece(run == 1 ? Piece::day : Piece::day2);
        break;
      case 'M':
        addPiece(run == 1 ? Piece::month : Piece::month2);
        break;
      case 'y':
        // For 2005, "y" gives "5", "yy" gives "05" and three or more letters give "2005". Lossless
        // takes the last form for each of them.
        addPiece(run >= 3 || lossless_ ? Piece::year4 : run == 2 ? Piece::year2 : Piece::year);
        break;
      case 'g':
        break;  // era: none on a Gregorian calendar
      case '/':
        for (std::size_t n = 0; n < run; ++n) addText(settings.dateSeparator);
        break;
      default:
        addText(std::string(run, c));
        break;
    }
    i += run;
  }
}

void CompiledDateTimeFormats::addText(std::string_view text) {
  if (text.empty()) return;
  // A text step at the end of the list covers the last bytes of texts_, so neighbouring text can
  // be joined by raising its length alone.
  if (!dateSteps_.empty() && dateSteps_.back().piece == Piece::text) {
    dateSteps_.back().length += static_cast<std::uint32_t>(text.size());
  } else {
    // The offset is the size of texts_ before the new text is appended, so this must run ahead of
    // the append below.
    dateSteps_.push_back(Step{Piece::text, static_cast<std::uint32_t>(texts_.size()),
                              static_cast<std::uint32_t>(text.size())});
  }
  texts_ += text;
  dateRoom_ += text.size();
}

void CompiledDateTimeFormats::addPiece(Piece piece) {
  dateSteps_.push_back(Step{piece});
  // The same room is reserved for every kind of piece; even putYear4 with a sign and ten digits
  // stays below it.
  dateRoom_ += kNumberRoom;
}

char* CompiledDateTimeFormats::putDate(char* p, const DateParts& date) const {
  for (const Step& step : dateSteps_) {
    switch (step.piece) {
      case Piece::text:
        p = put(p, std::string_view(texts_).substr(step.offset, step.length));
        break;
      case Piece::day:
        p = putNumber(p, date.day);
        break;
      case Piece::day2:
        p = putTwoDigits(p, date.day);
        break;
      case Piece::month:
        p = putNumber(p, date.month);
        break;
      case Piece::month2:
        p = putTwoDigits(p, date.month);
        break;
      case Piece::year:
        // No padding here, unlike year2: 2007 gives "7" and 1999 gives "99".
        p = putNumber(p, std::abs(date.year) % 100);
        break;
      case Piece::year2:
        p = putTwoDigits(p, date.year);
        break;
      case Piece::year4:
        p = putYear4(p, date.year);
        break;
    }
  }
  return p;
}

char* CompiledDateTimeFormats::putTime(char* p, const TimeParts& time) const {
  int hour = time.hour;
  if (twelveHour_) {
    // Hours 0 and 12 both become 12, and 13 becomes 1.
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  // This tests the original hour, because midnight and noon are both 12 after the folding above.
  const bool morning = time.hour < 12;
  p = put(p, morning ? amBefore_ : pmBefore_);
  p = hourLeadingZero_ ? putTwoDigits(p, hour) : putNumber(p, hour);
  p = put(p, timeSeparator_);
  p = putTwoDigits(p, time.minute);
  p = put(p, timeSeparator_);
  p = putTwoDigits(p, time.second);
  if (lossless_ && time.millisecond != 0) {
    p = put(p, decimalSeparator_);
    // Three digits in two steps: 45 thousandths give "04" from 45 / 10 and then "5", together
    // "045". This needs a value from 0 to 999.
    p = putTwoDigits(p, time.millisecond / 10);
    *p++ = static_cast<char>('0' + time.millisecond % 10);
  }
  return put(p, morning ? amAfter_ : pmAfter_);
}

// Writes through a buffer on the stack when the longest text fits in it, else through a string of
// that length; either way one append.
template <typename Put>
void appendVia(std::string& out, std::size_t room, Put&& putText) {
  constexpr std::size_t kStackRoom = 128;
  if (room <= kStackRoom) {
    char text[kStackRoom];
    out.append(text, putText(text));
  } else {
    // The string is as long as the upper bound, not the text; the pointer returned by putText
    // marks where the text ends, and only that part is appended.
    std::string text(room, '\0');
    out.append(text.data(), putText(text.data()));
  }
}

void CompiledDateTimeFormats::appendDate(std::string& out, const DateParts& date) const {
  appendVia(out, dateRoom_, [&](char* p) { return putDate(p, date); });
}

void CompiledDateTimeFormats::appendTime(std::string& out, const TimeParts& time) const {
  appendVia(out, timeRoom_, [&](char* p) { return putTime(p, time); });
}

void CompiledDateTimeFormats::appendDateTime(std::string& out, const DateParts& date,
                                             const TimeParts& time) const {
  appendVia(out, dateRoom_ + 1 + timeRoom_, [&](char* p) {
    p = putDate(p, date);
    // A time of 00:00:00.250 is written only in lossless mode; in regional mode the date stands
    // alone.
    if (time.hour != 0 || time.minute != 0 || time.second != 0 ||
        (lossless_ && time.millisecond != 0)) {
      *p++ = ' ';
      p = putTime(p, time);
    }
    return p;
  });
}

}  // namespace platform
