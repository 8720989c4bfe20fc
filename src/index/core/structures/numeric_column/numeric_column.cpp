// The paged column from identifiers to keys with the range filter the
// comparisons of numeric_column_gt.cpp and numeric_column_lt.cpp call.
#include "index/core/structures/numeric_column/numeric_column.h"

#include <bit>
#include <limits>
#include <utility>

#include "index/core/structures/numeric_column/slot_kernels.h"
#include "sync/fatal_error.h"

namespace kavrel {

// ------------------------------------------------------------ the column

namespace {
constexpr unsigned __int128 kLargestKey =
    (static_cast<unsigned __int128>(0xFFF) << 64) | ~uint64_t{0};

// The first page numbered `number` or above in [from, to).
template <typename It>
It first_page_from(It from, It to, uint32_t number) {
  return std::lower_bound(from, to, number, [](const auto& r, uint32_t n) { return r.number < n; });
}

// The first entry of a sparse page at offset `off` or above.
template <typename Entries>
auto first_entry_from(Entries& entries, uint8_t off) {
  return std::lower_bound(entries.begin(), entries.end(), off,
                          [](const auto& e, uint8_t o) { return e.offset < o; });
}

}  // namespace

NumericalBitmap::NumericalBitmap(const NumericalBitmap& other) {
  *this = other;
}

NumericalBitmap& NumericalBitmap::operator=(const NumericalBitmap& other) {
  if (this == &other) return *this;
  std::vector<PageRef> pages;
  pages.reserve(other.pages_.size());
  for (const PageRef& ref : other.pages_) {
    Page page;
    page.count = ref.page.count;
    page.sparse = ref.page.sparse;
    if (ref.page.dense) page.dense = std::make_unique<DenseKeys>(*ref.page.dense);
    pages.push_back(PageRef{ref.number, std::move(page)});
  }
  pages_ = std::move(pages);
  size_ = other.size_;
  return *this;
}

const NumericalBitmap::Page* NumericalBitmap::find_page(uint32_t number) const {
  auto it = first_page_from(pages_.begin(), pages_.end(), number);
  return it != pages_.end() && it->number == number ? &it->page : nullptr;
}

NumericalBitmap::Page* NumericalBitmap::find_page(uint32_t number) {
  return const_cast<Page*>(std::as_const(*this).find_page(number));
}

NumericalBitmap::Page& NumericalBitmap::page_for(uint32_t number) {
  // Identifiers mostly arrive in ascending order: the last page first.
  if (!pages_.empty() && pages_.back().number == number) return pages_.back().page;
  auto it = first_page_from(pages_.begin(), pages_.end(), number);
  if (it != pages_.end() && it->number == number) return it->page;
  return pages_.insert(it, PageRef{number, Page{}})->page;
}

void NumericalBitmap::erase_page(uint32_t number) {
  auto it = first_page_from(pages_.begin(), pages_.end(), number);
  if (it != pages_.end() && it->number == number) pages_.erase(it);
}

void NumericalBitmap::make_dense(Page& p) {
  auto dense = std::make_unique_for_overwrite<DenseKeys>();
  for (uint32_t off = 0; off < kPageIds; ++off) dense->clear(off);
  for (const SparseEntry& e : p.sparse) dense->put(e.offset, NumKey{e.hi, e.lo});
  p.dense = std::move(dense);
  std::vector<SparseEntry>().swap(p.sparse);
}

void NumericalBitmap::make_sparse(Page& p) {
  std::vector<SparseEntry> sparse;
  sparse.reserve(p.count);
  for (uint32_t off = 0; off < kPageIds; ++off)
    if (p.dense->holds(off)) {
      const NumKey k = p.dense->key(off);
      sparse.push_back(SparseEntry{k.lo, k.hi, static_cast<uint8_t>(off)});
    }
  p.sparse = std::move(sparse);
  p.dense.reset();
}

bool NumericalBitmap::put_in_page(Page& p, uint8_t off, NumKey k) {
  if (p.dense) {
    const bool fresh = !p.dense->holds(off);
    p.dense->put(off, k);
    p.count += fresh;
    return fresh;
  }
  auto it = first_entry_from(p.sparse, off);
  if (it != p.sparse.end() && it->offset == off) {
    it->lo = k.lo;
    it->hi = k.hi;
    return false;
  }
  if (p.count == kDenseAt) {
    make_dense(p);
    p.dense->put(off, k);
  } else {
    p.sparse.insert(it, SparseEntry{k.lo, k.hi, off});
  }
  ++p.count;
  return true;
}

void NumericalBitmap::insert(uint32_t id, NumKey k) {
  const uint32_t number = id >> kPageBits;
  Page& p = page_for(number);
  try {
    size_ += put_in_page(p, static_cast<uint8_t>(id & (kPageIds - 1)), k);
  } catch (...) {
    if (p.count == 0) erase_page(number);
    throw;
  }
}

void NumericalBitmap::remove(uint32_t id, NumKey) {
  const uint32_t number = id >> kPageBits;
  const uint8_t off = static_cast<uint8_t>(id & (kPageIds - 1));
  Page* p = find_page(number);
  if (!p) return;
  if (p->dense) {
    if (!p->dense->holds(off)) return;
    p->dense->clear(off);
  } else {
    auto it = first_entry_from(p->sparse, off);
    if (it == p->sparse.end() || it->offset != off) return;
    p->sparse.erase(it);
  }
  --size_;
  if (--p->count == 0) {
    erase_page(number);
  } else if (p->dense && p->count == kSparseAt) {
    try {
      make_sparse(*p);
    } catch (const std::bad_alloc&) {
      // Staying dense is as valid, only larger.
    }
  }
}

void NumericalBitmap::replace(uint32_t id, NumKey, NumKey to) {
  insert(id, to);
}

std::optional<NumKey> NumericalBitmap::key_of(uint32_t id) const {
  const Page* p = find_page(id >> kPageBits);
  if (!p) return std::nullopt;
  const uint8_t off = static_cast<uint8_t>(id & (kPageIds - 1));
  if (p->dense) {
    if (!p->dense->holds(off)) return std::nullopt;
    return p->dense->key(off);
  }
  auto it = first_entry_from(p->sparse, off);
  if (it == p->sparse.end() || it->offset != off) return std::nullopt;
  return NumKey{it->hi, it->lo};
}

void NumericalBitmap::keys_of(const uint32_t* ids, size_t n, NumKey* keys, uint8_t* held) const {
  auto page = pages_.begin();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t number = ids[i] >> kPageBits;
    // Near pages a step or two, far ones by a search of what is left.
    for (int step = 0; step < 4 && page != pages_.end() && page->number < number; ++step) ++page;
    if (page != pages_.end() && page->number < number)
      page = first_page_from(page, pages_.end(), number);
    held[i] = 0;
    if (page == pages_.end() || page->number != number) continue;
    const Page& p = page->page;
    const uint8_t off = static_cast<uint8_t>(ids[i] & (kPageIds - 1));
    if (p.dense) {
      if (!p.dense->holds(off)) continue;
      keys[i] = p.dense->key(off);
    } else {
      auto it = first_entry_from(p.sparse, off);
      if (it == p.sparse.end() || it->offset != off) continue;
      keys[i] = NumKey{it->hi, it->lo};
    }
    held[i] = 1;
  }
}

