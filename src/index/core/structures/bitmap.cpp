// Bitmap over the CRoaring C API. A null handle is the empty set; every reader
// treats it as such and every writer allocates on demand.
#include "index/core/structures/bitmap.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
using CountBits = uint64_t (*)(const uint64_t*, size_t);

uint64_t count_bits_portable(const uint64_t* words, size_t n) {
  uint64_t total = 0;
  for (size_t w = 0; w < n; ++w) total += static_cast<uint64_t>(std::popcount(words[w]));
  return total;
}

#if defined(__x86_64__)
// The same loop, compiled to the instruction where the library call of a
// build for any x86-64 costs several times as much.
__attribute__((target("popcnt"))) uint64_t count_bits_popcnt(const uint64_t* words, size_t n) {
  uint64_t total = 0;
  for (size_t w = 0; w < n; ++w) total += static_cast<uint64_t>(std::popcount(words[w]));
  return total;
}
#endif

CountBits pick_count_bits() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) return &count_bits_popcnt;
#endif
  return &count_bits_portable;
}
}  // namespace

uint64_t count_bits(const uint64_t* words, size_t n) {
  static const CountBits count = pick_count_bits();
  return count(words, n);
}

namespace {
roaring_bitmap_t* create_or_die() {
  roaring_bitmap_t* r = roaring_bitmap_create();
  if (!r) fatal("assertion failed: success");
  return r;
}
roaring_bitmap_t* copy_or_die(const roaring_bitmap_t* r) {
  roaring_bitmap_t* c = roaring_bitmap_copy(r);
  if (!c) fatal("Memory allocation failure cloning roaring bitmap");
  return c;
}
}  // namespace

Bitmap::Bitmap(std::initializer_list<uint32_t> ids) {
  if (ids.size()) add_many(ids.begin(), ids.size());
}

Bitmap::Bitmap(const Bitmap& other) : r_(other.r_ ? copy_or_die(other.r_) : nullptr) {}

Bitmap::Bitmap(Bitmap&& other) noexcept : r_(other.r_) {
  other.r_ = nullptr;
}

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this == &other) return *this;
  if (!other.r_) {
    clear();
  } else if (r_) {
    if (!roaring_bitmap_overwrite(r_, other.r_))
      fatal("Memory allocation failure cloning roaring bitmap");
  } else {
    r_ = copy_or_die(other.r_);
  }
  return *this;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    if (r_) roaring_bitmap_free(r_);
    r_ = other.r_;
    other.r_ = nullptr;
  }
  return *this;
}

Bitmap::~Bitmap() {
  if (r_) roaring_bitmap_free(r_);
}

Bitmap Bitmap::from_ids(const uint32_t* ids, size_t n) {
  Bitmap b;
  b.add_many(ids, n);
  return b;
}

roaring_bitmap_s* Bitmap::ensure() {
  if (!r_) r_ = create_or_die();
  return r_;
}

void Bitmap::add(uint32_t id) {
  roaring_bitmap_add(ensure(), id);
}

bool Bitmap::add_checked(uint32_t id) {
  return roaring_bitmap_add_checked(ensure(), id);
}

void Bitmap::add_many(const uint32_t* ids, size_t n) {
  if (n == 0) return;
  roaring_bitmap_add_many(ensure(), n, ids);
}

namespace {
// Identifiers below this many are sorted by comparison; above, in linear time.
constexpr size_t kSortBelow = 512;
// The largest array container of the portable format; a container of more
// identifiers is written as its 1024 words.
constexpr uint32_t kArrayMax = 4096;
constexpr uint32_t kNoRunCookie = 12346;

void put_u16(char*& at, uint16_t v) {
  std::memcpy(at, &v, sizeof v);
  at += sizeof v;
}
void put_u32(char*& at, uint32_t v) {
  std::memcpy(at, &v, sizeof v);
  at += sizeof v;
}

// Least significant digit first, 11 bits per pass; a pass whose digit is the
// same for every identifier (the high bits of small identifiers) is skipped.
void radix_sort(std::vector<uint32_t>& ids) {
  const size_t n = ids.size();
  constexpr int kBits = 11;
  constexpr uint32_t kDigits = 1u << kBits;
  std::vector<uint32_t> spare(n);
  uint32_t* src = ids.data();
  uint32_t* dst = spare.data();
  for (int shift = 0; shift < 32; shift += kBits) {
    size_t count[kDigits] = {};
    for (size_t i = 0; i < n; ++i) ++count[(src[i] >> shift) & (kDigits - 1)];
    if (count[(src[0] >> shift) & (kDigits - 1)] == n) continue;
    size_t at = 0;
    for (size_t& c : count) {
      const size_t here = c;
      c = at;
      at += here;
    }
    for (size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & (kDigits - 1)]++] = src[i];
    std::swap(src, dst);
  }
  if (src != ids.data()) std::memcpy(ids.data(), src, n * sizeof(uint32_t));
}

