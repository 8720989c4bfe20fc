// NumKey and NumericalBitmap: the ordered index of an attribute's numbers.
//
// NumKey guarantees:
//  - A 76-bit unsigned key: hi holds key bits 75..64 (12 bits), lo bits 63..0.
//  - For every int64 and every non-NaN double (normal, subnormal, ±0.0, ±inf)
//    key order is numeric order, across both kinds, and equal numbers have
//    equal keys (3 == 3.0, 2^60 == 2.0^60, 0 == 0.0 == -0.0).
//  - Negative numbers have bit 75 = 0; zero and positive numbers bit 75 = 1.
//  - A NaN with sign 0 lies above +inf, one with sign 1 below -inf.
//
// NumericalBitmap guarantees:
//  - 76 bit slices; an identifier holding key K is in exactly one side of every
//    slice n (`one` when bit n of K is 1, else `zero`); an identifier without a
//    number is in no side. Range comparisons rely on this invariant.
//  - Pending keys exist only while a bulk writer appends through
//    insert_buffered(); flush() adds them. Queries (eq, the range functions,
//    all_ids) read the bitmaps only and expect no pending keys.
// No locking: the value index's `numeric` lock guards the whole structure;
// range comparisons are read-only and may run concurrently.
// Failures: NumKey does not throw. Whatever adds to, copies or builds a bitmap
// throws FatalError when the bitmap cannot allocate (structures/bitmap.h); a
// failure part way through a key's slices leaves the slice invariant broken.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "index/core/structures/bitmap.h"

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
// Keys a bulk writer gathers before they go into the slices.
inline constexpr size_t kPendingKeys = 1024;

// A bulk writer's pending (identifier, key) pairs, with the scratch that
// splits them by slice side. Storage exists only while a bulk writer fills it
// (release() frees it), so an idle index costs no buffer memory.
class PendingKeys {
 public:
  struct Key {
    uint64_t lo;
    uint32_t id;
    uint16_t hi;
  };

  PendingKeys() = default;
  PendingKeys(const PendingKeys& other) { *this = other; }
  PendingKeys& operator=(const PendingKeys& other);
  PendingKeys(PendingKeys&&) noexcept = default;
  PendingKeys& operator=(PendingKeys&&) noexcept = default;

  // Appends a pair; true when that filled the buffer. Throws std::bad_alloc
  // (the storage, on the first pair).
  bool push(uint32_t id, NumKey k);
  uint32_t size() const { return size_; }
  const Key* keys() const { return storage_ ? &storage_->keys[0] : nullptr; }
  // Calls add(n, zero, z, one, o) for every slice n with the identifiers whose
  // key has bit n clear (`zero`, `z` of them) and set (`one`), in the order
  // they were pushed.
  template <typename Add>
  void split(Add&& add) const;
  void clear() { size_ = 0; }
  void release() {
    storage_.reset();
    size_ = 0;
  }

 private:
  struct Storage {
    Key keys[kPendingKeys];
    uint32_t zero[kPendingKeys];
    uint32_t one[kPendingKeys];
  };
  std::unique_ptr<Storage> storage_;
  uint32_t size_ = 0;
};

struct BitSlice {
  Bitmap zero;
  Bitmap one;

  const Bitmap& side(bool bit) const { return bit ? one : zero; }
  Bitmap& side(bool bit) { return bit ? one : zero; }
};

class NumericalBitmap {
 public:
  NumericalBitmap() = default;

  // Records `id` with key k in every slice.
  void insert(uint32_t id, NumKey k);
  // Takes `id` out of the sides given by k (absent identifiers: no effect).
  void remove(uint32_t id, NumKey k);
  // Moves `id` from key `from` (which it must hold) to key `to`, touching only
  // the slices where the two keys differ.
  void replace(uint32_t id, NumKey from, NumKey to);
  // Bulk-writer path: appends (id, k) to the pending keys; once 1024 are
  // pending they go into the slices in one pass, each side of a slice taking
  // its identifiers in one batch. Throws std::bad_alloc (the pending storage)
  // or FatalError.
  void insert_buffered(uint32_t id, NumKey k);
  // Adds every pending key to the slices and frees the pending storage.
  void flush();
  // Keys inserted by insert_buffered and not yet in the slices.
  uint32_t pending() const { return pending_.size(); }

  // Identifiers whose key equals k.
  Bitmap eq(NumKey k) const;
  // True when `id` holds key k: one membership test per slice, no bitmap built.
  bool holds(uint32_t id, NumKey k) const;
  // True when no identifier is recorded (bitmaps and buffers).
  bool is_empty() const;
  // Every identifier holding a number.
  Bitmap all_ids() const;
  // Intersects every side with `keep` (buffers are flushed first).
  void keep_only(const Bitmap& keep);
  // Slice-wise union with `other` (its buffered identifiers included).
  void union_with(const NumericalBitmap& other);

  // Slice n, 0..75; FatalError for any other n.
  const BitSlice& slice(int n) const;

  // Checks that every slice splits the same identifiers (slice 0's, pending
  // ones included) into two disjoint sides and that the pending keys are not
  // full; on failure returns false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  std::array<BitSlice, kNumKeyBits> slices_;
  PendingKeys pending_;

  // Adds the pending keys of `keys` to the slices.
  void add_pending(const PendingKeys& keys);
};

template <typename Add>
void PendingKeys::split(Add&& add) const {
  if (size_ == 0) return;
  const Key* keys = storage_->keys;
  uint32_t* zero = storage_->zero;
  uint32_t* one = storage_->one;
  for (int n = 0; n < kNumKeyBits; ++n) {
    // Both arrays are written and one count advances: no branch on the bit
    // (a float's low bits are as good as random) and no count read back from
    // memory.
    size_t z = 0, o = 0;
    for (uint32_t i = 0; i < size_; ++i) {
      const uint64_t word = n < 64 ? keys[i].lo : keys[i].hi;
      const size_t bit = (word >> (n & 63)) & 1u;
      zero[z] = keys[i].id;
      one[o] = keys[i].id;
      z += bit ^ 1u;
      o += bit;
    }
    add(n, zero, z, one, o);
  }
}

// The four range comparisons. Each adds to `out` the identifiers of `base`
// holding a key that compares with k as named; `out` is only added to, and
// identifiers of `base` without a number are never added. Each borrows the
// calling thread's scratch bitmap, so one must not call another from inside.
// Each throws FatalError (the scratch bitmap already on loan, a bitmap that
// cannot allocate), with `out` holding part of the answer.
void get_gt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);
void get_gte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);
void get_lt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);
void get_lte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);

// The walk behind the four comparisons, from key bit 75 down to bit 0 over the
// candidates C (initially `base`) that agree with k on every higher bit. Where
// k's bit differs from `escape_bit`, the candidates holding `escape_bit` there
// compare strictly (greater for 1, less for 0) and go to `out`; C keeps the
// candidates holding k's bit. After the last bit C holds the keys equal to k
// (added when `or_equal`). No identifier is in both sides of a slice, so where
// k's bit equals `escape_bit` nothing can escape and no intersection is formed;
// once C is empty the walk stops. Throws as the comparisons.
void range_walk(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base,
                bool escape_bit, bool or_equal);

// Process-wide slots through which query evaluation calls the comparisons;
// each is filled once, on first use, with the matching function above. They do
// not throw.
using RangeFn = void (*)(const NumericalBitmap&, NumKey, Bitmap&, const Bitmap&);
RangeFn GET_GT_FN();
RangeFn GET_GTE_FN();
RangeFn GET_LT_FN();
RangeFn GET_LTE_FN();

// Exclusive loan of the calling thread's scratch bitmap. The bitmap is created
// empty on first use and freed when the thread ends; a second loan on the same
// thread while one is alive throws FatalError (from the constructor).
class ScratchBitmap {
 public:
  ScratchBitmap();
  ~ScratchBitmap();
  ScratchBitmap(const ScratchBitmap&) = delete;
  ScratchBitmap& operator=(const ScratchBitmap&) = delete;

  Bitmap& get() { return *bitmap_; }

 private:
  Bitmap* bitmap_;
};

}  // namespace kavrel
