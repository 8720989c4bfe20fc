// IndexAPI: adding, routing, removal, narrowing, views and union.
#include "index/core/index.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory_resource>
#include <span>

#include "index/core/mutation_lock.h"
#include "index/core/objects/id_alloc.h"
#include "index/core/query/delayed_query.h"
#include "index/core/query/query.h"
#include "index/core/query/query_ops.h"
#include "index/core/quick_read_gate.h"
#include "sync/interrupt.h"
#include "sync/writer_reservation.h"

namespace kavrel {

std::shared_ptr<IndexAPI> IndexAPI::create() {
  std::shared_ptr<IndexAPI> e(new IndexAPI());
  e->query_maps_ = std::make_shared<RwLock<QueryMaps>>();
  e->query_maps_->set_rank(engine_rank(LockRank::EngineMaps, 0));
  e->items_ = std::make_shared<RwLock<ItemStore>>();
  e->items_->set_rank(engine_rank(LockRank::EngineItems, 0));
  e->ids_ = std::make_shared<RwLock<Bitmap>>();
  e->ids_->set_rank(engine_rank(LockRank::EngineIds, 0));
  e->held_ = std::make_shared<RwLock<Bitmap>>();
  e->held_->set_rank(engine_rank(LockRank::EngineHeld, 0));
  e->anchor_ = EngineRef(new EngineAnchor{e, {1}});
  return e;
}

// Defined with the engine, whose anchor it takes: objects' lists (indexable.h)
// stand below the engine and know it only by name.
EngineRef::EngineRef(const std::shared_ptr<IndexAPI>& engine) noexcept {
  if (engine) *this = engine->anchor();
}

IndexAPI::~IndexAPI() {
  // An object lists every engine that took it in; the entry of a dead one
  // stays until the list next prunes (its next assignment, or a registration
  // that doubles the list), 32 bytes per object, several per object for
  // objects that went through repeated rebuilds of an index. Dropping an
  // index would leave that much behind. Its objects are still alive here
  // (the store's references go with the store, after this body), and only
  // this engine can reach its store once no view shares it.
  if (!items_ || !held_ || items_.use_count() != 1 || held_.use_count() != 1) return;
  if (items_->is_poisoned() || held_->is_poisoned()) return;
  items_->unsafe_get().for_each_of(held_->unsafe_get(),
                                   [](const StoredRef& item) { item.part().drop_dead_indexes(); });
}

std::shared_ptr<QueryMap> IndexAPI::value_index(uint32_t attribute) const {
  auto maps = query_maps_->read();
  return attribute < maps->size() ? (*maps)[attribute] : nullptr;
}

// ------------------------------------------------------------------- adding

namespace {
// Debug builds: bulk engine work must leave the GIL to other threads.
void check_gil_released(const char* what) {
  if constexpr (lock_checks::kEnabled) lock_checks::require_gil_released(what);
}

// Moves `item`'s reference into its slot; a failed put hands it back, so that
// no reference is dropped on the way out of a failure (queueing it for release
// could need memory just when there is none). `views`: the store may be shared
// with a view (ItemStore::put's keep_serial).
StoredItem put_keeping_on_failure(ItemStore& store, StoredItem& item, uint64_t serial, bool views) {
  StoredItem slot{std::move(item.python_handle), item.native_part, serial};
  try {
    return store.put(std::move(slot), views);
  } catch (...) {
    item.python_handle = std::move(slot.python_handle);
    throw;
  }
}

// Batches below this size are indexed value by value: a bulk writer per value
// index costs more than it saves on a few objects.
constexpr size_t kBulkFrom = 16;

// The objects of a slice of a large add: some twenty milliseconds of storing
// or indexing, between two points where the add may be interrupted (smaller
// slices cost the bulk writers more than they save in waiting).
constexpr size_t kSliceObjects = 32768;

// Engines holding at most this many objects sweep whenever an object may have
// become unreachable: the walk costs microseconds.
constexpr uint64_t kSweepAtOnce = 256;

// Runs `body`, which finishes or undoes a change to an engine that has
// begun. The assignment path keeps the GIL and takes mutation_lock() its own
// way (without with_mutation), so a failure here poisons the lock by hand:
// the engines may disagree with the attribute maps, and every later change is
// refused with FatalError.
template <typename F>
void finish_or_poison_assignment(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const FatalError&) {
    mutation_lock().poison();
    throw;
  } catch (...) {
    mutation_lock().poison();
    fatal("out of memory in the middle of an assignment; the indexes can no longer be trusted");
  }
}

bool fails_cleanly(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  } catch (const OverflowFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

void IndexAPI::store_batch(std::span<StoredItem> batch, bool members) {
  // One acquisition of ids, held and items for the whole batch. The reference
  // moves into the store and the item keeps its native part: a handle made for
  // the store stays its reference's only holder, and so never needs a count
  // block (SharedPyRef), which a copy would attach to it for as long as the
  // object stays.
  // The identifiers join the sets in one pass each, containers built whole.
  auto self = shared_from_this();
  const uint64_t serial = next_store_serial();
  std::vector<StoredItem> previous;  // released after the locks
  std::vector<uint32_t> ids;
  ids.reserve(batch.size());
  for (const StoredItem& item : batch) ids.push_back(item.id());
  std::optional<RwLock<Bitmap>::WriteGuard> current;
  if (members) current.emplace(ids_->write());
  auto held = held_->write();
  auto store = items_->write();
  // A view shares the store (its count is read under `ids`, write-held when
  // the batch holds members, and a view is made under `ids` read-held; a view
  // that can see a reachable object was made while it was a member).
  const bool views = items_.use_count() > 1;
  for (StoredItem& item : batch) {
    item.native_part->register_index(self);
    StoredItem old = put_keeping_on_failure(*store, item, serial, views);
    if (old.native_part) previous.push_back(std::move(old));
  }
  store.unlock();
  // A few go in one by one: uniting built containers costs what the sets'
  // containers hold.
  if (ids.size() < 64) {
    for (uint32_t id : ids) {
      if (current) (**current).add(id);
      held->add(id);
    }
  } else {
    if (current) {
      std::vector<uint32_t> copy = ids;
      (**current).add_unsorted(copy);
    }
    held->add_unsorted(ids);
  }
  held.unlock();
  if (current) current->unlock();
}

void IndexAPI::index_batch(const MutationToken& token, std::span<const StoredItem> batch,
                           RefChanges& refs) {
  if (batch.size() < kBulkFrom) {
    for (const StoredItem& item : batch)
      for (const auto& [attribute, value] : item.native_part->read_attributes(token))
        index_value(token, item.id(), attribute, *value, refs);
    return;
  }
  // query_maps stays write-held for the batch. Each object's attribute map is
  // copied under its own (leaf) lock; no other writer exists (mutation_lock()), so
  // nothing can hold an attribute map while waiting for query_maps.
  auto maps = query_maps_->write();
  std::vector<std::unique_ptr<BulkQueryMapAdder>> writers(maps->size());
  for (size_t i = 0; i < maps->size(); ++i)
    if ((*maps)[i]) writers[i] = std::make_unique<BulkQueryMapAdder>(token, (*maps)[i]);
  for (const StoredItem& item : batch) {
    for (const auto& [attribute, value] : item.native_part->read_attributes(token)) {
      if (attribute >= writers.size() || !writers[attribute]) {
        // An attribute the engine meets for the first time: its value index is
        // created mid-batch and gets a writer of its own.
        if (attribute >= maps->size()) maps->resize(size_t(attribute) + 1);
        if (attribute >= writers.size()) writers.resize(size_t(attribute) + 1);
        (*maps)[attribute] = QueryMap::create();
        writers[attribute] = std::make_unique<BulkQueryMapAdder>(token, (*maps)[attribute]);
      }
      writers[attribute]->insert(*value, item.id(), refs);
    }
  }
  for (auto& writer : writers)
    if (writer) writer->finish();
  writers.clear();
}

void IndexAPI::bring_in(const MutationToken& token, std::vector<StoredItem>& batch, bool members,
                        std::vector<AddedObject>& added) {
  // Objects are stored before their values go in, so that links among them,
  // and back to what is held, find them held. Only this thread changes `held`
  // (mutation_lock()), and not while values are indexed: it is read in place.
  // What they reach waits in `pending`: taken as one batch while it is large
  // (a bulk writer per value index), else one object at a time, so that a
  // long chain costs a step per object and no batch of its own.
  RefChanges refs;
  refs.held = &held_->unsafe_get();
  std::vector<StoredItem> pending, level;
  auto reached = [&] {
    // Held as reachable: the handle is shared with the value naming it.
    for (const StoredIndexable& child : refs.reached)
      pending.push_back(StoredItem{child.python_handle, UnownedPart(*child.native_part)});
    refs.reached.clear();
    refs.linked.clear();  // the undo of a finished insertion needs them no more
  };
  // A large batch goes in slices of kSliceObjects, each stored then indexed
  // whole: between two slices the engine is in a state the undo handles (the
  // objects of `added` stored, some indexed, every bulk writer finished), so
  // there the add may be interrupted (sync/interrupt.h). Every slice is stored
  // before any is indexed, so that links to objects of later slices find them
  // held, as in one batch.
  auto take = [&](std::vector<StoredItem>& items, bool as_members) {
    for (const StoredItem& item : items) added.push_back({item.id(), item.python_handle.get()});
    const std::span<StoredItem> all(items);
    for (size_t at = 0; at < all.size(); at += kSliceObjects) {
      interruption_point();
      store_batch(all.subspan(at, std::min(kSliceObjects, all.size() - at)), as_members);
    }
    for (size_t at = 0; at < all.size(); at += kSliceObjects) {
      interruption_point();
      index_batch(token, all.subspan(at, std::min(kSliceObjects, all.size() - at)), refs);
    }
    reached();
  };
  take(batch, members);
  while (!pending.empty()) {
    if (pending.size() >= kBulkFrom) {
      level = std::move(pending);
      pending.clear();
      take(level, false);
      level.clear();
      continue;
    }
    level.clear();
    level.push_back(std::move(pending.back()));
    pending.pop_back();
    take(level, false);
  }
}

void IndexAPI::bring_in_reached(const MutationToken& token, const RefChanges& refs,
                                std::vector<AddedObject>& added) {
  std::vector<StoredItem> batch;
  {
    Bitmap queued;
    auto held = held_->read();
    for (const StoredIndexable& child : refs.reached) {
      const uint32_t id = child.id();
      if (held->contains(id) || !queued.add_checked(id)) continue;
      batch.push_back(StoredItem{child.python_handle, UnownedPart(*child.native_part)});
    }
  }
  if (!batch.empty()) bring_in(token, batch, /*members=*/false, added);
}

void IndexAPI::add_object(const MutationToken& token, StoredItem item) {
  std::vector<StoredItem> batch;
  batch.push_back(std::move(item));
  add_object_many(token, batch);
}

void IndexAPI::take_back(const MutationToken& token, const std::vector<AddedObject>& added) {
  // The store's references dropped here, without the GIL, are queued for
  // release (object_ref.h) if they are the last ones.
  std::vector<uint32_t> unlinked;  // held before the add, so still held by something
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    {
      auto store = items_->read();
      const StoredRef held = store->find(it->id);
      if (!held || held.object() != it->object) continue;
    }
    ids_->write()->remove(it->id);
    erase_held(token, it->id, unlinked);
  }
}

void IndexAPI::add_object_many(const MutationToken& token, std::vector<StoredItem>& batch) {
  if (batch.size() > 1) check_gil_released("adding a batch");
  if (batch.empty()) return;
  // Members already (nothing to do), held as reachable (they become members),
  // and new to the engine (brought in with what they reach). Items move out of
  // `batch` to be stored; on a failure the references not stored move back,
  // so that the caller drops them with the GIL (dropping one here could need
  // memory for the release queue just when there is none).
  std::vector<StoredItem> fresh, promoted;
  std::vector<size_t> fresh_at, promoted_at;
  auto give_back = [&]() noexcept {
    for (size_t i = 0; i < fresh.size(); ++i)
      if (fresh[i].python_handle)
        batch[fresh_at[i]].python_handle = std::move(fresh[i].python_handle);
    for (size_t i = 0; i < promoted.size(); ++i)
      if (promoted[i].python_handle)
        batch[promoted_at[i]].python_handle = std::move(promoted[i].python_handle);
  };
  try {
    {
      auto current = ids_->read();
      auto held = held_->read();
      // Repeats need a set only when the identifiers do not rise throughout
      // (a batch of new objects, made in order, has none).
      bool rising = true;
      for (size_t i = 1; i < batch.size() && rising; ++i)
        rising = batch[i - 1].id() < batch[i].id();
      Bitmap seen;
      fresh.reserve(batch.size());
      fresh_at.reserve(batch.size());
      // An engine holding nothing (the usual first batch) needs no lookups.
      const bool none_held = held->is_empty();
      for (size_t i = 0; i < batch.size(); ++i) {
        const uint32_t id = batch[i].id();
        if (!none_held && current->contains(id)) continue;
        if (!rising && !seen.add_checked(id)) continue;
        const bool is_held = !none_held && held->contains(id);
        (is_held ? promoted_at : fresh_at).push_back(i);
        (is_held ? promoted : fresh).push_back(std::move(batch[i]));
      }
    }
    std::vector<AddedObject> added;
    try {
      bring_in(token, fresh, /*members=*/true, added);
    } catch (const OverflowFailure&) {
      // The writers are gone (flushed) and query_maps released: what the batch
      // indexed, elements kept by a failed container included (QueryMap::insert),
      // leaves with its objects.
      take_back(token, added);
      throw;
    } catch (const Interrupted&) {
      // Thrown between slices only, so the engine is whole: the members the
      // add made leave in one pass (remove_members), and with them what only
      // they reached, as if they had never come.
      Bitmap gone;
      {
        auto current = ids_->read();
        auto store = items_->read();
        for (const AddedObject& a : added) {
          const StoredRef held = store->find(a.id);
          if (held && held.object() == a.object && current->contains(a.id)) gone.add(a.id);
        }
      }
      std::vector<StoredItem> released;  // dropped on the way out, outside every lock
      remove_members(token, gone, released);
      throw;
    }
    if (promoted.empty()) return;
    // A member is kept by a reference of its own, not one shared with a value,
    // and by a fresh serial: views made before it became a member never list it.
    const uint64_t serial = next_store_serial();
    std::vector<StoredItem> previous;  // released after the locks
    previous.reserve(promoted.size());
    auto current = ids_->write();
    auto store = items_->write();
    const bool views = items_.use_count() > 1;
    for (StoredItem& item : promoted) {
      current->add(item.id());
      previous.push_back(put_keeping_on_failure(*store, item, serial, views));
    }
    store.unlock();
    current.unlock();
  } catch (...) {
    give_back();
    throw;
  }
}

void IndexAPI::index_value(const MutationToken& token, uint32_t id, uint32_t attribute,
                           const PyValue& value, RefChanges& refs) {
  std::shared_ptr<QueryMap> qm;
  {
    auto maps = query_maps_->read();
    if (attribute < maps->size()) qm = (*maps)[attribute];
  }
  if (!qm) {
    // The only writer (mutation_lock()) found no value index under the read lock,
    // and readers never place one, so the slot is still empty here.
    auto maps = query_maps_->write();
    if (attribute >= maps->size()) maps->resize(size_t(attribute) + 1);
    if (!(*maps)[attribute]) (*maps)[attribute] = QueryMap::create();
    qm = (*maps)[attribute];
  }
  // The value index is kept alive by `qm`; query_maps is not held while the
  // value goes in.
  qm->insert(token, value, id, refs);
}

void IndexAPI::unindex_value(const MutationToken& token, uint32_t id, uint32_t attribute,
                             const PyValue& value, RefChanges& refs, bool reset_if_empty) {
  std::shared_ptr<QueryMap> qm;
  {
    auto maps = query_maps_->read();
    if (attribute >= maps->size()) return;
    qm = (*maps)[attribute];
  }
  if (!qm) return;
  qm->remove_id(token, value, id, refs);
  if (!reset_if_empty || !qm->is_empty()) return;
  // The only writer is this thread (mutation_lock()), so the value index is still
  // the empty one found above.
  std::shared_ptr<QueryMap> released;
  auto maps = query_maps_->write();
  if (attribute < maps->size() && (*maps)[attribute] == qm && qm->is_empty()) {
    released = std::move((*maps)[attribute]);
  }
  maps.unlock();
}

void IndexAPI::remove_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                            const PyValue& value) {
  finish_or_poison_assignment([&] {
    RefChanges refs;
    unindex_value(token, id, attribute, value, refs);
    settle(token, std::move(refs.unlinked));
  });
}