// Sorts values[0, n) by two counting passes, one per byte, through `spare` (n
// values long).
void sort_by_bytes(uint16_t* values, size_t n, uint16_t* spare) {
  uint32_t low[256] = {}, high[256] = {};
  for (size_t i = 0; i < n; ++i) {
    ++low[values[i] & 0xFF];
    ++high[values[i] >> 8];
  }
  uint32_t at_low = 0, at_high = 0;
  for (size_t d = 0; d < 256; ++d) {
    const uint32_t l = low[d], h = high[d];
    low[d] = at_low;
    high[d] = at_high;
    at_low += l;
    at_high += h;
  }
  for (size_t i = 0; i < n; ++i) spare[low[values[i] & 0xFF]++] = values[i];
  for (size_t i = 0; i < n; ++i) values[high[spare[i] >> 8]++] = spare[i];
}

// The set of `ids` (any order, repeats allowed), built without sorting them
// whole: the identifiers are dealt to their containers (the high 16 bits) by
// one counting pass, each container's low halves are put in order on their
// own, and the containers are written in CRoaring's portable format, which
// both its 0.2.x and 4.x releases read back with one allocation per container
// (where adding them one by one grows each container step by step). Null when
// the identifiers span more containers than they number, where dealing them
// would cost more than sorting them. With `ascending`, the identifiers are
// known to be in ascending order, so each container's values already are.
// Throws std::bad_alloc.
roaring_bitmap_t* build_by_containers(const uint32_t* ids, size_t n, bool ascending = false) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  if (n == 0) return nullptr;
  uint32_t kmin = UINT32_MAX, kmax = 0;
  if (ascending) {
    kmin = ids[0] >> 16;
    kmax = ids[n - 1] >> 16;
  } else {
    for (size_t i = 0; i < n; ++i) {
      kmin = std::min(kmin, ids[i] >> 16);
      kmax = std::max(kmax, ids[i] >> 16);
    }
  }
  const size_t span = size_t(kmax) - kmin + 1;
  if (span > n) return nullptr;

  std::vector<uint32_t> start(span + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[(ids[i] >> 16) - kmin + 1];
  size_t containers = 0;
  for (size_t k = 1; k <= span; ++k) {
    containers += start[k] != 0;
    start[k] += start[k - 1];
  }
  std::vector<uint16_t> lows(n);
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i)
      lows[next[(ids[i] >> 16) - kmin]++] = static_cast<uint16_t>(ids[i]);
  }

  // A container holds at most as many values as identifiers were dealt to it,
  // two bytes each; one written as words holds more than kArrayMax, so its
  // 8192 bytes are fewer than twice its identifiers too.
  const size_t header = 2 * sizeof(uint32_t) + containers * 2 * sizeof(uint32_t);
  std::unique_ptr<char[]> buffer(new char[header + 2 * n]);
  char* head = buffer.get();
  put_u32(head, kNoRunCookie);
  put_u32(head, static_cast<uint32_t>(containers));
  char* offsets = head + containers * 2 * sizeof(uint16_t);
  char* data = buffer.get() + header;

  // Kept all zero between containers.
  std::unique_ptr<uint64_t[]> words;
  std::vector<uint16_t> spare;
  for (size_t k = 0; k < span; ++k) {
    uint16_t* begin = lows.data() + start[k];
    uint16_t* end = lows.data() + start[k + 1];
    if (begin == end) continue;
    put_u16(head, static_cast<uint16_t>(kmin + k));
    put_u32(offsets, static_cast<uint32_t>(data - buffer.get()));
    uint32_t card = 0;
    const size_t dealt = static_cast<size_t>(end - begin);
    if (dealt <= kArrayMax) {
      // Two counting passes over the bytes; the repeats are dropped as the
      // values are written out.
      if (spare.size() < dealt) spare.resize(kArrayMax);
      if (!ascending) sort_by_bytes(begin, dealt, spare.data());
      for (const uint16_t* v = begin; v != end; ++v) {
        if (card && v[-1] == *v) continue;
        put_u16(data, *v);
        ++card;
      }
    } else {
      // More identifiers than an array holds: likely a set of words. Counted
      // in the words themselves, as repeats may leave fewer.
      if (!words) words.reset(new uint64_t[1024]());
      for (const uint16_t* v = begin; v != end; ++v) words[*v >> 6] |= uint64_t{1} << (*v & 63);
      card = static_cast<uint32_t>(count_bits(words.get(), 1024));
      if (card > kArrayMax) {
        std::memcpy(data, words.get(), 1024 * sizeof(uint64_t));
        data += 1024 * sizeof(uint64_t);
        std::fill(words.get(), words.get() + 1024, 0);
      } else {
        for (uint32_t w = 0; w < 1024; ++w) {
          for (uint64_t bits = words[w]; bits; bits &= bits - 1)
            put_u16(data, static_cast<uint16_t>(w * 64 + std::countr_zero(bits)));
          words[w] = 0;
        }
      }
    }
    put_u16(head, static_cast<uint16_t>(card - 1));
  }
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(
      buffer.get(), static_cast<size_t>(data - buffer.get()));
  if (!r) throw std::bad_alloc();
  return r;
}
}  // namespace

