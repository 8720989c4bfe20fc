// Relation: for one attribute, each referenced object (child) with the objects
// that hold it there (holders), directly or anywhere in a container.
//
// Guarantees:
//  - holders_of() returns exactly the holders linked to the children asked for.
//  - link() is idempotent; unlink() removes exactly the one named link.
//  - Memory follows the links: one 16-byte slot per child (open addressing,
//    at most 7/8 full) holding its only holder inline, a sorted array of up to
//    kArrayMax holders (its capacity in its first word) beyond that, and a
//    bitmap past it. A child without holders has no slot.
//  - holders_of() costs the smaller of the children asked for and the
//    children held, plus what it returns; never a scan of the links.
// No locking of its own: a value index keeps it behind a read-write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/core/structures/bitmap.h"

namespace kavrel {

class Relation {
 public:
  static constexpr uint32_t kArrayMax = 32;

  Relation() = default;
  Relation(const Relation&) = delete;
  Relation& operator=(const Relation&) = delete;
  Relation(Relation&& other) noexcept;
  Relation& operator=(Relation&& other) noexcept;
  ~Relation();

  // Records holder -> child; true when it was not recorded. Throws
  // std::bad_alloc (or FatalError from a bitmap), changing nothing.
  bool link(uint32_t child, uint32_t holder);
  // Removes holder -> child; true when it was recorded. Shrinking a holder set
  // may allocate: throws std::bad_alloc, leaving the link in place.
  bool unlink(uint32_t child, uint32_t holder);
  bool has_link(uint32_t child, uint32_t holder) const;
  bool has_holders(uint32_t child) const { return find(child) != nullptr; }
  size_t holder_count(uint32_t child) const {
    const Slot* s = find(child);
    return s ? s->size : 0;
  }
  // Whether `child` has a holder other than itself.
  bool has_other_holder(uint32_t child) const {
    const Slot* s = find(child);
    return s && (s->size > 1 || s->one != child);
  }
  // The holders of every child in `children`. Throws std::bad_alloc or
  // FatalError.
  Bitmap holders_of(const Bitmap& children) const;
  // Keeps only the links whose holder and child are both in `keep`. Throws
  // std::bad_alloc part way, with every link it kept still valid.
  void keep_only(const Bitmap& keep);
  // f(child, holder) for every link, children in table order, holders
  // ascending.
  template <typename F>
  void for_each_link(F&& f) const {
    for (size_t i = 0; i < capacity_; ++i) {
      const Slot& s = slots_[i];
      if (s.size == 0) continue;
      for_each_holder(s, [&](uint32_t h) { f(s.child, h); });
    }
  }
  // Every child that has a holder.
  Bitmap children() const;

  size_t child_count() const { return count_; }
  uint64_t link_count() const { return links_; }
  bool empty() const { return count_ == 0; }
  // Bytes allocated for the table and the holder sets.
  size_t memory_bytes() const;

  // Checks the table's probing, counts and holder sets; on failure returns
  // false and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  struct Slot {
    uint32_t child;
    uint32_t size;  // holders; 0 marks a free slot
    union {
      uint32_t one;    // size == 1
      uint32_t* many;  // 2 <= size <= kArrayMax: many[0] capacity, then sorted holders
      Bitmap* big;     // size > kArrayMax
    };
  };
  static_assert(sizeof(Slot) == 16, "a relation slot grows past 16 bytes");

  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t count_ = 0;
  uint64_t links_ = 0;

  size_t home(uint32_t child) const;
  const Slot* find(uint32_t child) const;
  Slot* find(uint32_t child) {
    return const_cast<Slot*>(static_cast<const Relation&>(*this).find(child));
  }
  void grow();
  void erase_slot(Slot* s) noexcept;
  static void free_set(Slot& s) noexcept;
  template <typename F>
  static void for_each_holder(const Slot& s, F&& f) {
    if (s.size == 1) {
      f(s.one);
    } else if (s.size <= kArrayMax) {
      for (uint32_t i = 0; i < s.size; ++i) f(s.many[1 + i]);
    } else {
      s.big->for_each([&](uint32_t h) { f(h); });
    }
  }
};

}  // namespace kavrel
