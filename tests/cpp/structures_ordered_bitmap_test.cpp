// NumKey order and NumericalBitmap comparisons, checked against exact numeric
// comparison of int64 and double values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/numeric_column/slot_kernels.h"
#include "structure_checks.h"
#include "sync/fatal_error.h"

namespace kavrel {
namespace {

// A number as the index receives it: an int64 or a double (never NaN here).
struct Num {
  // is_int tells which of i and d counts; of() sets the other to zero.
  bool is_int;
  int64_t i;
  double d;
  // The overloads differ by type alone and a plain int fits both equally, so callers have to write
  // int64_t{3} or 3.0.
  static Num of(int64_t v) { return {true, v, 0.0}; }
  static Num of(double v) { return {false, 0, v}; }
  NumKey key() const { return is_int ? NumKey::of_int(i) : NumKey::of_double(d); }
  std::string text() const {
    if (is_int) return "int " + std::to_string(i);
    char buf[64];
    // Seventeen significant digits are enough to tell any two doubles apart.
    std::snprintf(buf, sizeof buf, "double %.17g", d);
    return buf;
  }
};

// Compares instead of subtracting, since the difference of two int64 values can overflow.
int sign(int64_t a, int64_t b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Exact comparison of an int64 with a non-NaN double, without rounding.
int cmp_int_double(int64_t i, double d) {
  // 2^63 is a double, the greatest int64 is not. A double at or above it exceeds each int64, while
  // -2^63 is still one, hence >= for the upper end and < for the lower. Infinities leave here too,
  // so the cast that follows is defined.
  constexpr double two63 = 9223372036854775808.0;
  if (d >= two63) return -1;
  if (d < -two63) return 1;
  const double t = std::trunc(d);  // |t| <= 2^63 and integral: exact as int64
  const int64_t ti = static_cast<int64_t>(t);
  // Different whole parts decide alone: 3 against 2.5 is 3 against 2. With equal ones the fraction
  // does, and its sign follows d: -1 against -1.5 leaves -0.5, so the integer is the greater.
  if (i != ti) return sign(i, ti);
  const double frac = d - t;  // exact
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

int cmp(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) return sign(a.i, b.i);
  if (!a.is_int && !b.is_int) return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
  if (a.is_int) return cmp_int_double(a.i, b.d);
  // cmp_int_double() wants the integer first, so the operands are swapped and the sign turned
  // back.
  return -cmp_int_double(b.i, a.d);
}

// The same -1, 0 and 1 as cmp(), so that the two results can be tested for equality.
int key_cmp(const NumKey& a, const NumKey& b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The leading one of a positive normal number's 64-bit significand, as stored in `lo`.
constexpr uint64_t kTop = uint64_t{1} << 63;

TEST(NumKey, DocumentedKeys) {
  struct Case {
    Num n;
    uint16_t hi;
    uint64_t lo;
  };
  // From zero up, hi is 0x800 plus the double's biased exponent: 1.0 has 1023, giving 0xBFF. Below
  // zero both parts are inverted, so that larger magnitudes sort lower: -1.0 gives 0x400 and kTop
  // - 1. Positive subnormals keep 0x800 and have no leading one at the top of lo.
  const std::vector<Case> cases = {
      {Num::of(int64_t{0}), 0x800, 0},
      {Num::of(0.0), 0x800, 0},
      {Num::of(-0.0), 0x800, 0},
      {Num::of(int64_t{1}), 0xBFF, kTop},
      {Num::of(1.0), 0xBFF, kTop},
      {Num::of(int64_t{-1}), 0x400, kTop - 1},
      {Num::of(-1.0), 0x400, kTop - 1},
      {Num::of(int64_t{3}), 0xC00, kTop + (kTop >> 1)},
      {Num::of(std::numeric_limits<int64_t>::min()), 0x7FF - 1086, kTop - 1},
      {Num::of(std::numeric_limits<double>::infinity()), 0xFFF, kTop},
      {Num::of(-std::numeric_limits<double>::infinity()), 0x000, kTop - 1},
      // Subnormals: between zero and the smallest normal, mirrored below zero.
      {Num::of(std::numeric_limits<double>::denorm_min()), 0x800, uint64_t{1} << 11},
      {Num::of(-std::numeric_limits<double>::denorm_min()), 0x7FF, ~(uint64_t{1} << 11)},
      {Num::of(std::numeric_limits<double>::min()), 0x801, kTop},
      {Num::of(-std::numeric_limits<double>::min()), 0x7FE, kTop - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n.text());
    const NumKey k = c.n.key();
    EXPECT_EQ(k.hi, c.hi);
    EXPECT_EQ(k.lo, c.lo);
  }
}

TEST(NumKey, BitsReadHighAndLowParts) {
  const NumKey k{0xA01, 0x8000000000000005ull};
  // Bits 0 to 63 come from lo and 64 to 75 from hi: 0xA01 has bits 0, 9 and 11 set, read as 64, 73
  // and 75.
  const std::vector<std::pair<int, bool>> bits = {{0, true},   {1, false}, {2, true},   {63, true},
                                                  {62, false}, {64, true}, {65, false}, {73, true},
                                                  {74, false}, {75, true}};
  for (const auto& [n, expected] : bits) EXPECT_EQ(k.bit(n), expected) << "bit " << n;
}

TEST(NumKey, EqualNumbersShareKeys) {
  // The doubles here hold the integers without rounding; 2^62 + 2^40 spans 23 binary digits, well
  // inside the 53 of a double.
  const std::vector<std::pair<int64_t, double>> pairs = {
      {3, 3.0},
      {0, -0.0},
      {-7, -7.0},
      {int64_t{1} << 60, std::ldexp(1.0, 60)},
      {int64_t{1} << 53, std::ldexp(1.0, 53)},
      {std::numeric_limits<int64_t>::min(), -std::ldexp(1.0, 63)},
      {-(int64_t{1} << 62) - (int64_t{1} << 40), -(std::ldexp(1.0, 62) + std::ldexp(1.0, 40))},
  };
  for (const auto& [i, d] : pairs) EXPECT_EQ(NumKey::of_int(i), NumKey::of_double(d)) << i;
}

TEST(NumKey, SignBitSeparatesNegatives) {
  // Bit 75 is the top bit of hi, set from 0x800 on. Negative zero belongs to the others, because
  // it shares the key of zero.
  const std::vector<Num> negatives = {Num::of(int64_t{-1}), Num::of(-1e-310), Num::of(-1e300),
                                      Num::of(std::numeric_limits<int64_t>::min()),
                                      Num::of(-std::numeric_limits<double>::infinity())};
  const std::vector<Num> others = {Num::of(int64_t{0}), Num::of(-0.0), Num::of(1e-310),
                                   Num::of(std::numeric_limits<int64_t>::max()),
                                   Num::of(std::numeric_limits<double>::infinity())};
  for (const Num& n : negatives) EXPECT_FALSE(n.key().bit(75)) << n.text();
  for (const Num& n : others) EXPECT_TRUE(n.key().bit(75)) << n.text();
}

TEST(NumKey, NaNsLieOutsideTheInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // cmp() cannot judge a NaN, so the test asks the keys directly; copysign() sets the sign, which
  // decides on which side the NaN goes.
  EXPECT_GT(NumKey::of_double(std::copysign(nan, 1.0)), NumKey::of_double(inf));
  EXPECT_LT(NumKey::of_double(std::copysign(nan, -1.0)), NumKey::of_double(-inf));
}

TEST(NumKey, AscendingChain) {
  const double inf = std::numeric_limits<double>::infinity();
  const double dmin = std::numeric_limits<double>::min();
  const double den = std::numeric_limits<double>::denorm_min();
  const int64_t imin = std::numeric_limits<int64_t>::min();
  const int64_t imax = std::numeric_limits<int64_t>::max();
  // The hard neighbours are those a conversion to double would make equal, such as 2^53 and 2^53 +
  // 1, and the steps between subnormal, zero and normal numbers.
  const std::vector<Num> chain = {
      Num::of(-inf),
      Num::of(-std::numeric_limits<double>::max()),
      Num::of(-std::ldexp(1.0, 64)),
      Num::of(imin),
      Num::of(imin + 1),
      Num::of(-std::ldexp(1.0, 53)),
      Num::of(-(int64_t{1} << 53) + 1),
      Num::of(int64_t{-2}),
      Num::of(-1.5),
      Num::of(int64_t{-1}),
      Num::of(-0.5),
      Num::of(-dmin),
      Num::of(-std::nextafter(dmin, 0.0)),  // largest negative subnormal magnitude
      Num::of(-den * 2),
      Num::of(-den),
      Num::of(int64_t{0}),
      Num::of(den),
      Num::of(den * 2),
      Num::of(std::nextafter(dmin, 0.0)),
      Num::of(dmin),
      Num::of(0.5),
      Num::of(int64_t{1}),
      Num::of(1.0 + std::ldexp(1.0, -52)),
      Num::of(2.5),
      Num::of(int64_t{3}),
      Num::of(std::ldexp(1.0, 53)),
      Num::of((int64_t{1} << 53) + 1),
      Num::of(std::ldexp(1.0, 53) + 2),
      Num::of(imax - 1),
      Num::of(imax),
      Num::of(std::ldexp(1.0, 63)),
      Num::of(std::numeric_limits<double>::max()),
      Num::of(inf),
  };
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    // The exact comparison checks the list first, so that a slip in the chain is not taken for one
    // in the keys. Neighbours suffice, as the order is transitive.
    ASSERT_LT(cmp(chain[i], chain[i + 1]), 0) << "reference order broken at " << i;
    EXPECT_LT(chain[i].key(), chain[i + 1].key())
        << chain[i].text() << " vs " << chain[i + 1].text();
  }
}

// Random numbers covering every region of both kinds, with many exact ties
// between the kinds.
Num random_num(std::mt19937_64& rng) {
  const auto bits = [&] { return rng(); };
  const int64_t signs[2] = {1, -1};
  // One of twelve kinds of number, about equally often. None of them gives a NaN, which cmp()
  // relies on.
  switch (rng() % 12) {
    case 0:
      return Num::of(static_cast<int64_t>(rng() % 2001) - 1000);
    case 1:
      return Num::of(static_cast<int64_t>(bits()));
    case 2: {  // random bit length
      // A shift of at least one clears the sign bit, so v is not negative and multiplying by -1
      // cannot overflow.
      const int64_t v = static_cast<int64_t>(bits() >> (1 + rng() % 63));
      return Num::of(v * signs[rng() % 2]);
    }
    case 3: {  // around 2^53 and 2^62..2^63
      const int64_t base = int64_t{1} << (rng() % 2 ? 53 : 62);
      // Up to 4 on either side. Just above 2^53 a double holds the even integers alone, so
      // neighbours here would fall together if keys went through double.
      return Num::of((base + static_cast<int64_t>(rng() % 9) - 4) * signs[rng() % 2]);
    }
    case 4: {  // any non-NaN bit pattern
      double d;
      do {
        d = std::bit_cast<double>(bits());
      } while (std::isnan(d));
      return Num::of(d);
    }
    case 5: {  // subnormal
      // The shift by 12 or more clears sign and exponent, which makes the number subnormal, and
      // the lowest bit set keeps it from being zero. The sign is then drawn on its own.
      const uint64_t frac = (bits() >> (12 + rng() % 52)) | 1;
      return Num::of(std::bit_cast<double>(frac | ((rng() % 2) << 63)));
    }
    case 6: {
      const double edge_values[] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::min(),
                                    -std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(),
                                    -std::numeric_limits<double>::max(),
                                    std::ldexp(1.0, 63),
                                    -std::ldexp(1.0, 63),
                                    std::ldexp(1.0, 64)};
      return Num::of(edge_values[rng() % std::size(edge_values)]);
    }
    case 7: {  // an integer's value as a double (rounded), tying with ints
      return Num::of(
          static_cast<double>(static_cast<int64_t>(bits() >> (1 + rng() % 63)) * signs[rng() % 2]));
    }
    case 8:
      return Num::of(static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 4);
    case 9: {  // doubles above 2^53 with integral values
      // 53 bits fit a double without rounding. Scaled by up to 2^11 the value stays below 2^64,
      // but may pass the ends of int64.
      return Num::of(std::ldexp(static_cast<double>(bits() >> 11), static_cast<int>(rng() % 12)) *
                     signs[rng() % 2]);
    }
    case 10: {  // int64 extremes
      const int64_t ex[] = {std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::min() + 1,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::max() - 1,
                            0,
                            1,
                            -1};
      return Num::of(ex[rng() % std::size(ex)]);
    }
    default:
      // Exponents run from -1100 to 1099, past both ends of a double, so some results become zero
      // and others infinite.
      return Num::of(std::ldexp(static_cast<double>(static_cast<int64_t>(rng() % 4001) - 2000),
                                static_cast<int>(rng() % 2200) - 1100));
  }
}

TEST(NumKey, RandomizedOrderMatchesNumericOrder) {
  const uint64_t seed = 9001776;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] NumKey randomized: " << seed << "\n";
  std::mt19937_64 rng(seed);
  std::vector<Num> pool;
  for (int i = 0; i < 6000; ++i) pool.push_back(random_num(rng));
  int mixed_ties = 0;
  for (int i = 0; i < 400000; ++i) {
    const Num& a = pool[rng() % pool.size()];
    // Half the time compare with a neighbour value of the other kind to force ties.
    Num b = pool[rng() % pool.size()];
    // The bound keeps the cast defined and turns away infinities. The greatest double below 2^63
    // is 2^63 - 1024, so adding or taking 1 cannot overflow either. From a = 2.5 the neighbours
    // are 1, 2 and 3.
    if (i % 2 == 0 && !a.is_int && std::abs(a.d) < std::ldexp(1.0, 63)) {
      b = Num::of(static_cast<int64_t>(a.d) + static_cast<int64_t>(rng() % 3) - 1);
    }
    const int expected = cmp(a, b);
    if (expected == 0 && a.is_int != b.is_int) ++mixed_ties;
    ASSERT_EQ(key_cmp(a.key(), b.key()), expected) << a.text() << " vs " << b.text();
  }
  EXPECT_GT(mixed_ties, 1000) << "the generator should produce many int/double ties";
}

// ---------------------------------------------------------------------------
// NumericalBitmap

Bitmap ids_of(std::initializer_list<uint32_t> ids) {
  return Bitmap(ids);
}

// The column under test and a plain map of the same content; put() and drop() change both, so that
// brute() on `values` can judge `bm`.
struct Fixture {
  NumericalBitmap bm;
  std::map<uint32_t, Num> values;
  void put(uint32_t id, Num n) {
    auto it = values.find(id);
    // Removal is told the key now held, which the map supplies; so the old key is taken out before
    // the map forgets it.
    if (it != values.end()) bm.remove(id, it->second.key());
    bm.insert(id, n.key());
    values.insert_or_assign(id, n);
  }
  void drop(uint32_t id) {
    auto it = values.find(id);
    if (it == values.end()) return;
    // `it` still has to be valid here, so the column goes first and the map second.
    bm.remove(id, it->second.key());
    values.erase(it);
  }
};

enum class Op { Gt, Gte, Lt, Lte, Eq };

const char* op_name(Op op) {
  switch (op) {
    case Op::Gt:
      return "gt";
    case Op::Gte:
      return "gte";
    case Op::Lt:
      return "lt";
    case Op::Lte:
      return "lte";
    case Op::Eq:
      return "eq";
  }
  return "?";
}

// The four range functions take the base themselves. eq() answers for the whole column, so its
// result is cut down to the base here.
Bitmap run(const NumericalBitmap& bm, Op op, NumKey k, const Bitmap& base) {
  Bitmap out;
  switch (op) {
    case Op::Gt:
      gt_range_fn()(bm, k, out, base);
      break;
    case Op::Gte:
      gte_range_fn()(bm, k, out, base);
      break;
    case Op::Lt:
      lt_range_fn()(bm, k, out, base);
      break;
    case Op::Lte:
      lte_range_fn()(bm, k, out, base);
      break;
    case Op::Eq:
      out = bm.eq(k);
      out.and_inplace(base);
      break;
  }
  return out;
}

// `c` is the stored number compared with the operand, in that order: Gt holds for stored numbers
// above the operand.
bool holds(Op op, int c) {
  switch (op) {
    case Op::Gt:
      return c > 0;
    case Op::Gte:
      return c >= 0;
    case Op::Lt:
      return c < 0;
    case Op::Lte:
      return c <= 0;
    case Op::Eq:
      return c == 0;
  }
  return false;
}

Bitmap brute(const std::map<uint32_t, Num>& values, Op op, const Num& q, const Bitmap& base) {
  Bitmap out;
  // Walking the numbers and not the base leaves out candidates without a number, as the column
  // must.
  for (const auto& [id, v] : values) {
    if (base.contains(id) && holds(op, cmp(v, q))) out.add(id);
  }
  return out;
}

TEST(NumericalBitmap, DocumentedComparisons) {
  Fixture f;
  // Numbers to tell apart or to join: 3 and 3.0 under two identifiers, 2^53 and 2^53 + 1, and a
  // zero asked for as -0.0.
  f.put(1, Num::of(int64_t{1}));
  f.put(2, Num::of(int64_t{2}));
  f.put(3, Num::of(int64_t{3}));
  f.put(4, Num::of(2.5));
  f.put(5, Num::of(2.75));
  f.put(6, Num::of(3.0));
  f.put(7, Num::of(0.0));
  f.put(8, Num::of((int64_t{1} << 53) + 1));
  f.put(9, Num::of(int64_t{1} << 53));
  const Bitmap all = ids_of({1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    Op op;
    Num q;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {Op::Gt, Num::of(2.5), {3, 5, 6, 8, 9}},
      {Op::Gte, Num::of(int64_t{3}), {3, 6, 8, 9}},
      {Op::Lt, Num::of(2.5), {1, 2, 7}},
      {Op::Gt, Num::of(int64_t{3}), {8, 9}},
      {Op::Eq, Num::of(int64_t{3}), {3, 6}},
      {Op::Gt, Num::of(-0.0), {1, 2, 3, 4, 5, 6, 8, 9}},
      {Op::Lte, Num::of(-0.0), {7}},
      {Op::Gt, Num::of(int64_t{1} << 53), {8}},
      {Op::Gt, Num::of(std::ldexp(1.0, 53)), {8}},
      {Op::Lt, Num::of((int64_t{1} << 53) + 1), {1, 2, 3, 4, 5, 6, 7, 9}},
      {Op::Lt, Num::of(std::numeric_limits<double>::denorm_min()), {7}},
      {Op::Gt, Num::of(-std::numeric_limits<double>::denorm_min()), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(op_name(c.op)) + " " + c.q.text());
    EXPECT_EQ(run(f.bm, c.op, c.q.key(), all).to_vector(), c.expected);
  }
}

// Also in a dense page, where a NaN whose key's top bits are all ones shares
// them with the mark of empty slots.
TEST(NumericalBitmap, PositiveNaNIsAboveEverything) {
  const double all_ones_nan = std::bit_cast<double>(uint64_t{0x7FFFFFFFFFFFFFFF});
  // 60 fillers make 63 identifiers in page 0, past the 48 at which it turns dense; without them
  // the page stays sparse.
  for (uint32_t fillers : {0u, 60u}) {
    NumericalBitmap bm;
    bm.insert(1, NumKey::of_double(std::numeric_limits<double>::quiet_NaN()));
    bm.insert(2, NumKey::of_double(5.0));
    bm.insert(3, NumKey::of_double(all_ones_nan));
    Bitmap base{1, 2, 3};
    for (uint32_t id = 10; id < 10 + fillers; ++id) {
      bm.insert(id, NumKey::of_double(1.0));
      base.add(id);
    }
    base.add(200);  // an empty slot
    for (double q : {0.0, 1e300, std::numeric_limits<double>::infinity()}) {
      Bitmap out;
      get_gt_into_base(bm, NumKey::of_double(q), out, base);
      EXPECT_TRUE(out.contains(1)) << q << " " << fillers;
      EXPECT_TRUE(out.contains(3)) << q << " " << fillers;
      EXPECT_FALSE(out.contains(200)) << q << " " << fillers;
    }
    Bitmap below;
    get_lte_into_base(bm, NumKey::of_double(std::numeric_limits<double>::infinity()), below, base);
    EXPECT_FALSE(below.contains(1) || below.contains(3) || below.contains(200)) << fillers;
    // Identifier 2 and the fillers; neither the NaNs nor the empty slot may count.
    EXPECT_EQ(below.cardinality(), 1 + fillers) << fillers;
  }
}

TEST(NumericalBitmap, BaseLimitsAndOutAccumulates) {
  Fixture f;
  f.put(1, Num::of(int64_t{10}));
  f.put(2, Num::of(int64_t{20}));
  f.put(3, Num::of(int64_t{30}));
  // 50 and 51 hold no number; 3 is not in the base.
  const Bitmap base{1, 2, 50, 51};
  for (Op op : {Op::Gt, Op::Gte, Op::Lt, Op::Lte}) {
    SCOPED_TRACE(op_name(op));
    // Below, between, on and above the stored numbers, so that each comparison meets an answer of
    // nothing and one of both held candidates.
    for (int64_t q : {int64_t{-100}, int64_t{15}, int64_t{20}, int64_t{100}}) {
      const Bitmap got = run(f.bm, op, NumKey::of_int(q), base);
      EXPECT_FALSE(got.contains(50));
      EXPECT_FALSE(got.contains(51));
      EXPECT_FALSE(got.contains(3));
    }
  }
  Bitmap out{99, 100};
  // Adds 2, as 20 > 15; identifier 3 has 30 but is not in the base, and 99 and 100 stay. The next
  // call adds 1 in the same way.
  get_gt_into_base(f.bm, NumKey::of_int(15), out, base);
  EXPECT_EQ(out.to_vector(), (std::vector<uint32_t>{2, 99, 100}));
  get_lte_into_base(f.bm, NumKey::of_int(10), out, base);
  EXPECT_EQ(out.to_vector(), (std::vector<uint32_t>{1, 2, 99, 100}));
}

TEST(NumericalBitmap, InsertReplacesAndRemoveForgets) {
  NumericalBitmap bm;
  const NumKey k = NumKey::of_double(-3.75);
  bm.insert(7, k);
  EXPECT_EQ(bm.key_of(7), k);
  EXPECT_EQ(bm.size(), 1u);
  bm.insert(7, NumKey::of_int(2));  // a second insertion replaces the key
  EXPECT_EQ(bm.size(), 1u);
  EXPECT_TRUE(bm.holds(7, NumKey::of_int(2)));
  EXPECT_FALSE(bm.holds(7, k));
  bm.remove(8, k);  // not held: nothing happens
  EXPECT_EQ(bm.size(), 1u);
  bm.remove(7, NumKey::of_int(2));
  EXPECT_TRUE(bm.is_empty());
  EXPECT_FALSE(bm.key_of(7));
  EXPECT_TRUE(test_support::is_valid(bm));
}

// A page turns dense past 48 identifiers and sparse again at 16; every
// comparison must read both forms alike, and both the page pass (a base as
// large as the column) and the per-candidate lookup (a small base).
TEST(NumericalBitmap, PagesChangeFormWithoutChangingAnswers) {
  Fixture f;
  std::mt19937_64 rng(99);
  std::vector<uint32_t> ids;
  for (uint32_t id = 512; id < 768; ++id) ids.push_back(id);  // one page
  std::shuffle(ids.begin(), ids.end(), rng);
  auto check = [&](const char* when) {
    ASSERT_TRUE(test_support::is_valid(f.bm)) << when;
    Bitmap all;
    // 300 candidates for a column of at most 256 call for the page pass; the five below call for
    // lookups, and 790 among them has no number.
    for (uint32_t id = 500; id < 800; ++id) all.add(id);
    Bitmap few{513, 600, 700, 767, 790};
    for (const Bitmap* base : {&all, &few}) {
      for (int64_t q : {int64_t{-1}, int64_t{50}, int64_t{99}, int64_t{200}}) {
        for (Op op : {Op::Gt, Op::Gte, Op::Lt, Op::Lte, Op::Eq}) {
          const Num n = Num::of(q);
          ASSERT_EQ(run(f.bm, op, n.key(), *base).to_vector(),
                    brute(f.values, op, n, *base).to_vector())
              << when << " " << op_name(op) << " " << q << " base " << base->cardinality();
        }
      }
    }
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    f.put(ids[i], Num::of(static_cast<int64_t>(rng() % 100)));
    // After step i the page holds i + 1 identifiers: 49 at 48, just past the turn to dense.
    if (i == 10 || i == 48 || i == 49 || i == 200) check("filling");
  }
  check("full");
  for (size_t i = 0; i < ids.size(); ++i) {
    f.drop(ids[i]);
    // 255 - i identifiers are left: 16 at 239, where the page turns sparse, and 15 at 240.
    if (i == 100 || i == 239 || i == 240 || i == 250) check("emptying");
  }
  EXPECT_TRUE(f.bm.is_empty());
}

// Identifiers are process-wide, so an index may hold a few far apart; the
// column must cost what it holds, not what lies between them.
TEST(NumericalBitmap, FarApartIdentifiers) {
  Fixture f;
  // With 256 identifiers to a page these are pages 0, 273, 2^23 and, twice, the last one; hence
  // one page fewer than identifiers.
  const std::vector<uint32_t> ids = {1, 70000, 1u << 31, UINT32_MAX - 1, UINT32_MAX};
  for (size_t i = 0; i < ids.size(); ++i) f.put(ids[i], Num::of(static_cast<int64_t>(i)));
  ASSERT_TRUE(test_support::is_valid(f.bm));
  Bitmap base(std::initializer_list<uint32_t>{1, 2, 70000, 1u << 31, UINT32_MAX});
  for (Op op : {Op::Gt, Op::Gte, Op::Lt, Op::Lte, Op::Eq}) {
    const Num q = Num::of(int64_t{2});
    EXPECT_EQ(run(f.bm, op, q.key(), base).to_vector(), brute(f.values, op, q, base).to_vector())
        << op_name(op);
  }
  EXPECT_EQ(StructureTestAccess::pages(f.bm).size(), ids.size() - 1);  // the last two share one
  EXPECT_EQ(f.bm.all_ids().to_vector(), ids);
}

// Unions merge two page lists (pages of one side only, of both, dense and
// sparse), narrowing drops whole pages from the middle; both against brute
// force, through comparisons that read every page and that look keys up.
TEST(NumericalBitmap, MergedAndNarrowedPageLists) {
  std::mt19937_64 rng(2027);
  Fixture a, b;
  for (uint32_t page = 0; page < 40; ++page) {
    const uint32_t first = page * 256;
    // Draws repeat, so 200 of them leave about 139 identifiers on average, still well over the 48
    // of a dense page.
    const uint32_t count = page % 3 == 0 ? 200 : 5;  // dense or sparse
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = first + static_cast<uint32_t>(rng() % 256);
      const Num n = Num::of(static_cast<int64_t>(rng() % 1000) - 500);
      if (page % 4 != 1) a.put(id, n);  // a lacks every fourth page from the second
      // The shift by one means that an identifier held on both sides usually has two different
      // numbers, and it carries offset 255 over into the next page.
      if (page % 2 == 1 || page % 5 == 0) b.put(id + 1, n);  // b: odd pages and some of a's
    }
  }
  Bitmap everything, sparse_base;
  // Page 40 is included because identifier 39 * 256 + 255 moves to 40 * 256 in `b`.
  for (uint32_t id = 0; id < 41 * 256; ++id) {
    everything.add(id);
    if (id % 97 == 0) sparse_base.add(id);
  }
  auto check = [&](const NumericalBitmap& bm, const std::map<uint32_t, Num>& ref,
                   const char* what) {
    ASSERT_TRUE(test_support::is_valid(bm)) << what;
    ASSERT_EQ(bm.size(), ref.size()) << what;
    for (const Bitmap* base : {&everything, &sparse_base}) {
      // -501 lies below the least number, -500, so Gt takes the candidates that hold a number and
      // Lte nothing.
      for (int64_t q : {int64_t{-501}, int64_t{-3}, int64_t{0}, int64_t{250}}) {
        for (Op op : {Op::Gt, Op::Lte, Op::Eq}) {
          ASSERT_EQ(run(bm, op, NumKey::of_int(q), *base).to_vector(),
                    brute(ref, op, Num::of(q), *base).to_vector())
              << what << " " << op_name(op) << " " << q;
        }
      }
    }
  };
  NumericalBitmap unioned = a.bm;
  unioned.union_with(b.bm);
  std::map<uint32_t, Num> unioned_ref = a.values;
  // Where both sides hold an identifier, union_with() takes the number of its argument, as
  // insert_or_assign() does here.
  for (const auto& [id, v] : b.values) unioned_ref.insert_or_assign(id, v);
  check(unioned, unioned_ref, "union");

  Bitmap within;
  // Leaves out pages 0, 3, 6 and so on, where the dense pages of `b` lie, so union_within() must
  // not bring them in.
  for (const auto& [id, v] : b.values)
    if ((id >> 8) % 3 != 0) within.add(id);
  NumericalBitmap limited = a.bm;
  limited.union_within(b.bm, within);
  std::map<uint32_t, Num> limited_ref = a.values;
  for (const auto& [id, v] : b.values)
    if (within.contains(id)) limited_ref.insert_or_assign(id, v);
  check(limited, limited_ref, "union within");

  Bitmap keep;  // whole pages go, others thin out
  // Pages 2, 6, 10 and so on go as a whole, and the others lose the multiples of 7.
  for (uint32_t id = 0; id < 41 * 256; ++id)
    if ((id >> 8) % 4 != 2 && id % 7 != 0) keep.add(id);
  NumericalBitmap narrowed = unioned;
  narrowed.keep_only(keep);
  std::map<uint32_t, Num> narrowed_ref;
  for (const auto& [id, v] : unioned_ref)
    if (keep.contains(id)) narrowed_ref.emplace(id, v);
  check(narrowed, narrowed_ref, "narrowed");
}

TEST(NumericalBitmap, RandomizedAgainstBruteForce) {
  const uint64_t seed = 5550123;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] NumericalBitmap randomized: " << seed << "\n";
  std::mt19937_64 rng(seed);
  // A small pool so that many identifiers share values (and int/double ties).
  std::vector<Num> pool;
  for (int i = 0; i < 60; ++i) pool.push_back(random_num(rng));
  for (int i = 0; i < 20; ++i) {
    const Num& n = pool[i];
    // Truncated copies add integers next to their doubles and tie with those already whole. The
    // bound keeps infinities and other values out of range away from the cast.
    if (!n.is_int && std::abs(n.d) < std::ldexp(1.0, 62)) {
      pool.push_back(Num::of(static_cast<int64_t>(n.d)));
    }
  }
  // 400 identifiers reach over two pages, 0 to 255 and 256 to 399.
  const uint32_t kIds = 400;
  Fixture f;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t id = static_cast<uint32_t>(rng() % kIds);
    // Three puts to one drop: an identifier is held about three quarters of the time, so the pages
    // settle dense.
    if (rng() % 4 == 0) {
      f.drop(id);
    } else {
      f.put(id, pool[rng() % pool.size()]);
    }
    ASSERT_TRUE(test_support::is_valid(f.bm)) << "step " << step;
    if (step % 40 != 0) continue;
    ASSERT_EQ(f.bm.is_empty(), f.values.empty());
    Bitmap all;
    for (const auto& [vid, v] : f.values) all.add(vid);
    ASSERT_EQ(f.bm.all_ids().to_vector(), all.to_vector());
    // Dense bases read every page; sparse ones look each candidate up.
    Bitmap base;
    // By turns half of the 420 possible candidates, about 210, or one in 25, about 17. The last 20
    // never hold a number.
    const uint32_t keep_one_in = step % 80 == 0 ? 2 : 25;
    for (uint32_t b = 0; b < kIds + 20; ++b) {
      if (rng() % keep_one_in == 0) base.add(b);
    }
    for (int qi = 0; qi < 4; ++qi) {
      // Operands from the pool can equal stored numbers and so test the bounds themselves; fresh
      // ones may fall anywhere.
      const Num q = qi % 2 ? pool[rng() % pool.size()] : random_num(rng);
      for (Op op : {Op::Gt, Op::Gte, Op::Lt, Op::Lte, Op::Eq}) {
        ASSERT_EQ(run(f.bm, op, q.key(), base).to_vector(),
                  brute(f.values, op, q, base).to_vector())
            << "step " << step << " " << op_name(op) << " " << q.text();
      }
    }
  }
}