void BitmapWordsBuilder::add_container(uint16_t key, const uint64_t* words) {
  if constexpr (std::endian::native != std::endian::little) {
    // The portable format is little-endian: identifiers are gathered instead.
    std::vector<uint32_t> ids;
    for (uint32_t w = 0; w < kWords; ++w)
      for (uint64_t bits = words[w]; bits; bits &= bits - 1)
        ids.push_back((uint32_t{key} << 16) | (w * 64 + std::countr_zero(bits)));
    if (!ids.empty()) fallback_.add_many(ids.data(), ids.size());
    return;
  }
  const uint32_t card = static_cast<uint32_t>(count_bits(words, kWords));
  if (card == 0) return;
  const size_t at = data_.size();
  if (card > kArrayMax) {
    data_.resize(at + kWords * sizeof(uint64_t));
    std::memcpy(data_.data() + at, words, kWords * sizeof(uint64_t));
  } else {
    data_.resize(at + card * sizeof(uint16_t));
    char* out = data_.data() + at;
    for (uint32_t w = 0; w < kWords; ++w)
      for (uint64_t bits = words[w]; bits; bits &= bits - 1)
        put_u16(out, static_cast<uint16_t>(w * 64 + std::countr_zero(bits)));
  }
  keys_.push_back(key);
  cards_.push_back(card);
}

Bitmap BitmapWordsBuilder::build() {
  if constexpr (std::endian::native != std::endian::little) return std::move(fallback_);
  Bitmap out;
  const size_t containers = keys_.size();
  if (containers == 0) return out;
  const size_t header = 2 * sizeof(uint32_t) + containers * 2 * sizeof(uint32_t);
  std::unique_ptr<char[]> buffer(new char[header + data_.size()]);
  char* head = buffer.get();
  put_u32(head, kNoRunCookie);
  put_u32(head, static_cast<uint32_t>(containers));
  char* offsets = head + containers * 2 * sizeof(uint16_t);
  size_t at = header;
  for (size_t c = 0; c < containers; ++c) {
    put_u16(head, keys_[c]);
    put_u16(head, static_cast<uint16_t>(cards_[c] - 1));
    put_u32(offsets, static_cast<uint32_t>(at));
    at += cards_[c] > kArrayMax ? kWords * sizeof(uint64_t) : cards_[c] * sizeof(uint16_t);
  }
  std::memcpy(buffer.get() + header, data_.data(), data_.size());
  out.r_ = roaring_bitmap_portable_deserialize_safe(buffer.get(), header + data_.size());
  if (!out.r_) throw std::bad_alloc();
  return out;
}

void Bitmap::unite_built(roaring_bitmap_s* built) {
  if (!r_) {
    r_ = built;
  } else {
    roaring_bitmap_or_inplace(r_, built);
    roaring_bitmap_free(built);
  }
}

void Bitmap::add_ascending(const std::vector<uint32_t>& ids) {
  add_ascending(ids.data(), ids.size());
}

