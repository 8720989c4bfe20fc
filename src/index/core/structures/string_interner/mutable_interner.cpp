// MutableInterner: append-only string list plus a key -> ids table.
#include "index/core/structures/string_interner/mutable_interner.h"

#include <limits>
#include <string>

#include "sync/fatal_error.h"

namespace kavrel {

MutableInterner::MutableInterner() {
  strings_.reserve(kInitialCapacity);
  lookup_.reserve(kInitialCapacity);
}

std::optional<uint32_t> MutableInterner::get(std::string_view name) const {
  return intern_find(strings_, lookup_, name);
}

uint32_t MutableInterner::intern(std::string_view name, bool* added) {
  if (added) *added = false;
  // operator[] inserts an empty list for a new key; the list is filled below
  // before anyone can observe it (the writer is exclusive).
  InternIdList& ids = lookup_[InternKey::of(name)];
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t id = ids[i];
    if (id >= strings_.size()) fatal_index_out_of_bounds(id, strings_.size());
    if (std::string_view(*strings_[id]) == name) return id;
  }
  if (strings_.size() >= std::numeric_limits<uint32_t>::max()) {
    fatal("attribute name identifiers exhausted");
  }
  auto id = static_cast<uint32_t>(strings_.size());
  strings_.push_back(std::make_shared<const std::string>(name));
  ids.push_back(id);
  if (added) *added = true;
  return id;
}

ImmutableInterner MutableInterner::freeze() const {
  return ImmutableInterner(strings_, lookup_);
}

}  // namespace kavrel
