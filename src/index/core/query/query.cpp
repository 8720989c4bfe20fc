// QueryMap insertion, removal, alias resolution and narrowing.
#include "index/core/query/query.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "index/core/id_alloc.h"
#include "index/core/index.h"
#include "index/core/mutation_lock.h"
#include "index/core/query/object_match.h"
#include "sync/stack_limit.h"

namespace kavrel {

NumKey numeric_key(const PyValue& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      return NumKey::of_int(v.as_int());
    case ValueKind::BigInt:
      return NumKey{v.as_big().key_hi, v.as_big().key_lo};
    default:
      return NumKey::of_double(v.as_float());
  }
}

std::shared_ptr<QueryMap> QueryMap::create(std::weak_ptr<IndexAPI> parent) {
  auto qm = std::make_shared<QueryMap>();
  uint32_t level = 0;
  if (auto engine = parent.lock()) level = engine->level();
  qm->positional_.set_rank(engine_rank(LockRank::VPositional, level));
  qm->numeric_.set_rank(engine_rank(LockRank::VNumeric, level));
  qm->boolean_.set_rank(engine_rank(LockRank::VBoolean, level));
  qm->numbers_.set_rank(engine_rank(LockRank::VNumbers, level));
  qm->strings_.set_rank(engine_rank(LockRank::VStrings, level));
  qm->keyed_.set_rank(engine_rank(LockRank::VKeyed, level));
  qm->inexact_numbers_.set_rank(engine_rank(LockRank::VInexact, level));
  qm->unknown_ids_.set_rank(engine_rank(LockRank::VUnknown, level));
  qm->exact_.set_rank(engine_rank(LockRank::VExactShard, level));
  qm->cut_links_.set_rank(engine_rank(LockRank::VCutLinks, level));
  qm->alias_records_.set_rank(engine_rank(LockRank::VAliasRecords, level));
  qm->mask_owners_.set_rank(engine_rank(LockRank::VMaskOwners, level));
  qm->masked_ids_.set_rank(engine_rank(LockRank::VMaskedIds, level));
  qm->parent_ = parent;
  qm->nested_ = IndexAPI::create(std::move(parent));
  return qm;
}

QueryMap::~QueryMap() {
  free_ids(masked_ids_.unsafe_get());
  if (!nested_ || nested_.use_count() > 1) return;
  try {
    with_stack_room([&] { nested_.reset(); });
  } catch (...) {
    // No segment to move to: released here.
    nested_.reset();
  }
}

// ---------------------------------------------------------------- insertion

void QueryMap::exact_add(const PyValue& value, uint32_t id) {
  auto shard = exact_.get_shard(value.cached_hash());
  auto it = shard->find(value);
  if (it != shard->end()) {
    it->second.add(id);
  } else {
    shard->emplace(value, HybridSet::single(id));
  }
}

namespace {
// Adds (key, id) to a value index's postings: through `held` when a writer
// holds them, else under their own lock. A bulk writer's `batch` is merged in
// whenever it reaches half the distinct keys: each merge rewrites every entry,
// so of n near-unique keys about 3n entries are written in all (an eighth
// would write 9n), and the batch never holds more than a third of the keys. While the postings have
// few keys (a cache-resident search, likely to hit) a known key is found in place instead, so
// attributes with few values never fill the batch.
constexpr size_t kProbeBelow = 4096;
template <typename Postings, typename Key>
void add_posting(RwLock<Postings>& own, Postings* held, typename Postings::Batch* batch,
                 const Key& key, uint32_t id) {
  if (!held) {
    own.write()->add(key, id);
  } else if (!batch) {
    held->add(key, id);
  } else if (held->distinct() >= kProbeBelow || !held->add_if_present(key, id)) {
    batch->emplace_back(key, id);
    if (batch->size() >= std::max(kProbeBelow, held->distinct() / 2)) held->add_batch(*batch);
  }
}
}  // namespace

namespace {
// Calls f(element) for every element of `it` that gets an alias: at any depth,
// containers flattened, Unknown and NaN elements skipped (they equal nothing,
// so no alias is spent on them). Walked with a stack of its own, as deep as
// the value is nested, without native recursion.
template <typename F>
void for_each_aliased(const IterableValue& it, F&& f) {
  struct Level {
    const std::vector<PyValue>* elements;
    size_t next;
  };
  std::vector<Level> open;
  if (it.elements) open.push_back(Level{it.elements.get(), 0});
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.elements->size()) {
      open.pop_back();
      continue;
    }
    const PyValue& e = (*level.elements)[level.next++];
    if (e.kind() == ValueKind::Iterable) {
      if (e.as_iterable().elements) open.push_back(Level{e.as_iterable().elements.get(), 0});
      continue;
    }
    if (e.kind() == ValueKind::Unknown || e.is_nan()) continue;
    f(e);
  }
}
}  // namespace

