// NumKey encoding, slice maintenance and the shared pieces of the range
// comparisons (scratch loan, function slots). The comparisons themselves live
// in ordered_bitmap_gt.cpp and ordered_bitmap_lt.cpp.
#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"

#include <bit>
#include <limits>

#include "sync/fatal_error.h"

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

void NumericalBitmap::insert(uint32_t id, NumKey k) {
  for (int n = 0; n < kNumKeyBits; ++n) slices_[n].side(k.bit(n)).add(id);
}

void NumericalBitmap::remove(uint32_t id, NumKey k) {
  for (int n = 0; n < kNumKeyBits; ++n) slices_[n].side(k.bit(n)).remove(id);
}

void NumericalBitmap::replace(uint32_t id, NumKey from, NumKey to) {
  // Slices where both keys have the same bit already hold `id` on the right
  // side; only the differing bits are visited (a few, for nearby numbers).
  auto move = [&](int n) {
    const bool a = from.bit(n);
    slices_[n].side(a).remove(id);
    slices_[n].side(!a).add(id);
  };
  for (uint64_t diff = from.lo ^ to.lo; diff; diff &= diff - 1) move(std::countr_zero(diff));
  constexpr uint32_t kHiBits = (uint32_t{1} << (kNumKeyBits - 64)) - 1;
  for (uint32_t diff = (uint32_t{from.hi} ^ uint32_t{to.hi}) & kHiBits; diff; diff &= diff - 1)
    move(64 + std::countr_zero(diff));
}

PendingKeys& PendingKeys::operator=(const PendingKeys& other) {
  if (this != &other) {
    release();
    if (other.storage_) {
      storage_ = std::make_unique_for_overwrite<Storage>();
      std::copy(other.storage_->keys, other.storage_->keys + other.size_, storage_->keys);
      size_ = other.size_;
    }
  }
  return *this;
}

bool PendingKeys::push(uint32_t id, NumKey k) {
  if (!storage_) storage_ = std::make_unique_for_overwrite<Storage>();
  storage_->keys[size_++] = Key{k.lo, id, k.hi};
  return size_ == kPendingKeys;
}

void NumericalBitmap::add_pending(const PendingKeys& keys) {
  keys.split([&](int n, const uint32_t* zero, size_t z, const uint32_t* one, size_t o) {
    BitSlice& s = slices_[n];
    if (z) s.zero.add_many(zero, z);
    if (o) s.one.add_many(one, o);
  });
}

// Gathering the keys first and adding them slice by slice keeps the writes in
// a few small arrays; appending each identifier to 76 per-side buffers touched
// 76 scattered cache lines per number.
void NumericalBitmap::insert_buffered(uint32_t id, NumKey k) {
  if (pending_.push(id, k)) {
    add_pending(pending_);
    pending_.clear();
  }
}

void NumericalBitmap::flush() {
  add_pending(pending_);
  pending_.release();
}

Bitmap NumericalBitmap::eq(NumKey k) const {
  // and_of allocates only the intersection, sparing a copy of a whole side.
  Bitmap out = Bitmap::and_of(slices_[0].side(k.bit(0)), slices_[1].side(k.bit(1)));
  for (int n = 2; n < kNumKeyBits && !out.is_empty(); ++n)
    out.and_inplace(slices_[n].side(k.bit(n)));
  return out;
}

bool NumericalBitmap::holds(uint32_t id, NumKey k) const {
  for (int n = 0; n < kNumKeyBits; ++n)
    if (!slices_[n].side(k.bit(n)).contains(id)) return false;
  return true;
}

bool NumericalBitmap::is_empty() const {
  // Every recorded identifier is in one side of slice 0 or pending.
  const BitSlice& s = slices_[0];
  return s.zero.is_empty() && s.one.is_empty() && pending_.size() == 0;
}

Bitmap NumericalBitmap::all_ids() const {
  return Bitmap::or_of(slices_[0].zero, slices_[0].one);
}

void NumericalBitmap::keep_only(const Bitmap& keep) {
  flush();
  for (BitSlice& s : slices_) {
    s.zero.and_inplace(keep);
    s.one.and_inplace(keep);
  }
}

