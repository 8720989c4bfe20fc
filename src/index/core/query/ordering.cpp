// Ordering and aggregates from the value indexes' order.
#include "index/core/query/ordering.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "index/core/objects/indexable.h"
#include "index/core/query/query.h"
#include "index/core/stored_item.h"
#include "index/core/structures/string_interner/interner.h"
#include "sync/fatal_error.h"

namespace kavrel {

namespace {

// Whether `v` is the value the group `g` stands for: its number (and, past
// the key's precision, its exact value) or its family key.
bool stands_for(const ValueGroup& g, const PyValue& v) {
  switch (g.kind) {
    case ValueGroup::Kind::Number:
      if (!v.is_number() || !(numeric_key(v) == g.number)) return false;
      return !g.exact || (v.kind() == ValueKind::BigInt && compare_big(v.as_big(), *g.exact) == 0);
    case ValueGroup::Kind::Keyed:
      return v.kind() == ValueKind::Keyed && v.as_keyed().key == g.key;
    default:
      return true;
  }
}

// The value indexes a path goes through: `steps` from the outermost name to
// the one before the last, `leaf` the last name's. A missing one (a name no
// object ever had) leaves `leaf` null: nothing holds the path.
struct ResolvedPath {
  const QueryMap* leaf = nullptr;
  std::vector<const QueryMap*> steps;
  uint32_t leaf_attribute = 0;
};

const QueryMap* map_named(const QueryMaps& maps, std::string_view name) {
  const std::optional<uint32_t> id = interner().find(name);
  if (!id || *id >= maps.size() || !maps[*id]) return nullptr;
  return maps[*id].get();
}

ResolvedPath resolve_path(const QueryMaps& maps, std::string_view path) {
  ResolvedPath out;
  for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
    const QueryMap* step = map_named(maps, path.substr(0, dot));
    if (!step) return ResolvedPath{};
    out.steps.push_back(step);
  }
  out.leaf = map_named(maps, path);
  if (!out.leaf) {
    out.steps.clear();
  } else {
    out.leaf_attribute = *interner().find(path);
  }
  return out;
}

// The identifiers of one group as a walk finds them: a posting or a bitmap of
// a value index part (valid while the walk holds it), or a set of its own.
struct RawIds {
  const Posting* posting = nullptr;
  const Bitmap* bitmap = nullptr;
  Bitmap owned;

  Bitmap to_bitmap() const {
    if (posting) return posting->to_bitmap();
    return bitmap ? *bitmap : owned;
  }
  const Bitmap& as_bitmap() const { return bitmap ? *bitmap : owned; }
  bool is_empty() const {
    if (posting) return posting->is_empty();
    return as_bitmap().is_empty();
  }
  template <typename F>
  void for_each_while(F&& f) const {
    if (posting) {
      posting->for_each_while(f);
    } else {
      as_bitmap().for_each_while(f);
    }
  }
};

// Kinds a walk visits: bit 0 numbers and bools, bit 1 strs, bit (1 + family)
// a keyed family.
constexpr uint32_t kNumbersBit = 1;
constexpr uint32_t kStringsBit = 2;
constexpr uint32_t keyed_bit(KeyFamily f) {
  return held_family_bit(f);
}
constexpr uint32_t kEveryKind = ~uint32_t{0};

// Walks the ordered values of `qm` (the kinds of `kinds`) in the order of
// ordering.h, calling `f(ValueGroup& group, const RawIds& ids) -> bool` for
// each (false stops the walk). `group` carries the key and the tie mark,
// nothing else. With `merge_ties`, a bool tied with a number comes in the
// same call as the number (their identifiers united). With `elements`, the
// numbers, bools and strs of containers count too, under their holders (a
// value held directly and in containers is one group); their groups are
// gathered whole before the walk, so such a walk costs a step per element
// value whatever it stops at. Keyed elements share the keyed postings, so
// they are in every walk.
template <typename F>
class Walk {
 public:
  Walk(const QueryMap& qm, bool reverse, bool merge_ties, uint32_t kinds, bool elements, F& f)
      : qm_(qm),
        reverse_(reverse),
        merge_ties_(merge_ties),
        kinds_(kinds),
        elements_(elements && !qm.elements().read()->is_empty()),
        f_(f) {}

