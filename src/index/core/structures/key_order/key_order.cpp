// KeyOrder: chunked identifiers in key order, searched by key fragments.
#include "index/core/structures/key_order/key_order.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
// Bits needed to hold `x`.
int bit_width(unsigned __int128 x) {
  const uint64_t hi = static_cast<uint64_t>(x >> 64);
  if (hi != 0) return 64 + std::bit_width(hi);
  return std::bit_width(static_cast<uint64_t>(x));
}
// The shift under which a span of `span` keys takes at most 30 of a
// fragment's 32 bits: room for the span to grow fourfold.
uint8_t shift_for(unsigned __int128 span) {
  const int w = bit_width(span);
  return static_cast<uint8_t>(w > 30 ? w - 30 : 0);
}
// The first position in f[0, n) whose fragment is not below `x` (`upper`:
// above `x`), searched without branches on the comparisons.
size_t frag_bound(const uint32_t* f, size_t n, uint32_t x, bool upper) {
  if (n == 0) return 0;
  size_t lo = 0;
  size_t len = n;
  while (len > 1) {
    const size_t half = len / 2;
    const uint32_t v = f[lo + half - 1];
    lo = (upper ? v <= x : v < x) ? lo + half : lo;
    len -= half;
  }
  const uint32_t v = f[lo];
  return lo + ((upper ? v <= x : v < x) ? 1 : 0);
}
}  // namespace

KeyOrder::Chunk& KeyOrder::Chunk::operator=(Chunk&& o) noexcept {
  if (this != &o) {
    std::free(mem);
    base_lo = o.base_lo;
    base_hi = o.base_hi;
    mem = o.mem;
    size = o.size;
    cap = o.cap;
    shift = o.shift;
    o.mem = nullptr;
    o.size = o.cap = 0;
  }
  return *this;
}

KeyOrder::Chunk::~Chunk() {
  std::free(mem);
}

void KeyOrder::Chunk::reserve(size_t n) {
  if (n <= cap) return;
  auto* fresh = static_cast<uint32_t*>(std::malloc(2 * n * sizeof(uint32_t)));
  if (!fresh) throw std::bad_alloc();
  if (size != 0) {
    std::memcpy(fresh, frags(), size * sizeof(uint32_t));
    std::memcpy(fresh + n, ids(), size * sizeof(uint32_t));
  }
  std::free(mem);
  mem = fresh;
  cap = static_cast<uint16_t>(n);
}

KeyOrder::Wide KeyOrder::key_of(const NumericalBitmap& column, uint32_t id) {
  const std::optional<NumKey> k = column.key_of(id);
  if (!k) fatal("an identifier of the key order has no key in its column");
  return wide(*k);
}

size_t KeyOrder::chunk_for(Wide key, uint32_t id) const {
  // The last chunk whose first entry is not above (key, id): a search without
  // branches on the comparisons (they are unpredictable).
  const First* d = firsts_.data();
  size_t lo = 0;
  size_t len = firsts_.size();
  while (len > 1) {
    const size_t half = len / 2;
    const Wide k = d[lo + half].key();
    const bool above = k > key || (k == key && d[lo + half].id > id);
    lo = above ? lo : lo + half;
    len -= half;
  }
  return lo;
}

KeyOrder::Found KeyOrder::locate(const NumericalBitmap& column, size_t c, Wide key, uint32_t id,
                                 bool held) const {
  const Chunk& ch = chunks_[c];
  const uint32_t fk = ch.frag(key);
  const uint32_t* f = ch.frags();
  // The fragments' lines are fetched together before the search walks them.
  for (size_t i = 0; i < ch.size; i += 64 / sizeof(uint32_t)) __builtin_prefetch(f + i);
  // Fragments below fk belong to keys below `key`, those above to keys above
  // it; only the run that ties reads keys from the column.
  const size_t run_lo = frag_bound(f, ch.size, fk, false);
  const size_t run_hi = run_lo + frag_bound(f + run_lo, ch.size - run_lo, fk, true);
  const uint32_t* ids = ch.ids();
  size_t lo = run_lo;
  size_t hi = run_hi;
  // Whether the entries at lo - 1 and at hi hold `key`, once the search read
  // them: lo only moves past a probe (mid + 1), hi only onto one.
  bool before = false;
  bool at = false;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t e = ids[mid];
    const Wide k = held && e == id ? key : key_of(column, e);
    if (entry_less(k, e, key, id)) {
      lo = mid + 1;
      before = k == key;
    } else {
      hi = mid;
      at = k == key;
    }
  }
  return Found{lo, lo > run_lo && before, lo < run_hi && at};
}

