#include "platform/plain_number.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace platform {

std::optional<double> parsePlainDecimal(std::string_view text) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t kExactDoubles = std::uint64_t{1} << 53;
  constexpr int kMaxDigits = 19;  // whole numbers of this many digits fit 64 bits
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* point = std::find(begin, end, '.');
  // The fraction's trailing zeros only scale it.
  const char* fractionEnd = end;
  if (point != end)
    while (fractionEnd > point + 1 && fractionEnd[-1] == '0') --fractionEnd;
  std::uint64_t digits = 0;
  int significant = 0;  // digits from the first one other than zero on
  const auto read = [&](const char* from, const char* to) {
    for (; from < to; ++from) {
      const auto digit = static_cast<unsigned>(*from - '0');
      if (digit > 9) return false;
      digits = digits * 10 + digit;
      significant += digits != 0 ? 1 : 0;
      if (significant > kMaxDigits) return false;
    }
    return true;
  };
  if (!read(begin, point)) return std::nullopt;
  std::size_t fractionDigits = 0;
  if (point != end) {
    if (!read(point + 1, fractionEnd)) return std::nullopt;
    fractionDigits = static_cast<std::size_t>(fractionEnd - point - 1);
  }
  const bool anyDigit = end - begin > (point != end ? 1 : 0);
  if (!anyDigit) return std::nullopt;
  if (digits == 0) fractionDigits = 0;
  if (digits > kExactDoubles || fractionDigits >= std::size(kPowersOfTen)) return std::nullopt;
  return static_cast<double>(digits) / kPowersOfTen[fractionDigits];
}

}  // namespace platform
