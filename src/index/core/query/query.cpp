// QueryMap insertion, removal, alias resolution and narrowing.
#include "index/core/query/query.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "index/core/mutation_lock.h"
#include "index/core/objects/id_alloc.h"
#include "sync/writer_reservation.h"

namespace kavrel {

std::shared_ptr<QueryMap> QueryMap::create() {
  auto qm = std::make_shared<QueryMap>();
  qm->positional_.set_rank(engine_rank(LockRank::VPositional, 0));
  qm->numeric_.set_rank(engine_rank(LockRank::VNumeric, 0));
  qm->boolean_.set_rank(engine_rank(LockRank::VBoolean, 0));
  qm->numbers_.set_rank(engine_rank(LockRank::VNumbers, 0));
  qm->strings_.set_rank(engine_rank(LockRank::VStrings, 0));
  qm->keyed_.set_rank(engine_rank(LockRank::VKeyed, 0));
  qm->inexact_numbers_.set_rank(engine_rank(LockRank::VInexact, 0));
  qm->unknown_ids_.set_rank(engine_rank(LockRank::VUnknown, 0));
  qm->relation_.set_rank(engine_rank(LockRank::VRelation, 0));
  qm->alias_records_.set_rank(engine_rank(LockRank::VAliasRecords, 0));
  qm->mask_owners_.set_rank(engine_rank(LockRank::VMaskOwners, 0));
  qm->masked_ids_.set_rank(engine_rank(LockRank::VMaskedIds, 0));
  return qm;
}

bool QueryMap::claim_parts(WriterReservation& r, const std::shared_ptr<const QueryMap>& self,
                           bool numbers_only) const {
  if (numbers_only) return r.claim(numeric_, self) && r.claim(numbers_, self);
  const RwLockCore* parts[] = {&positional_, &numeric_,       &boolean_,         &numbers_,
                               &strings_,    &keyed_,         &inexact_numbers_, &unknown_ids_,
                               &relation_,   &alias_records_, &mask_owners_,     &masked_ids_};
  for (const RwLockCore* part : parts)
    if (!r.claim(*part, self)) return false;
  return true;
}

QueryMap::~QueryMap() {
  free_ids(masked_ids_.unsafe_get());
}

// ---------------------------------------------------------------- insertion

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
// Calls f(element) for every element of `it` at any depth, containers
// flattened, with a stack of its own as deep as the value is nested, without
// native recursion.
template <typename F>
void for_each_element(const IterableValue& it, F&& f) {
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
    f(e);
  }
}

// The elements that get an alias: all but Unknown and NaN elements (they equal
// nothing, so no alias is spent on them) and objects (held by the relation).
bool takes_alias(const PyValue& e) {
  return e.kind() != ValueKind::Unknown && e.kind() != ValueKind::Ind && !e.is_nan();
}

template <typename F>
void for_each_aliased(const IterableValue& it, F&& f) {
  for_each_element(it, [&](const PyValue& e) {
    if (takes_alias(e)) f(e);
  });
}
}  // namespace

namespace {
// Room for one more element, growing geometrically.
void make_room(std::vector<uint32_t>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}
}  // namespace

void QueryMap::link_children(const PyValue& value, uint32_t owner, RefChanges& refs) {
  auto link = [&](const PyValue& e) {
    if (e.kind() != ValueKind::Ind) return;
    const uint32_t child = e.as_ind().id();
    // Room first, so that a link made is always recorded for the undo.
    make_room(refs.linked);
    if (!relation_.write()->link(child, owner)) return;
    refs.linked.push_back(child);
    if (refs.held && (refs.held->contains(child) || !refs.queued.add_checked(child))) return;
    refs.reached.push_back(e.as_ind());
  };
  if (value.kind() == ValueKind::Iterable) {
    for_each_element(value.as_iterable(), link);
  } else {
    link(value);
  }
}

void QueryMap::unlink_children(const PyValue& value, uint32_t owner, RefChanges& refs) {
  auto unlink = [&](const PyValue& e) {
    if (e.kind() != ValueKind::Ind) return;
    const uint32_t child = e.as_ind().id();
    make_room(refs.unlinked);
    if (relation_.write()->unlink(child, owner)) refs.unlinked.push_back(child);
  };
  if (value.kind() == ValueKind::Iterable) {
    for_each_element(value.as_iterable(), unlink);
  } else {
    unlink(value);
  }
}

