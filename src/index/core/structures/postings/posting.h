// Posting: the identifiers holding one exact value of one attribute.
//
// Guarantees:
//  - 8 bytes: one tagged word. One identifier is held inline (no heap); 2 to
//    kSmallMax in a sorted heap array behind a header of count and capacity;
//    more in a Bitmap behind the same header. Most keys of a near-unique
//    attribute have one holder, so the word is most of what a key costs. The form follows the size:
//    a large set shrinking to kSmallMax / 4 goes back to an array, an array shrinking to one
//    identifier goes back inline, and an array keeps at most four times the room its identifiers
//    need (at least kMinCap), so memory stays proportional to the ids. The gap between the two
//    bounds means churn at either one changes the form once, not on every add and remove.
//  - Why arrays up to a few hundred: a roaring bitmap pays a container (tens
//    of bytes and an indirection) per 65,536-identifier block it touches, and
//    the identifiers of one value are spread over the whole identifier range,
//    so at a few million objects a posting of a few hundred identifiers is
//    mostly one container per identifier. A sorted array holds them in 4 bytes
//    each and is copied out by a range union in one memcpy.
//  - cardinality() is exact and O(1): the query planner sizes terms with it.
//  - Copies are deep; moves steal.
// No locking: the lock of the structure holding the posting guards it.
#pragma once

#include <cstdint>
#include <vector>

#include "index/core/structures/bitmap.h"

namespace kavrel {

class Posting {
 public:
  static constexpr uint32_t kSmallMax = 256;
  // The smallest array allocation.
  static constexpr uint32_t kMinCap = 4;

  Posting() = default;
  Posting(const Posting& other);
  // Inline: batch merges and narrowing move every entry's posting.
  Posting(Posting&& other) noexcept : w_(other.w_) { other.w_ = 0; }
  Posting& operator=(const Posting& other);
  Posting& operator=(Posting&& other) noexcept;
  ~Posting() { release(); }

  // No effect when present / absent. Both may change form: they throw
  // std::bad_alloc (a heap array) or FatalError (a bitmap that cannot
  // allocate). A removal that fails going back to an array has taken `id` out.
  void add(uint32_t id);
  void remove(uint32_t id);
  bool contains(uint32_t id) const;
  uint64_t cardinality() const { return w_ == 0 ? 0 : (w_ & kInline) ? 1 : block()->count; }
  bool is_empty() const { return w_ == 0; }

  // to_bitmap, and_of, collect_into and keep_only throw std::bad_alloc or
  // FatalError, as add does.
  Bitmap to_bitmap() const;
  // The identifiers that `base` holds too.
  Bitmap and_of(const Bitmap& base) const;
  // |this & base|, without building the intersection. Does not throw.
  uint64_t and_cardinality(const Bitmap& base) const;
  // Offers the identifiers to a union: a bitmap of at least kUnionMin
  // identifiers, or of at least kWholeDensity per container, as itself, added
  // to `whole` (valid while the posting is unchanged) for one union of all of
  // them (Bitmap::or_many), the others appended to `pending` (unsorted across
  // postings) for one batch insertion. A union merges container by container,
  // so unions of a few identifiers per container each (a range over thousands
  // of near-unique keys) would cost merges of the growing result; appending
  // costs a step per identifier.
  static constexpr uint32_t kUnionMin = 4096;
  static constexpr uint32_t kWholeDensity = 64;
  void collect_into(std::vector<const Bitmap*>& whole, std::vector<uint32_t>& pending) const;
  // Whether collect_into() offers this posting whole.
  bool merges_whole() const;
  // Keeps the identifiers that `keep` holds.
  void keep_only(const Bitmap& keep);

  // Ascending visit of every identifier.
  template <typename F>
  void for_each(F&& f) const {
    if (w_ == 0) return;
    if (w_ & kInline) {
      f(single());
      return;
    }
    const Block* b = block();
    if (b->cap == kLarge) {
      large()->for_each([&](uint32_t id) { f(id); });
    } else {
      for (uint32_t i = 0; i < b->count; ++i) f(b->ids()[i]);
    }
  }

  // Ascending visit while `f(uint32_t) -> bool` returns true; what follows
  // the identifier it refused is never read. `f` must not throw.
  template <typename F>
  void for_each_while(F&& f) const {
    if (w_ == 0) return;
    if (w_ & kInline) {
      f(single());
      return;
    }
    const Block* b = block();
    if (b->cap == kLarge) {
      large()->for_each_while(f);
    } else {
      for (uint32_t i = 0; i < b->count && f(b->ids()[i]); ++i) {
      }
    }
  }
  // The least identifier; requires a non-empty posting.
  uint32_t first() const {
    if (w_ & kInline) return single();
    return block()->cap == kLarge ? *large()->minimum() : block()->ids()[0];
  }

  // Checks the representation; on failure returns false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;
  static constexpr uint32_t kLarge = UINT32_MAX;
  static constexpr uint64_t kInline = 1;

  // What a heap form points to: the count and the capacity (kLarge for a
  // bitmap), then the sorted identifiers or the Bitmap.
  struct Block {
    uint32_t count;
    uint32_t cap;
    uint32_t* ids() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* ids() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    Bitmap* bitmap() { return reinterpret_cast<Bitmap*>(this + 1); }
    const Bitmap* bitmap() const { return reinterpret_cast<const Bitmap*>(this + 1); }
  };
  static_assert(sizeof(Block) == 8 && alignof(Bitmap) <= 8);

  Block* block() const { return reinterpret_cast<Block*>(w_); }
  uint32_t single() const { return static_cast<uint32_t>(w_ >> 32); }
  static uint64_t inline_word(uint32_t id) { return (uint64_t{id} << 32) | kInline; }
  bool is_large() const { return w_ != 0 && !(w_ & kInline) && block()->cap == kLarge; }
  Bitmap* large() const { return block()->bitmap(); }
  // The former layout's capacity field, for the tests: 0 inline (or empty),
  // kLarge for a bitmap, else the array's capacity.
  uint32_t form_cap() const { return w_ == 0 || (w_ & kInline) ? 0 : block()->cap; }

  // An array block of room `cap` (throws std::bad_alloc); a bitmap block.
  static Block* new_array(uint32_t cap);
  static Block* new_large(Bitmap&& b);
  static void free_block(Block* b) noexcept;

  void release() noexcept;
  void become_large();
  void become_small();
  // An array at most a quarter full moves to one half full (no smaller than
  // kMinCap); keeps the old array when the allocation fails.
  void shrink_array() noexcept;

  // 0: empty; low bit set: one identifier in the high 32 bits; otherwise a
  // Block (8-byte aligned, so its low bit is clear).
  uint64_t w_ = 0;
};

}  // namespace kavrel
