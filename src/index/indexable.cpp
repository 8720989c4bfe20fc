// IndexableData: identifier ownership and the registration protocol.
#include "index/indexable.h"

#include <algorithm>

#include "index/core/id_alloc.h"
#include "index/core/index.h"

namespace kavrel {

// Creates, moves and destroys the native part of an indexable object, and keeps its list of
// engines. Exactly one part made from a fresh identifier carries owns_id, and that part frees the
// identifier when destroyed or overwritten; unowned copies share the same blocks and number. The
// list holds weak references, so each method locks an entry before using it, and registration or
// trimming discards the expired ones.
IndexableData IndexableData::fresh(AttributeMap attributes) {
  IndexableData d;
  d.indexes = std::make_shared<Mutex<IndexList>>();
  d.attributes = std::make_shared<Mutex<AttributeMap>>(std::in_place, std::move(attributes));
  d.id = allocate_id();
  d.owns_id = true;
  return d;
}

// The source keeps its id value but loses owns_id, so its destructor cannot free the identifier a
// second time.
IndexableData::IndexableData(IndexableData&& other) noexcept
    : indexes(std::move(other.indexes)),
      attributes(std::move(other.attributes)),
      id(other.id),
      owns_id(std::exchange(other.owns_id, false)) {}

IndexableData& IndexableData::operator=(IndexableData&& other) noexcept {
  if (this != &other) {
    // The old identifier must go back before id is overwritten, or it would leak.
    if (owns_id) free_id(id);
    indexes = std::move(other.indexes);
    attributes = std::move(other.attributes);
    id = other.id;
    owns_id = std::exchange(other.owns_id, false);
  }
  return *this;
}

IndexableData::~IndexableData() {
  if (owns_id) free_id(id);
}

IndexableData IndexableData::copy_unowned() const {
  IndexableData d;
  d.indexes = indexes;
  d.attributes = attributes;
  d.id = id;
  d.owns_id = false;
  return d;
}

namespace {
const IndexAPI* sort_key(const IndexMeta& m) {
  auto e = m.engine.lock();
  return e ? e.get() : DEFAULT_INDEX_ARC().get();
}
}  // namespace

void IndexableData::register_index(const std::shared_ptr<IndexAPI>& engine) const {
  // Strong references taken while sorting are dropped after the unlock, so an
  // engine's destructor never runs under this object's lock.
  std::vector<std::shared_ptr<IndexAPI>> keep_alive;
  auto list = indexes->lock();
  // A first entry skips the purge, so a placeholder registered here stays until the next
  // registration removes it.
  if (list->empty()) {
    list->push_back(IndexMeta{engine});
    return;
  }
  list->push_back(IndexMeta{engine});
  const IndexAPI* placeholder = DEFAULT_INDEX_ARC().get();
  std::erase_if(*list, [&](const IndexMeta& m) {
    auto e = m.engine.lock();
    bool drop = !e || e.get() == placeholder;
    if (e) keep_alive.push_back(std::move(e));
    return drop;
  });
  // Sorting by address puts repeated registrations of one engine side by side; they are not
  // merged. keep_alive holds each remaining engine, so no key can change during the sort.
  if (list->size() >= 2) {
    std::stable_sort(list->begin(), list->end(), [](const IndexMeta& a, const IndexMeta& b) {
      return std::less<const IndexAPI*>()(sort_key(a), sort_key(b));
    });
  }
  list.unlock();
}

bool IndexableData::unregister_one(const IndexAPI* engine) const {
  std::shared_ptr<IndexAPI> keep_alive;
  auto list = indexes->lock();
  // Takes out one registration, the last match: [A, B, B] without B becomes [A, B].
  for (auto it = list->end(); it != list->begin();) {
    --it;
    auto e = it->engine.lock();
    if (e.get() == engine) {
      keep_alive = std::move(e);
      list->erase(it);
      return true;
    }
  }
  return false;
}

void IndexableData::trim_indexes(const IndexAPI* engine) const {
  std::vector<std::shared_ptr<IndexAPI>> keep_alive;
  auto list = indexes->lock();
  // Unlike unregister_one, this drops every entry of the engine: [A, B, B] without B becomes [A].
  std::erase_if(*list, [&](const IndexMeta& m) {
    auto e = m.engine.lock();
    bool drop = !e || e.get() == engine;
    if (e) keep_alive.push_back(std::move(e));
    return drop;
  });
  list.unlock();
}

std::vector<std::shared_ptr<IndexAPI>> IndexableData::live_indexes() const {
  std::vector<std::shared_ptr<IndexAPI>> out;
  auto list = indexes->lock();
  for (const auto& m : *list)
    if (auto e = m.engine.lock()) out.push_back(std::move(e));
  return out;
}

AttributeSnapshot IndexableData::snapshot_attributes() const {
  AttributeSnapshot out;
  auto map = attributes->lock(kAttributesPoison);
  out.reserve(map->size());
  // Pairs are copied out so that callers can read them after the lock is released.
  map->for_each([&](const uint32_t& k, const PyValue& v) { out.emplace_back(k, v); });
  return out;
}

}  // namespace kavrel
