// NumberElements: the numeric elements of the containers of one value index,
// key -> the objects holding an element of that key, in key order.
//
// Elements are mostly spread over many keys (a list of measurements, of
// identifiers): a posting per key would cost its entry (key, posting and order
// prefix, some 50 B in a packed chunk) for one or two holders. So a key with
// fewer than kPromote holders is kept as (key, holder) pairs, 16 B each, in
// sorted chunks; a key reaching kPromote holders moves to a posting of its own
// in `postings`, where it stays while it has holders (a posting of few
// holders costs a bounded constant, so memory stays proportional to the
// elements).
//
// Guarantees:
//  - A key is in the pairs or in the postings, never in both.
//  - Pairs are distinct and strictly ascending by (key, holder); chunks are
//    non-empty and hold at most kChunk pairs; `firsts_` holds each chunk's
//    first pair. Fewer than kPromote pairs share a key.
//  - add and remove are idempotent (a holder is held once per key however
//    many elements of that key its container holds).
// No locking: the value index's lock of its container elements guards it.
// Failures: add, remove (a posting changing form), add_batch, keep_only and
// merge_from throw std::bad_alloc or FatalError; add makes its pair
// allocations before its first change, and a promotion that fails part way
// leaves the key's holders split between the two forms, each holder held
// once (validate reports it; queries stay exact).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_order.h"
#include "index/core/structures/postings/value_postings.h"

namespace kavrel {

class NumberElements {
 public:
  static constexpr size_t kPromote = 4;
  static constexpr size_t kChunk = 128;
  static constexpr size_t kGrowth = 16;

  // A key and one holder, packed into 16 bytes.
  struct Pair {
    uint64_t lo;
    uint32_t id;
    uint16_t hi;
    NumKey key() const { return NumKey{hi, lo}; }
    static Pair of(const NumKey& k, uint32_t id) { return Pair{k.lo, id, k.hi}; }
    friend bool operator<(const Pair& a, const Pair& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      return a.id < b.id;
    }
    friend bool operator==(const Pair& a, const Pair& b) {
      return a.hi == b.hi && a.lo == b.lo && a.id == b.id;
    }
  };
  static_assert(sizeof(Pair) == 16);

  using Postings = ValuePostings<NumKey>;
  using Batch = std::vector<std::pair<NumKey, uint32_t>>;

  void add(const NumKey& key, uint32_t id);
  void remove(const NumKey& key, uint32_t id);
  // Adds every pair of `batch` (emptied): the same result as add() for each.
  void add_batch(Batch& batch);
  // Keeps the holders that `keep` holds.
  void keep_only(const Bitmap& keep);
  // Adds the holders of `other` that `filter` holds, under their keys.
  void merge_from(const NumberElements& other, const Bitmap& filter);

  bool is_empty() const { return pairs_ == 0 && postings_.is_empty(); }
  // Keys in postings plus pairs: at least the distinct keys, at most the
  // elements.
  size_t size() const { return pairs_ + postings_.distinct(); }
  // The holders of `key`, as many as cardinality(key) tells.
  uint64_t cardinality(const NumKey& key) const;
  const Postings& postings() const { return postings_; }

  // Calls f(key, Bitmap&& holders) for the holders of each key: a posting's
  // whole, a run of pairs whole; in no particular order between the two
  // forms, a key of a split promotion twice (see Failures above).
  template <typename F>
  void for_each_group(F&& f) const {
    postings_.for_each([&](const Postings::Entry& e) { f(e.key, e.ids.to_bitmap()); });
    for (size_t c = 0; c < chunks_.size(); ++c) {
      for (size_t i = 0; i < chunks_[c].size();) {
        const NumKey key = chunks_[c][i].key();
        Bitmap ids;
        // A run may go on in the next chunk: that part comes as a run of its own.
        for (; i < chunks_[c].size() && chunks_[c][i].key() == key; ++i) ids.add(chunks_[c][i].id);
        f(key, std::move(ids));
      }
    }
  }

  // Calls f(holder) for every (key, holder) held, a holder once per key.
  template <typename F>
  void for_each_holder(F&& f) const {
    postings_.for_each([&](const Postings::Entry& e) { e.ids.for_each(f); });
    for (const std::vector<Pair>& chunk : chunks_)
      for (const Pair& p : chunk) f(p.id);
  }

  // Visits the holders of the keys above `lo` (at it when lo_inclusive; from
  // the first key when null) and below `hi` (likewise): each posting in range
  // through `on_posting(const Posting&)`, each paired holder through
  // `on_id(uint32_t)`, in no particular order between the two.
  template <typename P, typename I>
  void visit_range(const NumKey* lo, bool lo_inclusive, const NumKey* hi, bool hi_inclusive,
                   P&& on_posting, I&& on_id) const {
    postings_.visit_range(lo, lo_inclusive, hi, hi_inclusive, [&](const Postings::Entry& e) {
      on_posting(e.ids);
      return true;
    });
    if (pairs_ == 0) return;
    size_t c = 0, i = 0;
    if (lo) {
      const Pair from = lo_inclusive ? Pair::of(*lo, 0) : Pair::of(*lo, UINT32_MAX);
      std::tie(c, i) = lo_inclusive ? lower_bound(from) : upper_bound(from);
    }
    for (; c < chunks_.size(); ++c, i = 0) {
      const std::vector<Pair>& chunk = chunks_[c];
      for (; i < chunk.size(); ++i) {
        const Pair& p = chunk[i];
        if (hi) {
          const NumKey k = p.key();
          if (hi_inclusive ? *hi < k : !(k < *hi)) return;
        }
        on_id(p.id);
      }
    }
  }

  // Checks every guarantee above; on failure returns false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  std::vector<std::vector<Pair>> chunks_;
  std::vector<Pair> firsts_;
  size_t pairs_ = 0;
  Postings postings_;

  // The position of the first pair not below / above `p` (chunk, index); the
  // index may be the chunk's size only in the last chunk (or both 0 when
  // there are no chunks).
  std::pair<size_t, size_t> lower_bound(const Pair& p) const;
  std::pair<size_t, size_t> upper_bound(const Pair& p) const;
  // The chunk whose range covers `p`.
  size_t chunk_for(const Pair& p) const;
  // Pairs of `key` from (c, i) on, at most `limit`.
  size_t run_length(const NumKey& key, size_t c, size_t i, size_t limit) const;
  // Takes `p` out; false when it is not held. Allocates nothing.
  bool remove_pair(const Pair& p);
  // Replaces the pairs by `sorted` (ascending, distinct), packed.
  void rebuild(std::vector<Pair>& sorted);
};

}  // namespace kavrel
