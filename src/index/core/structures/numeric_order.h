// The numeric order: how every number a value index holds (int, float, a big
// int, a Decimal or Fraction) compares with every other, exactly as Python
// compares them. Every caller that orders or matches numbers goes through here.
//
// A number's NumKey places it: key order is numeric order, and equal numbers
// have equal keys. A number that no key represents exactly (an int beyond 64
// bits of precision, a rational) takes the largest key not above it and keeps
// its exact value (BigIntValue); numbers sharing a key are then told apart by
// tie_order, which compares the exact values.
//
// NumKey guarantees:
//  - A 76-bit unsigned key: hi holds key bits 75..64 (12 bits), lo bits 63..0.
//  - For every int64 and every non-NaN double (normal, subnormal, ±0.0, ±inf)
//    key order is numeric order, across both kinds, and equal numbers have
//    equal keys (3 == 3.0, 2^60 == 2.0^60, 0 == 0.0 == -0.0).
//  - Negative numbers have bit 75 = 0; zero and positive numbers bit 75 = 1.
//  - A NaN with sign 0 lies above +inf, one with sign 1 below -inf.
// Nothing here throws but compare_big and tie_order (std::bad_alloc, when
// rationals are multiplied out).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel {

struct NumKey {
  uint16_t hi = 0;  // key bits 75..64; only the low 12 bits are used
  uint64_t lo = 0;  // key bits 63..0

  static NumKey of_int(int64_t v);
  static NumKey of_double(double x);
  // The largest key whose number is not above the integer of sign `negative`
  // and big-endian magnitude `magnitude` (no leading zero byte, at least 2^63);
  // `exact` tells whether that number is the integer itself. Integers of 2^1024
  // and above get largest_finite() and those of -2^1024 and below the key of
  // -inf, never exact.
  static NumKey of_magnitude(bool negative, std::string_view magnitude, bool& exact);
  // The largest key not above the number ±x, where 2^e <= x < 2^(e+1) and m
  // holds the 64 bits of x from its leading one (x * 2^1085 below 2^63 when
  // e < -1022, the keys of the subnormal doubles), `exact` when no bit of x
  // lies below m. For rationals; e below 1024.
  static NumKey of_rational(bool negative, int64_t e, uint64_t m, bool exact);
  // The largest key below +inf: the key of every number in
  // [2^1023 * (2 - 2^-63), +inf). Above the largest double's key, because the
  // integers between that double and 2^1024 have keys above it too.
  static constexpr NumKey largest_finite() { return NumKey{0xFFE, ~uint64_t{0}}; }

  // Bit n of the key, n in 0..75 (0 = least significant).
  bool bit(int n) const { return n < 64 ? ((lo >> n) & 1u) != 0 : ((hi >> (n - 64)) & 1u) != 0; }

  // Unsigned order on (hi, lo), i.e. on the 76-bit number.
  friend auto operator<=>(const NumKey&, const NumKey&) = default;
  friend bool operator==(const NumKey&, const NumKey&) = default;
};

inline constexpr int kNumKeyBits = 76;
// The inclusive key interval [lo, hi] of a range comparison, as 76-bit
// numbers in 128 bits, so that a strict bound is the next number inward and
// an empty interval (lo > hi) needs no flag.
struct KeyInterval {
  unsigned __int128 lo = 0;
  unsigned __int128 hi = ~static_cast<unsigned __int128>(0);

  static unsigned __int128 wide(NumKey k) {
    return (static_cast<unsigned __int128>(k.hi) << 64) | k.lo;
  }
};

// A bounded key range of a comparison: no bound for a side left open.
struct KeyRange {
  std::optional<NumKey> lo, hi;
  bool lo_inclusive = true, hi_inclusive = true;
};

// The inclusive interval of the keys in `r`; empty (lo > hi) when none is.
KeyInterval interval_of(const KeyRange& r);

// An int outside int64, or a rational (a Decimal or Fraction that is neither an
// integer nor a double): the exact value, and the numeric key (NumKey) of the
// largest key value not above the number, with whether it is the number itself.
// Inexact numbers compare exactly through numerator() / denominator() where
// keys tie. 32 bytes, as large as the other payloads of a value.
struct BigIntValue {
  // |v| big-endian without leading zero byte; for a rational, |numerator| and
  // then the denominator (> 1, coprime with the numerator, without leading zero
  // byte), so equal rationals have equal bytes.
  std::shared_ptr<const std::string> magnitude;
  bool negative = false;
  bool exact = true;
  uint16_t key_hi = 0;
  uint32_t denominator_size = 0;  // 0 for an integer
  uint64_t key_lo = 0;

  bool is_rational() const { return denominator_size != 0; }
  std::string_view numerator() const {
    return std::string_view(*magnitude).substr(0, magnitude->size() - denominator_size);
  }
  std::string_view denominator() const {
    return std::string_view(*magnitude).substr(magnitude->size() - denominator_size);
  }
};
static_assert(sizeof(BigIntValue) <= 32, "a big number must not make every value larger");

// <0, 0, >0 as a compares with b, exactly.
int compare_big(const BigIntValue& a, const BigIntValue& b);

// A stored number compared with an operand of the same key: <0, 0, >0. Each of
// `stored` and `operand` is the exact value of a number whose key lies below
// it, null for a number that is its key.
int tie_order(const BigIntValue* stored, const BigIntValue* operand);

}  // namespace kavrel