  void run() {
    if (reverse_) {
      if (!keyed()) return;
      if (!strings()) return;
      numbers();
    } else {
      if (!numbers()) return;
      if (!strings()) return;
      keyed();
    }
  }

 private:
  const QueryMap& qm_;
  const bool reverse_;
  const bool merge_ties_;
  const uint32_t kinds_;
  const bool elements_;
  F& f_;

  bool emit(ValueGroup& g, const RawIds& ids) {
    if (ids.is_empty()) return true;
    return f_(g, ids);
  }

  struct BoolPart {
    bool truth;
    NumKey key;
    const Bitmap* ids;
  };

  bool emit_bool(const BoolPart& b, bool tied) {
    ValueGroup g;
    g.kind = ValueGroup::Kind::Bool;
    g.truth = b.truth;
    g.number = b.key;
    g.tied_with_previous = tied;
    RawIds ids;
    ids.bitmap = b.ids;
    return emit(g, ids);
  }

  // The groups of one number key: the identifiers holding the key's number
  // itself, then (above it) those holding a big number between this key and
  // the next, by exact value; `tie` (a bool of this value) with the former.
  bool emit_key(const NumKey& key, const RawIds& key_ids,
                const std::unordered_map<uint32_t, BigIntValue>& in, const BoolPart* tie) {
    ValueGroup g;
    g.kind = ValueGroup::Kind::Number;
    g.number = key;
    if (in.empty()) return emit_exact(g, key_ids, tie);
    Bitmap exact;
    std::vector<std::pair<const BigIntValue*, uint32_t>> above;
    key_ids.for_each_while([&](uint32_t id) {
      auto it = in.find(id);
      if (it == in.end()) {
        exact.add(id);
      } else {
        above.emplace_back(&it->second, id);
      }
      return true;
    });
    std::stable_sort(above.begin(), above.end(), [](const auto& a, const auto& b) {
      return compare_big(*a.first, *b.first) < 0;
    });
    auto emit_above = [&]() {
      // Runs of equal exact values, ascending (descending when reversed).
      std::vector<std::pair<size_t, size_t>> runs;
      for (size_t i = 0; i < above.size();) {
        size_t j = i + 1;
        while (j < above.size() && compare_big(*above[i].first, *above[j].first) == 0) ++j;
        runs.emplace_back(i, j);
        i = j;
      }
      if (reverse_) std::reverse(runs.begin(), runs.end());
      for (const auto& [i, j] : runs) {
        ValueGroup big;
        big.kind = ValueGroup::Kind::Number;
        big.number = key;
        big.exact = *above[i].first;
        RawIds ids;
        for (size_t k = i; k < j; ++k) ids.owned.add(above[k].second);
        if (!emit(big, ids)) return false;
      }
      return true;
    };
    RawIds exact_ids;
    exact_ids.owned = std::move(exact);
    if (reverse_) return emit_above() && emit_exact(g, exact_ids, tie);
    return emit_exact(g, exact_ids, tie) && emit_above();
  }

  static RawIds RawFrom(const Posting* p) {
    RawIds ids;
    ids.posting = p;
    return ids;
  }

  bool emit_exact(ValueGroup& g, const RawIds& ids, const BoolPart* tie) {
    if (!tie) return emit(g, ids);
    if (ids.is_empty()) return emit_bool(*tie, false);
    if (merge_ties_) {
      RawIds both;
      both.owned = ids.to_bitmap();
      both.owned.or_inplace(*tie->ids);
      return emit(g, both);
    }
    return emit(g, ids) && emit_bool(*tie, true);
  }

  // One exact value of the numbers, with its holders.
  struct NumberGroup {
    NumKey key;
    std::optional<BigIntValue> exact;  // a big int above `key`
    Bitmap ids;
  };
  static bool group_less(const NumberGroup& a, const NumberGroup& b) {
    if (a.key != b.key) return a.key < b.key;
    if (!a.exact || !b.exact) return !a.exact && b.exact;
    return compare_big(*a.exact, *b.exact) < 0;
  }
  static bool same_value(const NumberGroup& a, const NumberGroup& b) {
    if (a.key != b.key || a.exact.has_value() != b.exact.has_value()) return false;
    return !a.exact || compare_big(*a.exact, *b.exact) == 0;
  }