void IndexAPI::replace_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                             const PyValue* old, const PyValue& value, bool held) {
  if (old && *old == value) return;
  // The move needs the old key present in the postings, which holds for
  // objects the engine holds (a narrowing took the values of dropped ones out).
  if (old && old->is_number() && value.is_number() && !old->is_nan() && !value.is_nan() &&
      !old->is_inexact_number() && !value.is_inexact_number() &&
      (held || held_->read()->contains(id))) {
    std::shared_ptr<QueryMap> qm;
    {
      auto maps = query_maps_->read();
      if (attribute < maps->size()) qm = (*maps)[attribute];
    }
    if (qm) {
      // std::bad_alloc leaves the value index as it was.
      try {
        qm->move_number(token, id, numeric_key(*old), numeric_key(value));
      } catch (const FatalError&) {
        mutation_lock().poison();
        throw;
      }
      return;
    }
  }
  RefChanges refs;
  refs.held = &held_->unsafe_get();  // as in bring_in
  // From the old value's removal on the engine is changed: a failure that
  // cannot be undone poisons (finish_or_poison_assignment).
  std::exception_ptr failure;
  finish_or_poison_assignment([&] {
    if (old) unindex_value(token, id, attribute, *old, refs, /*reset_if_empty=*/false);
  });
  try {
    index_value(token, id, attribute, value, refs);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Memory: the failed insert left nothing behind, and the old value goes
    // back in (it can run out of memory too). Anything else (FatalError) left
    // a structure that cannot be trusted.
    finish_or_poison_assignment([&] {
      if (!fails_cleanly(failure)) std::rethrow_exception(failure);
      RefChanges again;
      if (old) index_value(token, id, attribute, *old, again);
    });
    std::rethrow_exception(failure);
  }
  if (!refs.reached.empty()) {
    std::vector<AddedObject> added;
    try {
      bring_in_reached(token, refs, added);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // What came in leaves, the new value goes and the old one comes back
      // (its children are still held: nothing has been taken out yet).
      finish_or_poison_assignment([&] {
        if (!fails_cleanly(failure)) std::rethrow_exception(failure);
        take_back(token, added);
        RefChanges undo;
        unindex_value(token, id, attribute, value, undo, /*reset_if_empty=*/false);
        if (old) index_value(token, id, attribute, *old, undo);
      });
      std::rethrow_exception(failure);
    }
  }
  finish_or_poison_assignment([&] {
    // A child the new value links again lost no holder.
    if (!refs.unlinked.empty() && !refs.linked.empty()) {
      Bitmap relinked;
      for (uint32_t child : refs.linked) relinked.add(child);
      std::erase_if(refs.unlinked, [&](uint32_t c) { return relinked.contains(c); });
    }
    settle(token, std::move(refs.unlinked));
  });
}