void Bitmap::add_ascending(const uint32_t* ids, size_t n) {
  if (n == 0) return;
  if (n >= kSortBelow) {
    if (roaring_bitmap_t* built = build_by_containers(ids, n, /*ascending=*/true))
      return unite_built(built);
  }
  add_many(ids, n);
}

void Bitmap::add_unsorted(std::vector<uint32_t>& ids) {
  const size_t n = ids.size();
  if (n == 0) return;
  if (n >= kSortBelow) {
    if (roaring_bitmap_t* built = build_by_containers(ids.data(), n)) return unite_built(built);
    radix_sort(ids);
  } else {
    std::sort(ids.begin(), ids.end());
  }
  add_many(ids.data(), n);
}

void Bitmap::remove(uint32_t id) {
  if (!r_) return;
  roaring_bitmap_remove(r_, id);
  if (roaring_bitmap_is_empty(r_)) clear();
}

bool Bitmap::remove_checked(uint32_t id) {
  if (!r_ || !roaring_bitmap_remove_checked(r_, id)) return false;
  if (roaring_bitmap_is_empty(r_)) clear();
  return true;
}

bool Bitmap::contains(uint32_t id) const {
  return r_ && roaring_bitmap_contains(r_, id);
}

uint64_t Bitmap::cardinality() const {
  return r_ ? roaring_bitmap_get_cardinality(r_) : 0;
}

size_t Bitmap::container_count() const {
  return r_ ? static_cast<size_t>(r_->high_low_container.size) : 0;
}

bool Bitmap::is_empty() const {
  return !r_ || roaring_bitmap_is_empty(r_);
}

void Bitmap::clear() {
  if (r_) {
    roaring_bitmap_free(r_);
    r_ = nullptr;
  }
}

std::optional<uint32_t> Bitmap::minimum() const {
  if (!r_ || roaring_bitmap_is_empty(r_)) return std::nullopt;
  return roaring_bitmap_minimum(r_);
}

std::optional<uint32_t> Bitmap::maximum() const {
  if (is_empty()) return std::nullopt;
  return roaring_bitmap_maximum(r_);
}

void Bitmap::and_inplace(const Bitmap& other) {
  if (!r_) return;
  if (!other.r_) {
    clear();
    return;
  }
  roaring_bitmap_and_inplace(r_, other.r_);
  if (roaring_bitmap_is_empty(r_)) clear();
}

void Bitmap::or_inplace(const Bitmap& other) {
  if (!other.r_) return;
  if (!r_) {
    r_ = copy_or_die(other.r_);
    return;
  }
  roaring_bitmap_or_inplace(r_, other.r_);
}

void Bitmap::andnot_inplace(const Bitmap& other) {
  if (!r_ || !other.r_) return;
  roaring_bitmap_andnot_inplace(r_, other.r_);
  if (roaring_bitmap_is_empty(r_)) clear();
}

Bitmap Bitmap::and_of(const Bitmap& a, const Bitmap& b) {
  Bitmap out;
  if (a.r_ && b.r_) {
    out.r_ = roaring_bitmap_and(a.r_, b.r_);
    if (!out.r_) fatal("assertion failed: success");
  }
  return out;
}

Bitmap Bitmap::andnot_of(const Bitmap& a, const Bitmap& b) {
  if (!a.r_) return Bitmap();
  if (!b.r_) return a;
  Bitmap out;
  out.r_ = roaring_bitmap_andnot(a.r_, b.r_);
  if (!out.r_) fatal("assertion failed: !p.is_null()");
  return out;
}

Bitmap Bitmap::or_of(const Bitmap& a, const Bitmap& b) {
  Bitmap out(a);
  out.or_inplace(b);
  return out;
}

namespace {
// Below this many non-empty sets a union merges them one after the other: two
// arrays merge faster directly than through the containers of words a merge of
// many builds on the way.
constexpr size_t kMergedAtOnce = 3;
}  // namespace

Bitmap Bitmap::or_many(const std::vector<const Bitmap*>& sets) {
  std::vector<const roaring_bitmap_t*> held;
  held.reserve(sets.size());
  for (const Bitmap* s : sets)
    if (s->r_) held.push_back(s->r_);
  Bitmap out;
  if (held.size() < kMergedAtOnce) {
    for (const roaring_bitmap_t* r : held) {
      if (!out.r_) {
        out.r_ = copy_or_die(r);
      } else {
        roaring_bitmap_or_inplace(out.r_, r);
      }
    }
    return out;
  }
  out.r_ = roaring_bitmap_or_many(held.size(), held.data());
  if (!out.r_) fatal("Memory allocation failure cloning roaring bitmap");
  return out;
}

