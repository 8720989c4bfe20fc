// ValuePostings<K>: the distinct values of one attribute, in key order, each
// with the Posting of the identifiers holding it.
//
// Guarantees:
//  - Keys are distinct and strictly ascending under Less across the whole
//    structure; no key maps to an empty posting (emptied keys are erased).
//  - Storage is a directory (the order prefix of every chunk's first key,
//    contiguous) of sorted chunks of at most kChunk entries, every chunk
//    non-empty. A chunk keeps its entries' order prefixes (Prefix: 64 bits
//    whose unsigned order never contradicts Less) in an array of their own
//    beside the entries, in the same allocation: a search reads the directory
//    and then that array (a few cache lines, fetched together) and compares
//    whole keys only where prefixes tie. An insertion or removal moves at most
//    one chunk's entries plus one directory slot per split or merge. Appends
//    at the end fill chunks completely (rising keys leave no half-empty
//    chunks); removals merge a chunk that falls below kChunk / 8 into a
//    neighbour with room, so memory stays proportional to the distinct keys.
//  - distinct() is the number of keys.
// No locking: the value index's lock of this structure guards it.
// Failures: add, remove (through a posting's change of form), add_batch,
// keep_only and merge_from throw std::bad_alloc, or FatalError from a bitmap
// that cannot allocate; add's chunk allocations come before its first change.
// find, the visits and the counts do not throw beyond what `f` throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/postings/posting.h"
#include "index/core/structures/radix_order.h"
#include "index/core/structures/small_string.h"

namespace kavrel {

// OrderPrefix<K>: 64 bits of a key whose unsigned order agrees with the key
// order: prefix(a) < prefix(b) implies a < b, and equal keys have equal
// prefixes. Keys that tie on the prefix are told apart by the whole key. For
// integers, the value itself (signed ones with the sign bit flipped).
template <typename K>
struct OrderPrefix {
  static_assert(std::is_integral_v<K> && sizeof(K) <= sizeof(uint64_t),
                "keys other than integers need an OrderPrefix of their own");
  uint64_t operator()(K k) const {
    if constexpr (std::is_signed_v<K>) {
      return static_cast<uint64_t>(static_cast<int64_t>(k)) ^ (uint64_t{1} << 63);
    } else {
      return static_cast<uint64_t>(k);
    }
  }
};

// The top 64 of the 76 key bits.
template <>
struct OrderPrefix<NumKey> {
  uint64_t operator()(const NumKey& k) const { return (uint64_t{k.hi} << 52) | (k.lo >> 12); }
};

// The first eight bytes, big-endian, zero-padded: unsigned byte order, the
// order of string_view's comparison (a shorter string ties with its extensions
// by zero bytes and is told apart by length).
template <>
struct OrderPrefix<SmallString> {
  uint64_t operator()(const SmallString& s) const {
    const std::string_view v = s.view();
    unsigned char bytes[8] = {};
    std::memcpy(bytes, v.data(), std::min<size_t>(8, v.size()));
    uint64_t x = 0;
    for (unsigned char b : bytes) x = (x << 8) | b;
    return x;
  }
};

template <typename K, typename Less = std::less<K>, typename Prefix = OrderPrefix<K>>
class ValuePostings {
 public:
  static constexpr size_t kChunk = 64;

  struct Entry {
    K key;
    Posting ids;
  };

