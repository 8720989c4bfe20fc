// validate() of an engine and of a value index: the invariants their banners
// state (core/index.h, query/query.h), checked part by part.
//
// Locks: parts are read-locked in the order of sync/lock_order.h and at most
// two at a time (a structure and the one it must agree with); query_maps is
// released before any value index is read, and a value index's locks before
// its nested engine's. The caller holds MUTATION_LOCK, so nothing changes in
// between.
#include <string>
#include <unordered_map>
#include <vector>

#include "index/core/index.h"
#include "index/core/query/query.h"
#include "sync/fatal_error.h"

namespace kavrel {

namespace {
[[noreturn]] void broken(const std::string& where, const std::string& why) {
  fatal("invariant broken in " + where + ": " + why);
}

template <typename T>
void require_valid(const T& structure, const std::string& where) {
  const char* reason = "";
  if (!structure.validate(&reason)) broken(where, reason);
}

// Each identifier of a key's posting in `postings` must hold that key in the
// structure it mirrors (`holds(key, id)`), and the postings together must be as
// many as the structure's `holders`: an identifier holds one key, so the two
// then name the same identifiers with the same keys.
template <typename Postings, typename Holds>
void require_mirror(const Postings& postings, const Bitmap& holders, Holds&& holds,
                    const std::string& where, const char* what) {
  uint64_t held = 0;
  bool agree = true;
  postings.for_each([&](const typename Postings::Entry& e) {
    if (!agree) return;
    held += e.ids.cardinality();
    e.ids.for_each([&](uint32_t id) {
      if (!holds(e.key, id)) agree = false;
    });
  });
  if (!agree) broken(where, std::string(what) + ": a posting differs from the structure's ids");
  if (held != holders.cardinality())
    broken(where, std::string(what) + ": an identifier without exactly one posting");
}
}  // namespace

void QueryMap::validate(const Bitmap& owners, const std::string& where) const {
  Bitmap holders;  // every identifier a structure holds a value for
  {
    auto pos = positional_.read();
    require_valid(*pos, where + " positional");
    auto strs = strings_.read();
    require_valid(*strs, where + " strings");
    Bitmap all = pos->all_ids();
    require_mirror(
        *strs, all, [&](const SmallString& s, uint32_t id) { return pos->holds(s.view(), id); },
        where, "strings and positional");
    holders.or_inplace(all);
  }
  Bitmap numbered;
  {
    auto num = numeric_.read();
    require_valid(*num, where + " numeric");
    auto posts = numbers_.read();
    require_valid(*posts, where + " numbers");
    numbered = num->all_ids();
    require_mirror(
        *posts, numbered, [&](const NumKey& k, uint32_t id) { return num->holds(id, k); }, where,
        "numbers and numeric");
    holders.or_inplace(numbered);
  }
  {
    auto b = boolean_.read();
    require_valid(*b, where + " boolean");
    holders.or_inplace(b->all_ids());
  }
  {
    auto k = keyed_.read();
    require_valid(*k, where + " keyed");
    k->for_each([&](const StringPostings::Entry& e) { holders.or_inplace(e.ids.to_bitmap()); });
  }
  {
    auto inexact = inexact_numbers_.read();
    for (const auto& [id, big] : *inexact) {
      if (!numbered.contains(id)) broken(where, "an inexact number's holder has no number");
    }
  }
  {
    auto unknown = unknown_ids_.read();
    require_valid(*unknown, where + " unknown_ids");
    if (unknown->intersects(numbered)) broken(where, "a NaN or unknown value also a number");
    holders.or_inplace(*unknown);
  }
  {
    const char* reason = "";
    const bool ok =
        exact_.validate(&reason, [&](const PyValue&, const HybridSet& set, const char** why) {
          if (set.kind() == HybridSet::Kind::Empty || set.is_empty()) {
            *why = "an empty exact entry kept";
            return false;
          }
          if (!set.validate(why)) return false;
          holders.or_inplace(set.to_bitmap());
          return true;
        });
    if (!ok) broken(where + " exact", reason);
  }
  Bitmap cut_owners;
  {
    auto cuts = cut_links_.read();
    for (const auto& [owner, children] : *cuts) {
      if (children.empty()) broken(where, "an owner with an empty list of cut links");
      cut_owners.add(owner);
    }
  }
  // Aliases: keys of mask_owners == masked_ids == the aliases recorded, each
  // under the owner that records it.
  Bitmap recorded;
  {
    auto records = alias_records_.read();
    auto owners_of = mask_owners_.read();
    auto masked = masked_ids_.read();
    require_valid(*masked, where + " masked_ids");
    uint64_t count = 0;
    for (const auto& [owner, list] : *records) {
      if (list.empty()) broken(where, "an owner with an empty alias record");
      if (!owners.contains(owner)) broken(where, "aliases recorded for an object not held");
      for (const AliasEntry& e : list) {
        auto it = owners_of->find(e.alias);
        if (it == owners_of->end() || it->second != owner)
          broken(where, "a recorded alias not mapped to its owner");
        if (!masked->contains(e.alias)) broken(where, "a recorded alias not masked");
        recorded.add(e.alias);
        ++count;
      }
    }
    if (count != recorded.cardinality()) broken(where, "an alias recorded twice");
    if (owners_of->size() != count || masked->cardinality() != count)
      broken(where, "alias maps and records differ in size");
    if (recorded.intersects(owners)) broken(where, "an alias also an object identifier");
  }
  // Membership: every structure holds values of held objects or of their
  // aliases only.
  if (Bitmap::andnot_of(holders, Bitmap::or_of(owners, recorded)).cardinality() != 0)
    broken(where, "a value held for an identifier that is neither an object nor an alias");
  if (Bitmap::andnot_of(cut_owners, owners).cardinality() != 0)
    broken(where, "a cut link owned by an object not held");
  if (nested_) {
    // Links go from object identifiers, never aliases, to children stored below.
    Bitmap children = *nested_->ids_->read();
    const Bitmap parents = get_parent_from_ids(*nested_->relations_, children);
    if (parents.intersects(recorded)) broken(where, "a nested link from an alias");
    if (Bitmap::andnot_of(parents, owners).cardinality() != 0)
      broken(where, "a nested link from an object not held");
    if (!(children_of(*nested_->relations_, parents) == children))
      broken(where, "a nested object without a link, or a link to an object not stored");
    nested_->validate(where + " nested");
  }
}

void IndexAPI::validate(const std::string& where) const {
  QueryMaps maps = *query_maps_->read();
  const Bitmap held = *ids_->read();
  require_valid(held, where + " ids");
  {
    auto store = items_->read();
    if (store->size() != held.cardinality())
      broken(where, "the store holds another number of objects than ids");
    std::vector<uint32_t> stored;
    stored.reserve(store->size());
    store->for_each_of(held, [&](const StoredItem& item) { stored.push_back(item.id()); });
    if (stored.size() != held.cardinality() || stored != held.to_vector())
      broken(where, "an identifier without its object in the store");
  }
  require_valid(*relations_->read(), where + " relations");
  for (size_t attribute = 0; attribute < maps.size(); ++attribute) {
    if (!maps[attribute]) continue;
    maps[attribute]->validate(held, where + " attribute " + std::to_string(attribute));
  }
}

}  // namespace kavrel