bool NumericalBitmap::holds(uint32_t id, NumKey k) const {
  const std::optional<NumKey> held = key_of(id);
  return held && *held == k;
}

template <typename F>
void NumericalBitmap::for_each_key(F&& f) const {
  for (const PageRef& ref : pages_) {
    const uint32_t first = ref.number << kPageBits;
    const Page& p = ref.page;
    if (p.dense) {
      for (uint32_t off = 0; off < kPageIds; ++off)
        if (p.dense->holds(off)) f(first | off, p.dense->key(off));
    } else {
      for (const SparseEntry& e : p.sparse) f(first | e.offset, NumKey{e.hi, e.lo});
    }
  }
}

Bitmap NumericalBitmap::eq(NumKey k) const {
  std::vector<uint32_t> ids;
  for_each_key([&](uint32_t id, NumKey held) {
    if (held == k) ids.push_back(id);
  });
  return Bitmap::from_ids(ids.data(), ids.size());
}

void NumericalBitmap::append_keys(std::vector<std::pair<NumKey, uint32_t>>& out) const {
  out.reserve(out.size() + size_);
  for_each_key([&](uint32_t id, NumKey k) { out.emplace_back(k, id); });
}

Bitmap NumericalBitmap::all_ids() const {
  std::vector<uint32_t> ids;
  ids.reserve(size_);
  for_each_key([&](uint32_t id, NumKey) { ids.push_back(id); });
  return Bitmap::from_ids(ids.data(), ids.size());
}