void QueryMap::insert(const MutationToken&, const PyValue& value, uint32_t id, RefChanges& refs,
                      const HeldStructures& held) {
  const size_t linked_before = refs.linked.size();
  const size_t reached_before = refs.reached.size();
  auto undo_links = [&]() noexcept {
    // Links are the first thing an insertion makes; taking them out needs no
    // memory (a holder set only shrinks), and a failed shrink keeps the
    // link, which the caller's own undo of the object then takes.
    for (size_t i = refs.linked.size(); i > linked_before; --i) {
      try {
        relation_.write()->unlink(refs.linked[i - 1], id);
      } catch (...) {
      }
    }
    refs.linked.resize(linked_before);
    refs.reached.resize(reached_before);
  };
  try {
    link_children(value, id, refs);
  } catch (...) {
    undo_links();
    throw;
  }
  if (value.kind() != ValueKind::Iterable) {
    if (value.kind() != ValueKind::Ind) {
      try {
        insert_element(value, id, held);
      } catch (...) {
        undo_links();
        throw;
      }
    }
    return;
  }
  // Every alias is taken before anything is inserted, so running out of
  // identifiers changes nothing.
  size_t needed = 0;
  for_each_aliased(value.as_iterable(), [&](const PyValue&) { ++needed; });
  if (needed == 0) return;
  std::vector<uint32_t> aliases;
  try {
    aliases = allocate_ids(needed);
  } catch (...) {
    undo_links();
    throw;
  }
  std::vector<AliasEntry> record;
  // The owner's record gets its room before the first element goes in, so
  // that recording the elements at the end cannot fail.
  bool record_made = false;
  try {
    record.reserve(needed);
    auto records = alias_records_.write();
    auto [slot, made] = records->try_emplace(id);
    record_made = made;
    slot->second.reserve(slot->second.size() + needed);
  } catch (...) {
    if (record_made) alias_records_.write()->erase(id);
    for (uint32_t alias : aliases) free_id(alias);
    undo_links();
    throw;
  }
  try {
    insert_iterable(value.as_iterable(), id, aliases, record, held);
  } catch (...) {
    // Memory. Outside a bulk writer the elements inserted so far are taken
    // out again (each element is in every structure or in none, see
    // insert_iterable); a bulk writer (whose parts are held here) keeps them,
    // recorded below, so they leave with the value the object's attribute map
    // holds.
    if (!held.positional && !held.numeric && !held.boolean && !held.numbers && !held.strings) {
      for (const AliasEntry& e : record) {
        remove_element(e.value, e.alias);
        mask_owners_.write()->erase(e.alias);
        masked_ids_.write()->remove(e.alias);
      }
      if (record_made) alias_records_.write()->erase(id);
      for (uint32_t alias : aliases) free_id(alias);
      undo_links();
      throw;
    }
    for (size_t i = record.size(); i < aliases.size(); ++i) free_id(aliases[i]);
    auto records = alias_records_.write();
    auto& list = (*records)[id];
    for (auto& e : record) list.push_back(std::move(e));
    if (list.empty()) records->erase(id);
    throw;
  }
  auto records = alias_records_.write();
  auto& list = (*records)[id];
  for (auto& e : record) list.push_back(std::move(e));
}

void QueryMap::insert_element(const PyValue& value, uint32_t id, const HeldStructures& held) {
  if (value.is_nan()) {
    // No comparison with a NaN is true, so it is held like an unknown value:
    // its holder is recorded, no query finds it.
    unknown_ids_.write()->add(id);
    return;
  }
  // An element is in all of its structures or in none: a failure after the
  // first takes out what went in (a removal needs no memory), so an undo
  // never meets half an element.
  if (value.is_inexact_number()) inexact_numbers_.write()->insert_or_assign(id, value.as_big());
  switch (value.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt: {
      const NumKey key = numeric_key(value);
      try {
        if (held.numbers) {
          if (!held.numeric) fatal("numbers held without their key column");
          if (held.number_batch) {
            held.numbers->insert_buffered(*held.numeric, *held.number_batch, key, id);
          } else {
            held.numbers->insert(*held.numeric, key, id);
          }
        } else {
          auto column = numeric_.write();
          numbers_.write()->insert(*column, key, id);
        }
      } catch (...) {
        if (value.is_inexact_number()) inexact_numbers_.write()->erase(id);
        throw;
      }
      break;
    }
    case ValueKind::Str: {
      const SmallString& str = value.as_str();
      if (held.strings) {
        if (!held.positional) fatal("strings held without their positions");
        const bool laid = strings_laid();
        if (laid) {
          if (held.buffered) {
            held.positional->insert_buffered(str.view(), id);
          } else {
            held.positional->insert(str.view(), id);
          }
        }
        try {
          add_posting(strings_, held.strings, held.string_batch, str, id);
        } catch (...) {
          if (laid) held.positional->remove(str.view(), id);
          throw;
        }
        ++string_holders_;
        settle_strings(*held.positional, *held.strings, held.string_batch);
        break;
      }
      auto positional = positional_.write();
      auto strings = strings_.write();
      const bool laid = strings_laid();
      if (laid) positional->insert(str.view(), id);
      try {
        strings->add(str, id);
      } catch (...) {
        if (laid) positional->remove(str.view(), id);
        throw;
      }
      ++string_holders_;
      settle_strings(*positional, *strings, nullptr);
      break;
    }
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
    case ValueKind::Keyed:
      keyed_.write()->add(value.as_keyed().key, id);
      break;
    case ValueKind::Unknown:
      unknown_ids_.write()->add(id);
      break;
    case ValueKind::Ind:
      fatal("an object reached element insertion");
    case ValueKind::Iterable:
      fatal("container reached element insertion");
  }
}