// ------------------------------------------------------------------ removal

StoredItem IndexAPI::remove_object(const MutationToken& token, uint32_t id,
                                   const void* python_object) {
  check_gil_released("removing an object");
  return take_out(token, id, python_object);
}

StoredItem IndexAPI::take_out(const MutationToken& token, uint32_t id, const void* python_object) {
  {
    // The identifier goes first: no query answers with the object while its
    // values are being taken out, and views stop listing it at once.
    auto current = ids_->write();
    if (!current->contains(id)) return {};
    auto store = items_->read();
    const StoredRef held = store->find(id);
    if (!held || held.object() != python_object) return {};
    current->remove(id);
  }
  if (has_holder(id)) {
    // Another held object refers to it: it stays, indexed, as reachable.
    ++maybe_unreachable_;
    StoredItem copy = items_->read()->find(id).share();
    settle(token, {});
    return copy;
  }
  std::vector<uint32_t> unlinked;
  StoredItem item = erase_held(token, id, unlinked);
  settle(token, std::move(unlinked));
  return item;
}

bool IndexAPI::has_holder(uint32_t child) const {
  auto maps = query_maps_->read();
  for (const auto& qm : *maps)
    if (qm && qm->relation().read()->has_other_holder(child)) return true;
  return false;
}

StoredItem IndexAPI::erase_held(const MutationToken& token, uint32_t id,
                                std::vector<uint32_t>& unlinked) {
  {
    auto held = held_->write();
    if (!held->remove_checked(id)) return {};
  }
  StoredItem item = items_->write()->take(id);
  if (!item.native_part) return item;
  // Under mutation_lock() the attribute map holds exactly the values indexed here.
  RefChanges refs;
  for (const auto& [attribute, value] : item.native_part->read_attributes(token))
    unindex_value(token, id, attribute, *value, refs);
  item.native_part->trim_indexes(this);
  unlinked.insert(unlinked.end(), refs.unlinked.begin(), refs.unlinked.end());
  return item;
}