  // The numbers and bools held directly and in containers, gathered into
  // groups of one exact value, then emitted as numbers() emits them.
  bool numbers_with_elements() {
    std::vector<NumberGroup> groups;
    Bitmap falses, trues;
    {
      // In rank order: the key column first, the elements between strings
      // and keyed.
      auto column = qm_.numeric().read();
      auto boolean = qm_.boolean().read();
      auto numbers = qm_.numbers().read();
      auto elements = qm_.elements().read();
      auto inexact = qm_.inexact_numbers().read();
      falses = Bitmap::or_of(boolean->false_ids(), elements->with_false);
      trues = Bitmap::or_of(boolean->true_ids(), elements->with_true);
      auto direct = [&](const NumKey& key, uint32_t id) {
        auto it = inexact->find(id);
        groups.push_back(NumberGroup{
            key, it == inexact->end() ? std::nullopt : std::optional<BigIntValue>(it->second),
            Bitmap{id}});
      };
      if (!numbers->by_column()) {
        numbers->postings().for_each([&](const NumberPostings::Entry& e) {
          e.ids.for_each([&](uint32_t id) { direct(e.key, id); });
        });
      } else {
        numbers->order().for_each_id_while(false, [&](uint32_t id) {
          if (const std::optional<NumKey> k = column->key_of(id)) direct(*k, id);
          return true;
        });
      }
      elements->numbers.for_each_group([&](const NumKey& key, Bitmap&& ids) {
        groups.push_back(NumberGroup{key, std::nullopt, std::move(ids)});
      });
      for (const auto& [holder, bigs] : elements->inexact)
        for (const BigIntValue& big : bigs)
          groups.push_back(NumberGroup{NumKey{big.key_hi, big.key_lo}, big, Bitmap{holder}});
    }
    std::sort(groups.begin(), groups.end(), group_less);
    std::vector<NumberGroup> merged;
    merged.reserve(groups.size());
    for (NumberGroup& g : groups) {
      if (!merged.empty() && same_value(merged.back(), g)) {
        merged.back().ids.or_inplace(g.ids);
      } else {
        merged.push_back(std::move(g));
      }
    }
    if (reverse_) std::reverse(merged.begin(), merged.end());
    std::vector<BoolPart> bools;
    if (!falses.is_empty()) bools.push_back({false, NumKey::of_int(0), &falses});
    if (!trues.is_empty()) bools.push_back({true, NumKey::of_int(1), &trues});
    if (reverse_) std::reverse(bools.begin(), bools.end());
    size_t b = 0;
    auto before = [&](const NumKey& k) { return reverse_ ? k < bools[b].key : bools[b].key < k; };
    for (NumberGroup& n : merged) {
      while (b < bools.size() && before(n.key))
        if (!emit_bool(bools[b++], false)) return false;
      ValueGroup g;
      g.kind = ValueGroup::Kind::Number;
      g.number = n.key;
      g.exact = n.exact;
      RawIds ids;
      ids.owned = std::move(n.ids);
      if (n.exact) {
        if (!emit(g, ids)) return false;
        continue;
      }
      const BoolPart* tie = nullptr;
      if (b < bools.size() && bools[b].key == n.key) tie = &bools[b++];
      if (!emit_exact(g, ids, tie)) return false;
    }
    while (b < bools.size())
      if (!emit_bool(bools[b++], false)) return false;
    return true;
  }

