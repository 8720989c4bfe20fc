// IndexableData: identifier ownership and the registration protocol.
#include "index/core/objects/indexable.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "index/core/objects/id_alloc.h"
#include "index/core/objects/pending_assignments.h"

namespace kavrel {

namespace {
// Gives an object's identifier back from a destructor or a noexcept move.
// free_id throws when the free list cannot grow or free_id_list() is poisoned; the
// identifier is then lost to reuse, which is safe (it is never handed out
// twice), where letting the exception out would end the process.
void give_back_id(uint32_t id) noexcept {
  try {
    free_id(id);
  } catch (...) {
  }
}
}  // namespace

IndexableData IndexableData::fresh(AttributeMap attributes) {
  // The identifier is taken only after the parts are built, so running out of memory for them uses
  // up no identifier. `owns_id` is set once there is one to give back.
  IndexableData d;
  d.attributes = PartsHandle(new ObjectParts(std::move(attributes)));
  d.id = allocate_id();
  d.owns_id = true;
  return d;
}

// The source keeps its `id` number but loses ownership of it, so exactly one of the two
// destructors gives the identifier back.
IndexableData::IndexableData(IndexableData&& other) noexcept
    : attributes(std::move(other.attributes)),
      id(other.id),
      owns_id(std::exchange(other.owns_id, false)) {}

IndexableData& IndexableData::operator=(IndexableData&& other) noexcept {
  // Without this check a self-move would put the identifier on the free list while the object
  // still owns it, and the destructor would give it back a second time.
  if (this != &other) {
    if (owns_id) give_back_id(id);
    attributes = std::move(other.attributes);
    id = other.id;
    owns_id = std::exchange(other.owns_id, false);
  }
  return *this;
}

IndexableData::~IndexableData() {
  if (owns_id) give_back_id(id);
}

// The copy carries the same number without a claim on it: its destructor leaves the identifier
// alone, and the owner may give it back for reuse while the copy still exists.
IndexableData IndexableData::copy_unowned() const {
  IndexableData d;
  d.attributes = attributes;
  d.id = id;
  d.owns_id = false;
  return d;
}

// Truncating to zero destroys the entries and frees any heap array, and never needs an allocation.
IndexList::~IndexList() {
  truncate(0);
}

// Needs `capacity` >= `size_`. The only step that can throw is the allocation, which comes before
// any entry moves, so a failure leaves the list as it was.
void IndexList::relocate(uint32_t capacity) {
  IndexMeta* fresh =
      capacity <= 1 ? nullptr
                    : static_cast<IndexMeta*>(::operator new(size_t{capacity} * sizeof(IndexMeta)));
  IndexMeta* from = data();
  const bool from_heap = on_heap();
  if (!fresh) {
    // Going inline (size_ <= 1): the entry moves out of the array first, as
    // the inline room overlaps the array's address.
    std::optional<IndexMeta> only;
    if (size_) {
      only.emplace(std::move(from[0]));
      from[0].~IndexMeta();
    }
    if (from_heap) ::operator delete(from);
    // Set before `data()` is called again, so that it yields the inline room and not the freed
    // array.
    capacity_ = capacity;
    if (only) new (data()) IndexMeta(std::move(*only));
    return;
  }
  for (uint32_t i = 0; i < size_; ++i) {
    new (&fresh[i]) IndexMeta(std::move(from[i]));
    from[i].~IndexMeta();
  }
  if (from_heap) ::operator delete(from);
  // Written only after the entries have moved out: a single inline entry shares its bytes with
  // this pointer.
  heap_ = fresh;
  capacity_ = capacity;
}

void IndexList::push_back(IndexMeta meta) {
  if (size_ == capacity_) {
    // Doubling a larger capacity would wrap around in 32 bits. Growth runs 0, 1 (inline), 2, 4, 8
    // and so on.
    if (capacity_ > std::numeric_limits<uint32_t>::max() / 2) throw std::bad_alloc();
    relocate(capacity_ == 0 ? 1 : 2 * capacity_);
  }
  new (&data()[size_]) IndexMeta(std::move(meta));
  ++size_;
}

// Needs `pos` to be below the size. Later entries shift down by one, keeping registration order,
// and the moved-from last one is destroyed.
void IndexList::erase_at(size_t pos) noexcept {
  for (size_t i = pos; i + 1 < size_; ++i) data()[i] = std::move(data()[i + 1]);
  truncate(size_ - 1);
}

void IndexList::truncate(uint32_t n) noexcept {
  for (uint32_t i = n; i < size_; ++i) data()[i].~IndexMeta();
  size_ = n;
  if (!on_heap()) {
    if (n == 0) capacity_ = 0;
    return;
  }
  // Shrinking waits until a quarter is used and then leaves room to double: at capacity 16,
  // dropping to 4 entries relocates to 8. Alternating adds and removals therefore don't reallocate
  // each time. If the smaller array can't be had, the larger one stays in use.
  if (n <= 1 || n <= capacity_ / 4) {
    try {
      relocate(n <= 1 ? n : 2 * n);
    } catch (const std::bad_alloc&) {
    }
  }
}

void IndexList::prune(const EngineAnchor* engine) {
  erase_if([&](const IndexMeta& m) { return m.engine.expired() || m.engine.anchor() == engine; });
  // The survivors set the next threshold: with 100 left, `register_index` prunes again at 200,
  // which keeps the cost per registration low.
  size_at_prune = size_;
}

void IndexableData::register_index(const std::shared_ptr<IndexAPI>& engine) const {
  auto list = attributes.indexes().lock();
  list->push_back(IndexMeta{engine});
  if (list->size() >= 2 * std::max(size_t{list->size_at_prune}, IndexList::kMinPrune))
    list->prune(nullptr);
}

// Removes a single registration, the newest. An engine registered several times needs as many
// calls.
bool IndexableData::unregister_one(const IndexAPI* engine) const {
  std::shared_ptr<IndexAPI> keep_alive;  // released after the unlock
  auto list = attributes.indexes().lock();
  for (size_t i = list->size(); i-- > 0;) {
    auto e = list->begin()[i].engine.lock();
    if (e.get() == engine) {
      keep_alive = std::move(e);
      list->erase_at(i);
      return true;
    }
  }
  return false;
}

void IndexableData::trim_indexes(const IndexAPI* engine) const {
  std::vector<std::shared_ptr<IndexAPI>> keep_alive;  // released after the unlock
  auto list = attributes.indexes().lock();
  // Unlike `unregister_one`, this drops every entry of `engine`, and the expired ones too. Each
  // engine locked here may turn out to be held by `keep_alive` alone, and must not be destroyed
  // under the list's lock.
  list->erase_if([&](const IndexMeta& m) {
    auto e = m.engine.lock();
    bool drop = !e || e.get() == engine;
    if (e) keep_alive.push_back(std::move(e));
    return drop;
  });
  // Only ever lowered, so a shortened list is pruned again sooner.
  list->size_at_prune = std::min(list->size_at_prune, static_cast<uint32_t>(list->size()));
  list.unlock();
}

void IndexableData::drop_dead_indexes() const noexcept {
  LockedIndexList& indexes = attributes.indexes();
  if (indexes.is_poisoned()) return;
  // No engine listed is the empty one: only dead entries match.
  indexes.lock_for_collector()->prune(nullptr);
}

std::vector<std::shared_ptr<IndexAPI>> IndexableData::live_indexes() const {
  std::vector<std::shared_ptr<IndexAPI>> out;
  live_indexes_into(out);
  return out;
}

// Expired entries count as well, so true doesn't prove a living engine, while false means nothing
// is registered.
bool IndexableData::maybe_indexed() const {
  return !attributes.indexes().lock()->empty();
}

AttributeSnapshot IndexableData::snapshot_attributes() const {
  AttributeSnapshot out;
  {
    auto map = attributes->lock(kAttributesPoison);
    // One extra place for a pending value whose attribute the map lacks.
    out.reserve(map->size() + 1);
    for (const AttributeEntry& e : *map) out.emplace_back(e.attr(), e.value());
  }
  // What the engines hold: a pending assignment's value (pending_assignments.h).
  if (const PendingAssignment* p =
          pending_assignments().any() ? pending_assignments().find(id) : nullptr) {
    auto it =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p->attr; });
    if (it != out.end()) out.erase(it);
    // No value means the attribute is absent for the engines. A replaced one moves to the end: 3
    // and 5 stored with 3 pending gives 5, 3.
    if (p->value) out.emplace_back(p->attr, *p->value);
  }
  return out;
}