void IndexAPI::settle(const MutationToken& token, std::vector<uint32_t> unlinked) {
  std::vector<StoredItem> released;  // dropped on return, outside every lock
  while (!unlinked.empty()) {
    const uint32_t child = unlinked.back();
    unlinked.pop_back();
    if (ids_->read()->contains(child) || !held_->read()->contains(child)) continue;
    if (has_holder(child)) {
      // Still held, perhaps only by objects no member reaches (a cycle).
      ++maybe_unreachable_;
      continue;
    }
    released.push_back(erase_held(token, child, unlinked));
  }
  // A sweep costs a pass over the links. Run once the events that may have
  // left objects unreachable could be an eighth of those held, once the held
  // objects doubled since the last sweep (one unlink can strand a whole
  // cycle), or once the members halved (or all left), it costs a constant per
  // event, per object brought in and per member gone; a small engine sweeps
  // at once.
  const uint64_t members = ids_->read()->cardinality();
  members_at_sweep_ = std::max(members_at_sweep_, members);
  if (maybe_unreachable_ == 0) return;
  const uint64_t held = held_->read()->cardinality();
  if (held <= kSweepAtOnce || maybe_unreachable_ * 8 >= held || held >= 2 * held_at_sweep_ + 64 ||
      members == 0 || 2 * members + 64 <= members_at_sweep_)
    sweep(token);
}

