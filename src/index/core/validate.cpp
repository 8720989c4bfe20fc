// validate() of an engine and of a value index: the invariants their banners
// state (core/index.h, query/query.h), checked part by part.
//
// Locks: parts are read-locked in the order of sync/lock_order.h and at most
// two at a time (a structure and the one it must agree with); query_maps is
// released before any value index is read. The caller holds mutation_lock(), so
// nothing changes in between.
#include <algorithm>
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
  Bitmap keyed;    // holders of keyed values, direct or container elements
  {
    auto pos = positional_.read();
    require_valid(*pos, where + " positional");
    auto strs = strings_.read();
    require_valid(*strs, where + " strings");
    Bitmap all;
    uint64_t held = 0;
    strs->for_each([&](const StringPostings::Entry& e) {
      all.or_inplace(e.ids.to_bitmap());
      held += e.ids.cardinality();
    });
    if (held != string_holders_) broken(where, "string holders miscounted");
    if (strings_laid()) {
      require_mirror(
          *strs, pos->all_ids(),
          [&](const SmallString& s, uint32_t id) { return pos->holds(s.view(), id); }, where,
          "strings and positional");
    } else if (!pos->is_empty()) {
      broken(where, "positions held for strings not laid into them");
    }
    holders.or_inplace(all);
  }
  Bitmap numbered;
  {
    auto num = numeric_.read();
    require_valid(*num, where + " numeric");
    auto posts = numbers_.read();
    const char* reason = "";
    if (!posts->validate(*num, &reason)) broken(where + " numbers", reason);
    if (posts->by_column()) {
      numbered = num->all_ids();
    } else {
      posts->postings().for_each(
          [&](const NumberPostings::Entry& e) { numbered.or_inplace(e.ids.to_bitmap()); });
    }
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
    k->for_each([&](const StringPostings::Entry& e) { keyed.or_inplace(e.ids.to_bitmap()); });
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
    auto relation = relation_.read();
    require_valid(*relation, where + " relation");
    bool inside = true;
    relation->for_each_link([&](uint32_t child, uint32_t holder) {
      if (!owners.contains(child) || !owners.contains(holder)) inside = false;
    });
    if (!inside) broken(where, "a link to or from an object not held");
  }
  // Container elements: held under objects only, never under an identifier
  // holding a direct value of another structure.
  {
    auto elements = elements_.read();
    require_valid(elements->numbers, where + " element numbers");
    require_valid(elements->strings, where + " element strings");
    require_valid(elements->with_true, where + " element trues");
    require_valid(elements->with_false, where + " element falses");
    Bitmap element_holders = Bitmap::or_of(elements->with_true, elements->with_false);
    auto add_posted = [&](const auto& postings) {
      postings.for_each([&](const auto& e) { element_holders.or_inplace(e.ids.to_bitmap()); });
    };
    elements->numbers.for_each_holder([&](uint32_t id) { element_holders.add(id); });
    add_posted(elements->strings);
    for (const auto& [holder, bigs] : elements->inexact) {
      if (bigs.empty()) broken(where, "a holder of no exactly kept element");
      element_holders.add(holder);
    }
    require_valid(elements->containers, where + " containers");
    if (Bitmap::andnot_of(element_holders, elements->containers).cardinality() != 0)
      broken(where, "a holder of container elements not recorded as holding a container");
    element_holders.or_inplace(elements->containers);
    if (element_holders.intersects(holders))
      broken(where, "a holder of container elements also holds a direct value");
    holders.or_inplace(element_holders);
    holders.or_inplace(keyed);
  }
  // Membership: every structure holds values of held objects only.
  if (Bitmap::andnot_of(holders, owners).cardinality() != 0)
    broken(where, "a value held for an identifier that is not an object held");
}

void IndexAPI::validate(const std::string& where) const {
  QueryMaps maps = *query_maps_->read();
  const Bitmap members = *ids_->read();
  const Bitmap held = *held_->read();
  require_valid(members, where + " ids");
  require_valid(held, where + " held");
  if (Bitmap::andnot_of(members, held).cardinality() != 0)
    broken(where, "a member not among the objects held");
  // Every held object: stored, listing this engine, its references linked
  // (and to held objects only), and nothing linked that it does not refer to.
  {
    auto store = items_->read();
    if (store->size() != held.cardinality())
      broken(where, "the store holds another number of objects than held");
    std::vector<uint32_t> stored;
    stored.reserve(store->size());
    bool listed = true;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> links(maps.size());
    bool keyed = true;
    store->for_each_of(held, [&](const StoredRef& item) {
      stored.push_back(item.id());
      if (item.part().id != item.id()) keyed = false;
      bool found = false;
      for (const auto& engine : item.part().live_indexes())
        if (engine.get() == this) found = true;
      if (!found) listed = false;
      for (const auto& [attribute, value] : item.part().snapshot_attributes()) {
        if (attribute >= links.size()) continue;
        std::vector<uint32_t> children;
        auto note = [&](const PyValue& e) {
          if (e.kind() == ValueKind::Ind) children.push_back(e.as_ind().id());
        };
        if (value.kind() == ValueKind::Iterable) {
          std::vector<const std::vector<PyValue>*> open;
          if (value.as_iterable().elements) open.push_back(value.as_iterable().elements.get());
          while (!open.empty()) {
            const auto* elements = open.back();
            open.pop_back();
            for (const PyValue& e : *elements) {
              if (e.kind() == ValueKind::Iterable) {
                if (e.as_iterable().elements) open.push_back(e.as_iterable().elements.get());
              } else {
                note(e);
              }
            }
          }
        } else {
          note(value);
        }
        std::sort(children.begin(), children.end());
        children.erase(std::unique(children.begin(), children.end()), children.end());
        for (uint32_t c : children) links[attribute].emplace_back(c, item.id());
      }
    });
    if (stored.size() != held.cardinality() || stored != held.to_vector())
      broken(where, "an identifier without its object in the store");
    if (!listed) broken(where, "an object held without this engine in its list");
    if (!keyed) broken(where, "an object stored under another identifier than its own");
    for (size_t a = 0; a < maps.size(); ++a) {
      if (links[a].empty()) continue;
      if (!maps[a]) broken(where, "a reference with no value index for its attribute");
      auto relation = maps[a]->relation().read();
      if (relation->link_count() != links[a].size())
        broken(where, "a relation with other links than the objects' references");
      for (const auto& [child, holder] : links[a]) {
        if (!held.contains(child)) broken(where, "an object referred to by a held one not held");
        if (!relation->has_link(child, holder))
          broken(where, "a reference not linked in its relation");
      }
    }
    for (size_t a = 0; a < maps.size(); ++a)
      if (maps[a] && links[a].empty() && !maps[a]->relation().read()->empty())
        broken(where, "a relation with other links than the objects' references");
  }
  for (size_t attribute = 0; attribute < maps.size(); ++attribute) {
    if (!maps[attribute]) continue;
    maps[attribute]->validate(held, where + " attribute " + std::to_string(attribute));
  }
}

}  // namespace kavrel
