// Bitmap: the one RAII owner of a CRoaring bitmap of 32-bit identifiers.
//
// Guarantees:
//  - Value semantics: copying copies the contents, moving steals them.
//  - An empty Bitmap owns no roaring allocation until the first insertion, so
//    structures made of many mostly-empty bitmaps cost one pointer each; a
//    removal or intersection that empties it gives the allocation back.
//  - Only the CRoaring C API shared by the 0.2.x and 4.x releases is used.
//  - Allocation or copy failures throw FatalError where CRoaring reports them:
//    the first insertion into an empty Bitmap, copies (the copy constructor and
//    assignment, or_inplace() into an empty one, or_of, or_many, andnot_of),
//    and_of and read_after(). to_vector(), add_unsorted() and add_ascending()
//    throw std::bad_alloc. Other members do not throw; CRoaring reports no
//    failure of an update in place.
// No locking: callers guard shared bitmaps with their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <vector>

struct roaring_bitmap_s;

namespace kavrel {

class BitmapWordsBuilder;

// The number of bits set in words[0, n), through the processor's population
// count where it has one (chosen once, at first use). Does not throw.
uint64_t count_bits(const uint64_t* words, size_t n);

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(std::initializer_list<uint32_t> ids);
  Bitmap(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(const Bitmap& other);
  Bitmap& operator=(Bitmap&& other) noexcept;
  ~Bitmap();

  static Bitmap from_ids(const uint32_t* ids, size_t n);

  void add(uint32_t id);
  // Adds `id`; true when the set did not hold it. One search where contains()
  // and add() make two.
  bool add_checked(uint32_t id);
  void add_many(const uint32_t* ids, size_t n);
  // Adds `ids`, given in any order with repeats (possibly reordered in place),
  // in time linear in their number when they share containers (the high 16
  // bits) enough: each container is built whole, once; otherwise they are
  // sorted in linear time first, as roaring adds ascending runs cheaply.
  void add_unsorted(std::vector<uint32_t>& ids);
  // Adds `ids`, given in ascending order (repeats allowed), each container
  // built whole. Throws std::bad_alloc.
  void add_ascending(const std::vector<uint32_t>& ids);
  void add_ascending(const uint32_t* ids, size_t n);
  void remove(uint32_t id);
  // Removes `id`; true when the set held it.
  bool remove_checked(uint32_t id);
  bool contains(uint32_t id) const;
  uint64_t cardinality() const;
  bool is_empty() const;
  // Number of containers (distinct high 16 bits of the identifiers held); O(1).
  size_t container_count() const;
  void clear();
  std::optional<uint32_t> maximum() const;
  std::optional<uint32_t> minimum() const;

  void and_inplace(const Bitmap& other);
  void or_inplace(const Bitmap& other);
  void andnot_inplace(const Bitmap& other);
  static Bitmap and_of(const Bitmap& a, const Bitmap& b);
  static Bitmap andnot_of(const Bitmap& a, const Bitmap& b);
  static Bitmap or_of(const Bitmap& a, const Bitmap& b);
  // The union of every set of `sets`. Three or more are merged at once, each
  // container of the result gathered from all of them before it is put in its
  // final form; merging them one after the other would merge the growing
  // result again for each.
  static Bitmap or_many(const std::vector<const Bitmap*>& sets);
  // As above, taking `sets` apart: fewer than three non-empty sets are merged
  // into the first of them, moved rather than copied.
  static Bitmap or_many(std::vector<Bitmap>&& sets);
  bool intersects(const Bitmap& other) const;
  // True when this set holds every identifier from its smallest to its largest
  // and those bound `other`'s (so `other` is a subset, the empty set of any
  // set); false otherwise, including when `other` is a subset of a set with
  // gaps. Costs a look at each container's count, never at identifiers.
  bool spans(const Bitmap& other) const;
  // The same for the identifiers from `first` to `last` (first <= last).
  bool spans_range(uint32_t first, uint32_t last) const;
  // |this & other|, without building the intersection.
  uint64_t and_cardinality(const Bitmap& other) const;
  // Copies into `out` up to `max` identifiers greater than `after` (all of
  // them from the smallest when `after` is empty), ascending; returns how many.
  // Resuming from the last one read walks a set that may have changed since.
  size_t read_after(std::optional<uint32_t> after, uint32_t* out, size_t max) const;

  bool operator==(const Bitmap& other) const;

  // Ascending visit; `f(uint32_t)` returns nothing. `f` must not throw: the
  // visit runs inside CRoaring's C iteration.
  template <typename F>
  void for_each(F&& f) const {
    if (!r_) return;
    iterate_impl(
        [](uint32_t v, void* ctx) -> bool {
          (*static_cast<F*>(ctx))(v);
          return true;
        },
        &f);
  }
  // Ascending visit while `f(uint32_t) -> bool` returns true; false stops it
  // (the rest is never read). `f` must not throw.
  template <typename F>
  void for_each_while(F&& f) const {
    if (!r_) return;
    using Fn = std::remove_reference_t<F>;
    iterate_impl([](uint32_t v, void* ctx) -> bool { return (*static_cast<Fn*>(ctx))(v); },
                 const_cast<void*>(static_cast<const void*>(&f)));
  }
  std::vector<uint32_t> to_vector() const;
  // Writes the cardinality() identifiers to `out`, ascending.
  void copy_to(uint32_t* out) const;

  // Checks the container directory (keys strictly ascending, within its
  // allocation) in time proportional to the containers; on failure returns
  // false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;
  friend class BitmapWordsBuilder;

  // The number of bits set in words[0, n), through the processor's population
  // count where it has one (chosen once, at first use). Does not throw.
  uint64_t count_bits(const uint64_t* words, size_t n);
  using IterFn = bool (*)(uint32_t, void*);
  void iterate_impl(IterFn fn, void* ctx) const;
  roaring_bitmap_s* ensure();
  // Takes `built` (owned): becomes it when empty, else unites with and frees it.
  void unite_built(roaring_bitmap_s* built);

  roaring_bitmap_s* r_ = nullptr;
};

// Builds a Bitmap from 1024-word bitsets, one per container (the identifiers
// sharing their high 16 bits), given in ascending container order: each
// container is written whole, in CRoaring's portable format, and read back
// with one allocation per container. The way to make a large set whose members
// are found as bits, where adding them one by one would cost a search each.
// Not thread-safe; each builder is used once.
class BitmapWordsBuilder {
 public:
  static constexpr size_t kWords = 1024;
  // Appends container `key`, whose bit b of words[w] stands for identifier
  // key * 65536 + 64 * w + b. Keys strictly ascending; an empty container is
  // skipped. Throws std::bad_alloc.
  void add_container(uint16_t key, const uint64_t* words);
  // The set of every container added. Throws std::bad_alloc.
  Bitmap build();

 private:
  std::vector<uint16_t> keys_;
  std::vector<uint32_t> cards_;
  std::vector<char> data_;
  Bitmap fallback_;  // big-endian machines only
};

}  // namespace kavrel