Bitmap IndexAPI::reach(const QueryMaps& maps, const Bitmap& from) const {
  // The relations hold child -> holders; the walk needs holder -> children.
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  size_t links = 0;
  for (const auto& qm : maps)
    if (qm) links += qm->relation().read()->link_count();
  edges.reserve(links);
  for (const auto& qm : maps) {
    if (!qm) continue;
    auto relation = qm->relation().read();
    relation->for_each_link(
        [&](uint32_t child, uint32_t holder) { edges.emplace_back(holder, child); });
  }
  Bitmap reached = from;
  if (edges.empty()) return reached;
  std::sort(edges.begin(), edges.end());
  std::vector<uint32_t> pending = from.to_vector();
  while (!pending.empty()) {
    const uint32_t holder = pending.back();
    pending.pop_back();
    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(holder, uint32_t(0)));
    for (; it != edges.end() && it->first == holder; ++it)
      if (reached.add_checked(it->second)) pending.push_back(it->second);
  }
  return reached;
}

void IndexAPI::sweep(const MutationToken& token) {
  maybe_unreachable_ = 0;
  const QueryMaps maps = *query_maps_->read();
  const Bitmap members = *ids_->read();
  const Bitmap reached = reach(maps, members);
  held_at_sweep_ = reached.cardinality();
  members_at_sweep_ = members.cardinality();
  Bitmap unreachable = *held_->read();
  unreachable.andnot_inplace(reached);
  if (unreachable.is_empty()) return;
  std::vector<StoredItem> released;  // dropped on return, outside every lock
  std::vector<uint32_t> unlinked;    // all unreachable too, or still held by what is reached
  unreachable.for_each([&](uint32_t id) { released.push_back(erase_held(token, id, unlinked)); });
}

void IndexAPI::assign_in_engines(const MutationToken& token, const IndexableData& object,
                                 uint32_t attribute, const PyValue* old, const PyValue& value) {
  // An object is in few engines: the walk's lists stay in this buffer (the
  // heap takes over past it), so an assignment allocates nothing for them.
  std::byte buffer[512];
  std::pmr::monotonic_buffer_resource arena(buffer, sizeof buffer);
  std::pmr::vector<std::shared_ptr<IndexAPI>> live(&arena);
  std::pmr::vector<IndexAPI*> updated(&arena);  // engines holding `value` now, in update order
  try {
    object.live_indexes_into(live);
    // Room first: an engine updated is always recorded for the undo.
    updated.reserve(live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      const auto& engine = live[i];
      if (std::find(live.begin(), live.begin() + i, engine) != live.begin() + i) continue;
      if (!engine->held_->read()->contains(object.id)) continue;
      engine->replace_index(token, object.id, attribute, old, value, /*held=*/true);
      updated.push_back(engine.get());
    }
  } catch (...) {
    // A failure that left an engine changed has poisoned mutation_lock()
    // (replace_index); otherwise the engine that failed is as it was, and the
    // ones updated before it go back to the old value, so the assignment
    // fails as a whole and every engine agrees with the attribute map, which
    // keeps `old`.
    if (mutation_lock().is_poisoned()) throw;
    unassign_in_engines(token, object, attribute, old, value, updated);
    throw;
  }
}

namespace {
// Whether an assignment of `v` may link or unlink objects (and so bring them
// in or let them go, anywhere in the engine).
bool may_refer(const PyValue* v) {
  if (!v) return false;
  if (v->kind() == ValueKind::Ind) return true;
  return v->kind() == ValueKind::Iterable && !v->as_iterable().scalar_elements;
}

// The values replace_index moves within the numbers (QueryMap::move_number).
bool moves_number(const PyValue* old, const PyValue* value) {
  return old && value && old->is_number() && value->is_number() && !old->is_nan() &&
         !value->is_nan() && !old->is_inexact_number() && !value->is_inexact_number();
}
}  // namespace

bool IndexAPI::claim_locks(WriterReservation& r, uint32_t attribute, const PyValue* old,
                           const PyValue* value) const {
  // query_maps is read here, by the only writer (mutation_lock()): no other
  // thread holds it for writing, so the read does not wait.
  std::shared_ptr<const void> self = shared_from_this();
  if (may_refer(old) || may_refer(value)) {
    if (!r.claim(*query_maps_, self) || !r.claim(*ids_, self) || !r.claim(*held_, self) ||
        !r.claim(*items_, self))
      return false;
    std::vector<std::shared_ptr<QueryMap>> all;
    {
      auto maps = query_maps_->read();
      for (const auto& qm : *maps)
        if (qm) all.push_back(qm);
    }
    for (const auto& qm : all)
      if (!qm->claim_parts(r, qm, false)) return false;
    return true;
  }
  std::shared_ptr<QueryMap> qm = value_index(attribute);
  if (qm && moves_number(old, value)) return qm->claim_parts(r, qm, true);
  if (!r.claim(*query_maps_, self)) return false;
  return !qm || qm->claim_parts(r, qm, false);
}

bool IndexAPI::claim_for_assignment(WriterReservation& r, const IndexableData& object,
                                    uint32_t attribute, const PyValue* old, const PyValue* value) {
  std::byte buffer[512];
  std::pmr::monotonic_buffer_resource arena(buffer, sizeof buffer);
  std::pmr::vector<std::shared_ptr<IndexAPI>> live(&arena);
  object.live_indexes_into(live);
  for (size_t i = 0; i < live.size(); ++i) {
    const auto& engine = live[i];
    if (std::find(live.begin(), live.begin() + i, engine) != live.begin() + i) continue;
    if (!engine->held_->read()->contains(object.id)) continue;
    if (!engine->claim_locks(r, attribute, old, value)) return false;
  }
  return true;
}