  bool numbers() {
    if (!(kinds_ & kNumbersBit)) return true;
    if (elements_) return numbers_with_elements();
    // The key column ranks before the booleans and the numbers.
    auto numeric = qm_.numeric().read();
    auto boolean = qm_.boolean().read();
    auto numbers = qm_.numbers().read();
    auto inexact = qm_.inexact_numbers().read();
    std::vector<BoolPart> bools;
    if (!boolean->false_ids().is_empty())
      bools.push_back({false, NumKey::of_int(0), &boolean->false_ids()});
    if (!boolean->true_ids().is_empty())
      bools.push_back({true, NumKey::of_int(1), &boolean->true_ids()});
    if (reverse_) std::reverse(bools.begin(), bools.end());
    size_t b = 0;
    bool go = true;
    auto before = [&](const NumKey& k) { return reverse_ ? k < bools[b].key : bools[b].key < k; };
    auto visit = [&](const NumKey& key, const RawIds& ids) {
      while (go && b < bools.size() && before(key)) go = emit_bool(bools[b++], false);
      if (!go) return false;
      const BoolPart* tie = nullptr;
      if (b < bools.size() && bools[b].key == key) tie = &bools[b++];
      go = emit_key(key, ids, *inexact, tie);
      return go;
    };
    if (!numbers->by_column()) {
      auto entry = [&](const NumberPostings::Entry& e) { return visit(e.key, RawFrom(&e.ids)); };
      if (reverse_) {
        numbers->postings().visit_descending(entry);
      } else {
        numbers->postings().visit_range(nullptr, true, nullptr, true, entry);
      }
    } else {
      // The key order's runs of one key, each key's identifiers ascending.
      std::vector<uint32_t> run;
      NumKey run_key;
      auto flush = [&] {
        if (reverse_) std::reverse(run.begin(), run.end());
        RawIds ids;
        ids.owned = Bitmap::from_ids(run.data(), run.size());
        run.clear();
        return visit(run_key, ids);
      };
      numbers->order().for_each_id_while(reverse_, [&](uint32_t id) {
        const std::optional<NumKey> k = numeric->key_of(id);
        if (!k) fatal("an identifier of the key order has no key in its column");
        if (!run.empty() && *k != run_key && !flush()) return false;
        run_key = *k;
        run.push_back(id);
        return true;
      });
      if (go && !run.empty()) flush();
    }
    while (go && b < bools.size()) go = emit_bool(bools[b++], false);
    return go;
  }

  // The strs held directly and in containers, one group per text.
  bool strings_with_elements() {
    std::vector<std::pair<SmallString, Bitmap>> groups;
    {
      auto strings = qm_.strings().read();
      auto elements = qm_.elements().read();
      strings->for_each(
          [&](const StringPostings::Entry& e) { groups.emplace_back(e.key, e.ids.to_bitmap()); });
      elements->strings.for_each(
          [&](const StringPostings::Entry& e) { groups.emplace_back(e.key, e.ids.to_bitmap()); });
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
    std::vector<std::pair<SmallString, Bitmap>> merged;
    for (auto& g : groups) {
      if (!merged.empty() && merged.back().first.view() == g.first.view()) {
        merged.back().second.or_inplace(g.second);
      } else {
        merged.push_back(std::move(g));
      }
    }
    if (reverse_) std::reverse(merged.begin(), merged.end());
    for (auto& [text, holders] : merged) {
      ValueGroup g;
      g.kind = ValueGroup::Kind::Str;
      g.key = text;
      RawIds ids;
      ids.owned = std::move(holders);
      if (!emit(g, ids)) return false;
    }
    return true;
  }

  bool strings() {
    if (!(kinds_ & kStringsBit)) return true;
    if (elements_) return strings_with_elements();
    auto strings = qm_.strings().read();
    bool go = true;
    auto visit = [&](const StringPostings::Entry& e) {
      ValueGroup g;
      g.kind = ValueGroup::Kind::Str;
      g.key = e.key;
      go = emit(g, RawFrom(&e.ids));
      return go;
    };
    if (reverse_) {
      strings->visit_descending(visit);
    } else {
      strings->visit_range(nullptr, true, nullptr, true, visit);
    }
    return go;
  }

  bool keyed() {
    // None and enum members are unordered: the ordered families start at bytes.
    const char first = static_cast<char>(KeyFamily::Bytes);
    const SmallString from(std::string_view(&first, 1));
    auto keyed = qm_.keyed().read();
    bool go = true;
    auto visit = [&](const StringPostings::Entry& e) {
      const auto family = static_cast<KeyFamily>(e.key.view()[0]);
      if (family < KeyFamily::Bytes) return false;  // descending: past the ordered ones
      if (!(kinds_ & keyed_bit(family))) return true;
      ValueGroup g;
      g.kind = ValueGroup::Kind::Keyed;
      g.key = e.key;
      go = emit(g, RawFrom(&e.ids));
      return go;
    };
    if (reverse_) {
      keyed->visit_descending(visit);
    } else {
      keyed->visit_range(&from, true, nullptr, true, visit);
    }
    return go;
  }
};

template <typename F>
void walk(const QueryMap& qm, bool reverse, bool merge_ties, uint32_t kinds, bool elements, F&& f) {
  Walk<F> w(qm, reverse, merge_ties, kinds, elements, f);
  w.run();
}

// Calls f(element) for every element of container `value`, at any depth,
// until f returns false, with a stack of its own.
template <typename F>
void for_each_element_while(const PyValue& value, F&& f) {
  std::vector<const std::vector<PyValue>*> open;
  if (value.as_iterable().elements) open.push_back(value.as_iterable().elements.get());
  while (!open.empty()) {
    const std::vector<PyValue>* elements = open.back();
    open.pop_back();
    for (const PyValue& e : *elements) {
      if (e.kind() == ValueKind::Iterable) {
        if (e.as_iterable().elements) open.push_back(e.as_iterable().elements.get());
      } else if (!f(e)) {
        return;
      }
    }
  }
}

// Brings leaf identifiers to the members holding them: container holders
// (the walk gives them under their own identifiers) kept or, for an
// ordering of objects, left out (a container has no place in it), then up
// the path's steps, then within the members.
struct Resolver {
  const ResolvedPath& path;
  const Bitmap& members;
  const bool elements;
  const ItemStore* items;
  // The leaf's holders of containers, when it has any.
  std::optional<Bitmap> containers;

