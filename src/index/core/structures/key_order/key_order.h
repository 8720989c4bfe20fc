// KeyOrder: the identifiers of a key column (NumericalBitmap) in ascending
// (key, identifier) order, holding no key of its own.
//
// Why: a value index of near-unique numbers needs its keys in order (equality
// as a search, ranges over few keys as a visit) besides the column from
// identifier to key (ranges over a candidate set). Postings keyed by the
// number would hold every key a second time with a posting beside it (about
// 40 bytes per key); this order holds 8 bytes per identifier and reads whole
// keys from the column only where its own fragments tie.
//
// Guarantees:
//  - Entries (key, id) are distinct, strictly ascending across the whole
//    structure, and every identifier appears at most once. The key of an entry
//    is the key the column holds for its identifier: callers change the column
//    and this order together (insert after the column learns the key, remove
//    before it forgets it, and replace as remove, column change, insert).
//  - Storage is a directory (each chunk's first entry, contiguous) of chunks of
//    at most kChunk entries, none empty. A chunk stores per entry the
//    identifier and a 32-bit fragment of its key: min(2^32 - 1, (key - base) >>
//    shift), 0 below base, with the chunk's own base and shift. Fragments are
//    weakly monotone in the key, so a search compares them and reads the
//    column only on a tie; a chunk whose keys outgrow its fragments is
//    re-fragmented from the column, which is rare (its span grows fourfold
//    between two).
//  - distinct() is the number of distinct keys; size() the entries.
// No locking: the value index's lock of this structure guards it; the column
// passed to each call is read only.
// Failures: insert, assign, add_batch and keep_only throw std::bad_alloc
// (insert with nothing changed); a column that does not hold an entry's key is
// a FatalError (from any call that reads it). Otherwise remove, the searches
// and the visits do not throw beyond what their callback throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_column/numeric_column.h"

namespace kavrel {

class KeyOrder {
 public:
  static constexpr size_t kChunk = 128;
  // Entries per chunk built from sorted pairs: room for a few inserts each
  // before the first split (a split moves the directory).
  static constexpr size_t kPacked = kChunk * 7 / 8;
  using Wide = unsigned __int128;
  using Batch = std::vector<std::pair<NumKey, uint32_t>>;

  KeyOrder() = default;
  KeyOrder(KeyOrder&&) noexcept = default;
  KeyOrder& operator=(KeyOrder&&) noexcept = default;
  KeyOrder(const KeyOrder&) = delete;
  KeyOrder& operator=(const KeyOrder&) = delete;
  ~KeyOrder() = default;

  // Adds (key, id); `id` is not held here, and the column holds `key` for it.
  void insert(const NumericalBitmap& column, NumKey key, uint32_t id);
  // Takes out (key, id); false (nothing done) when not held.
  bool remove(const NumericalBitmap& column, NumKey key, uint32_t id);

  size_t size() const { return size_; }
  size_t distinct() const { return distinct_; }
  bool is_empty() const { return size_ == 0; }

