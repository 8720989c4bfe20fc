// Two hash maps keyed by identifier, each value a bitmap of the identifiers
// linked to it; forward_ and reverse_ always describe the same set of links.
// A map entry is erased as soon as its bitmap becomes empty, so a present key
// always has at least one link and the map sizes bound the lookup work.
#include "index/core/structures/m2m.h"

#include "sync/fatal_error.h"

namespace kavrel {

void M2MU32::link(uint32_t parent, uint32_t child) {
  Bitmap& children = forward_[parent];
  if (children.contains(child)) return;
  children.add(child);
  reverse_[child].add(parent);
  ++link_count_;
}

bool M2MU32::unlink(uint32_t parent, uint32_t child) {
  auto f = forward_.find(parent);
  if (f == forward_.end() || !f->second.contains(child)) return false;
  f->second.remove(child);
  if (f->second.is_empty()) forward_.erase(f);
  auto r = reverse_.find(child);
  if (r == reverse_.end()) fatal("relation map out of sync: link without its mirror");
  r->second.remove(parent);
  if (r->second.is_empty()) reverse_.erase(r);
  --link_count_;
  return true;
}

bool M2MU32::has_link(uint32_t parent, uint32_t child) const {
  auto f = forward_.find(parent);
  return f != forward_.end() && f->second.contains(child);
}

Bitmap M2MU32::keep_parents(const Bitmap& keep) {
  Bitmap orphaned;
  for (auto f = forward_.begin(); f != forward_.end();) {
    if (keep.contains(f->first)) {
      ++f;
      continue;
    }
    const uint32_t parent = f->first;
    f->second.for_each([&](uint32_t child) {
      auto r = reverse_.find(child);
      if (r == reverse_.end()) fatal("relation map out of sync: link without its mirror");
      r->second.remove(parent);
      if (r->second.is_empty()) {
        reverse_.erase(r);
        orphaned.add(child);
      }
      --link_count_;
    });
    f = forward_.erase(f);
  }
  return orphaned;
}

Bitmap M2MU32::parents_of(uint32_t child) const {
  auto r = reverse_.find(child);
  return r == reverse_.end() ? Bitmap() : r->second;
}

Bitmap M2MU32::children_of(uint32_t parent) const {
  auto f = forward_.find(parent);
  return f == forward_.end() ? Bitmap() : f->second;
}

Bitmap M2MU32::lookup(const LinkMap& map, const Bitmap& keys) {
  Bitmap out;
  // Walk whichever side is smaller: the looked-up identifiers, probing the
  // map, or the map's keys, probing the looked-up bitmap.
  if (keys.cardinality() <= map.size()) {
    keys.for_each([&](uint32_t key) {
      auto it = map.find(key);
      if (it != map.end()) out.or_inplace(it->second);
    });
  } else {
    for (const auto& [key, linked] : map) {
      if (keys.contains(key)) out.or_inplace(linked);
    }
  }
  return out;
}

Bitmap M2MU32::get_parents(const Bitmap& children) const {
  return lookup(reverse_, children);
}

Bitmap M2MU32::children_of(const Bitmap& parents) const {
  return lookup(forward_, parents);
}

bool M2MU32::validate(const char** reason) const {
  size_t forward_links = 0;
  for (const auto& [parent, children] : forward_) {
    if (children.is_empty()) {
      *reason = "relation entry without links";
      return false;
    }
    if (!children.validate(reason)) return false;
    forward_links += children.cardinality();
    bool mirrored = true;
    children.for_each([&](uint32_t child) {
      auto r = reverse_.find(child);
      if (r == reverse_.end() || !r->second.contains(parent)) mirrored = false;
    });
    if (!mirrored) {
      *reason = "relation link without its mirror";
      return false;
    }
  }
  size_t reverse_links = 0;
  for (const auto& [child, parents] : reverse_) {
    if (parents.is_empty()) {
      *reason = "relation entry without links";
      return false;
    }
    if (!parents.validate(reason)) return false;
    reverse_links += parents.cardinality();
  }
  // Every forward link is mirrored, so equal counts leave no reverse link
  // without a forward one.
  if (forward_links != link_count_ || reverse_links != link_count_) {
    *reason = "relation link count differs from the links";
    return false;
  }
  return true;
}

void register_path(RwLock<M2MU32>& relations, uint32_t parent, uint32_t child) {
  auto guard = relations.write();
  guard->link(parent, child);
}

bool unlink_path(RwLock<M2MU32>& relations, uint32_t parent, uint32_t child) {
  auto guard = relations.write();
  return guard->unlink(parent, child);
}

Bitmap get_parent_from_ids(const RwLock<M2MU32>& relations, const Bitmap& children) {
  auto guard = relations.read();
  return guard->get_parents(children);
}

Bitmap children_of(const RwLock<M2MU32>& relations, const Bitmap& parents) {
  auto guard = relations.read();
  return guard->children_of(parents);
}

}  // namespace kavrel
