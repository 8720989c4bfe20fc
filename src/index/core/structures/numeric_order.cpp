// Key encodings and exact comparison of the numeric order.
#include "index/core/structures/numeric_order.h"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace kavrel {

// Layout of a key: E (12 bits) = 0x800 + biased exponent for positives,
// mirrored to 0xFFF - (0x800 + exponent) for negatives; M = the significand
// with an explicit leading 1, bitwise complemented for negatives so that a
// larger magnitude sorts lower. Zero sits alone at (0x800, 0).
//
// Subnormal doubles (exponent field 0) have no leading 1. Positive ones use
// E = 0x800 (zero's exponent slot) with M = fraction << 11, which is non-zero,
// so they sit strictly above zero (0x800, 0) and strictly below the smallest
// normal (0x801, 2^63), ordered by fraction, i.e. by value. Negative ones use
// the mirror E = 0x7FF, M = ~(fraction << 11): above the largest negative
// normal (E = 0x7FE) and below zero. No integer lands in these two E values
// (non-zero integers have biased exponent >= 1023), so equal keys still mean
// equal numbers.
NumKey NumKey::of_int(int64_t v) {
  if (v == 0) return NumKey{0x800, 0};
  // |v| as unsigned; for INT64_MIN this yields 2^63.
  const uint64_t a = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const int z = std::countl_zero(a);
  const uint64_t m = a << z;
  const uint16_t e = static_cast<uint16_t>(1086 - z);
  if (v > 0) return NumKey{static_cast<uint16_t>(e + 0x800), m};
  return NumKey{static_cast<uint16_t>(0x7FF - e), ~m};
}

NumKey NumKey::of_double(double x) {
  if (x == 0.0) return NumKey::of_int(0);
  const uint64_t b = std::bit_cast<uint64_t>(x);
  const bool negative = (b >> 63) != 0;
  const uint16_t exponent = static_cast<uint16_t>((b >> 52) & 0x7FF);
  if (exponent == 0) {
    const uint64_t m = b << 11 >> 11 << 11;  // fraction bits, moved to the top
    if (!negative) return NumKey{0x800, m};
    return NumKey{0x7FF, ~m};
  }
  const uint16_t e0 = static_cast<uint16_t>(b >> 52);  // sign and exponent field
  const uint64_t m0 = (b << 11) | (uint64_t{1} << 63);
  if (!negative) return NumKey{static_cast<uint16_t>(e0 + 0x800), m0};
  return NumKey{static_cast<uint16_t>(0xFFF - e0), ~m0};
}

NumKey NumKey::of_magnitude(bool negative, std::string_view magnitude, bool& exact) {
  // bits = position of the leading 1 plus one; m = the 64 bits from it down.
  const size_t n = magnitude.size();
  const int lead = 8 - std::countl_zero(static_cast<unsigned char>(magnitude[0]));
  const uint64_t bits = 8 * uint64_t(n - 1) + uint64_t(lead);
  uint64_t m = 0;
  int taken = 0;
  exact = true;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char byte = static_cast<unsigned char>(magnitude[i]);
    const int width = i == 0 ? lead : 8;
    for (int b = width - 1; b >= 0; --b) {
      const bool bit = (byte >> b) & 1u;
      if (taken < 64) {
        m = (m << 1) | (bit ? 1u : 0u);
        ++taken;
      } else if (bit) {
        exact = false;
      }
    }
    if (taken == 64 && !exact) break;
  }
  m <<= 64 - taken;
  // Biased exponent of 2^(bits - 1), as for a double.
  uint64_t e = 1022 + bits;
  if (!negative) {
    if (e > 2046) {
      exact = false;
      return largest_finite();
    }
    return NumKey{static_cast<uint16_t>(e + 0x800), m};
  }
  if (!exact) {
    // Below a negative number lies the key of its magnitude rounded up.
    if (++m == 0) {
      m = uint64_t{1} << 63;
      ++e;
    }
  }
  if (e > 2046) {
    exact = false;
    return of_double(-std::numeric_limits<double>::infinity());
  }
  return NumKey{static_cast<uint16_t>(0x7FF - e), ~m};
}

