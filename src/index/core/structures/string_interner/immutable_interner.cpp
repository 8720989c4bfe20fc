// ImmutableInterner: lookups confined to the names published when it was taken.
#include "index/core/structures/string_interner/immutable_interner.h"

#include "sync/fatal_error.h"

namespace kavrel {

std::optional<uint32_t> ImmutableInterner::get(std::string_view name) const {
  auto id = names_->find(name);
  if (id && *id < size_) return id;
  return std::nullopt;
}

std::string_view ImmutableInterner::name(uint32_t id) const {
  if (id >= size_) fatal_index_out_of_bounds(id, size_);
  return names_->name(id);
}

}  // namespace kavrel