size_t KeyOrder::run_end(const NumericalBitmap& column, const Chunk& ch, size_t at, Wide key,
                         bool at_holds) const {
  const uint32_t fk = ch.frag(key);
  const uint32_t* f = ch.frags();
  const uint32_t* ids = ch.ids();
  if (f[at] != fk) return at;
  // Entries from `at` to the end of the fragment's run are not below `key`;
  // those holding it come first.
  size_t hi = static_cast<size_t>(std::upper_bound(f + at, f + ch.size, fk) - f);
  if (key_of(column, ids[hi - 1]) == key) return hi;
  size_t lo = at;
  if (!at_holds) {
    if (key_of(column, ids[at]) != key) return at;
  }
  ++lo;
  --hi;
  // ids[lo - 1] holds the key, ids[hi] does not.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key_of(column, ids[mid]) == key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

KeyOrder::Pos KeyOrder::lower(const NumericalBitmap& column, Wide key, uint32_t id) const {
  if (chunks_.empty()) return end_pos();
  const size_t c = chunk_for(key, id);
  const size_t at = lower_in(column, c, key, id);
  if (at == chunks_[c].size) return Pos{c + 1, 0};
  return Pos{c, at};
}

bool KeyOrder::holds_at(const NumericalBitmap& column, size_t c, ptrdiff_t at, Wide key) const {
  if (at < 0) {
    if (c == 0) return false;
    const Chunk& prev = chunks_[c - 1];
    return key_of(column, prev.ids()[prev.size - 1]) == key;
  }
  const Chunk& ch = chunks_[c];
  if (static_cast<size_t>(at) >= ch.size) {
    if (c + 1 == chunks_.size()) return false;
    return key_of(column, chunks_[c + 1].ids()[0]) == key;
  }
  // Differing fragments mean differing keys.
  if (ch.frags()[at] != ch.frag(key)) return false;
  return key_of(column, ch.ids()[at]) == key;
}

size_t KeyOrder::count_upto(const NumericalBitmap& column, Wide lo, Wide hi, size_t limit) const {
  if (lo > hi || size_ == 0) return 0;
  const Pos a = lower(column, lo, 0);
  const Pos b = hi == kNoKey ? end_pos() : lower(column, hi + 1, 0);
  if (b.chunk < a.chunk || (b.chunk == a.chunk && b.at <= a.at)) return 0;
  if (a.chunk == b.chunk) return b.at - a.at;
  size_t n = chunks_[a.chunk].size - a.at;
  for (size_t k = a.chunk + 1; k < b.chunk && n < limit; ++k) n += chunks_[k].size;
  return n + b.at;
}

void KeyOrder::refragment(const NumericalBitmap& column, Chunk& c, Wide extra_key) {
  Wide lo = extra_key;
  Wide hi = extra_key;
  for (uint32_t i = 0; i < c.size; ++i) {
    const Wide k = key_of(column, c.ids()[i]);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  // Room of one span below (keys below the first chunk's first entry) and two
  // above (keys past the last entry land in this chunk).
  const Wide span = hi - lo;
  c.set_base(lo > span ? lo - span : 0);
  c.shift = shift_for(4 * span + 1);
  for (uint32_t i = 0; i < c.size; ++i) c.frags()[i] = c.frag(key_of(column, c.ids()[i]));
}

void KeyOrder::insert_chunk(size_t c, Chunk&& chunk) {
  const First first(0, chunk.ids()[0]);
  firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(c), first);
  chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c), std::move(chunk));
}

void KeyOrder::erase_chunk(size_t c) {
  firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(c));
  chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
}