void NumericalBitmap::keep_only(const Bitmap& keep) {
  // One pass over the pages, emptied ones dropped as the survivors move up:
  // erasing them one by one would shift the page list once each.
  size_t kept = 0;
  for (size_t i = 0; i < pages_.size(); ++i) {
    Page& p = pages_[i].page;
    const uint32_t first = pages_[i].number << kPageBits;
    const uint32_t before = p.count;
    if (p.dense) {
      for (uint32_t off = 0; off < kPageIds; ++off) {
        if (p.dense->holds(off) && !keep.contains(first | off)) {
          p.dense->clear(off);
          --p.count;
        }
      }
    } else {
      std::erase_if(p.sparse,
                    [&](const SparseEntry& e) { return !keep.contains(first | e.offset); });
      p.count = static_cast<uint32_t>(p.sparse.size());
    }
    size_ -= before - p.count;
    if (p.count == 0) continue;
    if (p.dense && p.count <= kSparseAt) {
      try {
        make_sparse(p);
      } catch (const std::bad_alloc&) {
        // Staying dense is as valid, only larger.
      }
    }
    if (kept != i) pages_[kept] = std::move(pages_[i]);
    ++kept;
  }
  pages_.erase(pages_.begin() + static_cast<std::ptrdiff_t>(kept), pages_.end());
}