  // The holders of keys in [lo, hi] (inclusive wide keys), in (key, id)
  // order, calling f(const uint32_t* ids, size_t n) for each run of entries
  // (a run lies within one chunk; ids ascend within a key).
  template <typename F>
  void visit_runs(const NumericalBitmap& column, Wide lo, Wide hi, F&& f) const {
    if (lo > hi || size_ == 0) return;
    Pos a = lower(column, lo, 0);
    const Pos b = hi == kNoKey ? end_pos() : lower(column, hi + 1, 0);
    while (a.chunk < b.chunk) {
      const Chunk& c = chunks_[a.chunk];
      if (a.at < c.size) f(c.ids() + a.at, c.size - a.at);
      ++a.chunk;
      a.at = 0;
    }
    if (a.chunk < chunks_.size() && a.at < b.at) f(chunks_[a.chunk].ids() + a.at, b.at - a.at);
  }
  // The holders of `key`, ascending, calling f(const uint32_t* ids, size_t n)
  // for each run (one per chunk the key spans): one search, then per chunk
  // one column read where the run fills what ties with the key's fragment.
  template <typename F>
  void visit_key(const NumericalBitmap& column, Wide key, F&& f) const {
    if (size_ == 0) return;
    size_t c = chunk_for(key, 0);
    Found found = locate(column, c, key, 0);
    size_t at = found.at;
    for (bool first = true; c < chunks_.size(); ++c, at = 0, first = false) {
      const Chunk& ch = chunks_[c];
      if (at == ch.size) continue;
      const size_t end = run_end(column, ch, at, key, first && found.at_holds);
      if (end > at) f(ch.ids() + at, end - at);
      if (end < ch.size) return;
    }
  }
  // The number of entries with keys in [lo, hi], or some number of at least
  // `limit` when there are that many: two searches and a step per chunk
  // between, at most limit / (kChunk / 8) + 2 of them.
  size_t count_upto(const NumericalBitmap& column, Wide lo, Wide hi, size_t limit) const;

  // Every identifier, in (key, id) order.
  template <typename F>
  void for_each_id(F&& f) const {
    for (const Chunk& c : chunks_)
      for (uint32_t i = 0; i < c.size; ++i) f(c.ids()[i]);
  }
  // Every identifier in (key, id) order, or the reverse order, while
  // `f(uint32_t) -> bool` returns true.
  template <typename F>
  void for_each_id_while(bool reverse, F&& f) const {
    if (!reverse) {
      for (const Chunk& c : chunks_)
        for (uint32_t i = 0; i < c.size; ++i)
          if (!f(c.ids()[i])) return;
      return;
    }
    for (size_t k = chunks_.size(); k-- > 0;) {
      const Chunk& c = chunks_[k];
      for (uint32_t i = c.size; i-- > 0;)
        if (!f(c.ids()[i])) return;
    }
  }

  // Replaces the contents by `sorted`: pairs in strictly ascending (key, id)
  // order, each identifier once. Chunks are filled to kPacked.
  void assign(const Batch& sorted);
  // Adds the pairs of `batch` (emptied), whose identifiers are not held here
  // and whose keys the column holds: the same result as insert() for each. A
  // batch large against the order (an eighth of it) rebuilds the order from
  // the column, which then holds exactly the order's identifiers and the
  // batch's; a small one goes in pair by pair.
  void add_batch(const NumericalBitmap& column, Batch& batch);
  // Replaces the contents by every (key, id) the column holds: one pass over
  // the column and a sort (after the column was narrowed, or filled in bulk).
  void rebuild(const NumericalBitmap& column);
  void clear();

  // Checks every guarantee above against `column` (which must hold exactly
  // this order's identifiers); on failure returns false and sets `reason`.
  bool validate(const NumericalBitmap& column, const char** reason) const;

 private:
  friend struct StructureTestAccess;
  static constexpr Wide kNoKey = ~Wide{0};
  static constexpr uint32_t kSaturated = 0xFFFFFFFFu;

  static Wide wide(NumKey k) { return KeyInterval::wide(k); }

  // Up to kChunk entries: fragments then identifiers in one allocation.
  // 32 bytes: the directory moves chunks on every split and merge, and the
  // base's halves apart need no 16-byte alignment.
  struct Chunk {
    uint64_t base_lo = 0;
    uint64_t base_hi = 0;
    uint32_t* mem = nullptr;
    uint16_t size = 0;
    uint16_t cap = 0;
    uint8_t shift = 0;

    Chunk() = default;
    Chunk(Chunk&& o) noexcept
        : base_lo(o.base_lo),
          base_hi(o.base_hi),
          mem(o.mem),
          size(o.size),
          cap(o.cap),
          shift(o.shift) {
      o.mem = nullptr;
      o.size = o.cap = 0;
    }
    Chunk& operator=(Chunk&& o) noexcept;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk();

