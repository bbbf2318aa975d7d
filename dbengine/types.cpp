/*
 * Names field types and converts calendar dates to day numbers and back. The conversions are pure
 * integer arithmetic and check nothing themselves, so a date of doubtful origin has to pass
 * isValidDate before toJulianDay.
 */
#include "dbengine/types.h"

namespace dbengine {

const char* fieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::ftUnknown: return "ftUnknown";
    case FieldType::ftString: return "ftString";
    case FieldType::ftSmallint: return "ftSmallint";
    case FieldType::ftInteger: return "ftInteger";
    case FieldType::ftWord: return "ftWord";
    case FieldType::ftBoolean: return "ftBoolean";
    case FieldType::ftFloat: return "ftFloat";
    case FieldType::ftCurrency: return "ftCurrency";
    case FieldType::ftBCD: return "ftBCD";
    case FieldType::ftDate: return "ftDate";
    case FieldType::ftTime: return "ftTime";
    case FieldType::ftDateTime: return "ftDateTime";
    case FieldType::ftBytes: return "ftBytes";
    case FieldType::ftVarBytes: return "ftVarBytes";
    case FieldType::ftAutoInc: return "ftAutoInc";
    case FieldType::ftBlob: return "ftBlob";
    case FieldType::ftMemo: return "ftMemo";
    case FieldType::ftGraphic: return "ftGraphic";
    case FieldType::ftFmtMemo: return "ftFmtMemo";
    case FieldType::ftParadoxOle: return "ftParadoxOle";
    case FieldType::ftDBaseOle: return "ftDBaseOle";
    case FieldType::ftTypedBinary: return "ftTypedBinary";
    case FieldType::ftFixedChar: return "ftFixedChar";
    case FieldType::ftLargeint: return "ftLargeint";
  }
  // The switch has no default, which lets a compiler warn about an enumerator left out; this line
  // serves values outside the enumeration.
  return "ftUnknown";
}

bool isValidDate(const Date& d) {
  // The month is checked first because it indexes `days` below. February then gets 29 days in 2000
  // but 28 in 1900.
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  const int limit = days[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
  return d.day <= limit;
}

// Proleptic Gregorian calendar (Fliegel and Van Flandern).
std::int64_t toJulianDay(const Date& d) {
  // `a` is 1 for January and February, which moves them to the end of the previous year so that a
  // leap day comes last. For 2000-01-01, a = 1, y = 6799 and m = 10, giving day 2451545.
  const std::int64_t a = (14 - d.month) / 12;
  const std::int64_t y = d.year + 4800 - a;
  const std::int64_t m = d.month + 12 * a - 3;
  return d.day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

Date fromJulianDay(std::int64_t jd) {
  // Undoes toJulianDay by peeling off centuries (b), years (d) and March-based months (m). Day
  // 2451545 gives b = 67, d = 99, e = 306 and m = 10, hence 2000-01-01.
  const std::int64_t a = jd + 32044;
  const std::int64_t b = (4 * a + 3) / 146097;
  const std::int64_t c = a - 146097 * b / 4;
  const std::int64_t d = (4 * c + 3) / 1461;
  const std::int64_t e = c - 1461 * d / 4;
  const std::int64_t m = (5 * e + 2) / 153;
  Date out;
  out.day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  out.month = static_cast<int>(m + 3 - 12 * (m / 10));
  out.year = static_cast<int>(100 * b + d - 4800 + m / 10);
  return out;
}

}  // namespace dbengine
