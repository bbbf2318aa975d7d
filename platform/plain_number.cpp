#include "platform/plain_number.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace platform {

namespace {

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kExactDoubles = std::uint64_t{1} << 53;

std::optional<double> exactQuotient(std::uint64_t digits, std::size_t fractionDigits) {
  if (digits > kExactDoubles || fractionDigits >= std::size(kPowersOfTen)) return std::nullopt;
  return static_cast<double>(digits) / kPowersOfTen[fractionDigits];
}

// Up to 17 characters, most numbers of a sheet: every digit taken as it comes.
std::optional<double> shortDecimal(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::uint64_t digits = 0;
  auto readDigits = [&] {
    for (; p < end && static_cast<unsigned>(*p - '0') <= 9; ++p)
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
  };
  readDigits();
  const char* point = p;  // `end` when there is none
  if (p < end && *p == '.') {
    ++p;
    readDigits();
  }
  if (p != end) return std::nullopt;
  const bool hasPoint = point != end;
  const std::size_t digitCount = text.size() - (hasPoint ? 1 : 0);
  if (digitCount == 0) return std::nullopt;
  return exactQuotient(digits, hasPoint ? static_cast<std::size_t>(end - point - 1) : 0);
}

// Longer texts, such as a stored number's fifteen digits followed by zeros up to its width: the
// trailing zeros of the fraction only scale it and are dropped first.
std::optional<double> longDecimal(std::string_view text) {
  constexpr int kMaxDigits = 19;  // so that they fit 64 bits
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* stop = end;
  while (stop > begin && stop[-1] == '0') --stop;
  std::uint64_t digits = 0;
  int count = 0;
  const char* point = nullptr;
  for (const char* p = begin; p < stop; ++p) {
    const auto digit = static_cast<unsigned>(*p - '0');
    if (digit <= 9) {
      digits = digits * 10 + digit;
      if (++count > kMaxDigits) return std::nullopt;
    } else if (*p == '.' && point == nullptr) {
      point = p;
    } else {
      return std::nullopt;
    }
  }
  std::size_t fractionDigits = 0;
  if (point != nullptr) {
    fractionDigits = static_cast<std::size_t>(stop - point - 1);
  } else {
    // No point: the zeros were whole digits.
    for (const char* p = stop; p < end; ++p) {
      if (++count > kMaxDigits) return std::nullopt;
      digits *= 10;
    }
  }
  return exactQuotient(digits, fractionDigits);
}

}  // namespace

std::optional<double> parsePlainDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text.size() <= 17 ? shortDecimal(text) : longDecimal(text);
}

std::size_t shortFixed(double d, int places, char* out) {
  constexpr std::uint64_t kLimit = 1'000'000'000'000'000;
  if (places < 0 || places >= static_cast<int>(std::size(kPowersOfTen))) return 0;
  const double magnitude = d < 0 ? -d : d;
  const double power = kPowersOfTen[places];
  const double scaled = magnitude * power;
  if (!(scaled < static_cast<double>(kLimit))) return 0;  // also NaN
  const auto count = static_cast<std::uint64_t>(scaled + 0.5);
  // One rounding in the division: equal means `d` is the double nearest to count / 10^places.
  // The exact binary value then lies within 10^-places / 9 of that decimal (count < 10^15 <
  // 2^53 / 9), so rounding it to `places` decimals gives the decimal itself.
  if (count >= kLimit || static_cast<double>(count) / power != magnitude) return 0;
  char digits[24];
  const auto width =
      static_cast<int>(std::to_chars(digits, digits + sizeof digits, count).ptr - digits);
  char* p = out;
  if (std::signbit(d)) *p++ = '-';  // "-0.00" as well, as printf writes it
  const int integerDigits = width - places;
  if (integerDigits > 0) {
    std::memcpy(p, digits, static_cast<std::size_t>(integerDigits));
    p += integerDigits;
  } else {
    *p++ = '0';
  }
  if (places > 0) {
    *p++ = '.';
    if (integerDigits < 0) {
      std::memset(p, '0', static_cast<std::size_t>(-integerDigits));
      p += -integerDigits;
    }
    const int fromDigit = integerDigits > 0 ? integerDigits : 0;
    std::memcpy(p, digits + fromDigit, static_cast<std::size_t>(width - fromDigit));
    p += width - fromDigit;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace platform