void QueryMap::insert_iterable(const IterableValue& it, uint32_t owner,
                               const std::vector<uint32_t>& aliases,
                               std::vector<AliasEntry>& record, const HeldStructures& held) {
  // Nested containers are flattened: their elements resolve to `owner`. An
  // element is recorded before it goes in, so a failure part way leaves every
  // inserted element in `record`.
  // `record` has room for every element (the caller reserved it), so an
  // element is recorded exactly when it went in whole: its alias mapped,
  // masked and its value in its structures.
  for_each_aliased(it, [&](const PyValue& e) {
    const uint32_t alias = aliases[record.size()];
    AliasEntry entry{alias, e};
    mask_owners_.write()->emplace(alias, owner);
    try {
      masked_ids_.write()->add(alias);
      try {
        insert_element(e, alias, held);
      } catch (...) {
        masked_ids_.write()->remove(alias);
        throw;
      }
    } catch (...) {
      mask_owners_.write()->erase(alias);
      throw;
    }
    record.push_back(std::move(entry));
  });
}

void QueryMap::settle_strings(PositionalBitmap& positional, StringPostings& strings,
                              const StringPostings::Batch* pending) {
  const uint64_t distinct = strings.distinct();
  try {
    if (!strings_laid() && distinct > std::max(kFewStrings, string_holders_ / 64)) {
      PositionalBitmap laid(positional.max_positional());
      strings.for_each([&](const StringPostings::Entry& e) {
        e.ids.for_each([&](uint32_t id) { laid.insert(e.key.view(), id); });
      });
      if (pending)
        for (const auto& [key, id] : *pending) laid.insert(key.view(), id);
      positional = std::move(laid);
      strings_laid_.store(true, std::memory_order_relaxed);
    } else if (strings_laid() && distinct <= std::max(kFewStrings / 2, string_holders_ / 128)) {
      positional = PositionalBitmap(positional.max_positional());
      strings_laid_.store(false, std::memory_order_relaxed);
    }
  } catch (const std::bad_alloc&) {
    // The new form is built aside: the old one stays whole.
  }
}

void QueryMap::move_number(const MutationToken&, uint32_t id, NumKey from, NumKey to) {
  auto column = numeric_.write();
  numbers_.write()->move(*column, id, from, to);
}

// ------------------------------------------------------------------ removal

void QueryMap::remove_id(const MutationToken&, const PyValue& value, uint32_t id,
                         RefChanges& refs) {
  unlink_children(value, id, refs);
  if (value.kind() == ValueKind::Iterable) {
    drop_aliases_of(id);
  } else if (value.kind() != ValueKind::Ind) {
    remove_element(value, id);
  }
}

void QueryMap::remove_element(const PyValue& value, uint32_t id) {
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
      auto column = numeric_.write();
      numbers_.write()->remove(*column, key, id);
      break;
    }
    case ValueKind::Str: {
      auto positional = positional_.write();
      auto strings = strings_.write();
      if (strings_laid()) positional->remove(value.as_str().view(), id);
      strings->remove(value.as_str(), id);
      --string_holders_;
      settle_strings(*positional, *strings, nullptr);
      break;
    }
    case ValueKind::Bool:
      boolean_.write()->remove(id, value.as_bool());
      break;
    case ValueKind::Keyed:
      keyed_.write()->remove(value.as_keyed().key, id);
      break;
    case ValueKind::Unknown:
      unknown_ids_.write()->remove(id);
      break;
    case ValueKind::Ind:
    case ValueKind::Iterable:
      break;
  }
}

