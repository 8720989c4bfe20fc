// IndexAPI: adding, routing, removal, narrowing, views and union.
#include "index/core/index.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory_resource>

#include "index/core/mutation_lock.h"
#include "index/core/query/delayed_query.h"
#include "index/core/query/query.h"
#include "index/core/query/query_ops.h"
#include "index/core/quick_read_gate.h"

namespace kavrel {

std::shared_ptr<IndexAPI> IndexAPI::create(std::weak_ptr<IndexAPI> parent) {
  std::shared_ptr<IndexAPI> e(new IndexAPI());
  if (auto p = parent.lock()) e->level_ = p->level_ + 1;
  e->query_maps_ = std::make_shared<RwLock<QueryMaps>>();
  e->query_maps_->set_rank(engine_rank(LockRank::EngineMaps, e->level_));
  e->items_ = std::make_shared<RwLock<ItemStore>>();
  e->items_->set_rank(engine_rank(LockRank::EngineItems, e->level_));
  e->ids_ = std::make_shared<RwLock<Bitmap>>();
  e->ids_->set_rank(engine_rank(LockRank::EngineIds, e->level_));
  e->relations_ = std::make_shared<RwLock<M2MU32>>();
  e->relations_->set_rank(rank_of(LockRank::Relations));
  e->parent_ = std::move(parent);
  return e;
}

IndexAPI::~IndexAPI() {
  // An object lists every engine that took it in; the entry of a dead one
  // stays until the list next prunes (its next assignment, or a registration
  // that doubles the list), 32 bytes per object, several per object for
  // objects that went through repeated rebuilds of an index. Dropping an
  // index would leave that much behind. Its objects are still alive here
  // (the store's references go with the store, after this body), and only
  // this engine can reach its store once no view shares it.
  if (!items_ || !ids_ || items_.use_count() != 1 || ids_.use_count() != 1) return;
  if (items_->is_poisoned() || ids_->is_poisoned()) return;
  items_->unsafe_get().for_each_of(ids_->unsafe_get(), [](const StoredItem& item) {
    if (item.owned_handle) item.owned_handle->drop_dead_indexes();
  });
}

const std::shared_ptr<IndexAPI>& DEFAULT_INDEX_ARC() {
  static auto* engine = new std::shared_ptr<IndexAPI>(IndexAPI::create());  // lives for the process
  return *engine;
}

std::shared_ptr<QueryMap> IndexAPI::value_index(uint32_t attribute) const {
  auto maps = query_maps_->read();
  return attribute < maps->size() ? (*maps)[attribute] : nullptr;
}

// ------------------------------------------------------------------- adding

namespace {
// Stores `item` unless the store already holds that very object, which keeps
// its serial (adding it again is no new membership); returns what it replaced.
// The reference moves into the store and `item` keeps its native part: a
// handle made for the store stays its reference's only holder, and so never
// needs a count block (SharedPyRef), which a copy would attach to it for as
// long as the object stays.
StoredItem store_once(ItemStore& store, StoredItem& item, uint64_t serial) {
  const StoredItem* held = store.find(item.id());
  if (held && held->python_handle.get() == item.python_handle.get()) return StoredItem();
  return store.put(StoredItem{std::move(item.python_handle), item.owned_handle, serial});
}
}  // namespace

void IndexAPI::store_item(StoredItem& item) {
  const uint32_t id = item.id();
  const uint64_t serial = next_store_serial();
  ids_->write()->add(id);
  StoredItem previous;  // released after the lock
  auto store = items_->write();
  previous = store_once(*store, item, serial);
  store.unlock();
}

void IndexAPI::add_object(const MutationToken& token, StoredItem item) {
  const AddedObject added{item.id(), item.python_handle.get()};
  const bool fresh = !ids_->read()->contains(added.id);
  item.owned_handle->register_index(shared_from_this());
  try {
    add_object_registered(token, item, item.owned_handle->snapshot_attributes());
  } catch (const OverflowFailure&) {
    if (fresh) take_back(token, {added});
    throw;
  }
}

void IndexAPI::take_back(const MutationToken& token, const std::vector<AddedObject>& added) {
  // The store's references dropped here, without the GIL, are queued for
  // release (object_ref.h) if they are the last ones.
  for (auto it = added.rbegin(); it != added.rend(); ++it) take_out(token, it->id, it->object);
}

void IndexAPI::store_batch(std::vector<StoredItem>& batch) {
  // One acquisition of ids and items for the whole batch.
  auto self = shared_from_this();
  const uint64_t serial = next_store_serial();
  std::vector<StoredItem> previous;  // released after the locks
  auto current = ids_->write();
  auto store = items_->write();
  for (StoredItem& item : batch) {
    item.owned_handle->register_index(self);
    current->add(item.id());
    if (StoredItem old = store_once(*store, item, serial); old.owned_handle)
      previous.push_back(std::move(old));
  }
  store.unlock();
  current.unlock();
}

namespace {
// Debug builds: bulk engine work must leave the GIL to other threads.
void check_gil_released(const char* what) {
  if constexpr (lock_checks::kEnabled) lock_checks::require_gil_released(what);
}
}  // namespace

void IndexAPI::add_object_many(const MutationToken& token, std::vector<StoredItem>& batch) {
  check_gil_released("adding a batch");
  if (batch.empty()) return;
  // The objects the batch brings in, which a failure takes out again.
  std::vector<AddedObject> fresh;
  {
    auto current = ids_->read();
    Bitmap seen;
    for (const StoredItem& item : batch) {
      if (current->contains(item.id()) || seen.contains(item.id())) continue;
      seen.add(item.id());
      fresh.push_back({item.id(), item.python_handle.get()});
    }
  }
  store_batch(batch);
  try {
    index_batch(token, batch);
  } catch (const OverflowFailure&) {
    // The writers are gone (flushed) and query_maps released: what the batch
    // indexed, elements kept by a failed container included (QueryMap::insert),
    // leaves with its objects.
    take_back(token, fresh);
    throw;
  }
}

void IndexAPI::index_batch(const MutationToken& token, const std::vector<StoredItem>& batch) {
  // query_maps stays write-held for the batch. Each object's attribute map is
  // copied under its own (leaf) lock; no other writer exists (MUTATION_LOCK), so
  // nothing can hold an attribute map while waiting for query_maps.
  auto maps = query_maps_->write();
  std::vector<std::unique_ptr<BulkQueryMapAdder>> writers(maps->size());
  for (size_t i = 0; i < maps->size(); ++i)
    if ((*maps)[i]) writers[i] = std::make_unique<BulkQueryMapAdder>(token, (*maps)[i]);
  for (const StoredItem& item : batch) {
    for (const auto& [attribute, value] : item.owned_handle->snapshot_attributes()) {
      if (attribute >= writers.size() || !writers[attribute]) {
        // An attribute the engine meets for the first time: its value index is
        // created mid-batch and gets a writer of its own.
        if (attribute >= maps->size()) maps->resize(size_t(attribute) + 1);
        if (attribute >= writers.size()) writers.resize(size_t(attribute) + 1);
        (*maps)[attribute] = QueryMap::create(weak_from_this());
        writers[attribute] = std::make_unique<BulkQueryMapAdder>(token, (*maps)[attribute]);
      }
      writers[attribute]->insert(value, item.id());
    }
  }
  for (auto& writer : writers)
    if (writer) writer->finish();
  writers.clear();
}

void IndexAPI::add_object_registered(const MutationToken& token, StoredItem& item,
                                     const AttributeSnapshot& attrs) {
  store_item(item);
  for (const auto& [attribute, value] : attrs) add_index(token, item.id(), attribute, value);
}

void IndexAPI::add_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                         const PyValue& value) {
  std::shared_ptr<QueryMap> qm;
  {
    auto maps = query_maps_->read();
    if (attribute < maps->size()) qm = (*maps)[attribute];
  }
  if (!qm) {
    // The only writer (MUTATION_LOCK) found no value index under the read lock,
    // and readers never place one, so the slot is still empty here.
    auto maps = query_maps_->write();
    if (attribute >= maps->size()) maps->resize(size_t(attribute) + 1);
    if (!(*maps)[attribute]) (*maps)[attribute] = QueryMap::create(weak_from_this());
    qm = (*maps)[attribute];
  }
  // The value index is kept alive by `qm`; query_maps is not held while the
  // value goes in, so nested engines can take their own locks freely.
  qm->insert(token, value, id);
}