void QueryMap::insert(const MutationToken& token, const PyValue& value, uint32_t id,
                      const HeldStructures& held) {
  if (value.kind() != ValueKind::Iterable) {
    insert_element(token, value, id, id, held);
    return;
  }
  // Every alias is taken before anything is inserted, so running out of
  // identifiers changes nothing.
  size_t needed = 0;
  for_each_aliased(value.as_iterable(), [&](const PyValue&) { ++needed; });
  if (needed == 0) return;
  std::vector<uint32_t> aliases = allocate_ids(needed);
  std::vector<AliasEntry> record;
  try {
    record.reserve(needed);
    insert_iterable(token, value.as_iterable(), id, aliases, record, held);
  } catch (...) {
    // A nested engine that ran out of identifiers, or memory. Outside a bulk
    // writer the elements inserted so far are taken out again; a bulk writer
    // (whose parts are held here) keeps them, recorded below, so they leave
    // with the value the object's attribute map holds.
    if (!held.positional && !held.numeric && !held.boolean && !held.numbers && !held.strings) {
      for (const AliasEntry& e : record) {
        remove_element(token, e.value, e.alias, id);
        mask_owners_.write()->erase(e.alias);
        masked_ids_.write()->remove(e.alias);
      }
      for (uint32_t alias : aliases) free_id(alias);
      throw;
    }
    for (size_t i = record.size(); i < aliases.size(); ++i) free_id(aliases[i]);
    if (!record.empty()) {
      auto records = alias_records_.write();
      auto& list = (*records)[id];
      for (auto& e : record) list.push_back(std::move(e));
    }
    throw;
  }
  auto records = alias_records_.write();
  auto& list = (*records)[id];
  for (auto& e : record) list.push_back(std::move(e));
}

void QueryMap::insert_element(const MutationToken& token, const PyValue& value, uint32_t id,
                              uint32_t owner, const HeldStructures& held) {
  if (value.is_nan()) {
    // No comparison with a NaN is true, so it is held like an unknown value:
    // its holder is recorded, no query finds it.
    unknown_ids_.write()->add(id);
    return;
  }
  if (value.is_inexact_number()) inexact_numbers_.write()->insert_or_assign(id, value.as_big());
  switch (value.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt: {
      NumKey key = numeric_key(value);
      if (held.numeric) {
        held.numeric->insert(id, key);
      } else {
        numeric_.write()->insert(id, key);
      }
      add_posting(numbers_, held.numbers, held.number_batch, key, id);
      break;
    }
    case ValueKind::Str:
      if (held.positional) {
        held.positional->insert(value.as_str().view(), id);
      } else {
        positional_.write()->insert(value.as_str().view(), id);
      }
      add_posting(strings_, held.strings, held.string_batch, value.as_str(), id);
      break;
    case ValueKind::Bool:
      if (held.boolean) {
        if (held.buffered) {
          held.boolean->insert_buffered(id, value.as_bool());
        } else {
          held.boolean->insert(id, value.as_bool());
        }
      } else {
        boolean_.write()->insert(id, value.as_bool());
      }
      break;
    case ValueKind::Ind:
      exact_add(value, id);
      try {
        insert_indexable(token, value.as_ind(), owner);
      } catch (...) {
        exact_remove(value, id);
        throw;
      }
      break;
    case ValueKind::Keyed:
      keyed_.write()->add(value.as_keyed().key, id);
      break;
    case ValueKind::Unknown:
      unknown_ids_.write()->add(id);
      break;
    case ValueKind::Iterable:
      fatal("container reached element insertion");
  }
}

void QueryMap::insert_iterable(const MutationToken& token, const IterableValue& it, uint32_t owner,
                               const std::vector<uint32_t>& aliases,
                               std::vector<AliasEntry>& record, const HeldStructures& held) {
  // Nested containers are flattened: their elements resolve to `owner`. An
  // element is recorded before it goes in, so a failure part way leaves every
  // inserted element in `record`.
  for_each_aliased(it, [&](const PyValue& e) {
    const uint32_t alias = aliases[record.size()];
    mask_owners_.write()->emplace(alias, owner);
    masked_ids_.write()->add(alias);
    record.push_back(AliasEntry{alias, e});
    insert_element(token, e, alias, owner, held);
  });
}