void IndexAPI::unassign_in_engines(const MutationToken& token, const IndexableData& object,
                                   uint32_t attribute, const PyValue* old, const PyValue& value,
                                   std::span<IndexAPI* const> engines) {
  finish_or_poison_assignment([&] {
    for (auto it = engines.rbegin(); it != engines.rend(); ++it) {
      // An engine whose sweep let the object go holds none of its values.
      if (!(*it)->held_->read()->contains(object.id)) continue;
      if (old) {
        (*it)->replace_index(token, object.id, attribute, &value, *old);
      } else {
        (*it)->remove_index(token, object.id, attribute, value);
      }
    }
  });
}

void IndexAPI::unassign_in_engines(const MutationToken& token, const IndexableData& object,
                                   uint32_t attribute, const PyValue* old, const PyValue& value) {
  std::byte buffer[512];
  std::pmr::monotonic_buffer_resource arena(buffer, sizeof buffer);
  std::pmr::vector<std::shared_ptr<IndexAPI>> live(&arena);
  std::pmr::vector<IndexAPI*> holding(&arena);
  finish_or_poison_assignment([&] {
    object.live_indexes_into(live);
    for (size_t i = 0; i < live.size(); ++i) {
      const auto& engine = live[i];
      if (std::find(live.begin(), live.begin() + i, engine) != live.begin() + i) continue;
      if (engine->held_->read()->contains(object.id)) holding.push_back(engine.get());
    }
  });
  unassign_in_engines(token, object, attribute, old, value, holding);
}

// ---------------------------------------------------------------- narrowing

void IndexAPI::keep_only(const MutationToken& token, const Bitmap& keep, NarrowingLog* log) {
  auto maps = query_maps_->read();
  keep_only_held(token, *maps, keep, log);
}

void IndexAPI::narrow(const MutationToken& token, const std::vector<QueryExpr>& terms,
                      NarrowingLog* log) {
  check_gil_released("narrowing");
  auto maps = query_maps_->read();
  Bitmap keep;
  {
    auto current = ids_->read();
    keep = evaluate_and_queries_vec(*maps, *held_, *current, terms);
  }
  // Nothing has changed before this point: running out of memory while
  // evaluating raises MemoryError and leaves the engine as it was.
  finish_or_poison(mutation_lock(), [&] { keep_only_held(token, *maps, keep, log); });
}

void IndexAPI::keep_only_held(const MutationToken& token, const QueryMaps& maps, const Bitmap& keep,
                              NarrowingLog* log, std::vector<StoredItem>* out) {
  check_gil_released("narrowing");
  const Bitmap members = Bitmap::and_of(*ids_->read(), keep);
  const Bitmap kept = reach(maps, members);
  if (log) {
    // Per value index: a line per kept member when some member holds a value
    // there, and per kept object reached from them that holds one.
    std::vector<char> used(maps.size(), 0);
    size_t unused = 0;
    for (const auto& qm : maps) unused += qm ? 1 : 0;
    std::vector<Bitmap> holding(maps.size());
    const Bitmap reached = Bitmap::andnot_of(kept, members);
    {
      auto store = items_->read();
      // Members: only until every value index is known to have one.
      store->for_each_of(members, [&](const StoredRef& item) {
        if (unused == 0) return;
        for (uint32_t attribute : item.part().attribute_ids(token))
          if (attribute < maps.size() && maps[attribute] && !used[attribute]) {
            used[attribute] = 1;
            --unused;
          }
      });
      store->for_each_of(reached, [&](const StoredRef& item) {
        for (uint32_t attribute : item.part().attribute_ids(token))
          if (attribute < holding.size()) holding[attribute].add(item.id());
      });
    }
    const size_t level = log->begin_level(members);
    for (size_t i = 0; i < maps.size(); ++i) {
      if (!maps[i]) continue;
      if (holding[i].is_empty()) {
        if (used[i]) log->add(maps[i].get(), level);
      } else {
        log->add(maps[i].get(),
                 log->begin_level(used[i] ? Bitmap::or_of(members, holding[i]) : holding[i]));
      }
    }
  }
  for (const auto& qm : maps)
    if (qm) qm->keep_only(token, kept);
  ids_->write()->and_inplace(members);
  Bitmap removed;
  {
    auto held = held_->write();
    removed = Bitmap::andnot_of(*held, kept);
    held->and_inplace(kept);
  }
  maybe_unreachable_ = 0;
  held_at_sweep_ = kept.cardinality();
  members_at_sweep_ = members.cardinality();
  std::vector<StoredItem> dropped;  // dropped after the store lock unless handed out
  std::vector<StoredItem>& released = out ? *out : dropped;
  released.reserve(released.size() + removed.cardinality());
  auto store = items_->write();
  removed.for_each([&](uint32_t id) { released.push_back(store->take(id)); });
  store.unlock();
  // A dropped object no longer lists this engine: its later assignments must
  // not reach these value indexes, where they would be credited to whatever
  // object receives its identifier next. (Index lists are leaves, see
  // sync/lock_order.h.)
  for (const StoredItem& item : released)
    if (item.native_part) item.native_part->trim_indexes(this);
}

size_t IndexAPI::remove_objects(const MutationToken& token, const std::vector<Member>& members,
                                std::vector<StoredItem>& released) {
  check_gil_released("removing objects");
  Bitmap gone;
  {
    // Every one is checked before anything changes.
    auto current = ids_->read();
    auto store = items_->read();
    for (size_t i = 0; i < members.size(); ++i) {
      const StoredRef item =
          current->contains(members[i].id) ? store->find(members[i].id) : StoredRef();
      if (!item || item.object() != members[i].object) return i;
      gone.add(members[i].id);
    }
  }
  remove_members(token, gone, released);
  return members.size();
}

