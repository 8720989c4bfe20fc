// ValuePostings<K>: the distinct values of one attribute, in key order, each
// with the Posting of the identifiers holding it.
//
// Guarantees:
//  - Keys are distinct and strictly ascending under Less across the whole
//    structure; no key maps to an empty posting (emptied keys are erased).
//  - Storage is a directory (the first key of every chunk, contiguous) of sorted chunks of at most
//  kChunk entries, every
//    chunk non-empty: equality is two binary searches, a range visit costs a
//    search plus the entries it visits, and an insertion moves at most one
//    chunk's entries plus one directory slot per split. Appends at the end fill
//    chunks completely (rising keys leave no half-empty chunks); removals merge
//    a chunk that falls below kChunk / 8 into a neighbour with room, so memory
//    stays proportional to the distinct keys.
//  - distinct() is the number of keys.
// No locking: the value index's lock of this structure guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/postings/posting.h"
#include "index/small_string.h"

namespace kavrel {

template <typename K, typename Less = std::less<K>>
class ValuePostings {
 public:
  static constexpr size_t kChunk = 256;

  struct Entry {
    K key;
    Posting ids;
  };

  void add(const K& key, uint32_t id) {
    if (chunks_.empty()) {
      chunks_.emplace_back();
      chunks_.back().push_back(Entry{key, Posting()});
      chunks_.back().back().ids.add(id);
      firsts_.push_back(key);
      ++distinct_;
      return;
    }
    const size_t c = chunk_for(key);
    Chunk& chunk = chunks_[c];
    auto it = std::lower_bound(chunk.begin(), chunk.end(), key, entry_less);
    if (it != chunk.end() && !less_(key, it->key)) {
      it->ids.add(id);
      return;
    }
    ++distinct_;
    const size_t at = static_cast<size_t>(it - chunk.begin());
    if (chunk.size() < kChunk) {
      if (chunk.size() == chunk.capacity()) {
        // Growth stops at kChunk: a chunk never holds room it cannot use.
        chunk.reserve(std::min(kChunk, std::max<size_t>(4, chunk.size() * 2)));
        it = chunk.begin() + static_cast<std::ptrdiff_t>(at);
      }
      insert_entry(chunk, at, key).ids.add(id);
      if (at == 0) firsts_[c] = key;
      return;
    }
    // A full chunk splits; an append past the last key starts a new chunk and
    // leaves the full one full.
    Chunk fresh;
    if (c + 1 == chunks_.size() && at == chunk.size()) {
      fresh.reserve(4);
      fresh.push_back(Entry{key, Posting()});
      fresh.back().ids.add(id);
      insert_chunk(c + 1, std::move(fresh));
      return;
    }
    const size_t half = kChunk / 2;
    fresh.reserve(kChunk);
    std::move(chunk.begin() + half, chunk.end(), std::back_inserter(fresh));
    chunk.erase(chunk.begin() + half, chunk.end());
    Chunk& target = at <= half ? chunk : fresh;
    const size_t pos = at <= half ? at : at - half;
    insert_entry(target, pos, key).ids.add(id);
    if (at == 0) firsts_[c] = key;
    insert_chunk(c + 1, std::move(fresh));
  }

  // Adds `id` under `key` when the key is present; false (nothing done) when not.
  bool add_if_present(const K& key, uint32_t id) {
    if (chunks_.empty()) return false;
    Chunk& chunk = chunks_[chunk_for(key)];
    auto it = std::lower_bound(chunk.begin(), chunk.end(), key, entry_less);
    if (it == chunk.end() || less_(key, it->key)) return false;
    it->ids.add(id);
    return true;
  }