void IndexAPI::remove_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                            const PyValue& value, bool reset_if_empty) {
  std::shared_ptr<QueryMap> qm;
  {
    auto maps = query_maps_->read();
    if (attribute >= maps->size()) return;
    qm = (*maps)[attribute];
  }
  if (!qm) return;
  qm->remove_id(token, value, id);
  if (!reset_if_empty || !qm->is_empty()) return;
  // The only writer is this thread (MUTATION_LOCK), so the value index is still
  // the empty one found above.
  std::shared_ptr<QueryMap> released;
  auto maps = query_maps_->write();
  if (attribute < maps->size() && (*maps)[attribute] == qm && qm->is_empty()) {
    released = std::move((*maps)[attribute]);
  }
  maps.unlock();
}

void IndexAPI::replace_index(const MutationToken& token, uint32_t id, uint32_t attribute,
                             const PyValue* old, const PyValue& value, bool held) {
  if (old && *old == value) return;
  // The move needs the old key present in the postings, which holds for
  // objects the engine holds (a narrowing took the values of dropped ones out).
  if (old && old->is_number() && value.is_number() && !old->is_nan() && !value.is_nan() &&
      !old->is_inexact_number() && !value.is_inexact_number() &&
      (held || ids_->read()->contains(id))) {
    std::shared_ptr<QueryMap> qm;
    {
      auto maps = query_maps_->read();
      if (attribute < maps->size()) qm = (*maps)[attribute];
    }
    if (qm) {
      qm->move_number(token, id, numeric_key(*old), numeric_key(value));
      return;
    }
  }
  if (old) remove_index(token, id, attribute, *old, /*reset_if_empty=*/false);
  try {
    add_index(token, id, attribute, value);
  } catch (...) {
    // The failed insert left nothing behind; the old value goes back in. Its
    // aliases were just given back, and no other thread takes identifiers
    // meanwhile (aliases are taken under MUTATION_LOCK, new objects with the
    // GIL, both held by the assigning thread), so this cannot run out of them.
    if (old) add_index(token, id, attribute, *old);
    throw;
  }
}