// Many pages, dense and sparse ones and gaps between them, read both ways:
// bases thin enough for lookups (which prefetch slots candidates ahead across
// pages, some of them absent from the column) and thick enough for a pass
// (which prefetches pages ahead), into an `out` that already holds some
// identifiers.
TEST(NumericalBitmap, ManyPagesBothWaysAgainstBruteForce) {
  const uint64_t seed = 771;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Num> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(random_num(rng));
  Fixture f;
  // Pages 0..199: every third one dense, every third sparse, the rest
  // absent; two far pages in a container of their own.
  for (uint32_t page = 0; page < 200; ++page) {
    const uint32_t kind = page % 3;
    if (kind == 2) continue;
    // A step of 17 gives the 16 offsets 0, 17 and so on to 255, few enough for a page to stay
    // sparse.
    const uint32_t step = kind == 0 ? 1 : 17;
    for (uint32_t off = 0; off < 256; off += step)
      f.put(page * 256 + off, pool[rng() % pool.size()]);
  }
  for (uint32_t id = 3u << 24; id < (3u << 24) + 600; id += 3) f.put(id, pool[rng() % pool.size()]);
  ASSERT_TRUE(test_support::is_valid(f.bm));
  const uint32_t span = 200 * 256;
  const uint32_t far = 3u << 24;
  // From a full base down to about ten candidates among the 51,500 low ones.
  for (uint32_t one_in : {1u, 2u, 7u, 60u, 400u, 5000u}) {
    Bitmap base;
    for (uint32_t id = 0; id < span + 300; ++id)
      if (rng() % one_in == 0) base.add(id);
    for (uint32_t id = far; id < far + 700; ++id)
      if (rng() % one_in == 0) base.add(id);
    for (int qi = 0; qi < 6; ++qi) {
      const Num q = qi % 2 ? pool[rng() % pool.size()] : random_num(rng);
      for (Op op : {Op::Gt, Op::Gte, Op::Lt, Op::Lte}) {
        SCOPED_TRACE(std::string(op_name(op)) + " " + q.text() + ", one in " +
                     std::to_string(one_in));
        ASSERT_EQ(run(f.bm, op, q.key(), base).to_vector(),
                  brute(f.values, op, q, base).to_vector());
        // Accumulating: identifiers already in `out` stay, whatever the keys.
        Bitmap out{1, span + 5, far + 1};
        // `out` starts with 1, which lies in a dense page, and two identifiers without a number;
        // none of the three may be lost, so they join the expected result.
        Bitmap expected = brute(f.values, op, q, base);
        expected.or_inplace(Bitmap{1, span + 5, far + 1});
        // Says the same as `op` with an inclusive interval: an untouched side stays open, and a
        // strict bound moves one key inward.
        KeyInterval r;
        const unsigned __int128 k = KeyInterval::wide(q.key());
        if (op == Op::Gt) r.lo = k + 1;
        if (op == Op::Gte) r.lo = k;
        if (op == Op::Lt) r.hi = k - 1;
        if (op == Op::Lte) r.hi = k;
        // Nothing lies below key 0, and k - 1 has wrapped to the greatest value, which would ask
        // for everything.
        if (op == Op::Lt && k == 0) continue;
        f.bm.range_into(r, base, out);
        ASSERT_EQ(out.to_vector(), expected.to_vector());
      }
    }
  }
}

