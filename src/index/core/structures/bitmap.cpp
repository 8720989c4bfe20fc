// Bitmap over the CRoaring C API. A null handle is the empty set; every reader
// treats it as such and every writer allocates on demand.
#include "index/core/structures/bitmap.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <cstring>

#include "sync/fatal_error.h"

namespace kavrel {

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

void Bitmap::add_many(const uint32_t* ids, size_t n) {
  if (n == 0) return;
  roaring_bitmap_add_many(ensure(), n, ids);
}

void Bitmap::add_unsorted(std::vector<uint32_t>& ids) {
  const size_t n = ids.size();
  if (n < 512) {
    std::sort(ids.begin(), ids.end());
  } else {
    // Least significant digit first, 11 bits per pass; a pass whose digit is
    // the same for every identifier (the high bits of small identifiers) is
    // skipped.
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
  add_many(ids.data(), n);
}

void Bitmap::remove(uint32_t id) {
  if (!r_) return;
  roaring_bitmap_remove(r_, id);
  if (roaring_bitmap_is_empty(r_)) clear();
}

bool Bitmap::contains(uint32_t id) const {
  return r_ && roaring_bitmap_contains(r_, id);
}

uint64_t Bitmap::cardinality() const {
  return r_ ? roaring_bitmap_get_cardinality(r_) : 0;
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

bool Bitmap::intersects(const Bitmap& other) const {
  return r_ && other.r_ && roaring_bitmap_intersect(r_, other.r_);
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