  Resolver(const ResolvedPath& p, const Bitmap& m, bool with_elements,
           const ItemStore* store = nullptr)
      : path(p), members(m), elements(with_elements), items(store) {
    Bitmap holders = path.leaf->elements().read()->containers;
    if (!holders.is_empty()) containers = std::move(holders);
  }

  // True when the leaf's identifiers are the members' own, to be taken as
  // they are.
  bool plain() const { return (elements || !containers) && path.steps.empty(); }

  Bitmap resolve(const RawIds& raw) const {
    if (plain())
      return raw.posting ? raw.posting->and_of(members) : Bitmap::and_of(raw.as_bitmap(), members);
    Bitmap ids = raw.to_bitmap();
    if (containers && !elements) ids.andnot_inplace(*containers);
    for (auto step = path.steps.rbegin(); step != path.steps.rend() && !ids.is_empty(); ++step)
      ids = (*step)->holders_of(ids);
    ids.and_inplace(members);
    return ids;
  }

  uint64_t count(const RawIds& raw) const {
    if (plain())
      return raw.posting ? raw.posting->and_cardinality(members)
                         : raw.as_bitmap().and_cardinality(members);
    return resolve(raw).cardinality();
  }

  // The value object `id` holds under the leaf attribute, from its attribute
  // map (whose lock ranks above every engine part).
  // The map is not covered by the engine's locks: an assignment changes it
  // apart from the value indexes, so a value that no longer stands for the
  // group `g` is refused rather than handed back under the group's key.
  std::optional<PyValue> held_value(uint32_t id, const ValueGroup& g) const {
    if (!items) return std::nullopt;
    const StoredRef item = items->find(id);
    if (!item) return std::nullopt;
    auto map = item.part().attributes->lock(kAttributesPoison);
    const AttributeEntry* e = map->find(path.leaf_attribute);
    if (!e) return std::nullopt;
    PyValue v = e->value();
    if (v.kind() != ValueKind::Iterable) {
      if (!stands_for(g, v)) return std::nullopt;
      return v;
    }
    // A container: the first of its elements in the group.
    std::optional<PyValue> found;
    for_each_element_while(v, [&](const PyValue& element) {
      if (!stands_for(g, element)) return true;
      found = element;
      return false;
    });
    return found;
  }