namespace {
// Nested engines below this depth are not filled: indexing (and later removal,
// narrowing and freeing) recurses once per level, and an unbounded chain (a
// linked list of 100k objects) would take that much stack. The value itself is
// still in `exact`, so equality with the object works at every level; only
// dotted paths longer than this limit find nothing. Each level goes on with
// `with_stack_room`, so a thread with a small stack fills (and later empties)
// the same depth as any other.
constexpr int kMaxNestingDepth = 1000;
thread_local int t_nesting_depth = 0;

struct NestingLevel {
  NestingLevel() { ++t_nesting_depth; }
  ~NestingLevel() { --t_nesting_depth; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
};
}  // namespace

void QueryMap::cut_link(const StoredIndexable& child, uint32_t owner) {
  (*cut_links_.write())[owner].push_back(child);
}

bool QueryMap::uncut_link(uint32_t child, uint32_t owner) {
  auto cuts = cut_links_.write();
  auto it = cuts->find(owner);
  if (it == cuts->end()) return false;
  auto& children = it->second;
  for (auto c = children.begin(); c != children.end(); ++c) {
    if (c->id() != child) continue;
    children.erase(c);
    if (children.empty()) cuts->erase(it);
    return true;
  }
  return false;
}

void QueryMap::insert_indexable(const MutationToken& token, const StoredIndexable& child,
                                uint32_t owner) {
  const uint32_t c = child.id();
  if (t_nesting_depth >= kMaxNestingDepth) {
    cut_link(child, owner);
    return;
  }
  // Cycle guard: a child that is already an ancestor of `owner` on any chain of
  // links up through the owning engines is not indexed again below it, or the
  // expansion would never end; the link is cut instead. (An object holding
  // itself is indexed once below itself; the next level is cut, because the
  // object is then its own parent.)
  Bitmap frontier{owner};
  for (auto engine = parent_.lock(); engine && !frontier.is_empty(); engine = engine->parent()) {
    Bitmap parents = get_parent_from_ids(engine->relations(), frontier);
    if (parents.contains(c)) {
      cut_link(child, owner);
      return;
    }
    frontier = std::move(parents);
  }
  bool stored = nested_->items_->read()->contains(c);
  register_path(*nested_->relations_, owner, c);
  if (!stored) {
    NestingLevel level;
    try {
      with_stack_room([&] {
        nested_->add_object(token,
                            StoredItem{child.python_handle, UnownedPart(*child.owned_handle)});
      });
    } catch (...) {
      // The nested engine took the child out again (IndexAPI::add_object); the
      // link goes with it.
      unlink_path(*nested_->relations_, owner, c);
      throw;
    }
  }
}

void QueryMap::move_number(const MutationToken&, uint32_t id, NumKey from, NumKey to) {
  numeric_.write()->replace(id, from, to);
  if (from == to) return;
  auto postings = numbers_.write();
  postings->remove(from, id);
  postings->add(to, id);
}

// ------------------------------------------------------------------ removal

void QueryMap::exact_remove(const PyValue& value, uint32_t id) {
  auto shard = exact_.get_shard(value.cached_hash());
  auto it = shard->find(value);
  if (it == shard->end()) return;
  it->second.remove(id);
  if (it->second.is_empty()) shard->erase(it);
}

void QueryMap::remove_id(const MutationToken& token, const PyValue& value, uint32_t id) {
  if (value.kind() == ValueKind::Iterable) {
    drop_aliases_of(token, id);
    return;
  }
  remove_element(token, value, id, id);
}

void QueryMap::remove_element(const MutationToken& token, const PyValue& value, uint32_t id,
                              uint32_t owner) {
  if (value.is_nan()) {
    unknown_ids_.write()->remove(id);
    return;
  }
  switch (value.kind()) {
    case ValueKind::BigInt:
      if (value.is_inexact_number()) inexact_numbers_.write()->erase(id);
      [[fallthrough]];
    case ValueKind::Int:
    case ValueKind::Float: {
      const NumKey key = numeric_key(value);
      numeric_.write()->remove(id, key);
      numbers_.write()->remove(key, id);
      break;
    }
    case ValueKind::Str:
      positional_.write()->remove(value.as_str().view(), id);
      strings_.write()->remove(value.as_str(), id);
      break;
    case ValueKind::Bool:
      boolean_.write()->remove(id, value.as_bool());
      break;
    case ValueKind::Ind:
      exact_remove(value, id);
      remove_indexable(token, value.as_ind(), owner);
      break;
    case ValueKind::Keyed:
      keyed_.write()->remove(value.as_keyed().key, id);
      break;
    case ValueKind::Unknown:
      unknown_ids_.write()->remove(id);
      break;
    case ValueKind::Iterable:
      drop_aliases_of(token, id);
      break;
  }
}

void QueryMap::drop_aliases_of(const MutationToken& token, uint32_t owner) {
  std::vector<AliasEntry> record;
  {
    auto records = alias_records_.write();
    auto it = records->find(owner);
    if (it == records->end()) return;
    record = std::move(it->second);
    records->erase(it);
  }
  for (const AliasEntry& e : record) {
    remove_element(token, e.value, e.alias, owner);
    mask_owners_.write()->erase(e.alias);
    masked_ids_.write()->remove(e.alias);
    free_id(e.alias);
  }
}

void QueryMap::remove_indexable(const MutationToken& token, const StoredIndexable& child,
                                uint32_t owner) {
  const uint32_t c = child.id();
  if (uncut_link(c, owner)) return;
  {
    auto rel = nested_->relations_->write();
    if (!rel->unlink(owner, c)) return;
    if (!rel->parents_of(c).is_empty()) return;  // another owner still links it
  }
  // No owner links the child any more: it leaves the nested engine.
  StoredItem item = nested_->items_->write()->take(c);
  if (!item.owned_handle) return;
  with_stack_room([&] {
    for (const auto& [attribute, value] : item.owned_handle->snapshot_attributes()) {
      nested_->remove_index(token, c, attribute, value);
    }
  });
  nested_->ids_->write()->remove(c);
  item.owned_handle->unregister_one(nested_.get());
}

// ----------------------------------------------------------- alias resolution

void QueryMap::unmask_ids(Bitmap& ids) const {
  Bitmap aliases;
  {
    auto masked = masked_ids_.read();
    if (masked->is_empty()) return;
    aliases = Bitmap::and_of(ids, *masked);
  }
  if (aliases.is_empty()) return;
  ids.andnot_inplace(aliases);
  Bitmap owners;
  uint32_t buffer[1024];
  size_t n = 0;
  auto map = mask_owners_.read();
  aliases.for_each([&](uint32_t alias) {
    auto it = map->find(alias);
    if (it == map->end()) return;
    buffer[n++] = it->second;
    if (n == 1024) {
      owners.add_many(buffer, n);
      n = 0;
    }
  });
  owners.add_many(buffer, n);
  ids.or_inplace(owners);
}

void QueryMap::cut_owners_matching(const QueryExpr& rest, Bitmap& out) const {
  std::vector<std::pair<uint32_t, StoredIndexable>> links;
  {
    auto cuts = cut_links_.read();
    for (const auto& [owner, children] : *cuts)
      for (const StoredIndexable& child : children) links.emplace_back(owner, child);
  }
  for (const auto& [owner, child] : links)
    if (!out.contains(owner) && object_matches(child, rest)) out.add(owner);
}

bool QueryMap::is_empty() const {
  // One part at a time: each guard ends with its statement.
  if (!exact_.all_empty()) return false;
  if (!positional_.read()->is_empty()) return false;
  if (!numeric_.read()->is_empty()) return false;
  if (!boolean_.read()->is_empty()) return false;
  if (!numbers_.read()->is_empty()) return false;
  if (!strings_.read()->is_empty()) return false;
  if (!keyed_.read()->is_empty()) return false;
  if (!masked_ids_.read()->is_empty()) return false;
  return unknown_ids_.read()->is_empty();
}

// -------------------------------------------------------------------- union

void QueryMap::merge_from(const MutationToken& token, const QueryMap& other, const Bitmap& fresh) {
  {
    NumericalBitmap part;
    {
      auto src = other.numeric_.read();
      if (!src->is_empty()) part.union_within(*src, fresh);
    }
    if (!part.is_empty()) numeric_.write()->union_with(part);
  }
  {
    BooleanBitmap part;
    {
      auto src = other.boolean_.read();
      part.union_with(*src);
    }
    part.keep_only(fresh);
    if (!part.is_empty()) boolean_.write()->union_with(part);
  }
  {
    auto src = other.positional_.read();
    if (!src->is_empty()) positional_.write()->merge_from(*src, fresh);
  }
  {
    auto src = other.numbers_.read();
    if (!src->is_empty()) numbers_.write()->merge_from(*src, fresh);
  }
  {
    auto src = other.strings_.read();
    if (!src->is_empty()) strings_.write()->merge_from(*src, fresh);
  }
  {
    auto src = other.keyed_.read();
    if (!src->is_empty()) keyed_.write()->merge_from(*src, fresh);
  }
  {
    Bitmap unknown = Bitmap::and_of(*other.unknown_ids_.read(), fresh);
    if (!unknown.is_empty()) unknown_ids_.write()->or_inplace(unknown);
  }
  {
    // Exact values of big numbers held directly (elements are re-inserted below).
    std::vector<std::pair<uint32_t, BigIntValue>> big;
    for (const auto& [id, value] : *other.inexact_numbers_.read())
      if (fresh.contains(id)) big.emplace_back(id, value);
    if (!big.empty()) {
      auto mine = inexact_numbers_.write();
      for (auto& [id, value] : big) mine->insert_or_assign(id, std::move(value));
    }
  }
  // Indexable values held directly: the value entry plus the child in our own
  // nested engine (nested engines are never shared between value indexes).
  std::vector<std::pair<PyValue, Bitmap>> held;
  other.exact_.for_each_shard_read([&](const auto& map) {
    for (const auto& [value, set] : map) {
      Bitmap holders = set.to_bitmap();
      holders.and_inplace(fresh);
      if (!holders.is_empty()) held.emplace_back(value, std::move(holders));
    }
  });
  for (const auto& [value, holders] : held) {
    holders.for_each([&](uint32_t id) { insert_element(token, value, id, id, {}); });
  }
  // Containers: aliases belong to one value index, so elements are re-inserted
  // under fresh aliases.
  std::vector<std::pair<uint32_t, std::vector<AliasEntry>>> containers;
  {
    auto records = other.alias_records_.read();
    for (const auto& [owner, entries] : *records)
      if (fresh.contains(owner)) containers.emplace_back(owner, entries);
  }
  for (const auto& [owner, entries] : containers) {
    // Taken before the owner's first element goes in: running out leaves the
    // owner's container out whole.
    const std::vector<uint32_t> aliases = allocate_ids(entries.size());
    std::vector<AliasEntry> record;
    for (const AliasEntry& e : entries) {
      const uint32_t alias = aliases[record.size()];
      mask_owners_.write()->emplace(alias, owner);
      masked_ids_.write()->add(alias);
      record.push_back(AliasEntry{alias, e.value});
      insert_element(token, e.value, alias, owner, {});
    }
    auto records = alias_records_.write();
    auto& list = (*records)[owner];
    for (auto& e : record) list.push_back(std::move(e));
  }
}

// ---------------------------------------------------------------- narrowing

void QueryMap::keep_only(const MutationToken& token, const Bitmap& keep, NarrowingLog* log,
                         size_t level) {
  // Aliases of kept owners stay with them; those of dropped owners are freed.
  // Links from a dropped owner to the objects in its container go too: once
  // its aliases are gone, no later removal could find them.
  Bitmap kept = keep;
  std::vector<std::pair<uint32_t, StoredIndexable>> orphaned_links;
  {
    auto records = alias_records_.write();
    for (auto it = records->begin(); it != records->end();) {
      if (keep.contains(it->first)) {
        for (const AliasEntry& e : it->second) kept.add(e.alias);
        ++it;
        continue;
      }
      {
        auto owners = mask_owners_.write();
        auto masked = masked_ids_.write();
        for (const AliasEntry& e : it->second) {
          owners->erase(e.alias);
          masked->remove(e.alias);
          free_id(e.alias);
          if (e.value.kind() == ValueKind::Ind)
            orphaned_links.emplace_back(it->first, e.value.as_ind());
        }
      }
      it = records->erase(it);
    }
  }
  for (const auto& [owner, child] : orphaned_links) remove_indexable(token, child, owner);
  {
    auto cuts = cut_links_.write();
    std::erase_if(*cuts, [&](const auto& entry) { return !keep.contains(entry.first); });
  }
  exact_.for_each_shard_write([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      it->second.keep_only(kept);
      if (it->second.is_empty()) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  });
  positional_.write()->keep_only(kept);
  numeric_.write()->keep_only(kept);
  std::erase_if(*inexact_numbers_.write(),
                [&](const auto& entry) { return !kept.contains(entry.first); });
  boolean_.write()->keep_only(kept);
  numbers_.write()->keep_only(kept);
  strings_.write()->keep_only(kept);
  keyed_.write()->keep_only(kept);
  unknown_ids_.write()->and_inplace(kept);

  // Links from dropped owners go with them: an identifier is reused once its
  // object dies, and a link left behind would credit the dropped owner's child
  // to the next object holding that identifier.
  Bitmap children;
  {
    auto relations = nested_->relations_->write();
    relations->keep_parents(keep);
    children = relations->children_of(keep);
  }
  if (log) log->add(nested_.get(), level);
  with_stack_room([&] { nested_->keep_only(token, children, log); });
}

}  // namespace kavrel