StoredItem IndexAPI::remove_object(const MutationToken& token, uint32_t id,
                                   const void* python_object) {
  check_gil_released("removing an object");
  return take_out(token, id, python_object);
}

StoredItem IndexAPI::take_out(const MutationToken& token, uint32_t id, const void* python_object) {
  StoredItem item;
  {
    // The identifier goes first: no query answers with the object while its
    // values are being taken out, and views stop listing it at once.
    auto current = ids_->write();
    if (!current->contains(id)) return {};
    auto store = items_->write();
    const StoredItem* held = store->find(id);
    if (!held || held->python_handle.get() != python_object) return {};
    current->remove(id);
    item = store->take(id);
  }
  // Under MUTATION_LOCK the attribute map holds exactly the values indexed here.
  for (const auto& [attribute, value] : item.owned_handle->snapshot_attributes())
    remove_index(token, id, attribute, value);
  item.owned_handle->trim_indexes(this);
  return item;
}

void IndexAPI::assign_in_engines(const MutationToken& token, const IndexableData& object,
                                 uint32_t attribute, const PyValue* old, const PyValue& value) {
  // An object is in few engines: the walk's lists stay in this buffer (the
  // heap takes over past it), so an assignment allocates nothing for them.
  std::byte buffer[512];
  std::pmr::monotonic_buffer_resource arena(buffer, sizeof buffer);
  std::pmr::vector<std::shared_ptr<IndexAPI>> done(&arena);
  std::pmr::vector<std::shared_ptr<IndexAPI>> live(&arena);
  std::pmr::vector<IndexAPI*> updated(&arena);  // engines holding `value` now, in update order
  try {
    for (;;) {
      bool any = false;
      live.clear();
      object.live_indexes_into(live);
      for (const auto& engine : live) {
        if (std::find(done.begin(), done.end(), engine) != done.end()) continue;
        done.push_back(engine);
        if (!engine->ids_->read()->contains(object.id)) continue;
        engine->replace_index(token, object.id, attribute, old, value, /*held=*/true);
        updated.push_back(engine.get());
        any = true;
      }
      if (!any) return;
      // Only a value that can hold Indexable objects moves this object into
      // a nested engine; after any other, the walk has met every engine.
      if (value.kind() != ValueKind::Ind && value.kind() != ValueKind::Iterable) return;
    }
  } catch (...) {
    // The engine that failed is as it was (replace_index); the ones updated
    // before it go back to the old value, so the assignment fails as a whole
    // and every engine agrees with the attribute map, which keeps `old`.
    try {
      for (auto it = updated.rbegin(); it != updated.rend(); ++it) {
        if (old) {
          (*it)->replace_index(token, object.id, attribute, &value, *old);
        } else {
          (*it)->remove_index(token, object.id, attribute, value);
        }
      }
    } catch (...) {
      fatal("a failed assignment could not be undone in every index");
    }
    throw;
  }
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
    keep = evaluate_and_queries_vec(*maps, *current, terms);
  }
  // Nothing has changed before this point: running out of memory while
  // evaluating raises MemoryError and leaves the engine as it was.
  finish_or_poison(MUTATION_LOCK(), [&] { keep_only_held(token, *maps, keep, log); });
}

