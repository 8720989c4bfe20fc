// MutableInterner: the writer's copy of the interned names.
//
// Guarantees: ids are handed out densely from 0 in first-interned order and are
// never reused or removed; the same bytes always map to the same id. Not
// synchronised: its owner (StrInterner) keeps it behind the writer mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/core/structures/string_interner/immutable_interner.h"

namespace kavrel {

class MutableInterner {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  MutableInterner();

  std::optional<uint32_t> get(std::string_view name) const;

  // The id of `name`, adding a copy of it when it is new. `added` (if given)
  // reports whether a string was appended.
  uint32_t intern(std::string_view name, bool* added = nullptr);

  size_t size() const { return strings_.size(); }

  // A frozen copy: the string list is copied (sharing every string buffer) and
  // the lookup table is copied whole.
  ImmutableInterner freeze() const;

 private:
  std::vector<InternedStr> strings_;
  InternLookup lookup_;
};

}  // namespace kavrel