// Every page kernel the processor runs agrees with the portable loop, on
// slots at, around and between the bounds and at the empty slots' mark.
TEST(SlotKernels, EveryVariantAgreesWithThePortableLoop) {
  const auto kernels = slot_kernels::available_page_kernels();
  ASSERT_FALSE(kernels.empty());
  // The rest of the test takes the first kernel as its reference, so it must be the portable one.
  ASSERT_STREQ(kernels.front().first, "portable");
  std::mt19937_64 rng(4242);
  const uint32_t specials[] = {0u,          1u,          0x7FFFFFFFu, 0x80000000u,
                               0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (int round = 0; round < 300; ++round) {
    uint32_t lo = static_cast<uint32_t>(rng()), hi = static_cast<uint32_t>(rng());
    if (round % 5 == 0) lo = specials[rng() % std::size(specials)];
    if (round % 7 == 0) hi = specials[rng() % std::size(specials)];
    // Rounds left with lo above hi are useful too: no slot lies inside then, and the kernels must
    // still mark ties.
    if (round % 3 == 0 && lo > hi) std::swap(lo, hi);
    alignas(64) uint32_t top[256];
    for (uint32_t& t : top) {
      switch (rng() % 6) {
        case 0:
          t = lo;
          break;
        case 1:
          t = hi;
          break;
        case 2:
          // One below, on or one above the bound. Unsigned arithmetic wraps, so lo = 0 can give
          // 0xFFFFFFFF, the mark of an empty slot.
          t = lo + static_cast<uint32_t>(rng() % 3) - 1;
          break;
        case 3:
          t = hi + static_cast<uint32_t>(rng() % 3) - 1;
          break;
        case 4:
          t = specials[rng() % std::size(specials)];
          break;
        default:
          t = static_cast<uint32_t>(rng());
          break;
      }
    }
    // 256 slots at one bit each make four words; slot 70 is bit 6 of word 1.
    uint64_t want_in[4], want_ties[4];
    kernels.front().second(top, lo, hi, want_in, want_ties);
    // The portable loop itself, slot by slot.
    for (uint32_t b = 0; b < 256; ++b) {
      // A slot strictly between the bounds is decided. One on a bound is a tie, since a slot holds
      // just the top bits of its key, and so is 0xFFFFFFFF, which an empty slot and a real key can
      // share. No slot is both, as 0xFFFFFFFF is below no hi.
      const bool in = top[b] > lo && top[b] < hi;
      const bool tie = top[b] == lo || top[b] == hi || top[b] == 0xFFFFFFFFu;
      ASSERT_EQ((want_in[b / 64] >> (b % 64)) & 1, in ? 1u : 0u) << "slot " << b;
      ASSERT_EQ((want_ties[b / 64] >> (b % 64)) & 1, tie ? 1u : 0u) << "slot " << b;
    }
    for (const auto& [name, kernel] : kernels) {
      uint64_t in[4], ties[4];
      kernel(top, lo, hi, in, ties);
      for (int w = 0; w < 4; ++w) {
        ASSERT_EQ(in[w], want_in[w]) << name << " word " << w << " round " << round;
        ASSERT_EQ(ties[w], want_ties[w]) << name << " word " << w << " round " << round;
      }
    }
  }
}

// keys_of over ascending identifiers, one pass with a forward page cursor,
// against the model: near identifiers (one page), spread ones (pages
// skipped, sparse and dense), identifiers past the last page and before the
// first.
TEST(NumericalBitmap, KeysOfAscendingIdentifiersMatchTheModel) {
  std::mt19937_64 rng(2024);
  Fixture f;
  for (uint32_t i = 0; i < 6000; ++i) {
    // Runs of neighbours (dense pages) between far jumps (sparse ones).
    const uint32_t block = i / 100;
    // Even blocks are 100 identifiers in a row; odd ones step by 7, which puts at most 37 in a
    // page. Identifiers start at 300, so page 0 is absent.
    const uint32_t id = block * 100000 + (i % 100) * (block % 2 == 0 ? 1 : 7) + 300;
    f.put(id, Num::of(static_cast<int64_t>(rng() % 1000) - 500));
  }
  for (uint32_t every : {1u, 3u, 97u, 5000u}) {
    std::vector<uint32_t> asked;
    for (uint32_t id = 0; id < 6100000; id += every) {
      // Without the stop this round would ask for 6.1 million identifiers; those up to 400,000
      // cover four blocks, two of each kind.
      if (every == 1 && id > 400000) break;
      asked.push_back(id);
    }
    // Still ascending, as the loop stops under 6,100,000; the largest held identifier is
    // 5,900,993.
    asked.push_back(UINT32_MAX);
    std::vector<NumKey> keys(asked.size());
    // keys_of() is to write 0 or 1; starting at 2 shows an entry it passed over.
    std::vector<uint8_t> held(asked.size(), 2);
    f.bm.keys_of(asked.data(), asked.size(), keys.data(), held.data());
    for (size_t i = 0; i < asked.size(); ++i) {
      auto it = f.values.find(asked[i]);
      ASSERT_EQ(held[i], it != f.values.end() ? 1 : 0) << "every " << every << " id " << asked[i];
      if (held[i]) {
        ASSERT_EQ(keys[i], it->second.key()) << "every " << every << " id " << asked[i];
      }
    }
  }
}

TEST(NumericalBitmap, KeepOnlyUnionAndCopiesMatchDirectInsertion) {
  const uint64_t seed = 31337;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] NumericalBitmap merge/narrow: " << seed << "\n";
  std::mt19937_64 rng(seed);
  Fixture a;
  Fixture b;
  NumericalBitmap direct;
  std::map<uint32_t, Num> direct_ref;
  for (int i = 0; i < 1500; ++i) {
    const Num n = random_num(rng);
    const uint32_t id = static_cast<uint32_t>(rng() % 5000);
    // Odd turns overwrite freely in `a`; even turns give `b` identifiers that neither side has
    // yet. `a` may still take one of them later, so the two can overlap in the end.
    if (i % 2) {
      a.put(id, n);
    } else if (!b.values.count(id) && !a.values.count(id)) {
      b.put(id, n);
    }
    // `direct` keeps the first number of each identifier, so it is filled by insert() alone, with
    // no replacement or removal.
    if (!direct_ref.count(id)) {
      direct.insert(id, n.key());
      direct_ref.emplace(id, n);
    }
    ASSERT_TRUE(test_support::is_valid(direct)) << i;
  }
  // A copy is independent of its source.
  NumericalBitmap copied = direct;
  NumericalBitmap scratch = direct;
  // Emptying one copy must leave the source and the other copy as they were; the queries below
  // compare both with direct_ref.
  scratch.keep_only(Bitmap());
  ASSERT_TRUE(scratch.is_empty());
  ASSERT_EQ(copied.size(), direct.size());
  // Union: b's identifiers are disjoint from a's at the time b took them.
  std::map<uint32_t, Num> merged = a.values;
  for (const auto& [id, v] : b.values) {
    if (!merged.count(id)) merged.emplace(id, v);
  }
  NumericalBitmap unioned = a.bm;
  for (const auto& [id, v] : b.values) {
    // Shared identifiers are skipped so that those of `a` keep their number, as in `merged`;
    // union_with() would overwrite them.
    if (a.values.count(id)) continue;
    NumericalBitmap one;
    one.insert(id, v.key());
    unioned.union_with(one);
  }
  // union_within takes only the identifiers it is given.
  Bitmap odd;
  for (const auto& [id, v] : b.values)
    if (id % 2) odd.add(id);
  NumericalBitmap within = a.bm;
  within.union_within(b.bm, odd);
  std::map<uint32_t, Num> within_ref = a.values;
  // Here, unlike in `merged`, the number from `b` wins where both hold the identifier.
  for (const auto& [id, v] : b.values)
    if (id % 2) within_ref.insert_or_assign(id, v);
  Bitmap keep;
  // Gaps of 1 to 3, so about half of the identifiers stay.
  for (uint32_t id = 0; id < 5000; id += 1 + rng() % 3) keep.add(id);
  NumericalBitmap narrowed = a.bm;
  narrowed.keep_only(keep);
  ASSERT_TRUE(test_support::is_valid(unioned));
  ASSERT_TRUE(test_support::is_valid(narrowed));
  ASSERT_TRUE(test_support::is_valid(direct));
  ASSERT_TRUE(test_support::is_valid(within));
  std::map<uint32_t, Num> narrowed_ref;
  for (const auto& [id, v] : a.values) {
    if (keep.contains(id)) narrowed_ref.emplace(id, v);
  }
  Bitmap everything;
  for (uint32_t id = 0; id < 5000; ++id) everything.add(id);
  for (int qi = 0; qi < 30; ++qi) {
    const Num q = random_num(rng);
    for (Op op : {Op::Gt, Op::Gte, Op::Lt, Op::Lte, Op::Eq}) {
      SCOPED_TRACE(std::string(op_name(op)) + " " + q.text());
      ASSERT_EQ(run(unioned, op, q.key(), everything).to_vector(),
                brute(merged, op, q, everything).to_vector());
      ASSERT_EQ(run(narrowed, op, q.key(), everything).to_vector(),
                brute(narrowed_ref, op, q, everything).to_vector());
      ASSERT_EQ(run(direct, op, q.key(), everything).to_vector(),
                brute(direct_ref, op, q, everything).to_vector());
      ASSERT_EQ(run(copied, op, q.key(), everything).to_vector(),
                brute(direct_ref, op, q, everything).to_vector());
      ASSERT_EQ(run(within, op, q.key(), everything).to_vector(),
                brute(within_ref, op, q, everything).to_vector());
    }
  }
}

}  // namespace
}  // namespace kavrel