void KeyOrder::insert(const NumericalBitmap& column, NumKey nk, uint32_t id) {
  const Wide key = wide(nk);
  if (chunks_.empty()) {
    Chunk fresh;
    fresh.reserve(8);
    fresh.set_base(key);
    fresh.frags()[0] = 0;
    fresh.ids()[0] = id;
    fresh.size = 1;
    chunks_.reserve(1);
    firsts_.reserve(1);
    insert_chunk(0, std::move(fresh));
    firsts_[0] = First(key, firsts_[0].id);
    size_ = distinct_ = 1;
    return;
  }
  const size_t c = chunk_for(key, id);
  {
    // Keys outside what the chunk's fragments tell apart re-fragment it first;
    // that keeps the order and changes no entry.
    Chunk& ch = chunks_[c];
    if (key < ch.base() || ch.frag(key) == kSaturated) refragment(column, ch, key);
  }
  const Found found = locate(column, c, key, id);
  const size_t at = found.at;
  // Neighbours in other chunks are read from the column.
  const bool fresh_key =
      !(at == 0 ? holds_at(column, c, -1, key) : found.before_holds) &&
      !(at == chunks_[c].size ? holds_at(column, c, static_cast<ptrdiff_t>(at), key)
                              : found.at_holds);
  auto put = [&](Chunk& ch, size_t i) {
    uint32_t* f = ch.frags();
    uint32_t* ids = ch.ids();
    std::memmove(f + i + 1, f + i, (ch.size - i) * sizeof(uint32_t));
    std::memmove(ids + i + 1, ids + i, (ch.size - i) * sizeof(uint32_t));
    f[i] = ch.frag(key);
    ids[i] = id;
    ++ch.size;
  };
  if (chunks_[c].size < kChunk) {
    Chunk& ch = chunks_[c];
    if (ch.size == ch.cap) ch.reserve(std::min<size_t>(kChunk, 2 * ch.cap));
    put(ch, at);
    if (at == 0) firsts_[c] = First(key, id);
  } else {
    // A full chunk splits; an append past the last entry starts a new chunk
    // and leaves the full one full. Every allocation comes before the first
    // change (the directory's first: it moves the chunks).
    chunks_.reserve(chunks_.size() + 1);
    firsts_.reserve(firsts_.size() + 1);
    Chunk& ch = chunks_[c];
    Chunk fresh;
    if (c + 1 == chunks_.size() && at == ch.size) {
      fresh.reserve(8);
      fresh.set_base(key);
      fresh.shift = ch.shift;
      put(fresh, 0);
      insert_chunk(c + 1, std::move(fresh));
      firsts_[c + 1] = First(key, firsts_[c + 1].id);
    } else {
      fresh.reserve(kChunk);
      // The tail keeps its fragments under the same base and shift.
      const size_t half = kChunk / 2;
      fresh.set_base(ch.base());
      fresh.shift = ch.shift;
      std::memcpy(fresh.frags(), ch.frags() + half, (ch.size - half) * sizeof(uint32_t));
      std::memcpy(fresh.ids(), ch.ids() + half, (ch.size - half) * sizeof(uint32_t));
      fresh.size = static_cast<uint16_t>(ch.size - half);
      ch.size = static_cast<uint16_t>(half);
      Wide fresh_first;
      if (at <= half) {
        put(ch, at);
        if (at == 0) firsts_[c] = First(key, id);
        fresh_first = key_of(column, fresh.ids()[0]);
      } else {
        put(fresh, at - half);
        fresh_first = key_of(column, fresh.ids()[0]);
      }
      insert_chunk(c + 1, std::move(fresh));
      firsts_[c + 1] = First(fresh_first, firsts_[c + 1].id);
    }
  }
  ++size_;
  if (fresh_key) ++distinct_;
}

bool KeyOrder::remove(const NumericalBitmap& column, NumKey nk, uint32_t id) {
  if (chunks_.empty()) return false;
  const Wide key = wide(nk);
  const size_t c = chunk_for(key, id);
  // A held (key, id) is found without reading its own key; one not held is
  // told by the identifier at the position.
  const Found found = locate(column, c, key, id, /*held=*/true);
  const size_t at = found.at;
  Chunk& ch = chunks_[c];
  if (at == ch.size || ch.ids()[at] != id) return false;
  const bool last_of_key = !(at == 0 ? holds_at(column, c, -1, key) : found.before_holds) &&
                           !holds_at(column, c, static_cast<ptrdiff_t>(at) + 1, key);
  uint32_t* f = ch.frags();
  uint32_t* ids = ch.ids();
  std::memmove(f + at, f + at + 1, (ch.size - at - 1) * sizeof(uint32_t));
  std::memmove(ids + at, ids + at + 1, (ch.size - at - 1) * sizeof(uint32_t));
  --ch.size;
  --size_;
  if (last_of_key) --distinct_;
  if (ch.size == 0) {
    erase_chunk(c);
    return true;
  }
  if (at == 0) firsts_[c] = First(key_of(column, ids[0]), ids[0]);
  if (ch.size >= kChunk / 8) return true;
  // Merge into the neighbour with fewer entries when the two fit in half a
  // chunk; the merged chunk takes fragments of its own.
  size_t other = c;
  if (c > 0) other = c - 1;
  if (c + 1 < chunks_.size() && (c == 0 || chunks_[c + 1].size < chunks_[c - 1].size))
    other = c + 1;
  if (other == c || ch.size + chunks_[other].size > kChunk / 2) return true;
  const size_t left = std::min(c, other);
  Chunk& a = chunks_[left];
  Chunk& b = chunks_[left + 1];
  try {
    a.reserve(std::max<size_t>(8, std::bit_ceil<size_t>(a.size + b.size)));
  } catch (const std::bad_alloc&) {
    // Merging only saves memory; the order is whole without it.
    return true;
  }
  std::memcpy(a.ids() + a.size, b.ids(), b.size * sizeof(uint32_t));
  std::memcpy(a.frags() + a.size, b.frags(), b.size * sizeof(uint32_t));
  a.size = static_cast<uint16_t>(a.size + b.size);
  erase_chunk(left + 1);
  refragment(column, chunks_[left], key_of(column, chunks_[left].ids()[0]));
  return true;
}

