#include "platform/plain_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

namespace {

std::string libraryFixed(double d, int places) {
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, places);
  EXPECT_TRUE(error == std::errc());
  return std::string(buffer, end);
}

// Written, it is the library's text; not written, it is not a whole count of the last place.
void expectFixedAsTheLibrary(double d, int places, bool& written) {
  char text[platform::kShortFixedMax];
  const std::size_t length = platform::shortFixed(d, places, text);
  written = length > 0;
  if (written) ASSERT_EQ(std::string(text, length), libraryFixed(d, places)) << d << " " << places;
}

TEST(ShortFixed, WritesWholeCountsOfTheLastPlaceAsTheLibrary) {
  struct Case {
    double value;
    int places;
    bool written;
  };
  const std::vector<Case> cases = {
      {0.0, 2, true},
      {-0.0, 2, true},
      {12.5, 2, true},
      {-12.5, 2, true},
      {0.01, 2, true},
      {-0.05, 3, true},
      {123456789012.34, 2, true},
      {999999999999999.0, 0, true},
      {1e15, 0, false},
      {0.5, 0, false},
      {1.0 / 3, 2, false},
      {0.001, 2, false},
      {1e-22, 22, true},
      {36527.04244212963, 11, false},  // sixteen digits
      {36527.0424421296, 10, true},
      {1.5, 23, false},
      {1.5, -1, false},
      {std::numeric_limits<double>::quiet_NaN(), 2, false},
      {std::numeric_limits<double>::infinity(), 2, false},
  };
  for (const Case& c : cases) {
    bool written = false;
    expectFixedAsTheLibrary(c.value, c.places, written);
    EXPECT_EQ(written, c.written) << c.value << " " << c.places;
  }
}

// Values nobody chose: counts of every size at every scale, their neighbours, and random bits.
TEST(ShortFixed, RandomValuesAreTheLibrarysTextOrLeftAlone) {
  std::mt19937_64 random(20261218);
  int written = 0;
  for (int i = 0; i < 300000; ++i) {
    const int places = static_cast<int>(random() % 23);
    const std::uint64_t limit = std::uint64_t{1} << (random() % 51 + 1);
    const double count = static_cast<double>(random() % limit);
    const double value = (random() & 1 ? -count : count) / std::pow(10.0, places);
    for (const double d : {value, std::nextafter(value, 1e300), std::nextafter(value, -1e300),
                           std::bit_cast<double>(random())}) {
      if (!std::isfinite(d)) continue;
      bool took = false;
      expectFixedAsTheLibrary(d, places, took);
      written += took ? 1 : 0;
    }
  }
  EXPECT_GT(written, 250000);  // the direct road is the common one
}

}  // namespace