  // Where the group's Python value can be read: the least member holding it
  // directly, else (a path, or only container elements) any object of the
  // leaf holding it directly, else the first holder of a container (a
  // member, for a plain attribute) holding it.
  void represent(ValueGroup& g, const RawIds& raw) const {
    // The first holder whose value still stands for the group (one, unless
    // assignments run meanwhile): holders of the value itself first.
    auto in_container = [&](uint32_t id) { return containers && containers->contains(id); };
    for (const bool of_containers : {false, true}) {
      raw.for_each_while([&](uint32_t id) {
        if (in_container(id) != of_containers) return true;
        if (path.steps.empty() && !members.contains(id)) return true;
        g.element = held_value(id, g);
        return !g.element;
      });
      if (g.element) return;
    }
  }
};

// Members that hold no ordered value, after those of `emitted`.
void append_rest(const Bitmap& members, std::vector<uint32_t>& out, uint64_t limit) {
  if (out.size() >= limit || out.size() >= members.cardinality()) return;
  std::vector<uint32_t> seen = out;
  std::sort(seen.begin(), seen.end());
  const Bitmap emitted = Bitmap::from_ids(seen.data(), seen.size());
  const Bitmap rest = Bitmap::andnot_of(members, emitted);
  rest.for_each_while([&](uint32_t id) {
    out.push_back(id);
    return out.size() < limit;
  });
}

void append_all(const Bitmap& ids, std::vector<uint32_t>& out, uint64_t limit) {
  const uint64_t n = ids.cardinality();
  if (n == 0) return;
  if (out.size() + n <= limit) {
    const size_t at = out.size();
    out.resize(at + n);
    ids.copy_to(out.data() + at);
    return;
  }
  ids.for_each_while([&](uint32_t id) {
    out.push_back(id);
    return out.size() < limit;
  });
}

// The ordering of the members by the leaf's numbers and bools alone, from
// the key column: a step per member and a sort, whatever the distinct keys.
// For a leaf holding nothing else, with no container and no big number
// between keys, whose numbers have a key column (gather_pays).
std::vector<uint32_t> gathered(const QueryMap& leaf, const Bitmap& members, bool reverse,
                               uint64_t limit) {
  struct Item {
    NumKey key;
    uint32_t id;
  };
  const size_t n = members.cardinality();
  std::vector<uint32_t> ids(n);
  members.copy_to(ids.data());
  std::vector<NumKey> keys(n);
  std::vector<uint8_t> held(n);
  std::vector<Item> items;
  std::vector<uint32_t> rest;
  items.reserve(n);
  {
    auto numeric = leaf.numeric().read();
    auto boolean = leaf.boolean().read();
    numeric->keys_of(ids.data(), n, keys.data(), held.data());
    const bool bools = !boolean->is_empty();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t id = ids[i];
      if (held[i]) {
        items.push_back({keys[i], id});
      } else if (bools && boolean->true_ids().contains(id)) {
        items.push_back({NumKey::of_int(1), id});
      } else if (bools && boolean->false_ids().contains(id)) {
        items.push_back({NumKey::of_int(0), id});
      } else {
        rest.push_back(id);
      }
    }
  }
  auto less = [reverse](const Item& a, const Item& b) {
    if (a.key != b.key) return reverse ? b.key < a.key : a.key < b.key;
    return a.id < b.id;
  };
  if (limit < items.size()) {
    std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(limit),
                      items.end(), less);
    items.resize(limit);
  } else {
    std::sort(items.begin(), items.end(), less);
  }
  std::vector<uint32_t> out;
  out.reserve(std::min<uint64_t>(limit, items.size() + rest.size()));
  for (const Item& i : items) out.push_back(i.id);
  for (size_t i = 0; i < rest.size() && out.size() < limit; ++i) out.push_back(rest[i]);
  return out;
}

