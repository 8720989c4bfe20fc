// OrderedStrings: the distinct strings of one value index in order, each with
// the identifiers holding it; the structure behind string ranges.
//
// Guarantees:
//  - Keys are ordered bytewise (unsigned), which for UTF-8 is code point
//    order: Python's order of str.
//  - Every key has a non-empty bitmap; a key whose last holder goes is erased,
//    so memory follows the distinct strings held. Keys share the bytes of the
//    values' strings (SmallString), so a long string is not stored again.
//  - A range costs a logarithmic search plus one union per distinct string in
//    it.
// No locking: the value index keeps it behind its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "index/core/structures/bitmap.h"
#include "index/small_string.h"

namespace kavrel {

// One end of a range: the bound and whether it is included.
struct StringBound {
  std::string_view value;
  bool inclusive;
};

class OrderedStrings {
 public:
  void insert(const SmallString& s, uint32_t id);
  // Takes `id` out of the holders of `s` (no effect when absent).
  void remove(std::string_view s, uint32_t id);
  // Keeps only the holders in `keep`.
  void keep_only(const Bitmap& keep);
  // Adds the holders of `other` that are in `filter`.
  void merge_from(const OrderedStrings& other, const Bitmap& filter);

  // Holders of the strings between the bounds (an absent bound is open),
  // restricted to `base`.
  Bitmap range(const std::optional<StringBound>& lower, const std::optional<StringBound>& upper,
               const Bitmap& base) const;

  bool is_empty() const { return keys_.empty(); }
  size_t distinct() const { return keys_.size(); }

 private:
  struct ByBytes {
    using is_transparent = void;
    static std::string_view view(const SmallString& s) { return s.view(); }
    static std::string_view view(std::string_view s) { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  std::map<SmallString, Bitmap, ByBytes> keys_;
};

}  // namespace kavrel