size_t IndexAPI::remove_matching(const MutationToken& token, const QueryExpr& expr,
                                 std::vector<StoredItem>& released) {
  check_gil_released("removing objects");
  const Bitmap gone = evaluate(expr);
  remove_members(token, gone, released);
  return gone.cardinality();
}

void IndexAPI::remove_members(const MutationToken& token, const Bitmap& gone,
                              std::vector<StoredItem>& released) {
  if (gone.is_empty()) return;
  // Nothing has changed before this point; a change left half made cannot be
  // trusted, so a failure from here on poisons mutation_lock().
  finish_or_poison(mutation_lock(), [&] {
    const uint64_t held = held_->read()->cardinality();
    if (gone.cardinality() * 16 >= held) {
      // Many: one pass over every value index, as a narrowing to the others.
      auto maps = query_maps_->read();
      const Bitmap keep = Bitmap::andnot_of(*ids_->read(), gone);
      keep_only_held(token, *maps, keep, nullptr, &released);
      return;
    }
    // Few: each one's own values, and what only it held.
    ids_->write()->andnot_inplace(gone);
    std::vector<uint32_t> unlinked;
    gone.for_each([&](uint32_t id) {
      if (has_holder(id)) {
        ++maybe_unreachable_;
        return;
      }
      released.push_back(erase_held(token, id, unlinked));
    });
    settle(token, std::move(unlinked));
  });
}

// -------------------------------------------------------------------- views

namespace {
// The one query body of engines and views: `expr` evaluated against the value
// indexes, confined to `base`. The caller holds `maps` and whatever guards
// `base` for reading.
Bitmap matching(const QueryMaps& maps, const RwLock<Bitmap>& held, const Bitmap& base,
                const QueryExpr& expr) {
  Bitmap result = evaluate_query(maps, held, base, expr);
  // A population without gaps (one index's objects, added in order) confines
  // the result by its bounds alone, sparing an intersection that costs what
  // the result holds.
  if (!base.spans(result)) result.and_inplace(base);
  return result;
}
}  // namespace

Bitmap IndexAPI::evaluate(const QueryExpr& expr) const {
  auto maps = query_maps_->read();
  auto current = ids_->read();
  return matching(*maps, *held_, *current, expr);
}

ViewParts IndexAPI::reduced(const std::vector<QueryExpr>& terms) const {
  check_gil_released("a keyword query");
  auto maps = query_maps_->read();
  auto current = ids_->read();
  return view_of(evaluate_and_queries_vec(*maps, *held_, *current, terms));
}

ViewParts IndexAPI::reduced_query(const QueryExpr& expr) const {
  check_gil_released("a query");
  auto maps = query_maps_->read();
  auto current = ids_->read();
  return view_of(matching(*maps, *held_, *current, expr));
}

std::optional<ViewParts> IndexAPI::quick_reduced(const std::vector<QueryExpr>& terms) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps_->read();
  auto current = ids_->read();
  const uint64_t n = current->cardinality();
  if (!is_quick_query(*maps, terms, n, n)) return std::nullopt;
  return view_of(evaluate_and_queries_vec(*maps, *held_, *current, terms));
}

std::optional<ViewParts> IndexAPI::quick_reduced_query(const QueryExpr& expr) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps_->read();
  auto current = ids_->read();
  const uint64_t n = current->cardinality();
  if (!is_quick_query(*maps, expr, n, n)) return std::nullopt;
  return view_of(matching(*maps, *held_, *current, expr));
}

std::vector<uint32_t> IndexAPI::member_attributes() const {
  // 0: no value index; 1: one, no member met holding it yet; 2: met.
  std::vector<char> state;
  size_t pending = 0;
  {
    auto maps = query_maps_->read();
    state.resize(maps->size(), 0);
    for (size_t i = 0; i < maps->size(); ++i)
      if ((*maps)[i]) state[i] = 1, ++pending;
  }
  std::vector<uint32_t> found;
  const Bitmap members = *ids_->read();
  auto store = items_->read();
  store->for_each_of(members, [&](const StoredRef& item) {
    if (pending == 0) return;
    for (uint32_t attribute : item.part().attribute_ids()) {
      if (attribute >= state.size() || state[attribute] != 1) continue;
      state[attribute] = 2;
      found.push_back(attribute);
      --pending;
    }
  });
  return found;
}

ViewParts IndexAPI::whole() const {
  auto current = ids_->read();
  return view_of(*current);
}

ViewParts IndexAPI::view_of(Bitmap result) const {
  // Called with `ids` read-held: the epoch is taken after every slot whose
  // identifier the result can contain was given its serial.
  return ViewParts{query_maps_, items_, std::move(result), ids_, current_store_serial(), held_};
}

ViewParts ViewParts::reduced(const std::vector<QueryExpr>& terms) const {
  check_gil_released("a keyword query");
  auto maps = query_maps->read();
  return ViewParts{query_maps, items, evaluate_and_queries_vec(*maps, *held, ids, terms),
                   engine_ids, epoch, held};
}

ViewParts ViewParts::reduced_query(const QueryExpr& expr) const {
  check_gil_released("a query");
  auto maps = query_maps->read();
  return ViewParts{query_maps, items, matching(*maps, *held, ids, expr), engine_ids, epoch, held};
}

namespace {
// The objects a view's string scans read whatever its own members: the
// engine's (its identifier set is read after the value indexes' lock, as
// EngineIds ranks after EngineMaps), or the view's where the engine has lost
// some of them since.
uint64_t population_of(const RwLock<Bitmap>& engine_ids, const Bitmap& ids) {
  return std::max(engine_ids.read()->cardinality(), ids.cardinality());
}
}  // namespace