void IndexAPI::keep_only_held(const MutationToken& token, const QueryMaps& maps, const Bitmap& keep,
                              NarrowingLog* log) {
  check_gil_released("narrowing");
  const size_t level = log ? log->begin_level(keep) : 0;
  for (const auto& qm : maps)
    if (qm) qm->keep_only(token, keep, log, level);
  finish_narrowing(keep);
}

void IndexAPI::finish_narrowing(const Bitmap& keep) {
  Bitmap removed;
  {
    auto current = ids_->write();
    removed = Bitmap::andnot_of(*current, keep);
    current->and_inplace(keep);
  }
  std::vector<StoredItem> released;  // dropped after the store lock
  auto store = items_->write();
  removed.for_each([&](uint32_t id) { released.push_back(store->take(id)); });
  store.unlock();
  // A dropped object no longer lists this engine: its later assignments must
  // not reach these value indexes, where they would be credited to whatever
  // object receives its identifier next. (Index lists are leaves, see
  // sync/lock_order.h.)
  for (const StoredItem& item : released)
    if (item.owned_handle) item.owned_handle->trim_indexes(this);
}

// -------------------------------------------------------------------- views

namespace {
// The one query body of engines and views: `expr` evaluated against the value
// indexes, confined to `base`. The caller holds `maps` and whatever guards
// `base` for reading.
Bitmap matching(const QueryMaps& maps, const Bitmap& base, const QueryExpr& expr) {
  Bitmap result = evaluate_query(maps, base, expr);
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
  return matching(*maps, *current, expr);
}

ViewParts IndexAPI::reduced(const std::vector<QueryExpr>& terms) const {
  check_gil_released("a keyword query");
  auto maps = query_maps_->read();
  auto current = ids_->read();
  return view_of(evaluate_and_queries_vec(*maps, *current, terms));
}

ViewParts IndexAPI::reduced_query(const QueryExpr& expr) const {
  check_gil_released("a query");
  auto maps = query_maps_->read();
  auto current = ids_->read();
  return view_of(matching(*maps, *current, expr));
}

std::optional<ViewParts> IndexAPI::quick_reduced(const std::vector<QueryExpr>& terms) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps_->read();
  auto current = ids_->read();
  const uint64_t n = current->cardinality();
  if (!is_quick_query(*maps, terms, n, n)) return std::nullopt;
  return view_of(evaluate_and_queries_vec(*maps, *current, terms));
}