  void remove(const K& key, uint32_t id) {
    if (chunks_.empty()) return;
    const size_t c = chunk_for(key);
    Chunk& chunk = chunks_[c];
    auto it = std::lower_bound(chunk.begin(), chunk.end(), key, entry_less);
    if (it == chunk.end() || less_(key, it->key)) return;
    it->ids.remove(id);
    if (!it->ids.is_empty()) return;
    const bool was_first = it == chunk.begin();
    erase_entry(chunk, static_cast<size_t>(it - chunk.begin()));
    --distinct_;
    if (chunk.empty()) {
      erase_chunk(c);
      return;
    }
    if (was_first) firsts_[c] = chunk.front().key;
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
    std::move(b.begin(), b.end(), std::back_inserter(a));
    erase_chunk(left + 1);
  }

  // The posting of `key`, or null.
  const Posting* find(const K& key) const {
    if (chunks_.empty()) return nullptr;
    const Chunk& chunk = chunks_[chunk_for(key)];
    auto it = std::lower_bound(chunk.begin(), chunk.end(), key, entry_less);
    if (it == chunk.end() || less_(key, it->key)) return nullptr;
    return &it->ids;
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
      c = chunk_for(*lo);
      const Chunk& chunk = chunks_[c];
      auto it = lo_inclusive ? std::lower_bound(chunk.begin(), chunk.end(), *lo, entry_less)
                             : std::upper_bound(chunk.begin(), chunk.end(), *lo, key_less);
      i = static_cast<size_t>(it - chunk.begin());
    }
    for (; c < chunks_.size(); ++c, i = 0) {
      const Chunk& chunk = chunks_[c];
      for (; i < chunk.size(); ++i) {
        const Entry& e = chunk[i];
        if (hi && (hi_inclusive ? less_(*hi, e.key) : !less_(e.key, *hi))) return;
        if (!f(e)) return;
      }
    }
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
    std::vector<Chunk> packed;
    distinct_ = 0;
    for (Chunk& chunk : chunks_) {
      for (Entry& e : chunk) {
        e.ids.keep_only(keep);
        if (e.ids.is_empty()) continue;
        if (packed.empty() || packed.back().size() >= kChunk * 3 / 4) {
          packed.emplace_back();
          packed.back().reserve(kChunk * 3 / 4);
        }
        packed.back().push_back(std::move(e));
        ++distinct_;
      }
    }
    chunks_ = std::move(packed);
    rebuild_firsts();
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
    sort_batch(batch);
    std::vector<Chunk> merged;
    size_t count = 0;
    auto append = [&](Entry&& e) {
      if (merged.empty() || merged.back().size() >= kChunk * 3 / 4) {
        merged.emplace_back();
        merged.back().reserve(kChunk * 3 / 4);
      }
      merged.back().push_back(std::move(e));
      ++count;
    };
    size_t b = 0;
    auto take_batch_key = [&](Entry& e) {
      while (b < batch.size() && !less_(e.key, batch[b].first)) e.ids.add(batch[b++].second);
    };
    for (Chunk& chunk : chunks_) {
      for (Entry& e : chunk) {
        // Batch keys below this entry's key are new entries of their own.
        while (b < batch.size() && less_(batch[b].first, e.key)) {
          Entry fresh{batch[b].first, Posting()};
          take_batch_key(fresh);
          append(std::move(fresh));
        }
        take_batch_key(e);
        append(std::move(e));
      }
    }
    while (b < batch.size()) {
      Entry fresh{batch[b].first, Posting()};
      take_batch_key(fresh);
      append(std::move(fresh));
    }
    chunks_ = std::move(merged);
    rebuild_firsts();
    distinct_ = count;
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
    for (const Chunk& chunk : chunks_) {
      if (chunk.empty() || chunk.size() > kChunk) {
        *reason = "chunk size out of bounds";
        return false;
      }
      for (const Entry& e : chunk) {
        if (previous && !less_(*previous, e.key)) {
          *reason = "keys not strictly ascending";
          return false;
        }
        if (e.ids.is_empty()) {
          *reason = "empty posting kept";
          return false;
        }
        if (!e.ids.validate(reason)) return false;
        previous = &e.key;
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
      if (less_(firsts_[c], chunks_[c].front().key) || less_(chunks_[c].front().key, firsts_[c])) {
        *reason = "directory key differs from its chunk's first key";
        return false;
      }
    }
    return true;
  }