  void add(const K& key, uint32_t id) {
    const uint64_t kp = prefix_(key);
    if (chunks_.empty()) {
      Chunk fresh;
      fresh.reserve(4);
      fresh.insert(0, key, kp).ids.add(id);
      insert_chunk(0, std::move(fresh));
      ++distinct_;
      return;
    }
    const size_t c = chunk_for(key, kp);
    const size_t at = lower_in(chunks_[c], key, kp);
    {
      Chunk& chunk = chunks_[c];
      if (at < chunk.size() && chunk.prefix(at) == kp && !less_(key, chunk[at].key)) {
        chunk[at].ids.add(id);
        return;
      }
      if (chunk.size() < kChunk) {
        if (chunk.size() == chunk.capacity()) {
          // Growth stops at kChunk: a chunk never holds room it cannot use.
          chunk.reserve(std::min(kChunk, std::max<size_t>(4, chunk.size() * 2)));
        }
        chunk.insert(at, key, kp).ids.add(id);
        if (at == 0) firsts_[c] = kp;
        ++distinct_;
        return;
      }
    }
    // A full chunk splits; an append past the last key starts a new chunk and
    // leaves the full one full. Every allocation comes before the first change.
    reserve_directory(chunks_.size() + 1);
    Chunk& chunk = chunks_[c];
    Chunk fresh;
    if (c + 1 == chunks_.size() && at == chunk.size()) {
      fresh.reserve(4);
      fresh.insert(0, key, kp).ids.add(id);
      insert_chunk(c + 1, std::move(fresh));
      ++distinct_;
      return;
    }
    const size_t half = kChunk / 2;
    fresh.reserve(kChunk);
    chunk.move_tail_to(half, fresh);
    if (at <= half) {
      chunk.insert(at, key, kp).ids.add(id);
      if (at == 0) firsts_[c] = kp;
    } else {
      fresh.insert(at - half, key, kp).ids.add(id);
    }
    insert_chunk(c + 1, std::move(fresh));
    ++distinct_;
  }

  // Adds `id` under `key` when the key is present; false (nothing done) when not.
  bool add_if_present(const K& key, uint32_t id) {
    Entry* e = find_entry(key);
    if (!e) return false;
    e->ids.add(id);
    return true;
  }

  void remove(const K& key, uint32_t id) {
    if (chunks_.empty()) return;
    const uint64_t kp = prefix_(key);
    const size_t c = chunk_for(key, kp);
    Chunk& chunk = chunks_[c];
    const size_t at = lower_in(chunk, key, kp);
    if (at == chunk.size() || chunk.prefix(at) != kp || less_(key, chunk[at].key)) return;
    chunk[at].ids.remove(id);
    if (!chunk[at].ids.is_empty()) return;
    chunk.erase(at);
    --distinct_;
    if (chunk.empty()) {
      erase_chunk(c);
      return;
    }
    if (at == 0) firsts_[c] = chunk.prefix(0);
    if (chunk.size() >= kChunk / 8) return;
    // Merge into the neighbour with fewer entries when the two fit in half a chunk.
    size_t other = c;
    if (c > 0) other = c - 1;
    if (c + 1 < chunks_.size() && (c == 0 || chunks_[c + 1].size() < chunks_[c - 1].size()))
      other = c + 1;
    if (other == c || chunk.size() + chunks_[other].size() > kChunk / 2) return;
    const size_t left = std::min(c, other);
    Chunk& a = chunks_[left];
    Chunk& b = chunks_[left + 1];
    try {
      a.reserve(a.size() + b.size());
    } catch (const std::bad_alloc&) {
      // Merging only saves memory; the structure is whole without it.
      return;
    }
    b.move_tail_to(0, a);
    erase_chunk(left + 1);
  }

  // The posting of `key`, or null.
  const Posting* find(const K& key) const {
    const Entry* e = const_cast<ValuePostings*>(this)->find_entry(key);
    return e ? &e->ids : nullptr;
  }

  size_t distinct() const { return distinct_; }
  bool is_empty() const { return distinct_ == 0; }

  // Visits, in ascending key order, the entries with a key above `lo` (or at
  // it when lo_inclusive; from the first key when lo is null) and below `hi`
  // (or at it when hi_inclusive; to the last key when hi is null).
  // `f(const Entry&)` returns false to stop the visit.
  template <typename F>
  void visit_range(const K* lo, bool lo_inclusive, const K* hi, bool hi_inclusive, F&& f) const {
    if (chunks_.empty()) return;
    size_t c = 0;
    size_t i = 0;
    if (lo) {
      const uint64_t lp = prefix_(*lo);
      c = chunk_for(*lo, lp);
      i = lo_inclusive ? lower_in(chunks_[c], *lo, lp) : upper_in(chunks_[c], *lo, lp);
    }
    const uint64_t hp = hi ? prefix_(*hi) : 0;
    for (; c < chunks_.size(); ++c, i = 0) {
      const Chunk& chunk = chunks_[c];
      for (; i < chunk.size(); ++i) {
        const Entry& e = chunk[i];
        if (hi) {
          const uint64_t p = chunk.prefix(i);
          if (p > hp) return;
          if (p == hp && (hi_inclusive ? less_(*hi, e.key) : !less_(e.key, *hi))) return;
        }
        if (!f(e)) return;
      }
    }
  }