// Whether the key column serves an ordering of `members` more cheaply than
// a walk of the distinct keys: the leaf holds only numbers and bools (no
// container, no big number between keys), and the members are few against
// the keys a walk would pass.
bool gather_pays(const QueryMap& leaf, uint64_t members, uint64_t limit) {
  if (members == 0) return false;
  if (!leaf.strings().read()->is_empty() || !leaf.keyed().read()->is_empty()) return false;
  if (!leaf.inexact_numbers().read()->empty()) return false;
  uint64_t distinct;
  uint64_t holders;
  {
    auto column = leaf.numeric().read();
    auto numbers = leaf.numbers().read();
    // Numbers of few keys have no column: their walk is short.
    if (!numbers->by_column()) return false;
    distinct = numbers->distinct();
    holders = std::max<uint64_t>(1, numbers->held());
  }
  // A walk passes about limit * holders / members keys before it has
  // `limit` members (all of them without a limit), at some 30 ns a key and
  // 40 ns an identifier of their postings checked against the members; the
  // column costs some 40 ns a member and the sort.
  const uint64_t wanted = std::min(limit, members);
  const double walk_keys = std::min<double>(
      static_cast<double>(distinct),
      static_cast<double>(wanted) * static_cast<double>(holders) / static_cast<double>(members) +
          1.0);
  const double per_key =
      static_cast<double>(holders) / static_cast<double>(std::max<uint64_t>(1, distinct));
  const double walk = walk_keys * (30.0 + 40.0 * per_key) + 2.0 * static_cast<double>(wanted);
  const double column = static_cast<double>(members) * (40.0 + 3.0 * std::log2(members + 1.0));
  return column < walk;
}

}  // namespace

std::vector<uint32_t> sorted_members(const ValueScope& scope, std::string_view path, bool reverse,
                                     uint64_t limit) {
  std::vector<uint32_t> out;
  if (limit == 0) return out;
  const ResolvedPath p = resolve_path(scope.maps, path);
  const Bitmap& members = scope.members;
  if (!p.leaf) {
    append_rest(members, out, limit);
    return out;
  }
  const Resolver r(p, members, /*with_elements=*/false);
  const uint64_t total = members.cardinality();
  // Holders of containers have no number in the key column: the gathering
  // puts them with the members holding no ordered value.
  if (p.steps.empty() && gather_pays(*p.leaf, total, limit))
    return gathered(*p.leaf, members, reverse, limit);
  // A member is placed once: reached through several objects of a path, or
  // met in two groups because an assignment moved it from one kind of value
  // to another while the walk went from one part to the next.
  Bitmap placed;
  walk(*p.leaf, reverse, /*merge_ties=*/true, kEveryKind, /*elements=*/false,
       [&](const ValueGroup&, const RawIds& raw) {
         const uint64_t wanted = limit - out.size();
         if (r.plain()) {
           const uint64_t size =
               raw.posting ? raw.posting->cardinality() : raw.as_bitmap().cardinality();
           if (wanted * 16 < size) {
             // Few wanted from a large group: its identifiers one by one,
             // until there are enough.
             raw.for_each_while([&](uint32_t id) {
               if (members.contains(id) && placed.add_checked(id)) out.push_back(id);
               return out.size() < limit;
             });
             return out.size() < limit && out.size() < total;
           }
         }
         Bitmap holders = r.resolve(raw);
         holders.andnot_inplace(placed);
         placed.or_inplace(holders);
         append_all(holders, out, limit);
         return out.size() < limit && out.size() < total;
       });
  append_rest(members, out, limit);
  return out;
}