AttributeValues IndexableData::read_attributes(const MutationToken&) const {
  AttributeValues out;
  auto map = attributes->lock(kAttributesPoison);
  out.entries.reserve(map->size());
  // Required for correctness: `entries` points into `built`, and a reallocation would leave those
  // pointers dangling.
  out.built.reserve(map->size());
  for (const AttributeEntry& e : *map) {
    if (e.form() == EntryForm::Boxed) {
      out.entries.push_back({e.attr(), &e.boxed()});
    } else {
      out.built.push_back(e.value());
      out.entries.push_back({e.attr(), &out.built.back()});
    }
  }
  // A pending assignment's value (pending_assignments.h), listed until the
  // holder of the token lets mutation_lock() go, so the pointer outlives `out`.
  if (const PendingAssignment* p =
          pending_assignments().any() ? pending_assignments().find(id) : nullptr) {
    auto it = std::find_if(out.entries.begin(), out.entries.end(),
                           [&](const AttributeValues::Entry& e) { return e.attr == p->attr; });
    if (p->value) {
      if (it != out.entries.end()) {
        // Replaced in place, so the order stays, unlike in `snapshot_attributes`.
        it->value = &*p->value;
      } else {
        out.entries.push_back({p->attr, &*p->value});
      }
    } else if (it != out.entries.end()) {
      out.entries.erase(it);
    }
  }
  return out;
}

// Lists what the map stores; pending assignments are left out.
std::vector<uint32_t> IndexableData::attribute_ids() const {
  std::vector<uint32_t> out;
  auto map = attributes->lock(kAttributesPoison);
  out.reserve(map->size());
  for (const AttributeEntry& e : *map) out.push_back(e.attr());
  return out;
}

std::vector<uint32_t> IndexableData::attribute_ids(const MutationToken&) const {
  std::vector<uint32_t> out = attribute_ids();
  // As the engines hold them (pending_assignments.h).
  if (const PendingAssignment* p =
          pending_assignments().any() ? pending_assignments().find(id) : nullptr) {
    auto it = std::find(out.begin(), out.end(), p->attr);
    if (p->value && it == out.end()) out.push_back(p->attr);
    if (!p->value && it != out.end()) out.erase(it);
  }
  return out;
}

}  // namespace kavrel