  // Visits every entry in descending key order; `f(const Entry&)` returns
  // false to stop the visit.
  template <typename F>
  void visit_descending(F&& f) const {
    for (size_t c = chunks_.size(); c-- > 0;) {
      const Chunk& chunk = chunks_[c];
      for (size_t i = chunk.size(); i-- > 0;)
        if (!f(chunk[i])) return;
    }
  }

  // The number of keys visit_range would visit with the same bounds, or some
  // number of at least `limit` when there are that many: whole chunks are
  // counted by their sizes, so the count costs two searches and a step per
  // chunk, at most limit / kChunk * 8 + 2 of them (chunks hold at least
  // kChunk / 8 keys).
  size_t count_range_upto(const K* lo, bool lo_inclusive, const K* hi, bool hi_inclusive,
                          size_t limit) const {
    if (chunks_.empty()) return 0;
    size_t c = 0, i = 0;
    if (lo) {
      const uint64_t lp = prefix_(*lo);
      c = chunk_for(*lo, lp);
      i = lo_inclusive ? lower_in(chunks_[c], *lo, lp) : upper_in(chunks_[c], *lo, lp);
    }
    size_t ce = chunks_.size() - 1;
    size_t ie = chunks_.back().size();  // the end, exclusive
    if (hi) {
      const uint64_t hp = prefix_(*hi);
      ce = chunk_for(*hi, hp);
      ie = hi_inclusive ? upper_in(chunks_[ce], *hi, hp) : lower_in(chunks_[ce], *hi, hp);
    }
    if (ce < c || (ce == c && ie <= i)) return 0;
    if (ce == c) return ie - i;
    size_t n = chunks_[c].size() - i;
    for (size_t k = c + 1; k < ce && n < limit; ++k) n += chunks_[k].size();
    return n + ie;
  }

  // Ascending visit of every entry.
  template <typename F>
  void for_each(F&& f) const {
    for (const Chunk& chunk : chunks_)
      for (const Entry& e : chunk) f(e);
  }

