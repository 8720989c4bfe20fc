// HybridSet transitions. Every conversion to Large adds the array's identifiers
// in one batch call rather than one call per identifier.
#include "index/core/structures/hybrid_set/hybrid_set.h"

#include <utility>

#include "sync/fatal_error.h"

namespace kavrel {

namespace {
Bitmap bitmap_of(const HybridSet::Array& a) {
  return Bitmap::from_ids(a.begin(), a.len());
}
}  // namespace

HybridSet HybridSet::single(uint32_t id) {
  HybridSet s;
  s.add(id);
  return s;
}

void HybridSet::add(uint32_t id) {
  if (std::holds_alternative<std::monostate>(data_)) {
    Array a;
    a.insert(id);
    data_ = a;
  } else if (auto* a = std::get_if<Array>(&data_)) {
    // With a capacity of 4, a set of 2 passes (3 < 4) and may grow to 3, while a set of 3 fails (4
    // < 4) and converts. The array insert here therefore never meets a full array, even after
    // union_with() has left 4 identifiers.
    if (a->len() + 1 < Array::capacity()) {
      a->insert(id);
    } else {
      // Converts even when id is already present: the size, not the contents,
      // decides.
      Bitmap b = bitmap_of(*a);
      b.add(id);
      // The array lives inside data_, so this assignment ends its life; everything needed from it
      // must already be in the new bitmap.
      data_ = std::move(b);
    }
  } else {
    std::get<Bitmap>(data_).add(id);
  }
}

void HybridSet::remove(uint32_t id) {
  // Only the never-filled state is an error. Removing an absent identifier from a Small set does
  // nothing.
  if (std::holds_alternative<std::monostate>(data_)) fatal("called remove on Empty");
  if (auto* a = std::get_if<Array>(&data_)) {
    a->remove(id);
  } else {
    std::get<Bitmap>(data_).remove(id);
  }
}

bool HybridSet::is_empty() const {
  if (std::holds_alternative<std::monostate>(data_)) fatal("called is_empty on Empty");
  if (const auto* a = std::get_if<Array>(&data_)) return a->empty();
  return std::get<Bitmap>(data_).is_empty();
}

uint64_t HybridSet::cardinality() const {
  if (const auto* a = std::get_if<Array>(&data_)) return a->len();
  if (const auto* b = std::get_if<Bitmap>(&data_)) return b->cardinality();
  return 0;
}

bool HybridSet::contains(uint32_t id) const {
  if (const auto* a = std::get_if<Array>(&data_)) return a->contains(id);
  if (const auto* b = std::get_if<Bitmap>(&data_)) return b->contains(id);
  return false;
}

void HybridSet::union_with(const HybridSet& other) {
  if (std::holds_alternative<std::monostate>(other.data_)) return;
  if (std::holds_alternative<std::monostate>(data_)) {
    data_ = other.data_;
    return;
  }
  if (auto* a = std::get_if<Array>(&data_)) {
    // Two arrays stay an array only if the result is certain to fit, since the array's own union
    // throws when it runs out of slots.
    if (const auto* oa = std::get_if<Array>(&other.data_)) {
      // Decided on the sum of the sizes, before the union is formed.
      if (a->len() + oa->len() <= Array::capacity()) {
        a->union_with(*oa);
      } else {
        // Shared identifiers count twice: {1,2,3} with {2,3} gives 3 + 2 = 5, so the result
        // becomes Large although it holds only 3 identifiers.
        Bitmap b = bitmap_of(*a);
        b.add_many(oa->begin(), oa->len());
        data_ = std::move(b);
      }
    } else {
      // Union is symmetric, so the copy starts from other's bitmap and takes in this set's few
      // array identifiers; other itself stays unchanged.
      Bitmap b = std::get<Bitmap>(other.data_);
      b.add_many(a->begin(), a->len());
      data_ = std::move(b);
    }
    return;
  }
  Bitmap& mine = std::get<Bitmap>(data_);
  if (const auto* oa = std::get_if<Array>(&other.data_)) {
    mine.add_many(oa->begin(), oa->len());
  } else {
    mine.or_inplace(std::get<Bitmap>(other.data_));
  }
}

void HybridSet::keep_only(const Bitmap& kept) {
  if (auto* a = std::get_if<Array>(&data_)) {
    // Survivors go into a second array because removing from the one being walked would shift
    // values under the loop. They number at most 4, so the inserts cannot overflow it.
    Array fresh;
    for (uint32_t id : *a) {
      if (kept.contains(id)) fresh.insert(id);
    }
    *a = fresh;
  } else if (auto* b = std::get_if<Bitmap>(&data_)) {
    b->and_inplace(kept);
  }
}

Bitmap HybridSet::to_bitmap() const {
  if (const auto* a = std::get_if<Array>(&data_)) return bitmap_of(*a);
  if (const auto* b = std::get_if<Bitmap>(&data_)) return *b;
  return Bitmap();
}

Bitmap HybridSet::into_bitmap() && {
  if (auto* b = std::get_if<Bitmap>(&data_)) {
    Bitmap out = std::move(*b);
    // Leaves the set Empty rather than Large with a moved-from bitmap. From here on cardinality()
    // gives 0, and remove() or is_empty() throws until the set is filled again.
    data_ = std::monostate{};
    return out;
  }
  Bitmap out = to_bitmap();
  data_ = std::monostate{};
  return out;
}

std::vector<uint32_t> HybridSet::to_vector() const {
  if (const auto* a = std::get_if<Array>(&data_))
    return std::vector<uint32_t>(a->begin(), a->end());
  if (const auto* b = std::get_if<Bitmap>(&data_)) return b->to_vector();
  return {};
}

bool HybridSet::validate(const char** reason) const {
  if (const auto* a = std::get_if<Array>(&data_)) return a->validate(reason);
  if (const auto* b = std::get_if<Bitmap>(&data_)) return b->validate(reason);
  // An Empty set has nothing to check, so it passes and `reason` is left untouched.
  return true;
}

// The reference points into data_, so it must not be used after a call that changes the state,
// such as an add() that converts to Large.
const HybridSet::Array& HybridSet::small() const {
  const auto* a = std::get_if<Array>(&data_);
  if (!a) fatal("HybridSet is not Small");
  return *a;
}

const Bitmap& HybridSet::large() const {
  const auto* b = std::get_if<Bitmap>(&data_);
  if (!b) fatal("HybridSet is not Large");
  return *b;
}

}  // namespace kavrel