namespace kavrel {
namespace {

TEST(NumericalBitmapReplace, MatchesRemoveThenInsert) {
  std::mt19937_64 rng(7);
  NumericalBitmap moved, rebuilt;
  // The key each identifier now has; replace() and remove() are told the old key, so this must be
  // kept up to date at each step.
  std::vector<NumKey> current(64);
  for (uint32_t id = 0; id < current.size(); ++id) {
    current[id] = NumKey::of_int(static_cast<int64_t>(rng() % 1000) - 500);
    moved.insert(id, current[id]);
    rebuilt.insert(id, current[id]);
  }
  for (int step = 0; step < 2000; ++step) {
    uint32_t id = static_cast<uint32_t>(rng() % current.size());
    // One step in three moves to a number of sevenths between -100 and 186, the others to an
    // integer from the whole int64 range, so keys move far as well as near.
    NumKey next = (step % 3 == 0) ? NumKey::of_double(static_cast<double>(rng() % 2000) / 7.0 - 100)
                                  : NumKey::of_int(static_cast<int64_t>(rng()));
    moved.replace(id, current[id], next);
    rebuilt.remove(id, current[id]);
    rebuilt.insert(id, next);
    current[id] = next;
    ASSERT_TRUE(test_support::is_valid(moved)) << step;
  }
  for (uint32_t id = 0; id < current.size(); ++id) ASSERT_EQ(moved.key_of(id), rebuilt.key_of(id));
  // eq() finds identifiers by key, where key_of() finds the key by identifier; a replaced key has
  // to show in both.
  for (uint32_t id = 0; id < current.size(); ++id) EXPECT_TRUE(moved.eq(current[id]).contains(id));
}

}  // namespace
}  // namespace kavrel

