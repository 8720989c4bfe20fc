// HybridSet: the identifier set stored under one value of an exact-value map.
//
// Guarantees:
//  - Three states: Empty (never filled), Small (a CenteredArray<4> held inline,
//    no heap allocation) and Large (an owned Bitmap).
//  - The state never moves towards a smaller one: removals keep the state, so a
//    Small or Large set may hold no identifier.
//  - add() keeps at most 3 identifiers in array form; the fourth add() (even of
//    a present identifier) converts to Large. A Small set of 4 arises only from
//    union_with() of two Small sets whose sizes add up to at most 4.
//  - Copies are deep (a Large copy owns a new bitmap).
//  - Growing into or copying a bitmap throws FatalError when it cannot
//    allocate (structures/bitmap.h); to_vector() throws std::bad_alloc.
//  - remove() and is_empty() on Empty throw FatalError ("called remove on
//    Empty", "called is_empty on Empty"): callers never store Empty sets.
// No locking: the lock of the map shard holding the set guards it.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/centered_array/centered_array.h"

namespace kavrel {

class HybridSet {
 public:
  enum class Kind { Empty, Small, Large };
  using Array = CenteredArray<4>;

  HybridSet() = default;

  // A Small set holding `id`: the form in which the exact-value map creates
  // entries. Does not throw.
  static HybridSet single(uint32_t id);

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  void add(uint32_t id);
  void remove(uint32_t id);
  bool is_empty() const;
  // Number of identifiers; 0 for Empty (no error, unlike is_empty()).
  uint64_t cardinality() const;
  bool contains(uint32_t id) const;

  // Becomes the union of itself and `other` (which is only read).
  void union_with(const HybridSet& other);
  // Keeps only the identifiers that `kept` contains; the state is unchanged.
  void keep_only(const Bitmap& kept);

  // A copy of the contents as a bitmap (empty for Empty).
  Bitmap to_bitmap() const;
  // The contents as a bitmap, consuming the set (no copy for Large).
  Bitmap into_bitmap() &&;
  // Ascending identifiers.
  std::vector<uint32_t> to_vector() const;

  // The array of a Small set / the bitmap of a Large set, for inspection;
  // FatalError when the set is of another kind.
  const Array& small() const;
  const Bitmap& large() const;

  // Checks the array or bitmap of the current state; on failure returns false
  // and sets `reason`.
  bool validate(const char** reason) const;

 private:
  friend struct StructureTestAccess;

  // Alternative order matches Kind.
  std::variant<std::monostate, Array, Bitmap> data_;
};

}  // namespace kavrel
