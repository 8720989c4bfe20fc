// Posting: form changes between inline, array and bitmap.
#include "index/core/structures/postings/posting.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
// The array room kept for `count` identifiers after shrinking.
uint32_t shrunk_cap(uint32_t count) {
  // Doubling leaves space for as many identifiers again. Ten identifiers get room for 20, or
  // kMinCap if that is larger, and the array is not due for another shrink until it falls to a
  // quarter of that room.
  return std::max(Posting::kMinCap, count * 2);
}
}  // namespace

// Header and identifiers share one malloc block, which free_block returns with std::free. The
// count starts at 0, so the caller must set it after filling the identifiers.
Posting::Block* Posting::new_array(uint32_t cap) {
  void* mem = std::malloc(sizeof(Block) + size_t{cap} * sizeof(uint32_t));
  if (!mem) throw std::bad_alloc();
  return new (mem) Block{0, cap};
}

// The cap value kLarge marks the block as a bitmap, and the Bitmap object itself lies behind the
// header. The count is taken before b is moved from, and a failed malloc throws while b is still
// whole.
Posting::Block* Posting::new_large(Bitmap&& b) {
  void* mem = std::malloc(sizeof(Block) + sizeof(Bitmap));
  if (!mem) throw std::bad_alloc();
  Block* block = new (mem) Block{static_cast<uint32_t>(b.cardinality()), kLarge};
  new (block->bitmap()) Bitmap(std::move(b));
  return block;
}

void Posting::free_block(Block* b) noexcept {
  // The bitmap was constructed in place, so its destructor has to be called by hand; std::free
  // alone would lose the memory it owns.
  if (b->cap == kLarge) b->bitmap()->~Bitmap();
  std::free(b);
}

Posting::Posting(const Posting& other) {
  // An empty or inline posting is entirely in its word, so copying the word is enough. A block has
  // one owner and must be duplicated.
  if (other.w_ == 0 || (other.w_ & kInline)) {
    w_ = other.w_;
    return;
  }
  const Block* src = other.block();
  if (src->cap == kLarge) {
    w_ = reinterpret_cast<uint64_t>(new_large(Bitmap(*src->bitmap())));
    return;
  }
  Block* b = new_array(src->cap);
  b->count = src->count;
  std::memcpy(b->ids(), src->ids(), src->count * sizeof(uint32_t));
  w_ = reinterpret_cast<uint64_t>(b);
}

