// NumericalBitmap: the ordered index of an attribute's numbers, a column from
// identifier to numeric key (structures/numeric_order.h).
//
// Guarantees:
//  - Each identifier holds at most one key; an identifier without a number
//    holds none. Range comparisons filter a candidate set by the keys its
//    identifiers hold, so they cost what the candidates (or the column) hold,
//    whatever the keys in range.
// No locking: the value index's `numeric` lock guards the whole structure;
// reads are const and may run concurrently.
// Failures: insert throws std::bad_alloc when a page cannot grow, leaving the
// column as it was; replace and remove of a held identifier do not throw;
// copies, union_with and union_within throw std::bad_alloc (the latter two part
// way, with some keys added). Queries throw std::bad_alloc (their scratch) or
// FatalError (a result bitmap that cannot allocate, structures/bitmap.h).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_order.h"

namespace kavrel {

// The safe points of a long pass over a NumericalBitmap (range_into): a hook
// installed for the calling thread, called between two runs of pages. When it
// returns true, the column may have changed meanwhile (the reader let a
// writer in, sync/rw_lock.h), and the pass goes on from the first page after
// the last run it finished, looked up again. Every identifier is read in one
// run, so it is answered by one state of the column. Without a hook (the
// default) a pass has no safe point.
class ScanPause {
 public:
  using Fn = bool (*)(void* context);
  ScanPause(Fn fn, void* context) noexcept;
  ~ScanPause();
  ScanPause(const ScanPause&) = delete;
  ScanPause& operator=(const ScanPause&) = delete;
  // Calls the hook installed on this thread; false without one.
  static bool at_safe_point();

 private:
  Fn fn_;
  void* context_;
  ScanPause* outer_;
};

// A column from identifier to numeric key (the name is historical: no bitmap).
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
  // Appends (key, id) for every identifier held, ascending by identifier.
  // Throws std::bad_alloc.
  void append_keys(std::vector<std::pair<NumKey, uint32_t>>& out) const;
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
  // Pages are held in the list itself, so a pass over the column reads the
  // list in order and then each dense page's keys: one miss per page, which
  // the pass prefetches pages ahead.
  struct PageRef {
    uint32_t number;
    Page page;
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
  static void prefetch_keys(const Page& p);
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
RangeFn gt_range_fn();
RangeFn gte_range_fn();
RangeFn lt_range_fn();
RangeFn lte_range_fn();

}  // namespace kavrel