std::vector<ValueGroup> value_groups(const ValueScope& scope, std::string_view path, bool reverse,
                                     bool first_only) {
  std::vector<ValueGroup> out;
  const ResolvedPath p = resolve_path(scope.maps, path);
  if (!p.leaf || scope.members.is_empty()) return out;
  const Resolver r(p, scope.members, /*with_elements=*/true, &scope.items);
  // Container elements are not in the key column. (The guard ends with its
  // statement: gather_pays reads parts of lower rank.)
  const bool no_elements = p.leaf->elements().read()->is_empty();
  if (first_only && r.plain() && no_elements &&
      gather_pays(*p.leaf, scope.members.cardinality(), 1)) {
    // A view small against the values: the first member in order, from the
    // key column, holds the least (greatest) value; ties go to the least
    // identifier, as min() and max() keep the first they meet.
    const std::vector<uint32_t> first = gathered(*p.leaf, scope.members, reverse, 1);
    if (first.empty()) return out;
    ValueGroup g;
    std::optional<NumKey> key = p.leaf->numeric().read()->key_of(first[0]);
    if (key) {
      g.kind = ValueGroup::Kind::Number;
      g.number = *key;
      g.element = r.held_value(first[0], g);
    } else {
      auto boolean = p.leaf->boolean().read();
      const bool truth = boolean->true_ids().contains(first[0]);
      if (!truth && !boolean->false_ids().contains(first[0])) return out;
      g.kind = ValueGroup::Kind::Bool;
      g.truth = truth;
      g.number = NumKey::of_int(truth ? 1 : 0);
    }
    g.holders.add(first[0]);
    out.push_back(std::move(g));
    return out;
  }
  bool previous_taken = false;
  walk(*p.leaf, reverse, /*merge_ties=*/false, kEveryKind, /*elements=*/true,
       [&](ValueGroup& g, const RawIds& raw) {
         const bool tied = g.tied_with_previous && previous_taken;
         if (first_only && !out.empty() && !tied) return false;
         ValueGroup group = std::move(g);
         group.tied_with_previous = tied;
         group.holders = r.resolve(raw);
         previous_taken = !group.holders.is_empty();
         if (!previous_taken) return true;
         if (group.kind == ValueGroup::Kind::Number || group.kind == ValueGroup::Kind::Keyed)
           r.represent(group, raw);
         out.push_back(std::move(group));
         return true;
       });
  return out;
}

uint32_t held_families(const QueryMaps& maps, std::string_view path) {
  const ResolvedPath p = resolve_path(maps, path);
  if (!p.leaf) return 0;
  uint32_t bits = 0;
  // One part at a time: each guard ends with its statement (the booleans rank
  // before the numbers).
  const bool bools = !p.leaf->boolean().read()->is_empty();
  const bool numbers = !p.leaf->numbers().read()->is_empty();
  if (bools || numbers) bits |= kNumbersBit;
  if (!p.leaf->strings().read()->is_empty()) bits |= kStringsBit;
  {
    auto elements = p.leaf->elements().read();
    if (!elements->numbers.is_empty() || !elements->inexact.empty() ||
        !elements->with_true.is_empty() || !elements->with_false.is_empty())
      bits |= kNumbersBit;
    if (!elements->strings.is_empty()) bits |= kStringsBit;
  }
  auto keyed = p.leaf->keyed().read();
  for (auto f = static_cast<uint8_t>(KeyFamily::Bytes);
       f <= static_cast<uint8_t>(KeyFamily::TimeDelta); ++f) {
    const char c = static_cast<char>(f);
    const SmallString from(std::string_view(&c, 1));
    bool any = false;
    keyed->visit_range(&from, true, nullptr, true, [&](const StringPostings::Entry& e) {
      any = static_cast<uint8_t>(e.key.view()[0]) == f;
      return false;
    });
    if (any) bits |= keyed_bit(static_cast<KeyFamily>(f));
  }
  return bits;
}

uint32_t family_of(const PyValue& bound) {
  switch (bound.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt:
    case ValueKind::Bool:
      return kNumbersBit;
    case ValueKind::Str:
      return kStringsBit;
    case ValueKind::Keyed:
      return bound.as_keyed().ordered() ? keyed_bit(bound.as_keyed().family()) : 0;
    default:
      return 0;
  }
}

std::optional<ValueGroup> first_of_family(const QueryMaps& maps, const ItemStore& items,
                                          std::string_view path, uint32_t bit) {
  const ResolvedPath p = resolve_path(maps, path);
  if (!p.leaf) return std::nullopt;
  // Any holder will do: the value only names a type.
  const ResolvedPath leaf_only{p.leaf, {}, p.leaf_attribute};
  const Bitmap nobody;
  const Resolver r(leaf_only, nobody, true, &items);
  std::optional<ValueGroup> found;
  walk(*p.leaf, false, false, bit, /*elements=*/true, [&](ValueGroup& g, const RawIds& raw) {
    ValueGroup group = std::move(g);
    uint32_t first = 0;
    raw.for_each_while([&](uint32_t id) {
      first = id;
      return false;
    });
    group.element = r.held_value(first, group);
    found = std::move(group);
    return false;
  });
  return found;
}

}  // namespace kavrel
