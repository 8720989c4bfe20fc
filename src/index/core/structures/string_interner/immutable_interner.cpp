// ImmutableInterner: lookups against a frozen copy of the writer's tables.
#include "index/core/structures/string_interner/immutable_interner.h"

#include "index/core/structures/fx_hash.h"
#include "sync/fatal_error.h"

namespace kavrel {

InternKey InternKey::of(std::string_view name) {
  // Names are attribute names; a 4 GiB name cannot reach the interner because
  // the interpreter would have had to build it first. Truncating the length in
  // the key only widens a hash bucket, the byte comparison stays exact.
  return InternKey{hash_bytes64(name), static_cast<uint32_t>(name.size())};
}

void InternIdList::push_back(uint32_t id) {
  if (size_ == 0) {
    first_ = id;
  } else {
    more_.push_back(id);
  }
  ++size_;
}

std::optional<uint32_t> intern_find(const std::vector<InternedStr>& strings,
                                    const InternLookup& lookup, std::string_view name) {
  if (lookup.empty()) return std::nullopt;
  auto it = lookup.find(InternKey::of(name));
  if (it == lookup.end()) return std::nullopt;
  const InternIdList& ids = it->second;
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t id = ids[i];
    if (id >= strings.size()) fatal_index_out_of_bounds(id, strings.size());
    // std::string_view equality compares the length first, then the bytes.
    if (std::string_view(*strings[id]) == name) return id;
  }
  return std::nullopt;
}

std::optional<uint32_t> ImmutableInterner::get(std::string_view name) const {
  return intern_find(strings_, lookup_, name);
}

std::string_view ImmutableInterner::name(uint32_t id) const {
  if (id >= strings_.size()) fatal_index_out_of_bounds(id, strings_.size());
  return *strings_[id];
}

}  // namespace kavrel