Bitmap Bitmap::or_many(std::vector<Bitmap>&& sets) {
  std::vector<const Bitmap*> held;
  for (const Bitmap& s : sets)
    if (!s.is_empty()) held.push_back(&s);
  if (held.size() >= kMergedAtOnce) return or_many(held);
  Bitmap out;
  for (Bitmap& s : sets) {
    if (s.is_empty()) continue;
    if (out.is_empty()) {
      out = std::move(s);
    } else {
      out.or_inplace(s);
    }
  }
  return out;
}

bool Bitmap::intersects(const Bitmap& other) const {
  return r_ && other.r_ && roaring_bitmap_intersect(r_, other.r_);
}

bool Bitmap::spans(const Bitmap& other) const {
  if (other.is_empty()) return true;
  return spans_range(roaring_bitmap_minimum(other.r_), roaring_bitmap_maximum(other.r_));
}

bool Bitmap::spans_range(uint32_t first, uint32_t last) const {
  if (is_empty()) return false;
  // The bounds first: they cost O(1), the count a step per container.
  const uint32_t lo = roaring_bitmap_minimum(r_), hi = roaring_bitmap_maximum(r_);
  return first >= lo && last <= hi && roaring_bitmap_get_cardinality(r_) == uint64_t(hi) - lo + 1;
}

uint64_t Bitmap::and_cardinality(const Bitmap& other) const {
  return r_ && other.r_ ? roaring_bitmap_and_cardinality(r_, other.r_) : 0;
}

size_t Bitmap::read_after(std::optional<uint32_t> after, uint32_t* out, size_t max) const {
  if (!r_ || max == 0) return 0;
  uint64_t from = after ? uint64_t(*after) + 1 : 0;
  if (from > UINT32_MAX) return 0;
  // The identifiers of the value window [from, from + max) are at most `max`;
  // an empty window jumps to the next identifier present. Rank and select
  // cost a walk over the container keys, never over the identifiers.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t end = std::min<uint64_t>(from + max, uint64_t(UINT32_MAX) + 1);
    roaring_bitmap_t* window = roaring_bitmap_from_range(from, end, 1);
    if (!window) fatal("assertion failed: success");
    roaring_bitmap_and_inplace(window, r_);
    const size_t n = static_cast<size_t>(roaring_bitmap_get_cardinality(window));
    if (n) roaring_bitmap_to_uint32_array(window, out);
    roaring_bitmap_free(window);
    if (n || attempt) return n;
    const uint64_t below = from == 0 ? 0 : roaring_bitmap_rank(r_, static_cast<uint32_t>(from - 1));
    uint32_t next = 0;
    if (below > UINT32_MAX || !roaring_bitmap_select(r_, static_cast<uint32_t>(below), &next))
      return 0;
    from = next;
  }
  return 0;
}

bool Bitmap::operator==(const Bitmap& other) const {
  if (is_empty() || other.is_empty()) return is_empty() == other.is_empty();
  return roaring_bitmap_equals(r_, other.r_);
}

void Bitmap::iterate_impl(IterFn fn, void* ctx) const {
  roaring_iterate(r_, fn, ctx);
}

bool Bitmap::validate(const char** reason) const {
  if (!r_) return true;
  // The containers' own contents are CRoaring's to keep; what ordered reads
  // and cardinalities rely on is the container directory: keys strictly
  // ascending, within its allocation. A look at the directory only, so callers
  // may check every bitmap of a structure after every change.
  const roaring_array_t& ra = r_->high_low_container;
  if (ra.size < 0 || ra.size > ra.allocation_size) {
    *reason = "bitmap container directory larger than its allocation";
    return false;
  }
  for (int32_t i = 1; i < ra.size; ++i) {
    if (ra.keys[i - 1] >= ra.keys[i]) {
      *reason = "bitmap container keys not strictly ascending";
      return false;
    }
  }
  return true;
}

std::vector<uint32_t> Bitmap::to_vector() const {
  std::vector<uint32_t> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}

void Bitmap::copy_to(uint32_t* out) const {
  if (r_) roaring_bitmap_to_uint32_array(r_, out);
}

}  // namespace kavrel