namespace kavrel {
namespace {

// A column whose even pages hold targets (key 1) and odd pages fillers (key
// 0), for passes interrupted at their safe points by a writer that empties two
// filler pages each time, below every page the pass can have reached: the
// pages after them move down in the column's list. A pass that went on from
// where it stopped without looking its place up again would skip pages.
struct SafePointFixture {
  static constexpr uint32_t kPages = 400;
  NumericalBitmap bm;
  Bitmap targets;
  // Fillers are the odd pages, so this goes 1, 3, 5 and on until it passes kPages.
  uint32_t next_filler = 1;

  SafePointFixture() {
    for (uint32_t page = 0; page < kPages; ++page)
      for (uint32_t off = 0; off < 256; ++off) {
        const uint32_t id = page * 256 + off;
        bm.insert(id, NumKey::of_int(page % 2 == 0 ? 1 : 0));
        if (page % 2 == 0) targets.add(id);
      }
  }
  // Empties the two lowest filler pages left.
  bool empty_fillers() {
    // The first call empties pages 1 and 3, the next 5 and 7; the 200 filler pages last for 100
    // calls, and later ones return false with the column unchanged.
    if (next_filler >= kPages) return false;
    for (int n = 0; n < 2 && next_filler < kPages; ++n, next_filler += 2)
      for (uint32_t off = 0; off < 256; ++off)
        bm.remove(next_filler * 256 + off, NumKey::of_int(0));
    return true;
  }
};

struct SafePointCase {
  const char* name;
  uint32_t base_every;  // the candidates: every n-th identifier
};

class NumericalBitmapSafePoints : public ::testing::TestWithParam<SafePointCase> {};

TEST_P(NumericalBitmapSafePoints, PassGoesOnFromItsPlaceAfterTheColumnChanged) {
  SafePointFixture f;
  Bitmap base;
  // A step of 16 puts 16 candidates in each page, against 256 with a step of 1.
  for (uint32_t id = 0; id < SafePointFixture::kPages * 256; id += GetParam().base_every)
    base.add(id);
  int pauses = 0;
  // A lambda without captures converts to a plain function pointer; what it works on therefore
  // comes through `context`, which has to outlive the ScanPause.
  auto hook = [](void* context) {
    auto* fx = static_cast<std::pair<SafePointFixture*, int*>*>(context);
    // Counts the call whether or not fillers are left, to show below that the pass did pause.
    ++*fx->second;
    return fx->first->empty_fillers();
  };
  std::pair<SafePointFixture*, int*> context{&f, &pauses};
  Bitmap out;
  {
    // The inner block ends the ScanPause before the last check, which expects no hook to be in
    // force.
    ScanPause pause(hook, &context);
    // Equal ends take in a single key, that of 1, so fillers never match and removing them cannot
    // change the answer.
    KeyInterval one{KeyInterval::wide(NumKey::of_int(1)), KeyInterval::wide(NumKey::of_int(1))};
    f.bm.range_into(one, base, out);
  }
  ASSERT_GT(pauses, 1) << "the pass met no safe point";
  // The hook leaves the targets alone, so one missing here points to a page that the pass skipped.
  EXPECT_EQ(out, Bitmap::and_of(f.targets, base));
  // Without a hook there is no safe point.
  EXPECT_FALSE(ScanPause::at_safe_point());
}

INSTANTIATE_TEST_SUITE_P(BothWays, NumericalBitmapSafePoints,
                         ::testing::Values(SafePointCase{"pass", 1}, SafePointCase{"lookups", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel
