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
//  - A column from identifier to key: each identifier holds at most one key;
//    an identifier without a number holds none. Range comparisons filter a
//    candidate set by the keys its identifiers hold, so they cost what the
//    candidates (or the column) hold, whatever the keys in range.
// No locking: the value index's `numeric` lock guards the whole structure;
// reads are const and may run concurrently.
// Failures: NumKey does not throw. insert throws std::bad_alloc when a page
// cannot grow, leaving the column as it was; replace and remove of a held
// identifier do not throw; copies, union_with and union_within throw
// std::bad_alloc (the latter two part way, with some keys added). Queries throw
// std::bad_alloc (their scratch) or FatalError (a result bitmap that cannot
// allocate, structures/bitmap.h).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

class NumericalBitmap {
 public:
  NumericalBitmap() = default;
  NumericalBitmap(const NumericalBitmap& other);
  NumericalBitmap& operator=(const NumericalBitmap& other);
  NumericalBitmap(NumericalBitmap&&) noexcept = default;
  NumericalBitmap& operator=(NumericalBitmap&&) noexcept = default;

  // Records that `id` holds key k (replacing the key it held, if any).
  void insert(uint32_t id, NumKey k);
  // Forgets the key of `id` (absent identifiers: no effect). `k` is the key
  // the caller believes it holds; the column needs only the identifier.
  void remove(uint32_t id, NumKey k);
  // Moves `id` from key `from` (which it must hold) to key `to`: one slot
  // written.
  void replace(uint32_t id, NumKey from, NumKey to);

  // Identifiers whose key equals k; a pass over the column.
  Bitmap eq(NumKey k) const;
  // The key `id` holds, if any; a search among the pages and one slot read.
  std::optional<NumKey> key_of(uint32_t id) const;
  // The keys of `n` identifiers in ascending order: keys[i] = the key of
  // ids[i] and held[i] = 1 when it holds one (else held[i] = 0). One pass with
  // a page cursor that only moves forward: its cost follows n and the pages
  // passed, where n calls of key_of would each search the pages. Does not
  // throw.
  void keys_of(const uint32_t* ids, size_t n, NumKey* keys, uint8_t* held) const;
  // True when `id` holds key k.
  bool holds(uint32_t id, NumKey k) const;
  bool is_empty() const { return size_ == 0; }
  // Identifiers holding a number.
  uint64_t size() const { return size_; }
  // Every identifier holding a number.
  Bitmap all_ids() const;
  // Forgets every identifier not in `keep`.
  void keep_only(const Bitmap& keep);
  // Adds the keys of `other` (identifiers held in both take other's key).
  void union_with(const NumericalBitmap& other);
  // As union_with, limited to the identifiers of `within`.
  void union_within(const NumericalBitmap& other, const Bitmap& within);

  // Adds to `out` the identifiers of `base` holding a key in `r`; `out` is
  // only added to, and identifiers without a number are never added. Reads
  // every page once when `base` is large against the column, else looks up
  // each identifier of `base`: its cost follows min(|base|, size()), never the
  // number of distinct keys.
  void range_into(const KeyInterval& r, const Bitmap& base, Bitmap& out) const;
  // An upper bound on what range_into over `candidates` identifiers costs, in
  // rough nanoseconds on one core (the unit of the query planner's
  // estimates); a constant plus the cheaper of its two ways.
  uint64_t range_cost(uint64_t candidates) const;

  // Checks that pages are in ascending order and none is empty, that each
  // page's count matches the keys it holds, that sparse pages are sorted and
  // small, that every key is a valid 76-bit key, and that
  // the counts add up to size(); on failure returns false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  // Identifiers are grouped in pages of 256 consecutive ones (id >> 8 is the
  // page number). A page holding at most kDenseAt keys is sparse: entries
  // sorted by offset; beyond that it is dense: one slot per offset. A dense
  // page whose count falls to kSparseAt turns sparse again; the gap between
  // the two bounds keeps an identifier moving in and out from converting the
  // page each time. Memory: 12 bytes per identifier in dense pages (the usual
  // case: objects of one index are allocated close together), 16 in sparse
  // ones, plus a page header, so sparse attributes cost what they hold.
  static constexpr uint32_t kPageBits = 8;
  static constexpr uint32_t kPageIds = uint32_t{1} << kPageBits;
  static constexpr uint32_t kDenseAt = 48;
  static constexpr uint32_t kSparseAt = 16;

  struct SparseEntry {
    uint64_t lo;
    uint16_t hi;
    uint8_t offset;
  };
  // A dense page's keys, each split in two arrays: its top 32 bits (the
  // sign, the exponent and 19 bits of the significand), which decide nearly
  // every comparison, so that a pass over many identifiers reads four bytes
  // for most of them, and its low 44 bits. An empty slot has top == kTieTop
  // and rest == kNoRest (no key has such a rest); a key whose top bits are
  // kTieTop (above +inf: NaN patterns) is told apart by its rest.
  struct DenseKeys {
    static constexpr uint32_t kTieTop = 0xFFFFFFFF;
    static constexpr int kRestBits = 44;
    static constexpr uint64_t kRestMask = (uint64_t{1} << kRestBits) - 1;
    static constexpr uint64_t kNoRest = ~uint64_t{0};
    uint32_t top[kPageIds];
    uint64_t rest[kPageIds];

    bool holds(uint32_t off) const { return rest[off] != kNoRest; }
    NumKey key(uint32_t off) const {
      return NumKey{static_cast<uint16_t>(top[off] >> (64 - kRestBits)),
                    (uint64_t{top[off]} << kRestBits) | rest[off]};
    }
    void put(uint32_t off, NumKey k) {
      top[off] = static_cast<uint32_t>((uint64_t{k.hi} << (64 - kRestBits)) | (k.lo >> kRestBits));
      rest[off] = k.lo & kRestMask;
    }
    void clear(uint32_t off) {
      top[off] = kTieTop;
      rest[off] = kNoRest;
    }
  };
  struct Page {
    uint32_t count = 0;
    std::vector<SparseEntry> sparse;   // used while dense is null
    std::unique_ptr<DenseKeys> dense;  // allocated once count exceeds kDenseAt
  };
  struct PageRef {
    uint32_t number;
    std::unique_ptr<Page> page;
  };

  std::vector<PageRef> pages_;  // ascending page numbers, no empty page
  uint64_t size_ = 0;

  const Page* find_page(uint32_t number) const;
  Page* find_page(uint32_t number);
  Page& page_for(uint32_t number);
  void erase_page(uint32_t number);
  // Puts key k at offset `off` of `p`; true when the slot was empty.
  // Throws std::bad_alloc (a page growing or turning dense), unchanged.
  static bool put_in_page(Page& p, uint8_t off, NumKey k);
  // Adds the keys of `other` whose identifier `take` accepts.
  template <typename Keep>
  void merge_pages(const NumericalBitmap& other, Keep&& take);
  static void make_dense(Page& p);
  static void make_sparse(Page& p);
  // Calls f(id, key) for every identifier held, ascending.
  template <typename F>
  void for_each_key(F&& f) const;
};

// The four range comparisons. Each adds to `out` the identifiers of `base`
// holding a key that compares with k as named; `out` is only added to, and
// identifiers of `base` without a number are never added. Throw FatalError (a
// bitmap that cannot allocate) or std::bad_alloc, with `out` unchanged.
void get_gt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);
void get_gte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);
void get_lt_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);
void get_lte_into_base(const NumericalBitmap& bm, NumKey k, Bitmap& out, const Bitmap& base);

// Process-wide slots through which query evaluation calls the comparisons;
// each is filled once, on first use, with the matching function above. They do
// not throw.
using RangeFn = void (*)(const NumericalBitmap&, NumKey, Bitmap&, const Bitmap&);
RangeFn GET_GT_FN();
RangeFn GET_GTE_FN();
RangeFn GET_LT_FN();
RangeFn GET_LTE_FN();

}  // namespace kavrel