void QueryMap::drop_aliases_of(uint32_t owner) {
  std::vector<AliasEntry> record;
  {
    auto records = alias_records_.write();
    auto it = records->find(owner);
    if (it == records->end()) return;
    record = std::move(it->second);
    records->erase(it);
  }
  for (const AliasEntry& e : record) {
    remove_element(e.value, e.alias);
    mask_owners_.write()->erase(e.alias);
    masked_ids_.write()->remove(e.alias);
    free_id(e.alias);
  }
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

Bitmap QueryMap::holders_of(const Bitmap& children) const {
  return relation_.read()->holders_of(children);
}

bool QueryMap::is_empty() const {
  // One part at a time: each guard ends with its statement.
  if (!relation_.read()->empty()) return false;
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

size_t QueryMap::aliases_to_merge(const QueryMap& other, const Bitmap& fresh) {
  size_t needed = 0;
  auto records = other.alias_records_.read();
  for (const auto& [owner, entries] : *records)
    if (fresh.contains(owner)) needed += entries.size();
  return needed;
}

void QueryMap::merge_from(const MutationToken&, const QueryMap& other, const Bitmap& fresh,
                          std::span<const uint32_t> aliases) {
  {
    // Gathered under the other's locks, added under this one's: the two value
    // indexes' locks share their ranks.
    NumberIndex::Batch pairs;
    {
      auto column = other.numeric_.read();
      other.numbers_.read()->pairs_within(*column, fresh, pairs);
    }
    if (!pairs.empty()) {
      auto column = numeric_.write();
      numbers_.write()->add_pairs(*column, pairs);
    }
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
    // Where both lay their strings, the frames merge whole; otherwise the
    // strings are laid here one by one, if at all.
    const bool both_laid = other.strings_laid() && strings_laid();
    if (both_laid) {
      auto src = other.positional_.read();
      if (!src->is_empty()) positional_.write()->merge_from(*src, fresh);
    }
    StringPostings::Batch pairs;
    other.strings_.read()->for_each([&](const StringPostings::Entry& e) {
      e.ids.for_each([&](uint32_t id) {
        if (fresh.contains(id)) pairs.emplace_back(e.key, id);
      });
    });
    if (!pairs.empty()) {
      auto positional = positional_.write();
      auto strings = strings_.write();
      if (strings_laid() && !both_laid)
        for (const auto& [key, id] : pairs) positional->insert(key.view(), id);
      string_holders_ += pairs.size();
      strings->add_batch(pairs);
      settle_strings(*positional, *strings, nullptr);
    }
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
  {
    // Links of fresh holders; their children are fresh too or held already.
    std::vector<std::pair<uint32_t, uint32_t>> links;
    other.relation_.read()->for_each_link([&](uint32_t child, uint32_t holder) {
      if (fresh.contains(holder)) links.emplace_back(child, holder);
    });
    if (!links.empty()) {
      auto mine = relation_.write();
      for (const auto& [child, holder] : links) mine->link(child, holder);
    }
  }
  // Containers: aliases belong to one value index, so elements are re-inserted
  // under fresh aliases.
  std::vector<std::pair<uint32_t, std::vector<AliasEntry>>> containers;
  {
    auto records = other.alias_records_.read();
    for (const auto& [owner, entries] : *records)
      if (fresh.contains(owner)) containers.emplace_back(owner, entries);
  }
  size_t next = 0;
  for (const auto& [owner, entries] : containers) {
    if (aliases.size() - next < entries.size()) fatal("a union was given too few aliases");
    std::vector<AliasEntry> record;
    for (const AliasEntry& e : entries) {
      const uint32_t alias = aliases[next++];
      mask_owners_.write()->emplace(alias, owner);
      masked_ids_.write()->add(alias);
      record.push_back(AliasEntry{alias, e.value});
      insert_element(e.value, alias, {});
    }
    auto records = alias_records_.write();
    auto& list = (*records)[owner];
    for (auto& e : record) list.push_back(std::move(e));
  }
}

// ---------------------------------------------------------------- narrowing

void QueryMap::keep_only(const MutationToken&, const Bitmap& keep) {
  // Aliases of kept owners stay with them; those of dropped owners are freed.
  Bitmap kept = keep;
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
        }
      }
      it = records->erase(it);
    }
  }
  relation_.write()->keep_only(keep);
  {
    auto positional = positional_.write();
    auto strings = strings_.write();
    positional->keep_only(kept);
    strings->keep_only(kept);
    string_holders_ = 0;
    strings->for_each(
        [&](const StringPostings::Entry& e) { string_holders_ += e.ids.cardinality(); });
    settle_strings(*positional, *strings, nullptr);
  }
  {
    auto column = numeric_.write();
    numbers_.write()->keep_only(*column, kept);
  }
  std::erase_if(*inexact_numbers_.write(),
                [&](const auto& entry) { return !kept.contains(entry.first); });
  boolean_.write()->keep_only(kept);
  keyed_.write()->keep_only(kept);
  unknown_ids_.write()->and_inplace(kept);
}

}  // namespace kavrel