Posting& Posting::operator=(const Posting& other) {
  if (this != &other) {
    // The copy is made first, so an allocation that throws leaves this posting unchanged.
    Posting copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Posting& Posting::operator=(Posting&& other) noexcept {
  // On self-assignment release would free the very block about to be taken. Clearing the other's
  // word afterwards hands over ownership, so the block is freed once.
  if (this != &other) {
    release();
    w_ = other.w_;
    other.w_ = 0;
  }
  return *this;
}

void Posting::release() noexcept {
  if (w_ != 0 && !(w_ & kInline)) free_block(block());
  w_ = 0;
}

// Climbs through the forms as identifiers arrive: empty, one identifier in the word, a sorted
// array, then a bitmap. An identifier already held changes nothing.
void Posting::add(uint32_t id) {
  if (w_ == 0) {
    w_ = inline_word(id);
    return;
  }
  if (w_ & kInline) {
    const uint32_t single = this->single();
    if (single == id) return;
    // Allocated before the word is overwritten, so a throw keeps the single identifier. Min and
    // max put the two in the ascending order that binary search needs.
    Block* a = new_array(kMinCap);
    a->ids()[0] = std::min(single, id);
    a->ids()[1] = std::max(single, id);
    a->count = 2;
    w_ = reinterpret_cast<uint64_t>(a);
    return;
  }
  Block* b = block();
  if (b->cap == kLarge) {
    // The count mirrors the bitmap's cardinality, so it moves only when the identifier was new.
    if (b->bitmap()->add_checked(id)) ++b->count;
    return;
  }
  uint32_t* ids = b->ids();
  uint32_t* end = ids + b->count;
  uint32_t* p = std::lower_bound(ids, end, id);
  if (p != end && *p == id) return;
  if (b->count == b->cap) {
    if (b->cap >= kSmallMax) {
      become_large();
      // become_large has freed the array, so b and ids are stale and the block is fetched again.
      // The search above showed the identifier to be absent, so the count rises without a check.
      large()->add(id);
      ++block()->count;
      return;
    }
    // Kept as an index because p points into the block that is freed below.
    const size_t at = static_cast<size_t>(p - ids);
    // Capped: an array shrunk from a bitmap has a capacity that doubles past
    // kSmallMax otherwise.
    Block* grown = new_array(std::min(b->cap * 2, kSmallMax));
    grown->count = b->count;
    std::memcpy(grown->ids(), ids, b->count * sizeof(uint32_t));
    free_block(b);
    w_ = reinterpret_cast<uint64_t>(grown);
    b = grown;
    ids = b->ids();
    end = ids + b->count;
    p = ids + at;
  }
  std::memmove(p + 1, p, static_cast<size_t>(end - p) * sizeof(uint32_t));
  *p = id;
  ++b->count;
}

void Posting::remove(uint32_t id) {
  if (w_ == 0) return;
  if (w_ & kInline) {
    if (single() == id) w_ = 0;
    return;
  }
  Block* b = block();
  if (b->cap == kLarge) {
    if (!b->bitmap()->remove_checked(id)) return;
    --b->count;
    // An array turns into a bitmap only when full at kSmallMax, but a bitmap turns back only at a
    // quarter of that, so adds and removes around one size do not convert back and forth.
    if (b->count <= kSmallMax / 4) become_small();
    return;
  }
  uint32_t* ids = b->ids();
  uint32_t* end = ids + b->count;
  uint32_t* p = std::lower_bound(ids, end, id);
  if (p == end || *p != id) return;
  std::memmove(p, p + 1, static_cast<size_t>(end - p - 1) * sizeof(uint32_t));
  --b->count;
  // An array has at least two identifiers, so a removal leaves at least one. The last one is read
  // before its block is freed.
  if (b->count == 1) {
    const uint32_t last = ids[0];
    free_block(b);
    w_ = inline_word(last);
  } else if (b->count * 4 <= b->cap) {
    shrink_array();
  }
}

void Posting::shrink_array() noexcept {
  Block* b = block();
  const uint32_t cap = shrunk_cap(b->count);
  if (cap >= b->cap) return;
  // Calls malloc directly rather than new_array, which would throw: without memory the posting
  // keeps its larger array.
  void* mem = std::malloc(sizeof(Block) + size_t{cap} * sizeof(uint32_t));
  if (!mem) return;
  Block* a = new (mem) Block{b->count, cap};
  std::memcpy(a->ids(), b->ids(), b->count * sizeof(uint32_t));
  free_block(b);
  w_ = reinterpret_cast<uint64_t>(a);
}

void Posting::become_large() {
  Block* b = block();
  // The bitmap is complete before the array is freed, so a throw leaves the array form in use.
  Block* large = new_large(Bitmap::from_ids(b->ids(), b->count));
  free_block(b);
  w_ = reinterpret_cast<uint64_t>(large);
}

void Posting::become_small() {
  // count <= kSmallMax / 4 here.
  Block* b = block();
  // keep_only can leave a bitmap with one identifier or none, and neither may become an array. The
  // maximum is read only when there is one, and before the block goes.
  if (b->count <= 1) {
    const uint32_t v = b->count == 1 ? *b->bitmap()->maximum() : 0;
    const bool one = b->count == 1;
    free_block(b);
    w_ = one ? inline_word(v) : 0;
    return;
  }
  Block* a = new_array(shrunk_cap(b->count));
  uint32_t n = 0;
  // Relies on for_each going upwards: add, remove and contains search the array by halving.
  b->bitmap()->for_each([&](uint32_t v) { a->ids()[n++] = v; });
  a->count = n;
  free_block(b);
  w_ = reinterpret_cast<uint64_t>(a);
}

bool Posting::contains(uint32_t id) const {
  if (w_ == 0) return false;
  if (w_ & kInline) return single() == id;
  const Block* b = block();
  if (b->cap == kLarge) return b->bitmap()->contains(id);
  return std::binary_search(b->ids(), b->ids() + b->count, id);
}

Bitmap Posting::to_bitmap() const {
  if (w_ == 0) return Bitmap();
  if (w_ & kInline) return Bitmap{single()};
  const Block* b = block();
  if (b->cap == kLarge) return *b->bitmap();
  return Bitmap::from_ids(b->ids(), b->count);
}

// Takes the cheapest way to the count. If the base covers the whole range, the stored count is the
// answer: identifiers 3, 8 and 12 against a base holding 0 to 20 give 3 without a single test.
// Otherwise two bitmaps are intersected, and a few identifiers are tested one by one.
uint64_t Posting::and_cardinality(const Bitmap& base) const {
  if (w_ == 0) return 0;
  if (is_large()) {
    const Bitmap& mine = *large();
    return base.spans(mine) ? block()->count : mine.and_cardinality(base);
  }
  uint32_t first;
  uint32_t last;
  uint64_t count;
  if (w_ & kInline) {
    first = last = single();
    count = 1;
  } else {
    // The array is ascending, so its ends are its smallest and largest identifiers.
    first = block()->ids()[0];
    last = block()->ids()[block()->count - 1];
    count = block()->count;
  }
  if (base.spans_range(first, last)) return count;
  uint64_t n = 0;
  for_each([&](uint32_t id) { n += base.contains(id) ? 1 : 0; });
  return n;
}

Bitmap Posting::and_of(const Bitmap& base) const {
  if (w_ == 0) return Bitmap();
  // A base without gaps around the identifiers (an index's own objects, added
  // in order) holds them all: a copy costs less than an intersection.
  if (is_large()) {
    const Bitmap& mine = *large();
    return base.spans(mine) ? mine : Bitmap::and_of(mine, base);
  }
  uint32_t first;
  uint32_t last;
  if (w_ & kInline) {
    first = last = single();
  } else {
    first = block()->ids()[0];
    last = block()->ids()[block()->count - 1];
  }
  if (base.spans_range(first, last)) return to_bitmap();
  Bitmap out;
  for_each([&](uint32_t id) {
    if (base.contains(id)) out.add(id);
  });
  return out;
}

bool Posting::merges_whole() const {
  if (!is_large()) return false;
  const uint32_t count = block()->count;
  // Either the count is large outright, or the bitmap averages at least kWholeDensity identifiers
  // per container. The product is taken in 64 bits so that it cannot wrap.
  return count >= kUnionMin || count >= uint64_t{kWholeDensity} * large()->container_count();
}

// Sorts a posting's content for a union: large or dense bitmaps as pointers, all else as plain
// identifiers. Both vectors are appended to, and pending may hold repeats and be out of order
// across several postings. The pointers are borrowed and hold only while this posting is neither
// changed nor destroyed.
void Posting::collect_into(std::vector<const Bitmap*>& whole,
                           std::vector<uint32_t>& pending) const {
  if (w_ == 0) return;
  if (w_ & kInline) {
    pending.push_back(single());
  } else if (merges_whole()) {
    whole.push_back(large());
  } else if (is_large()) {
    const size_t at = pending.size();
    // The space is sized by the block's count, so that count must equal the bitmap's cardinality
    // or copy_to would not fit it exactly.
    pending.resize(at + block()->count);
    large()->copy_to(pending.data() + at);
  } else {
    pending.insert(pending.end(), block()->ids(), block()->ids() + block()->count);
  }
}

void Posting::keep_only(const Bitmap& keep) {
  if (w_ == 0) return;
  if (w_ & kInline) {
    if (!keep.contains(single())) w_ = 0;
    return;
  }
  Block* b = block();
  if (b->cap == kLarge) {
    b->bitmap()->and_inplace(keep);
    // An intersection can drop any number of identifiers, so the count is taken anew.
    b->count = static_cast<uint32_t>(b->bitmap()->cardinality());
    if (b->count <= kSmallMax / 4) become_small();
    return;
  }
  uint32_t* ids = b->ids();
  // Compacts in place: n does not pass i, so no identifier is overwritten before it is read.
  // Keeping 5 and 9 out of 2, 5, 9 moves them to the front with n = 2.
  uint32_t n = 0;
  for (uint32_t i = 0; i < b->count; ++i)
    if (keep.contains(ids[i])) ids[n++] = ids[i];
  b->count = n;
  if (n <= 1) {
    // Read before the block is freed; the value counts only when n is 1.
    const uint32_t v = ids[0];
    free_block(b);
    w_ = n == 1 ? inline_word(v) : 0;
  } else if (n * 4 <= b->cap) {
    shrink_array();
  }
}

bool Posting::validate(const char** reason) const {
  if (w_ == 0 || (w_ & kInline)) {
    // In an inline word bits 1 to 31 must be zero.
    if (w_ != 0 && (w_ & 0xFFFFFFFEu) != 0) {
      *reason = "inline posting with stray bits";
      return false;
    }
    return true;
  }
  if ((w_ & 7) != 0) {
    *reason = "posting block not aligned";
    return false;
  }
  const Block* b = block();
  if (b->cap == kLarge) {
    if (b->bitmap()->cardinality() != b->count) {
      *reason = "bitmap posting count differs from its cardinality";
      return false;
    }
    // The same bound at which remove and keep_only go back to an array.
    if (b->count <= kSmallMax / 4) {
      *reason = "bitmap posting small enough for an array";
      return false;
    }
    return true;
  }
  // Fewer than two identifiers belong in the word itself, and more than kSmallMax in a bitmap.
  if (b->count < 2 || b->count > b->cap || b->cap > kSmallMax || b->cap < kMinCap) {
    *reason = "array posting size out of its bounds";
    return false;
  }
  // Matches the shrink condition of remove and keep_only: room for 32 with 8 identifiers fails and
  // with 9 passes, if kMinCap is below 32. An array at kMinCap is exempt, as it cannot shrink
  // further.
  if (b->cap > kMinCap && b->count * 4 <= b->cap) {
    *reason = "array posting room more than four times its identifiers";
    return false;
  }
  for (uint32_t i = 1; i < b->count; ++i) {
    if (b->ids()[i - 1] >= b->ids()[i]) {
      *reason = "array posting not strictly ascending";
      return false;
    }
  }
  return true;
}

}  // namespace kavrel