void NumericalBitmap::union_with(const NumericalBitmap& other) {
  for (int n = 0; n < kNumKeyBits; ++n) {
    BitSlice& s = slices_[n];
    const BitSlice& o = other.slices_[n];
    s.zero.or_inplace(o.zero);
    s.one.or_inplace(o.one);
  }
  add_pending(other.pending_);
}

bool NumericalBitmap::validate(const char** reason) const {
  auto fail = [&](const char* why) {
    *reason = why;
    return false;
  };
  // Pending identifiers belong to the slices as much as the bitmaps' do while
  // a bulk writer runs; a bulk writer gathers only identifiers new to the
  // structure, so a pending one is in no bitmap yet, and only once.
  const uint32_t pending = pending_.size();
  if (pending >= kPendingKeys) return fail("pending keys full but not added to the slices");
  Bitmap holders;
  uint64_t count = 0;
  for (int n = 0; n < kNumKeyBits; ++n) {
    const BitSlice& s = slices_[n];
    if (!s.zero.validate(reason) || !s.one.validate(reason)) return false;
    if (s.zero.intersects(s.one)) return fail("identifier on both sides of a bit slice");
    const uint64_t sides = s.zero.cardinality() + s.one.cardinality();
    if (n == 0) {
      holders = Bitmap::or_of(s.zero, s.one);
      for (uint32_t i = 0; i < pending; ++i) {
        const uint32_t id = pending_.keys()[i].id;
        if (holders.contains(id)) return fail("pending identifier already recorded");
        holders.add(id);
      }
      count = holders.cardinality();
      continue;
    }
    // Disjoint sides: with the pending keys they hold exactly the holders when
    // the sides lie inside them and the sizes add up.
    const bool inside = holders.and_cardinality(s.zero) == s.zero.cardinality() &&
                        holders.and_cardinality(s.one) == s.one.cardinality();
    if (!inside || sides + pending != count)
      return fail("bit slice holds other identifiers than slice 0");
  }
  return true;
}

const BitSlice& NumericalBitmap::slice(int n) const {
  if (n < 0 || n >= kNumKeyBits) fatal_index_out_of_bounds(static_cast<size_t>(n), kNumKeyBits);
  return slices_[n];
}

namespace {
struct ThreadScratch {
  Bitmap bitmap;
  bool borrowed = false;
};
// Destroyed (and its bitmap freed) when the owning thread ends.
thread_local ThreadScratch tls_scratch;
}  // namespace

ScratchBitmap::ScratchBitmap() {
  if (tls_scratch.borrowed) fatal("scratch bitmap already borrowed on this thread");
  tls_scratch.borrowed = true;
  bitmap_ = &tls_scratch.bitmap;
}

ScratchBitmap::~ScratchBitmap() {
  tls_scratch.borrowed = false;
}

// Function-local statics: initialised once, thread-safely, on first use.
RangeFn GET_GT_FN() {
  static const RangeFn fn = &get_gt_into_base;
  return fn;
}
RangeFn GET_GTE_FN() {
  static const RangeFn fn = &get_gte_into_base;
  return fn;
}
RangeFn GET_LT_FN() {
  static const RangeFn fn = &get_lt_into_base;
  return fn;
}
RangeFn GET_LTE_FN() {
  static const RangeFn fn = &get_lte_into_base;
  return fn;
}

void range_walk(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base,
                bool escape_bit, bool or_equal) {
  ScratchBitmap loan;
  Bitmap& scratch = loan.get();
  Bitmap candidates = base;
  for (int n = kNumKeyBits - 1; n >= 0 && !candidates.is_empty(); --n) {
    const BitSlice& s = bm.slice(n);
    const bool bit = k.bit(n);
    if (bit != escape_bit) {
      scratch = candidates;
      scratch.and_inplace(s.side(escape_bit));
      out.or_inplace(scratch);
    }
    candidates.and_inplace(s.side(bit));
  }
  if (or_equal) out.or_inplace(candidates);
}

}  // namespace kavrel