 private:
  using Chunk = std::vector<Entry>;

  // Orders a batch by key (identifiers of one key in any order). Keys that own
  // storage (strings, whose order is that of their bytes' views) are sorted as
  // views, which move trivially, and rebuilt once in order.
  static void sort_batch(Batch& batch) {
    if constexpr (std::is_trivially_copyable_v<K>) {
      std::sort(batch.begin(), batch.end(),
                [](const auto& a, const auto& b) { return Less()(a.first, b.first); });
    } else {
      std::vector<std::pair<std::string_view, uint32_t>> views;
      views.reserve(batch.size());
      for (const auto& [key, id] : batch) views.emplace_back(key.view(), id);
      std::sort(views.begin(), views.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      Batch sorted;
      sorted.reserve(batch.size());
      for (const auto& [view, id] : views) sorted.emplace_back(K(view), id);
      batch.swap(sorted);
    }
  }

  // Entries are trivially relocatable: a key (a number, or a SmallString, whose
  // bytes are inline or point to a shared buffer) and a Posting hold no pointer
  // into themselves, so moving their bytes moves them. Shifting a chunk is one
  // memmove instead of a move assignment per entry.
  static_assert(std::is_trivially_copyable_v<K> || std::is_same_v<K, SmallString>);

  // A new entry (empty posting) at position `at` of `chunk`; the caller
  // ensured the capacity when it matters for the cost.
  static Entry& insert_entry(Chunk& chunk, size_t at, const K& key) {
    // The default entry appended owns nothing: the memmove may overwrite it.
    chunk.emplace_back();
    Entry* base = chunk.data();
    std::memmove(static_cast<void*>(base + at + 1), static_cast<const void*>(base + at),
                 (chunk.size() - 1 - at) * sizeof(Entry));
    // Position `at` holds the bytes of the entry now at `at + 1`: not destroyed.
    return *new (base + at) Entry{key, Posting()};
  }

  static void erase_entry(Chunk& chunk, size_t at) {
    Entry* base = chunk.data();
    base[at].~Entry();
    std::memmove(static_cast<void*>(base + at), static_cast<const void*>(base + at + 1),
                 (chunk.size() - 1 - at) * sizeof(Entry));
    // The last position holds the bytes of the entry now before it: made an
    // entry that owns nothing before it is destroyed.
    new (base + chunk.size() - 1) Entry{K(), Posting()};
    chunk.pop_back();
  }

  static bool entry_less(const Entry& e, const K& k) { return Less()(e.key, k); }
  static bool key_less(const K& k, const Entry& e) { return Less()(k, e.key); }

  // The chunk whose range covers `key`: the last one whose first key is not
  // above it (the first chunk for keys below every key).
  size_t chunk_for(const K& key) const {
    auto it = std::upper_bound(firsts_.begin(), firsts_.end(), key, less_);
    return it == firsts_.begin() ? 0 : static_cast<size_t>(it - firsts_.begin()) - 1;
  }

  void insert_chunk(size_t c, Chunk&& chunk) {
    firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(c), chunk.front().key);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c), std::move(chunk));
  }
  void erase_chunk(size_t c) {
    firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(c));
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
  }
  void rebuild_firsts() {
    firsts_.clear();
    firsts_.reserve(chunks_.size());
    for (const Chunk& chunk : chunks_) firsts_.push_back(chunk.front().key);
  }

  std::vector<Chunk> chunks_;
  // firsts_[c] == chunks_[c].front().key: the directory searched contiguously.
  std::vector<K> firsts_;
  size_t distinct_ = 0;
  [[no_unique_address]] Less less_;
};

}  // namespace kavrel