NumKey NumKey::of_rational(bool negative, int64_t e, uint64_t m, bool exact) {
  uint64_t biased;
  if (e < -1022) {
    if (!negative) return NumKey{0x800, m};
    if (!exact) ++m;  // below a negative number lies its magnitude rounded up
    if ((m >> 63) == 0) return NumKey{0x7FF, ~m};
    biased = 1;  // rounded up to the smallest normal magnitude
  } else {
    biased = static_cast<uint64_t>(1023 + e);
    if (!negative) return NumKey{static_cast<uint16_t>(0x800 + biased), m};
    if (!exact && ++m == 0) {
      m = uint64_t{1} << 63;
      ++biased;
    }
    if (biased > 2046) return of_double(-std::numeric_limits<double>::infinity());
  }
  return NumKey{static_cast<uint16_t>(0x7FF - biased), ~m};
}

KeyInterval interval_of(const KeyRange& r) {
  KeyInterval i;
  if (r.lo) i.lo = KeyInterval::wide(*r.lo) + (r.lo_inclusive ? 0 : 1);
  if (r.hi) {
    const unsigned __int128 w = KeyInterval::wide(*r.hi);
    if (!r.hi_inclusive && w == 0) return KeyInterval{1, 0};  // nothing below the least key
    i.hi = r.hi_inclusive ? w : w - 1;
  }
  return i;
}

namespace {

// Magnitudes without leading zero bytes: the longer is the larger.
int compare_magnitude(std::string_view x, std::string_view y) {
  int m = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1)
                               : std::memcmp(x.data(), y.data(), x.size());
  return m < 0 ? -1 : m > 0 ? 1 : 0;
}

// The product of two big-endian magnitudes, without leading zero bytes. Only
// numbers whose keys tie are multiplied, so the schoolbook cost is rare.
std::string multiply_magnitudes(std::string_view a, std::string_view b) {
  std::vector<uint32_t> r(a.size() + b.size(), 0);  // little-endian bytes
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t x = static_cast<unsigned char>(a[a.size() - 1 - i]);
    if (x == 0) continue;
    uint32_t carry = 0;
    size_t k = i;
    for (size_t j = 0; j < b.size(); ++j, ++k) {
      const uint32_t cur = r[k] + x * static_cast<unsigned char>(b[b.size() - 1 - j]) + carry;
      r[k] = cur & 0xFF;
      carry = cur >> 8;
    }
    for (; carry != 0; ++k) {
      const uint32_t cur = r[k] + carry;
      r[k] = cur & 0xFF;
      carry = cur >> 8;
    }
  }
  size_t top = r.size();
  while (top > 0 && r[top - 1] == 0) --top;
  std::string out;
  out.reserve(top);
  for (size_t i = top; i > 0; --i) out.push_back(static_cast<char>(r[i - 1]));
  return out;
}

}  // namespace

int compare_big(const BigIntValue& a, const BigIntValue& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int m;
  if (!a.is_rational() && !b.is_rational()) {
    m = compare_magnitude(*a.magnitude, *b.magnitude);
  } else {
    // a.n / a.d against b.n / b.d, both denominators positive.
    const std::string x = b.is_rational() ? multiply_magnitudes(a.numerator(), b.denominator())
                                          : std::string(a.numerator());
    const std::string y = a.is_rational() ? multiply_magnitudes(b.numerator(), a.denominator())
                                          : std::string(b.numerator());
    m = compare_magnitude(x, y);
  }
  return a.negative ? -m : m;
}

int tie_order(const BigIntValue* stored, const BigIntValue* operand) {
  if (!stored) return operand ? -1 : 0;
  if (!operand) return 1;
  return compare_big(*stored, *operand);
}

}  // namespace kavrel