    Wide base() const { return (static_cast<Wide>(base_hi) << 64) | base_lo; }
    void set_base(Wide b) {
      base_lo = static_cast<uint64_t>(b);
      base_hi = static_cast<uint64_t>(b >> 64);
    }
    uint32_t* frags() const { return mem; }
    uint32_t* ids() const { return mem + cap; }
    uint32_t frag(Wide key) const {
      const Wide b = base();
      if (key <= b) return 0;
      const Wide f = (key - b) >> shift;
      return f >= kSaturated ? kSaturated : static_cast<uint32_t>(f);
    }
    // Room for `n` entries; throws std::bad_alloc unchanged.
    void reserve(size_t n);
  };
  // A chunk's first entry in 16 bytes, so that the directory's search reads
  // few lines.
  struct First {
    uint64_t lo;
    uint32_t id;
    uint16_t hi;
    First() = default;
    First(Wide key, uint32_t i)
        : lo(static_cast<uint64_t>(key)), id(i), hi(static_cast<uint16_t>(key >> 64)) {}
    Wide key() const { return (static_cast<Wide>(hi) << 64) | lo; }
  };
  static_assert(sizeof(First) == 16);
  struct Pos {
    size_t chunk;
    size_t at;
  };

  // The key the column holds for `id` (FatalError when none).
  static Wide key_of(const NumericalBitmap& column, uint32_t id);
  static bool entry_less(Wide ka, uint32_t ia, Wide kb, uint32_t ib) {
    return ka != kb ? ka < kb : ia < ib;
  }
  // The chunk that covers (key, id): the last whose first entry is not above
  // it (the first chunk for entries below every entry).
  size_t chunk_for(Wide key, uint32_t id) const;
  // The position of the first entry not below (key, id) in chunk `c`, and
  // whether the entries just before it and at it, in the same chunk, hold
  // `key` (known from the search itself: only entries whose fragment ties
  // with the key's can, and the search read those next to the position).
  struct Found {
    size_t at;
    bool before_holds;
    bool at_holds;
  };
  // `held`: (key, id) is an entry, so the entry of `id` needs no column read.
  Found locate(const NumericalBitmap& column, size_t c, Wide key, uint32_t id,
               bool held = false) const;
  // The end of the run of entries holding `key` from position `at` of `ch`
  // (`at_holds`: the entry at `at` is known to hold it), where no entry
  // before `at` in the chunk holds a key above it.
  size_t run_end(const NumericalBitmap& column, const Chunk& ch, size_t at, Wide key,
                 bool at_holds) const;
  size_t lower_in(const NumericalBitmap& column, size_t c, Wide key, uint32_t id) const {
    return locate(column, c, key, id).at;
  }
  // The position of the first entry not below (key, id), (size, 0) past the
  // last chunk when none.
  Pos lower(const NumericalBitmap& column, Wide key, uint32_t id) const;
  Pos end_pos() const { return Pos{chunks_.size(), 0}; }
  // Recomputes a chunk's base, shift and fragments from the column so that its
  // keys, and four times their span beyond, fit its fragments.
  static void refragment(const NumericalBitmap& column, Chunk& c, Wide extra_key);
  // Whether the entry at position `at` of chunk `c` holds `key`; `at` may be
  // -1 (the last entry of the chunk before) or the chunk's size (the first of
  // the chunk after); false where there is no such entry.
  bool holds_at(const NumericalBitmap& column, size_t c, ptrdiff_t at, Wide key) const;
  void insert_chunk(size_t c, Chunk&& chunk);
  void erase_chunk(size_t c);
  // Builds packed chunks from ascending pairs.
  struct Builder;

  std::vector<Chunk> chunks_;
  std::vector<First> firsts_;
  size_t size_ = 0;
  size_t distinct_ = 0;
};

}  // namespace kavrel