struct KeyOrder::Builder {
  KeyOrder& out;
  // Entries of the chunk being filled, and its first and last keys.
  std::vector<std::pair<Wide, uint32_t>> pending;

  void flush() {
    if (pending.empty()) return;
    Chunk c;
    c.reserve(std::max<size_t>(8, std::bit_ceil(pending.size())));
    const Wide lo = pending.front().first;
    const Wide span = pending.back().first - lo;
    c.set_base(lo);
    c.shift = shift_for(4 * span + 1);
    for (const auto& [k, id] : pending) {
      c.frags()[c.size] = c.frag(k);
      c.ids()[c.size] = id;
      ++c.size;
    }
    out.firsts_.push_back(First(lo, pending.front().second));
    out.chunks_.push_back(std::move(c));
    pending.clear();
  }
  void append(Wide k, uint32_t id) {
    if (out.size_ == 0 || last_key != k) ++out.distinct_;
    last_key = k;
    pending.emplace_back(k, id);
    ++out.size_;
    if (pending.size() == kPacked) flush();
  }
  Wide last_key = 0;
};

void KeyOrder::assign(const Batch& sorted) {
  KeyOrder fresh;
  fresh.chunks_.reserve((sorted.size() + kPacked - 1) / kPacked);
  fresh.firsts_.reserve((sorted.size() + kPacked - 1) / kPacked);
  Builder b{fresh, {}};
  b.pending.reserve(kChunk);
  for (const auto& [k, id] : sorted) b.append(wide(k), id);
  b.flush();
  *this = std::move(fresh);
}

void KeyOrder::rebuild(const NumericalBitmap& column) {
  // (key, id) packed in 108 bits: one integer sort.
  std::vector<Wide> packed;
  {
    Batch pairs;
    column.append_keys(pairs);
    packed.reserve(pairs.size());
    for (const auto& [k, id] : pairs) packed.push_back((wide(k) << 32) | id);
  }
  std::sort(packed.begin(), packed.end());
  KeyOrder fresh;
  fresh.chunks_.reserve((packed.size() + kPacked - 1) / kPacked);
  fresh.firsts_.reserve((packed.size() + kPacked - 1) / kPacked);
  Builder b{fresh, {}};
  b.pending.reserve(kChunk);
  for (const Wide p : packed) b.append(p >> 32, static_cast<uint32_t>(p));
  b.flush();
  *this = std::move(fresh);
}

void KeyOrder::add_batch(const NumericalBitmap& column, Batch& batch) {
  if (batch.size() < size_ / 8) {
    for (const auto& [k, id] : batch) insert(column, k, id);
  } else {
    rebuild(column);
  }
  batch.clear();
}

void KeyOrder::clear() {
  chunks_.clear();
  firsts_.clear();
  size_ = distinct_ = 0;
}

bool KeyOrder::validate(const NumericalBitmap& column, const char** reason) const {
  if (chunks_.size() != firsts_.size()) {
    *reason = "key order directory size differs from its chunks";
    return false;
  }
  size_t n = 0;
  size_t distinct = 0;
  bool any = false;
  Wide previous_key = 0;
  uint32_t previous_id = 0;
  for (size_t c = 0; c < chunks_.size(); ++c) {
    const Chunk& ch = chunks_[c];
    if (ch.size == 0 || ch.size > kChunk || ch.size > ch.cap) {
      *reason = "key order chunk size out of bounds";
      return false;
    }
    for (uint32_t i = 0; i < ch.size; ++i) {
      const uint32_t id = ch.ids()[i];
      const std::optional<NumKey> held = column.key_of(id);
      if (!held) {
        *reason = "key order identifier without a key in the column";
        return false;
      }
      const Wide k = wide(*held);
      if (ch.frags()[i] != ch.frag(k)) {
        *reason = "key order fragment differs from its key's";
        return false;
      }
      if (any && !entry_less(previous_key, previous_id, k, id)) {
        *reason = "key order entries not strictly ascending";
        return false;
      }
      if (i == 0 && (firsts_[c].key() != k || firsts_[c].id != id)) {
        *reason = "key order directory differs from its chunk's first entry";
        return false;
      }
      if (!any || previous_key != k) ++distinct;
      any = true;
      previous_key = k;
      previous_id = id;
      ++n;
    }
  }
  if (n != size_ || distinct != distinct_) {
    *reason = "key order counts differ from its entries";
    return false;
  }
  if (column.size() != n) {
    *reason = "key order and its column hold different identifiers";
    return false;
  }
  return true;
}

}  // namespace kavrel