std::optional<ViewParts> ViewParts::quick_reduced(const std::vector<QueryExpr>& terms) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps->read();
  if (!is_quick_query(*maps, terms, ids.cardinality(), population_of(*engine_ids, ids)))
    return std::nullopt;
  return ViewParts{query_maps, items, evaluate_and_queries_vec(*maps, *held, ids, terms),
                   engine_ids, epoch, held};
}

std::optional<ViewParts> ViewParts::quick_reduced_query(const QueryExpr& expr) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps->read();
  if (!is_quick_query(*maps, expr, ids.cardinality(), population_of(*engine_ids, ids)))
    return std::nullopt;
  return ViewParts{query_maps, items, matching(*maps, *held, ids, expr), engine_ids, epoch, held};
}

std::vector<StoredItem> ViewParts::stored_items() const {
  // Objects that left the members may still be stored, as reachable.
  return IndexAPI::items_of(*items, Bitmap::and_of(ids, *engine_ids->read()), epoch);
}

std::vector<StoredItem> IndexAPI::items_of(const RwLock<ItemStore>& items, const Bitmap& ids,
                                           uint64_t epoch) {
  std::vector<StoredItem> out;
  out.reserve(ids.cardinality());
  auto store = items.read();
  const bool serials = store->newest_serial() >= epoch;
  store->for_each_of(ids, [&](const StoredRef& item) {
    if (serials && store->stored_at(item.id()) >= epoch) return;
    out.push_back(item.share());
  });
  return out;
}

// -------------------------------------------------------------------- union

std::vector<StoredItem> IndexAPI::union_candidates(const IndexAPI& other) const {
  // Read one after the other (locks of one rank, sync/lock_order.h); the union
  // filters them again under the mutation lock.
  Bitmap offered = *other.ids_->read();
  offered.andnot_inplace(*ids_->read());
  return items_of(*other.items_, offered);
}

std::shared_ptr<IndexAPI> IndexAPI::create_holding(const MutationToken& token,
                                                   const std::vector<StoredItem>& items) {
  check_gil_released("a rebase");
  std::shared_ptr<IndexAPI> engine = create();
  // Between two objects the new engine is whole: a safe point every few
  // milliseconds (an interrupted rebase drops the engine, sync/interrupt.h).
  for (size_t i = 0; i < items.size(); ++i) {
    if (i % 4096 == 0) interruption_point();
    engine->add_object(token, items[i]);
  }
  return engine;
}

void IndexAPI::union_with(const MutationToken& token, IndexAPI& other,
                          const std::vector<StoredItem>& incoming) {
  check_gil_released("a union");
  if (&other == this) return;
  // Objects both engines hold already have their current values here (every
  // assignment updates both), so only the others are carried over: of other's
  // members those offered in `incoming` (with references of their own), and
  // every object other holds that this engine does not, which their values
  // may reach. Only this thread changes either engine (mutation_lock()), so their
  // sets are read one after the other: two engines' locks of one rank are
  // never held together.
  Bitmap offered;
  for (const StoredItem& item : incoming) offered.add(item.id());
  Bitmap members = std::move(offered);
  members.and_inplace(*other.ids_->read());
  members.andnot_inplace(*ids_->read());
  Bitmap fresh = *other.held_->read();
  fresh.andnot_inplace(*held_->read());
  if (members.is_empty() && fresh.is_empty()) return;
  std::vector<StoredItem> joining, promoted, reached;
  for (const StoredItem& item : incoming) {
    if (!members.contains(item.id())) continue;
    (fresh.contains(item.id()) ? joining : promoted).push_back(item);
  }
  {
    Bitmap rest = Bitmap::andnot_of(fresh, members);
    auto store = other.items_->read();
    reached.reserve(rest.cardinality());
    store->for_each_of(rest, [&](const StoredRef& item) { reached.push_back(item.share()); });
  }
  QueryMaps theirs = *other.query_maps_->read();
  // Objects held by other but not offered as members (it changed since the
  // candidates were taken) come in as reachable, or are left out when they
  // are members only: nothing here refers to them.
  try {
    // Nothing has changed yet: a signal here costs nothing.
    interruption_point();
    store_batch(joining, /*members=*/true);
    store_batch(reached, /*members=*/false);
    for (size_t i = 0; i < theirs.size(); ++i) {
      if (!theirs[i]) continue;
      // Between two value indexes every merged one holds the fresh objects'
      // values whole and the others none of them: the undo below handles
      // that state, so the union may be interrupted here (sync/interrupt.h).
      interruption_point();
      std::shared_ptr<QueryMap> ours;
      {
        auto maps = query_maps_->write();
        if (i >= maps->size()) maps->resize(i + 1);
        if (!(*maps)[i]) (*maps)[i] = QueryMap::create();
        ours = (*maps)[i];
      }
      ours->merge_from(token, *theirs[i], fresh);
    }
  } catch (const Interrupted&) {
    // The undo: a narrowing to the members from before the union, which
    // takes out the joined members and every fresh object only they (or
    // nothing) reach, with their values. The held objects the union would
    // have promoted were never touched.
    std::vector<StoredItem> released;  // dropped on the way out, outside every lock
    finish_or_poison(mutation_lock(), [&] {
      auto maps = query_maps_->read();
      const Bitmap before = *ids_->read();
      keep_only_held(token, *maps, Bitmap::andnot_of(before, members), nullptr, &released);
    });
    throw;
  }
  if (promoted.empty()) return;
  // The promotion is short (an identifier and a slot per object) and last:
  // once the merges are done the union goes through whole.
  InterruptPause whole;
  add_object_many(token, promoted);
}

}  // namespace kavrel