std::optional<ViewParts> IndexAPI::quick_reduced_query(const QueryExpr& expr) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps_->read();
  auto current = ids_->read();
  const uint64_t n = current->cardinality();
  if (!is_quick_query(*maps, expr, n, n)) return std::nullopt;
  return view_of(matching(*maps, *current, expr));
}

ViewParts IndexAPI::whole() const {
  auto current = ids_->read();
  return view_of(*current);
}

ViewParts IndexAPI::view_of(Bitmap result) const {
  // Called with `ids` read-held: the epoch is taken after every slot whose
  // identifier the result can contain was given its serial.
  return ViewParts{query_maps_, items_, std::move(result), ids_, current_store_serial()};
}

ViewParts ViewParts::reduced(const std::vector<QueryExpr>& terms) const {
  check_gil_released("a keyword query");
  auto maps = query_maps->read();
  return ViewParts{query_maps, items, evaluate_and_queries_vec(*maps, ids, terms), engine_ids,
                   epoch};
}

ViewParts ViewParts::reduced_query(const QueryExpr& expr) const {
  check_gil_released("a query");
  auto maps = query_maps->read();
  return ViewParts{query_maps, items, matching(*maps, ids, expr), engine_ids, epoch};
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
  return ViewParts{query_maps, items, evaluate_and_queries_vec(*maps, ids, terms), engine_ids,
                   epoch};
}

std::optional<ViewParts> ViewParts::quick_reduced_query(const QueryExpr& expr) const {
  QuickReadGate::Reader reader;
  if (!reader.entered()) return std::nullopt;
  auto maps = query_maps->read();
  if (!is_quick_query(*maps, expr, ids.cardinality(), population_of(*engine_ids, ids)))
    return std::nullopt;
  return ViewParts{query_maps, items, matching(*maps, ids, expr), engine_ids, epoch};
}

std::vector<StoredItem> ViewParts::stored_items() const {
  return IndexAPI::items_of(*items, ids, epoch);
}

std::vector<StoredItem> IndexAPI::items_of(const RwLock<ItemStore>& items, const Bitmap& ids,
                                           uint64_t epoch) {
  std::vector<StoredItem> out;
  out.reserve(ids.cardinality());
  auto store = items.read();
  store->for_each_of(ids, [&](const StoredItem& item) {
    if (item.stored_at < epoch) out.push_back(item);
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
  for (const StoredItem& item : items) engine->add_object(token, item);
  return engine;
}

void IndexAPI::union_with(const MutationToken& token, IndexAPI& other,
                          const std::vector<StoredItem>& incoming) {
  check_gil_released("a union");
  if (&other == this) return;
  // Objects both engines hold already have their current values here (every
  // assignment updates both), so only the others are carried over, and of those
  // only the ones offered in `incoming`.
  Bitmap offered;
  for (const StoredItem& item : incoming) offered.add(item.id());
  // Only this thread changes either engine (MUTATION_LOCK), so their sets are
  // read one after the other: two engines' locks of one rank are never held
  // together.
  Bitmap fresh = std::move(offered);
  fresh.and_inplace(*other.ids_->read());
  fresh.andnot_inplace(*ids_->read());
  if (fresh.is_empty()) return;
  std::vector<StoredItem> batch;
  batch.reserve(fresh.cardinality());
  for (const StoredItem& item : incoming)
    if (fresh.contains(item.id())) batch.push_back(item);
  store_batch(batch);
  QueryMaps theirs = *other.query_maps_->read();
  for (size_t i = 0; i < theirs.size(); ++i) {
    if (!theirs[i]) continue;
    std::shared_ptr<QueryMap> ours;
    {
      auto maps = query_maps_->write();
      if (i >= maps->size()) maps->resize(i + 1);
      if (!(*maps)[i]) (*maps)[i] = QueryMap::create(weak_from_this());
      ours = (*maps)[i];
    }
    ours->merge_from(token, *theirs[i], fresh);
  }
}

}  // namespace kavrel