  // Keeps the identifiers that `keep` holds; emptied keys go and the chunks are
  // packed again.
  void keep_only(const Bitmap& keep) {
    Packer packed;
    for (Chunk& chunk : chunks_) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        Entry& e = chunk[i];
        e.ids.keep_only(keep);
        if (!e.ids.is_empty()) packed.append(std::move(e), chunk.prefix(i));
      }
    }
    take(packed);
  }

  // Adds every (key, identifier) pair of `batch` (emptied): the same result as
  // add() for each. A batch large against the structure (an eighth of its keys;
  // a 64th for the `final` batch of a bulk writer, which would otherwise go in
  // pair by pair at the highest cost) is sorted and merged with the entries in
  // one pass, which also packs the chunks; a small one goes in pair by pair, so
  // repeated small batches never cost a full pass each.
  using Batch = std::vector<std::pair<K, uint32_t>>;
  void add_batch(Batch& batch, bool final = false) {
    if (batch.size() < distinct_ / (final ? 64 : 8)) {
      for (const auto& [key, id] : batch) add(key, id);
      batch.clear();
      return;
    }
    std::vector<BatchItem> sorted = sort_batch(batch);
    Packer merged;
    size_t b = 0;
    // Batch pairs of the key of `e` go into its posting.
    auto take_batch_key = [&](Entry& e, uint64_t p) {
      while (b < sorted.size() && !key_less(e.key, p, sorted[b].key, sorted[b].prefix))
        e.ids.add(sorted[b++].id);
    };
    auto append_batch_key = [&] {
      Entry fresh{std::move(sorted[b].key), Posting()};
      const uint64_t p = sorted[b].prefix;
      fresh.ids.add(sorted[b++].id);
      take_batch_key(fresh, p);
      merged.append(std::move(fresh), p);
    };
    for (Chunk& chunk : chunks_) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        Entry& e = chunk[i];
        const uint64_t p = chunk.prefix(i);
        // Batch keys below this entry's key are new entries of their own.
        while (b < sorted.size() && key_less(sorted[b].key, sorted[b].prefix, e.key, p))
          append_batch_key();
        take_batch_key(e, p);
        merged.append(std::move(e), p);
      }
    }
    while (b < sorted.size()) append_batch_key();
    take(merged);
    batch.clear();
  }

  // Adds the identifiers of `other` that `filter` holds, under their keys.
  void merge_from(const ValuePostings& other, const Bitmap& filter) {
    Batch batch;
    other.for_each([&](const Entry& e) {
      e.ids.for_each([&](uint32_t id) {
        if (filter.contains(id)) batch.emplace_back(e.key, id);
      });
    });
    add_batch(batch);
  }

  // Checks every guarantee above; on failure returns false and sets `reason`.
  bool validate(const char** reason) const {
    size_t n = 0;
    const K* previous = nullptr;
    uint64_t previous_prefix = 0;
    for (const Chunk& chunk : chunks_) {
      if (chunk.empty() || chunk.size() > kChunk || chunk.capacity() > kChunk) {
        *reason = "chunk size out of bounds";
        return false;
      }
      for (size_t i = 0; i < chunk.size(); ++i) {
        const Entry& e = chunk[i];
        if (previous && !less_(*previous, e.key)) {
          *reason = "keys not strictly ascending";
          return false;
        }
        if (chunk.prefix(i) != prefix_(e.key)) {
          *reason = "stored prefix differs from its key's";
          return false;
        }
        if (previous && chunk.prefix(i) < previous_prefix) {
          *reason = "prefixes out of key order";
          return false;
        }
        if (e.ids.is_empty()) {
          *reason = "empty posting kept";
          return false;
        }
        if (!e.ids.validate(reason)) return false;
        previous = &e.key;
        previous_prefix = chunk.prefix(i);
        ++n;
      }
    }
    if (n != distinct_) {
      *reason = "distinct count differs from the entries";
      return false;
    }
    if (firsts_.size() != chunks_.size()) {
      *reason = "directory size differs from the chunks";
      return false;
    }
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (firsts_[c] != chunks_[c].prefix(0)) {
        *reason = "directory prefix differs from its chunk's first prefix";
        return false;
      }
    }
    return true;
  }

 private:
  friend struct StructureTestAccess;
  // Entries are trivially relocatable: a key (a number, or a SmallString, whose
  // bytes are inline or point to a shared buffer) and a Posting hold no pointer
  // into themselves, so moving their bytes moves them. Shifting a chunk is one
  // memmove instead of a move assignment per entry.
  static_assert(std::is_trivially_copyable_v<K> || std::is_same_v<K, SmallString>);
  static_assert(alignof(Entry) <= alignof(uint64_t));

  // Up to kChunk entries in one allocation: the prefixes first, then the
  // entries. Owns its entries; moves steal.
  class Chunk {
   public:
    Chunk() = default;
    Chunk(Chunk&& other) noexcept : mem_(other.mem_), size_(other.size_), cap_(other.cap_) {
      other.mem_ = nullptr;
      other.size_ = other.cap_ = 0;
    }
    Chunk& operator=(Chunk&& other) noexcept {
      if (this != &other) {
        clear();
        mem_ = other.mem_;
        size_ = other.size_;
        cap_ = other.cap_;
        other.mem_ = nullptr;
        other.size_ = other.cap_ = 0;
      }
      return *this;
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { clear(); }

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    Entry& operator[](size_t i) { return entries()[i]; }
    const Entry& operator[](size_t i) const { return entries()[i]; }
    Entry* begin() { return entries(); }
    Entry* end() { return entries() + size_; }
    const Entry* begin() const { return entries(); }
    const Entry* end() const { return entries() + size_; }
    uint64_t prefix(size_t i) const { return prefixes()[i]; }
    const uint64_t* prefixes() const { return static_cast<const uint64_t*>(mem_); }

    // Room for `cap` entries (no effect when there is); the entries' bytes
    // move to the new block.
    void reserve(size_t cap) {
      if (cap <= cap_) return;
      void* mem = std::malloc(cap * (sizeof(uint64_t) + sizeof(Entry)));
      if (!mem) throw std::bad_alloc();
      if (size_ != 0) {
        std::memcpy(mem, mem_, size_ * sizeof(uint64_t));
        std::memcpy(static_cast<void*>(entries_of(mem, cap)), static_cast<const void*>(entries()),
                    size_ * sizeof(Entry));
      }
      std::free(mem_);
      mem_ = mem;
      cap_ = static_cast<uint32_t>(cap);
    }

    // A new entry (empty posting) at position `at`; requires room.
    Entry& insert(size_t at, const K& key, uint64_t prefix) {
      Entry* e = entries();
      uint64_t* p = mutable_prefixes();
      std::memmove(static_cast<void*>(e + at + 1), static_cast<const void*>(e + at),
                   (size_ - at) * sizeof(Entry));
      std::memmove(p + at + 1, p + at, (size_ - at) * sizeof(uint64_t));
      // Position `at` holds the bytes of the entry now at `at + 1`: not destroyed.
      new (e + at) Entry{key, Posting()};
      p[at] = prefix;
      ++size_;
      return e[at];
    }

    void erase(size_t at) {
      Entry* e = entries();
      uint64_t* p = mutable_prefixes();
      e[at].~Entry();
      std::memmove(static_cast<void*>(e + at), static_cast<const void*>(e + at + 1),
                   (size_ - at - 1) * sizeof(Entry));
      std::memmove(p + at, p + at + 1, (size_ - at - 1) * sizeof(uint64_t));
      --size_;
    }

    // Appends `e`'s contents (moved out); requires room.
    void append(Entry&& e, uint64_t prefix) {
      new (entries() + size_) Entry(std::move(e));
      mutable_prefixes()[size_] = prefix;
      ++size_;
    }

    // Relocates the entries from position `from` on to the end of `dest`,
    // which has room for them.
    void move_tail_to(size_t from, Chunk& dest) {
      const size_t n = size_ - from;
      std::memcpy(static_cast<void*>(dest.entries() + dest.size_),
                  static_cast<const void*>(entries() + from), n * sizeof(Entry));
      std::memcpy(dest.mutable_prefixes() + dest.size_, prefixes() + from, n * sizeof(uint64_t));
      dest.size_ += static_cast<uint32_t>(n);
      size_ = static_cast<uint32_t>(from);
    }

   private:
    static Entry* entries_of(void* mem, size_t cap) {
      return reinterpret_cast<Entry*>(static_cast<uint64_t*>(mem) + cap);
    }
    Entry* entries() const { return entries_of(mem_, cap_); }
    uint64_t* mutable_prefixes() { return static_cast<uint64_t*>(mem_); }
    void clear() {
      for (size_t i = 0; i < size_; ++i) entries()[i].~Entry();
      std::free(mem_);
      mem_ = nullptr;
      size_ = cap_ = 0;
    }

    void* mem_ = nullptr;
    uint32_t size_ = 0;
    uint32_t cap_ = 0;
  };

  // Builds packed chunks (three quarters full, so later inserts find room) from
  // entries appended in key order.
  struct Packer {
    std::vector<Chunk> chunks;
    std::vector<uint64_t> firsts;
    size_t count = 0;
    void append(Entry&& e, uint64_t prefix) {
      if (chunks.empty() || chunks.back().size() >= kChunk * 3 / 4) {
        Chunk fresh;
        fresh.reserve(kChunk * 3 / 4);
        firsts.push_back(prefix);
        chunks.push_back(std::move(fresh));
      }
      chunks.back().append(std::move(e), prefix);
      ++count;
    }
  };
  void take(Packer& packed) {
    chunks_ = std::move(packed.chunks);
    firsts_ = std::move(packed.firsts);
    distinct_ = packed.count;
  }

  // A batch pair with its key's prefix.
  struct BatchItem {
    uint64_t prefix;
    K key;
    uint32_t id;
  };
  // The pairs of `batch` (moved out) in key order (identifiers of one key in
  // any order). Ordered by their prefixes with a radix sort (linear: near-unique
  // keys would cost a comparison sort n log n whole-key comparisons), then by
  // whole keys only within runs of tying prefixes.
  std::vector<BatchItem> sort_batch(Batch& batch) const {
    const size_t n = batch.size();
    std::vector<uint64_t> prefixes(n);
    for (size_t i = 0; i < n; ++i) prefixes[i] = prefix_(batch[i].first);
    std::vector<uint32_t> order = order_by_keys(prefixes.data(), n);
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && prefixes[order[j]] == prefixes[order[i]]) ++j;
      if (j - i > 1) {
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                  order.begin() + static_cast<std::ptrdiff_t>(j),
                  [&](uint32_t a, uint32_t b) { return less_(batch[a].first, batch[b].first); });
      }
      i = j;
    }
    std::vector<BatchItem> items;
    items.reserve(n);
    for (uint32_t at : order)
      items.push_back(BatchItem{prefixes[at], std::move(batch[at].first), batch[at].second});
    return items;
  }

  bool key_less(const K& a, uint64_t pa, const K& b, uint64_t pb) const {
    return pa != pb ? pa < pb : less_(a, b);
  }
  static bool entry_less(const Entry& e, const K& k) { return Less()(e.key, k); }
  static bool key_entry_less(const K& k, const Entry& e) { return Less()(k, e.key); }

  // The chunk whose range covers `key` (prefix `kp`): the last one whose first
  // key is not above it (the first chunk for keys below every key).
  size_t chunk_for(const K& key, uint64_t kp) const {
    const uint64_t* d = firsts_.data();
    const size_t n = firsts_.size();
    size_t lo = static_cast<size_t>(std::lower_bound(d, d + n, kp) - d);
    size_t hi = lo;
    if (hi < n && d[hi] == kp) {
      // Chunks whose first prefix ties with the key's: their first keys decide.
      hi = static_cast<size_t>(std::upper_bound(d + lo, d + n, kp) - d);
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (less_(key, chunks_[mid][0].key)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
    }
    return lo == 0 ? 0 : lo - 1;
  }

  // Positions in `chunk` of the first key not below / above `key` (prefix
  // `kp`). The prefixes' lines are fetched together before the search.
  static void prefetch(const Chunk& chunk) {
    const uint64_t* p = chunk.prefixes();
    for (size_t i = 0; i < chunk.size(); i += 64 / sizeof(uint64_t)) __builtin_prefetch(p + i);
  }
  // The run of `chunk`'s entries whose prefix is `kp`, as [lo, hi); empty at
  // the first prefix above `kp` when none has it.
  static std::pair<size_t, size_t> prefix_run(const Chunk& chunk, uint64_t kp) {
    prefetch(chunk);
    const uint64_t* p = chunk.prefixes();
    const size_t n = chunk.size();
    const size_t lo = static_cast<size_t>(std::lower_bound(p, p + n, kp) - p);
    if (lo == n || p[lo] != kp) return {lo, lo};
    return {lo, static_cast<size_t>(std::upper_bound(p + lo, p + n, kp) - p)};
  }
  size_t lower_in(const Chunk& chunk, const K& key, uint64_t kp) const {
    const auto [lo, hi] = prefix_run(chunk, kp);
    return static_cast<size_t>(
        std::lower_bound(chunk.begin() + lo, chunk.begin() + hi, key, entry_less) - chunk.begin());
  }
  size_t upper_in(const Chunk& chunk, const K& key, uint64_t kp) const {
    const auto [lo, hi] = prefix_run(chunk, kp);
    return static_cast<size_t>(
        std::upper_bound(chunk.begin() + lo, chunk.begin() + hi, key, key_entry_less) -
        chunk.begin());
  }

  Entry* find_entry(const K& key) {
    if (chunks_.empty()) return nullptr;
    const uint64_t kp = prefix_(key);
    Chunk& chunk = chunks_[chunk_for(key, kp)];
    const size_t at = lower_in(chunk, key, kp);
    if (at == chunk.size() || chunk.prefix(at) != kp || less_(key, chunk[at].key)) return nullptr;
    return &chunk[at];
  }

  void reserve_directory(size_t n) {
    chunks_.reserve(n);
    firsts_.reserve(n);
  }
  // Requires room in both vectors (reserve_directory) when it must not throw.
  void insert_chunk(size_t c, Chunk&& chunk) {
    reserve_directory(chunks_.size() + 1);
    firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(c), chunk.prefix(0));
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c), std::move(chunk));
  }
  void erase_chunk(size_t c) {
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(c));
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
  }

  std::vector<Chunk> chunks_;
  // firsts_[c] == the prefix of chunks_[c]'s first key: the directory,
  // searched contiguously.
  std::vector<uint64_t> firsts_;
  size_t distinct_ = 0;
  [[no_unique_address]] Less less_;
  [[no_unique_address]] Prefix prefix_;
};

}  // namespace kavrel
