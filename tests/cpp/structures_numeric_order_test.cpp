// The exact side of the numeric order: numbers that no key represents (big
// ints, rationals) compare by value where their keys tie, and rationals take
// the largest key not above them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/core/structures/numeric_order.h"

namespace kavrel {
namespace {

// Big-endian bytes of a magnitude without leading zero byte.
std::string bytes_of(unsigned __int128 v) {
  // Takes the lowest byte off and puts it in front of the earlier ones: 0x0103 gives 03, then 01
  // 03. Zero gives an empty string.
  std::string out;
  for (; v != 0; v >>= 8) out.insert(out.begin(), static_cast<char>(v & 0xFF));
  return out;
}

// ±numerator / denominator (denominator 1: an integer), key left unset: only
// the exact comparison reads these.
BigIntValue exact(bool negative, unsigned __int128 numerator, unsigned __int128 denominator = 1) {
  BigIntValue b;
  // The numerator's bytes come first and the denominator's follow in the same string;
  // denominator_size tells where to cut. 7/2 is the bytes 07 02 with a size of 1.
  std::string parts = bytes_of(numerator);
  if (denominator != 1) {
    const std::string d = bytes_of(denominator);
    parts += d;
    b.denominator_size = static_cast<uint32_t>(d.size());
  }
  b.magnitude = std::make_shared<const std::string>(std::move(parts));
  b.negative = negative;
  b.exact = false;
  return b;
}

// The cast comes before the shift: shifting a 64-bit value by 64 is undefined. This is the least
// integer whose magnitude takes nine bytes.
constexpr unsigned __int128 k2to64 = static_cast<unsigned __int128>(1) << 64;

struct CompareCase {
  const char* what;
  BigIntValue a, b;
  int order;
};

TEST(NumericOrder, ExactValuesCompareAsNumbers) {
  // The last case is out of reach of rounded arithmetic: cross-multiplied, it compares 2^128 -
  // 2^65 + 1 with 2^128 - 2^65 - 3, which differ by 4.
  const std::vector<CompareCase> cases = {
      {"2^64 < 2^64 + 1", exact(false, k2to64), exact(false, k2to64 + 1), -1},
      {"2^64 + 1 > 2^64", exact(false, k2to64 + 1), exact(false, k2to64), 1},
      {"-2^64 < 2^64", exact(true, k2to64), exact(false, k2to64), -1},
      {"-(2^64 + 1) < -2^64", exact(true, k2to64 + 1), exact(true, k2to64), -1},
      {"2^65 > 2^64 + 255 (longer magnitude)", exact(false, 2 * k2to64), exact(false, k2to64 + 255),
       1},
      {"1/3 < 1/2", exact(false, 1, 3), exact(false, 1, 2), -1},
      {"-1/3 > -1/2", exact(true, 1, 3), exact(true, 1, 2), 1},
      {"2/3 == 2/3", exact(false, 2, 3), exact(false, 2, 3), 0},
      {"7/2 > 3", exact(false, 7, 2), exact(false, 3), 1},
      {"3 < 7/2", exact(false, 3), exact(false, 7, 2), -1},
      {"(2^64 + 1)/2^64 > 1", exact(false, k2to64 + 1, k2to64), exact(false, 1), 1},
      {"(2^64 - 1)/(2^64 + 1) > (2^64 - 3)/(2^64 - 1)", exact(false, k2to64 - 1, k2to64 + 1),
       exact(false, k2to64 - 3, k2to64 - 1), 1},
  };
  for (const CompareCase& c : cases) {
    const int got = compare_big(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test asks for its sign and not its size.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.what;
  }
}

TEST(NumericOrder, TiesAmongOneKeyPutInexactNumbersAboveTheKey) {
  const BigIntValue low = exact(false, k2to64 + 1);
  const BigIntValue high = exact(false, k2to64 + 3);
  // A null pointer stands for the number that the key itself represents; a value given lies above
  // it. So null against a value is below, and two values compare exactly.
  struct Case {
    const char* what;
    const BigIntValue* stored;
    const BigIntValue* operand;
    int order;
  } cases[] = {
      {"both the key itself", nullptr, nullptr, 0},
      {"stored is the key, operand above it", nullptr, &low, -1},
      {"stored above the key, operand the key", &low, nullptr, 1},
      {"both above, stored lower", &low, &high, -1},
      {"both above, stored higher", &high, &low, 1},
      {"both above, equal", &low, &low, 0},
  };
  for (const Case& c : cases) {
    const int got = tie_order(c.stored, c.operand);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.what;
  }
}

TEST(NumericOrder, IntervalsOfRangesMoveStrictBoundsInward) {
  const NumKey one = NumKey::of_int(1);
  const NumKey two = NumKey::of_int(2);
  // Intervals hold both their ends, so a strict bound moves by one: (1, 2) becomes w1 + 1 to w2 -
  // 1. An open side takes 0 or the greatest 128-bit value.
  const unsigned __int128 w1 = KeyInterval::wide(one);
  const unsigned __int128 w2 = KeyInterval::wide(two);
  struct Case {
    const char* what;
    KeyRange range;
    unsigned __int128 lo, hi;
  } cases[] = {
      {"[1, 2]", {one, two, true, true}, w1, w2},
      {"(1, 2)", {one, two, false, false}, w1 + 1, w2 - 1},
      {"[1, open)", {one, std::nullopt, true, true}, w1, ~static_cast<unsigned __int128>(0)},
      {"(open, 2)", {std::nullopt, two, true, false}, 0, w2 - 1},
  };
  for (const Case& c : cases) {
    const KeyInterval i = interval_of(c.range);
    EXPECT_TRUE(i.lo == c.lo && i.hi == c.hi) << c.what;
  }
  // Moving this strict bound down by one would wrap round to the greatest value and let every key
  // in; the interval has to come out with lo above hi instead.
  const KeyRange below_least{std::nullopt, NumKey{0, 0}, true, false};
  const KeyInterval none = interval_of(below_least);
  EXPECT_GT(none.lo, none.hi) << "nothing lies below the least key";
}

// x = 2^e * (m / 2^63) for the 64 bits m of x from its leading one.
TEST(NumericOrder, RationalKeysAgreeWithDoublesAndStayBelowInexactNumbers) {
  const double values[] = {0.75, 1.0, 3.5, 1e-300, 123456.789, 1e300};
  for (double x : values) {
    int exp2 = 0;
    const double frac = std::frexp(x, &exp2);  // x = frac * 2^exp2, frac in [0.5, 1)
    // m / 2^63 lies in [1, 2) while frac lies in [0.5, 1), so the exponent drops by one. For 3.5,
    // frac is 0.875 and exp2 is 2: e is 1, m is 7 * 2^61, and 2 * 1.75 is 3.5 again.
    const int64_t e = exp2 - 1;
    const auto m = static_cast<uint64_t>(std::ldexp(frac, 64));
    for (bool negative : {false, true}) {
      const double v = negative ? -x : x;
      EXPECT_EQ(NumKey::of_rational(negative, e, m, true), NumKey::of_double(v)) << v;
      // A number a little beyond |v| keys as the largest key not above it.
      const NumKey beyond = NumKey::of_rational(negative, e, m, false);
      if (negative) {
        // Beyond a negative v means below it, so the key drops under that of v; keys are finer
        // than doubles, which leaves room above the next double down.
        EXPECT_LT(beyond, NumKey::of_double(v)) << v;
        EXPECT_GT(beyond, NumKey::of_double(std::nextafter(v, -INFINITY))) << v;
      } else {
        EXPECT_EQ(beyond, NumKey::of_double(v)) << v;
      }
    }
  }
}

}  // namespace
}  // namespace kavrel