template <typename Keep>
void NumericalBitmap::merge_pages(const NumericalBitmap& other, Keep&& take) {
  // The two page lists merged in one pass: pages only `other` has are built
  // apart and moved in, so no page is inserted into the middle of the list.
  std::vector<PageRef> merged;
  merged.reserve(pages_.size() + other.pages_.size());
  size_t mine = 0;
  auto fill = [&](Page& into, const PageRef& from) {
    const uint32_t first = from.number << kPageBits;
    auto put = [&](uint32_t off, NumKey k) {
      if (take(first | off)) put_in_page(into, static_cast<uint8_t>(off), k);
    };
    const Page& p = from.page;
    if (p.dense) {
      for (uint32_t off = 0; off < kPageIds; ++off)
        if (p.dense->holds(off)) put(off, p.dense->key(off));
    } else {
      for (const SparseEntry& e : p.sparse) put(e.offset, NumKey{e.hi, e.lo});
    }
  };
  // Pages are moved into `merged` in ascending order; whatever happens, the
  // rest of this column's pages follow them (all numbered above), so a
  // failure leaves a valid column holding some of other's keys.
  auto finish = [&] {
    while (mine < pages_.size()) merged.push_back(std::move(pages_[mine++]));
    pages_ = std::move(merged);
    size_ = 0;
    for (const PageRef& r : pages_) size_ += r.page.count;
  };
  try {
    for (const PageRef& theirs : other.pages_) {
      while (mine < pages_.size() && pages_[mine].number < theirs.number)
        merged.push_back(std::move(pages_[mine++]));
      if (mine < pages_.size() && pages_[mine].number == theirs.number) {
        fill(pages_[mine].page, theirs);
        merged.push_back(std::move(pages_[mine++]));
        continue;
      }
      Page page;
      fill(page, theirs);
      if (page.count) merged.push_back(PageRef{theirs.number, std::move(page)});
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void NumericalBitmap::union_with(const NumericalBitmap& other) {
  merge_pages(other, [](uint32_t) { return true; });
}

void NumericalBitmap::union_within(const NumericalBitmap& other, const Bitmap& within) {
  merge_pages(other, [&](uint32_t id) { return within.contains(id); });
}

// The two ways of range_into, in rough nanoseconds: a pass over the pages
// costs about a third per identifier held (four bytes a slot read, four slots
// a step), a lookup about three per candidate (a slot in a page of its own,
// pages visited in ascending order), more where the column is larger than
// the caches.
namespace {
uint64_t pass_cost(uint64_t held, uint64_t candidates) {
  return held / 6 + candidates / 8;
}
uint64_t lookup_cost(uint64_t held, uint64_t candidates) {
  // Beyond about 3 MB of slots a lookup mostly waits for memory.
  return (held > (uint64_t{1} << 18) ? 6 : 3) * candidates;
}

// A range [lo, hi] as a dense page's slots are compared with it: by the top
// 32 bits where they lie strictly between the bounds' (inside) or outside
// them (outside), by the whole key where they tie with a bound's or with
// DenseKeys::kTieTop (which empty slots hold).
struct SlotTest {
  using u128 = unsigned __int128;
  u128 lo, width;  // the whole-key test: k - lo <= width
  uint32_t lo_top, hi_top;

  SlotTest(u128 l, u128 h)
      : lo(l),
        width(h - l),
        lo_top(static_cast<uint32_t>(l >> 44)),
        hi_top(static_cast<uint32_t>(h >> 44)) {}

  bool whole(NumKey k) const { return KeyInterval::wide(k) - lo <= width; }
  bool inside(uint32_t top) const { return (top > lo_top) & (top < hi_top); }
  bool tie(uint32_t top) const {
    return (top == lo_top) | (top == hi_top) | (top == uint32_t{0xFFFFFFFF});
  }
};

// Pages ahead of the one being read whose keys are prefetched: enough that
// several misses are in flight at once, few enough that the lines are still
// cached when their page's turn comes.
constexpr size_t kPrefetchPages = 4;

inline void prefetch(const void* p) {
  __builtin_prefetch(p, 0, 3);
}

// Candidates ahead of the one being looked up whose slots are prefetched.
constexpr size_t kPrefetchCandidates = 16;

}  // namespace

// Every line of a page's top bits (a dense page) or of its entries.
void NumericalBitmap::prefetch_keys(const Page& p) {
  const char* at;
  size_t bytes;
  if (p.dense) {
    at = reinterpret_cast<const char*>(p.dense->top);
    bytes = sizeof p.dense->top;
  } else {
    at = reinterpret_cast<const char*>(p.sparse.data());
    bytes = p.sparse.size() * sizeof(SparseEntry);
  }
  for (size_t line = 0; line < bytes; line += 64) prefetch(at + line);
}


namespace {
thread_local ScanPause* t_scan_pause = nullptr;
}  // namespace

ScanPause::ScanPause(Fn fn, void* context) noexcept
    : fn_(fn), context_(context), outer_(t_scan_pause) {
  t_scan_pause = this;
}

ScanPause::~ScanPause() {
  t_scan_pause = outer_;
}

bool ScanPause::at_safe_point() {
  ScanPause* p = t_scan_pause;
  return p && p->fn_(p->context_);
}

uint64_t NumericalBitmap::range_cost(uint64_t candidates) const {
  return 200 + std::min(lookup_cost(size_, candidates), pass_cost(size_, candidates));
}

void NumericalBitmap::range_into(const KeyInterval& r, const Bitmap& base, Bitmap& out) const {
  using u128 = unsigned __int128;
  const u128 lo = r.lo;
  const u128 hi = std::min(r.hi, kLargestKey);
  if (size_ == 0 || lo > hi || base.is_empty()) return;
  static_assert(DenseKeys::kTieTop == 0xFFFFFFFF && DenseKeys::kRestBits == 44,
                "SlotTest splits keys as DenseKeys does");
  const SlotTest test(lo, hi);
  auto sparse_match = [&](const SparseEntry& e) { return test.whole(NumKey{e.hi, e.lo}); };
  // A lookup reads the top bits and, on a tie only (rare, so the branch is
  // predicted), the rest: one line of the column per candidate, and no branch
  // on whether the key is in range.
  auto dense_match = [&](const DenseKeys& d, uint32_t off) {
    const uint32_t top = d.top[off];
    bool in = test.inside(top);
    if (test.tie(top)) [[unlikely]]
      in = d.holds(off) && test.whole(d.key(off));
    return in;
  };
  const uint64_t candidates = base.cardinality();
  if (lookup_cost(size_, candidates) >= pass_cost(size_, candidates)) {
    // Every page in order, its matches set as bits of its 64K container; the
    // containers are built whole, then intersected with the candidates.
    BitmapWordsBuilder builder;
    std::unique_ptr<uint64_t[]> words(new uint64_t[BitmapWordsBuilder::kWords]());
    constexpr uint32_t kPagesPerContainer = 65536 / kPageIds;
    const slot_kernels::PageKernel classify = slot_kernels::page_kernel();
    auto prefetch_from = [&](size_t first) {
      for (size_t ahead = first; ahead < std::min(pages_.size(), first + kPrefetchPages); ++ahead)
        prefetch_keys(pages_[ahead].page);
    };
    prefetch_from(0);
    // Safe points every kPausePages pages (a few microseconds of a dense
    // column): the pages before are answered; after a pause the pass goes on
    // from the page after the last one read, looked up again (the page list
    // may have moved: nothing read before the pause is used after it).
    constexpr uint32_t kPausePages = 16;
    uint32_t since_pause = 0;
    size_t i = 0;
    while (i < pages_.size()) {
      const uint32_t container = pages_[i].number / kPagesPerContainer;
      while (i < pages_.size() && pages_[i].number / kPagesPerContainer == container) {
        if (i + kPrefetchPages < pages_.size()) prefetch_keys(pages_[i + kPrefetchPages].page);
        const uint32_t number = pages_[i].number;
        const Page& p = pages_[i].page;
        uint64_t* w = words.get() + (number % kPagesPerContainer) * (kPageIds / 64);
        if (p.dense) {
          // The top bits decide every slot but the ties, without branches
          // over four bytes a slot; the ties read their whole key.
          const DenseKeys& d = *p.dense;
          uint64_t inside[kPageIds / 64], ties[kPageIds / 64];
          classify(d.top, test.lo_top, test.hi_top, inside, ties);
          for (uint32_t word = 0; word < kPageIds / 64; ++word) {
            uint64_t in = inside[word];
            for (uint64_t t = ties[word]; t; t &= t - 1) {
              const uint32_t off = word * 64 + static_cast<uint32_t>(std::countr_zero(t));
              if (d.holds(off) && test.whole(d.key(off))) in |= t & (~t + 1);
            }
            w[word] = in;
          }
        } else {
          for (const SparseEntry& e : p.sparse)
            if (sparse_match(e)) w[e.offset / 64] |= uint64_t{1} << (e.offset % 64);
        }
        ++i;
        if (++since_pause == kPausePages) {
          since_pause = 0;
          if (ScanPause::at_safe_point()) {
            i = static_cast<size_t>(first_page_from(pages_.begin(), pages_.end(), number + 1) -
                                    pages_.begin());
            prefetch_from(i);
          }
        }
      }
      builder.add_container(static_cast<uint16_t>(container), words.get());
      std::fill(words.get(), words.get() + BitmapWordsBuilder::kWords, uint64_t{0});
    }
    Bitmap matched = builder.build();
    if (matched.is_empty()) return;
    // Candidates holding every identifier across the matches' span (all the
    // members, usually) need no intersection.
    if (!base.spans(matched)) matched.and_inplace(base);
    if (out.is_empty()) {
      out = std::move(matched);
    } else {
      out.or_inplace(matched);
    }
    return;
  }
  // Few candidates: each is looked up, the pages visited in ascending order.
  // A second cursor runs kPrefetchCandidates ahead and prefetches the slot of
  // the candidate it reaches, so that the misses of a run of candidates
  // overlap instead of following each other.
  std::vector<uint32_t> ids(candidates);
  base.copy_to(ids.data());
  size_t found = 0;  // matches are written over the candidates already read
  size_t cursor = 0;
  // The page list's length, read again after a safe point (it may change).
  size_t pages = pages_.size();
  auto seek = [&](size_t from, uint32_t number) {
    if (from < pages && pages_[from].number < number) {
      from = static_cast<size_t>(first_page_from(pages_.begin() + static_cast<std::ptrdiff_t>(from),
                                                 pages_.end(), number) -
                                 pages_.begin());
    }
    return from;
  };
  size_t ahead = 0, ahead_page = 0;
  auto prefetch_until = [&](size_t limit) {
    for (limit = std::min(limit, ids.size()); ahead < limit; ++ahead) {
      const uint32_t number = ids[ahead] >> kPageBits;
      ahead_page = seek(ahead_page, number);
      if (ahead_page == pages) {
        ahead = ids.size();
        return;
      }
      const Page& p = pages_[ahead_page].page;
      if (pages_[ahead_page].number != number) continue;
      if (p.dense) {
        prefetch(&p.dense->top[ids[ahead] & (kPageIds - 1)]);
      } else {
        prefetch(p.sparse.data());
      }
    }
  };
  // Candidates between two safe points (several microseconds of lookups).
  constexpr size_t kPauseEvery = 2048;
  size_t next_pause = kPauseEvery;
  for (size_t c = 0; c < ids.size();) {
    const uint32_t number = ids[c] >> kPageBits;
    if (c >= next_pause) {
      // A safe point at a page's first candidate: the candidates before it
      // are answered; both cursors find their pages again.
      next_pause = c + kPauseEvery;
      if (ScanPause::at_safe_point()) {
        pages = pages_.size();
        cursor = 0;
        ahead = c;
        ahead_page = 0;
      }
    }
    cursor = seek(cursor, number);
    if (cursor == pages) break;
    if (pages_[cursor].number != number) {
      // No page for these candidates: on to the first one in the next page.
      while (c < ids.size() && (ids[c] >> kPageBits) == number) ++c;
      continue;
    }
    const Page& p = pages_[cursor].page;
    if (p.dense) {
      for (; c < ids.size() && (ids[c] >> kPageBits) == number; ++c) {
        prefetch_until(c + kPrefetchCandidates);
        ids[found] = ids[c];
        found += dense_match(*p.dense, ids[c] & (kPageIds - 1));
      }
    } else {
      prefetch_until(c + kPrefetchCandidates);
      auto e = p.sparse.begin();
      for (; c < ids.size() && (ids[c] >> kPageBits) == number; ++c) {
        const uint8_t off = static_cast<uint8_t>(ids[c] & (kPageIds - 1));
        while (e != p.sparse.end() && e->offset < off) ++e;
        if (e != p.sparse.end() && e->offset == off && sparse_match(*e)) ids[found++] = ids[c];
      }
    }
  }
  ids.resize(found);
  out.add_ascending(ids);
}

bool NumericalBitmap::validate(const char** reason) const {
  auto fail = [&](const char* why) {
    *reason = why;
    return false;
  };
  uint64_t total = 0;
  for (size_t i = 0; i < pages_.size(); ++i) {
    const PageRef& ref = pages_[i];
    if (i > 0 && pages_[i - 1].number >= ref.number) return fail("pages not in ascending order");
    if (ref.number > (UINT32_MAX >> kPageBits)) return fail("page number beyond the identifiers");
    const Page& p = ref.page;
    if (p.count == 0) return fail("empty page kept");
    uint32_t held = 0;
    if (p.dense) {
      if (!p.sparse.empty()) return fail("dense page with sparse entries");
      for (uint32_t off = 0; off < kPageIds; ++off) {
        if (!p.dense->holds(off)) {
          if (p.dense->top[off] != DenseKeys::kTieTop) return fail("empty dense slot with a key");
          continue;
        }
        if (p.dense->rest[off] > DenseKeys::kRestMask)
          return fail("dense slot's low part beyond 44 bits");
        ++held;
      }
    } else {
      if (p.sparse.size() > kDenseAt) return fail("sparse page large enough to be dense");
      for (size_t j = 0; j < p.sparse.size(); ++j) {
        if (j > 0 && p.sparse[j - 1].offset >= p.sparse[j].offset)
          return fail("sparse page entries not in ascending order");
        if (p.sparse[j].hi > 0xFFF) return fail("key beyond 76 bits");
      }
      held = static_cast<uint32_t>(p.sparse.size());
    }
    if (held != p.count) return fail("page count differs from the keys it holds");
    total += held;
  }
  if (total != size_) return fail("page counts do not add up to the column size");
  return true;
}

// Function-local statics: initialised once, thread-safely, on first use.
RangeFn gt_range_fn() {
  static const RangeFn fn = &get_gt_into_base;
  return fn;
}
RangeFn gte_range_fn() {
  static const RangeFn fn = &get_gte_into_base;
  return fn;
}
RangeFn lt_range_fn() {
  static const RangeFn fn = &get_lt_into_base;
  return fn;
}
RangeFn lte_range_fn() {
  static const RangeFn fn = &get_lte_into_base;
  return fn;
}

}  // namespace kavrel
