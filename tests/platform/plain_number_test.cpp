#include "platform/plain_number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double libraryValue(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_TRUE(error == std::errc() && end == text.data() + text.size()) << text;
  return value;
}

// Bit for bit, so that a zero's sign or a last-place difference counts.
void expectSameDouble(double actual, double expected, const std::string& text) {
  EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0)
      << text << ": " << actual << " against " << expected;
}

TEST(PlainDecimal, ReadsAsTheLibraryOrLeavesTheText) {
  struct Case {
    const char* text;
    bool read;  // whether the short road takes it
  };
  const std::vector<Case> cases = {
      {"0", true},
      {"000", true},
      {"7.", true},
      {".5", true},
      {"0.01000000000000000", true},
      {"0.00333333333333333", true},
      {"36527.04244212963", true},
      {"9007199254740992", true},
      {"900719925474099.2", true},
      {"16.67000000000000000", true},
      {"166.67000000000000000", true},      // twenty digits, fifteen of them zeros
      {"1000000000000000000000", false},    // more digits than 64 bits hold
      {"9007199254740993", false},          // past 2^53
      {"900719925474099.3", false},         // its digits past 2^53
      {"0.0000000000000000000001", false},  // 10^-22, in twenty-three digits
      {"12345678901234567890", false},      // twenty digits
      {"", false},
      {".", false},
      {"1.2.3", false},
      {"-1", false},
      {"+1", false},
      {"1e5", false},
      {" 1", false},
      {"1 ", false},
      {"1,5", false},
  };
  for (const Case& c : cases) {
    const auto value = platform::parsePlainDecimal(c.text);
    EXPECT_EQ(value.has_value(), c.read) << c.text;
    if (value) expectSameDouble(*value, libraryValue(c.text), c.text);
  }
}

// Texts nobody chose: random digits around a point, with runs of zeros at either end.
TEST(PlainDecimal, RandomDecimalsReadAsTheLibrary) {
  std::mt19937_64 random(20261218);
  std::uniform_int_distribution<int> digit(0, 9), length(1, 24), zeros(0, 6), coin(0, 1);
  int taken = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text(static_cast<std::size_t>(zeros(random)), '0');
    const int count = length(random);
    for (int d = 0; d < count; ++d) text += static_cast<char>('0' + digit(random));
    if (coin(random)) {
      text.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random), ".");
      text.append(static_cast<std::size_t>(zeros(random)), '0');
    }
    const auto value = platform::parsePlainDecimal(text);
    if (!value) continue;
    ++taken;
    expectSameDouble(*value, libraryValue(text), text);
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, 50000);  // the short road is taken for most short texts
}

}  // namespace
