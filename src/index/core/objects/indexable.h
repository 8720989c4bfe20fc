// IndexableData: the native part of an Indexable object.
//
// Ownership: the attribute map and the index list live in one block
// (ObjectParts), shared by the object and by every non-owning copy (held by
// engine stores and by values that refer to the object) through a one-pointer
// handle with an intrusive count. Only the part inside the Python object has
// `owns_id`; dropping it returns the identifier to the allocator. Engines keep
// the Python object alive while they hold it, so the identifier stays in use
// meanwhile.
//
// Locks: the index list and `attributes` are striped leaf locks (sync/striped_mutex.h;
// each has its own table of stripes, so a thread may hold one of each, always
// `attributes` first), ranked in sync/lock_order.h: taken under engine locks,
// one object's at a time; while one is held no other lock but a later leaf is
// taken, and no thread waits for the GIL. Changes to either (other than by a
// brand-new object or the collector's clearing of an unreachable one) happen
// under the process-wide mutation lock (core/mutation_lock.h); attribute reads
// take only `attributes`. Every change to an attribute map is made with the GIL
// held, so readers that hold the GIL read the map without its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "index/core/objects/attribute_map.h"
#include "index/core/objects/value.h"
#include "sync/striped_mutex.h"

namespace kavrel {

class IndexAPI;
class MutationToken;

// An object's attribute values read in place, for engine work under
// mutation_lock() (under which no attribute map of an indexed object changes):
// boxed values are pointed at, not copied, so that reading them attaches no
// count to their references; inline forms are built here (they hold none).
// Valid while the caller holds the lock and the object lives.
struct AttributeValues {
  struct Entry {
    uint32_t attr;
    const PyValue* value;
  };
  std::vector<Entry> entries;
  std::vector<PyValue> built;  // reserved up front: entries point into it
  const Entry* begin() const { return entries.data(); }
  const Entry* end() const { return entries.data() + entries.size(); }
};

// What object lists name an engine by: one block per engine, made with it and
// counted by the engine and by every list entry naming it, so that an entry is
// one pointer (where a weak reference would be two) and may outlive the engine.
struct EngineAnchor {
  std::weak_ptr<IndexAPI> engine;
  std::atomic<size_t> holders{1};
};

// A counted handle on an engine's anchor: a weak reference to the engine in
// one pointer. Dead when the engine is gone (or when it was never attached).
// Copies may be made and dropped on any thread; the last frees the anchor.
class EngineRef {
 public:
  EngineRef() = default;
  // The anchor of `engine` (none for a null engine). Does not throw.
  EngineRef(const std::shared_ptr<IndexAPI>& engine) noexcept;  // NOLINT: implicit by design
  // Adopts a fresh anchor (count 1).
  explicit EngineRef(EngineAnchor* anchor) noexcept : anchor_(anchor) {}
  EngineRef(const EngineRef& other) noexcept : anchor_(other.anchor_) {
    if (anchor_) anchor_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  EngineRef(EngineRef&& other) noexcept : anchor_(std::exchange(other.anchor_, nullptr)) {}
  EngineRef& operator=(EngineRef other) noexcept {
    std::swap(anchor_, other.anchor_);
    return *this;
  }
  ~EngineRef() {
    if (anchor_ && anchor_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete anchor_;
  }

  std::shared_ptr<IndexAPI> lock() const noexcept {
    return anchor_ ? anchor_->engine.lock() : nullptr;
  }
  bool expired() const noexcept { return !anchor_ || anchor_->engine.expired(); }
  // Whether both name the same engine (one anchor per engine).
  const EngineAnchor* anchor() const { return anchor_; }

 private:
  EngineAnchor* anchor_ = nullptr;
};

// An engine that holds the object.
struct IndexMeta {
  EngineRef engine;
};
static_assert(sizeof(IndexMeta) == sizeof(void*), "an index list entry outgrows one pointer");

// The engines an object was added to, in registration order. An engine added
// twice is listed twice (its updates then run twice). No order across engines
// is needed for locking: every writer holds mutation_lock(), so engines updated
// one after the other never wait on each other.
//
// An engine that dies unlists itself from the objects it holds (unless a
// view still shares its store). Other dead entries (engines gone) are pruned
// when the list has doubled since the last prune, and on every walk of
// live_indexes(). So registration is O(1) amortised and the list never holds
// more than twice its entries at the last prune (or kMinPrune) plus the live
// ones.
//
// Storage: the first entry inline (most indexed objects are in one index, and
// then cost nothing beyond the object's shared block), a heap array from the
// second on; it doubles as the list grows, goes back inline when the list is
// down to one entry and halves when a removal leaves it a quarter full. Sizes
// are 32-bit, so that the list with the lock's poison mark takes 24 bytes of
// the object's shared block.
class IndexList {
 public:
  static constexpr size_t kMinPrune = 4;

  IndexList() noexcept : heap_(nullptr) {}
  IndexList(const IndexList&) = delete;
  IndexList& operator=(const IndexList&) = delete;
  ~IndexList();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Entries the storage has room for: 0 when empty, 1 while inline.
  size_t capacity() const { return capacity_; }
  // Whether the entries live in a heap array.
  bool on_heap() const { return capacity_ > 1; }
  const IndexMeta* begin() const { return data(); }
  const IndexMeta* end() const { return data() + size_; }

  // Throws std::bad_alloc (also past 2^32 - 1 entries), leaving the list as
  // it was.
  void push_back(IndexMeta meta);
  // Removes the entry at `pos` (< size()), keeping the others' order.
  void erase_at(size_t pos) noexcept;
  // Removes the entries `drop` returns true for, keeping the others' order.
  // If `drop` throws, the entry it was given and all after it are kept.
  template <typename Pred>
  void erase_if(Pred&& drop) {
    uint32_t kept = 0, i = 0;
    try {
      for (; i < size_; ++i) {
        if (drop(static_cast<const IndexMeta&>(data()[i]))) continue;
        if (kept != i) data()[kept] = std::move(data()[i]);
        ++kept;
      }
    } catch (...) {
      for (; i < size_; ++i, ++kept)
        if (kept != i) data()[kept] = std::move(data()[i]);
      truncate(kept);
      throw;
    }
    truncate(kept);
  }

  // Drops dead entries and entries for the engine of `engine` (null: none),
  // without taking a strong reference, so no engine can die under the
  // caller's lock; keeps order. Does not throw.
  void prune(const EngineAnchor* engine);

 private:
  // Destroys the entries from `n` on, then gives back storage as described
  // above (a failed shrink keeps the larger array).
  void truncate(uint32_t n) noexcept;
  // Moves the entries to storage for `capacity` (>= size()) entries: inline
  // for at most one. Throws std::bad_alloc, changing nothing.
  void relocate(uint32_t capacity);
  IndexMeta* data() {
    return capacity_ <= 1 ? std::launder(reinterpret_cast<IndexMeta*>(inline_)) : heap_;
  }
  const IndexMeta* data() const {
    return capacity_ <= 1 ? std::launder(reinterpret_cast<const IndexMeta*>(inline_)) : heap_;
  }

  // While capacity_ <= 1, inline_ holds the entry (if any), else heap_ the
  // array.
  union {
    IndexMeta* heap_;
    alignas(IndexMeta) unsigned char inline_[sizeof(IndexMeta)];
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;

 public:
  uint32_t size_at_prune = 0;
};
struct AttributeStripes;
struct IndexListStripes;
template <>
inline constexpr uint32_t kStripeRank<AttributeStripes> = rank_of(LockRank::ObjectAttributes);
template <>
inline constexpr uint32_t kStripeRank<IndexListStripes> = rank_of(LockRank::ObjectIndexes);
using LockedAttributes = StripedMutex<AttributeMap, AttributeStripes>;
using LockedIndexList = StripedMutex<IndexList, IndexListStripes>;
using AttributeSnapshot = std::vector<std::pair<uint32_t, PyValue>>;

inline constexpr const char* kAttributesPoison = "cannot read from indexable";

// The holders count sits in the map's lock's tail padding (after the poison
// mark), so that a read touches the map and the count side by side, and the
// whole block is 40 bytes, the C allocator's 48-byte class.
struct ObjectParts {
  explicit ObjectParts(AttributeMap a) : attributes(std::in_place, std::move(a)) {}
  [[no_unique_address]] LockedAttributes attributes;
  std::atomic<uint32_t> holders{1};
  LockedIndexList indexes;
};
static_assert(sizeof(LockedIndexList) <= 24, "an object's index list outgrows its share");
static_assert(sizeof(ObjectParts) <= 40, "an object's shared block outgrows its allocation class");

// A counted handle on an ObjectParts, dereferencing to its attribute map.
// Copies may be made and dropped on any thread; the last holder frees the
// block (the map's references then go through the installed release, as any
// dropped handle's do).
class PartsHandle {
 public:
  PartsHandle() = default;
  // Adopts a fresh block (count 1).
  explicit PartsHandle(ObjectParts* parts) noexcept : parts_(parts) {}
  PartsHandle(const PartsHandle& other) noexcept : parts_(other.parts_) {
    if (parts_) parts_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  PartsHandle(PartsHandle&& other) noexcept : parts_(std::exchange(other.parts_, nullptr)) {}
  PartsHandle& operator=(PartsHandle other) noexcept {
    std::swap(parts_, other.parts_);
    return *this;
  }
  ~PartsHandle() {
    if (parts_ && parts_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete parts_;
  }

  explicit operator bool() const { return parts_ != nullptr; }
  // Whether both hold the same block (the same object's parts).
  friend bool operator==(const PartsHandle& a, const PartsHandle& b) {
    return a.parts_ == b.parts_;
  }
  LockedAttributes* operator->() const { return &parts_->attributes; }
  LockedAttributes& operator*() const { return parts_->attributes; }
  LockedIndexList& indexes() const { return parts_->indexes; }

 private:
  ObjectParts* parts_ = nullptr;
};

struct IndexableData {
  PartsHandle attributes;
  uint32_t id = 0;
  bool owns_id = false;

  // A fresh part: empty lists, a newly allocated identifier it owns.
  // Throws OverflowFailure when identifiers are exhausted, std::bad_alloc, or
  // FatalError when the identifier allocator's lock is poisoned.
  static IndexableData fresh(AttributeMap attributes = AttributeMap());

  IndexableData() = default;
  IndexableData(IndexableData&& other) noexcept;
  // The move and the destructor give an owned identifier back; they never
  // throw (an identifier the allocator cannot take back is lost to reuse).
  IndexableData& operator=(IndexableData&& other) noexcept;
  IndexableData(const IndexableData&) = delete;
  IndexableData& operator=(const IndexableData&) = delete;
  ~IndexableData();

  // A copy sharing both lists and the identifier, without owning it. Does not
  // throw; shared_unowned() throws std::bad_alloc.
  IndexableData copy_unowned() const;
  std::shared_ptr<IndexableData> shared_unowned() const {
    return std::make_shared<IndexableData>(copy_unowned());
  }

  // The list and map members below take the object's striped lock and throw
  // FatalError when it is poisoned.

  // Registration: append; prune dead entries when the list has doubled. Also
  // throws std::bad_alloc, leaving the engine unlisted.
  void register_index(const std::shared_ptr<IndexAPI>& engine) const;
  // Removes one entry for `engine` (the last registered); returns whether found.
  bool unregister_one(const IndexAPI* engine) const;
  // Drops dead entries and entries for `engine`, preserving order. Also throws
  // std::bad_alloc part way.
  void trim_indexes(const IndexAPI* engine) const;
  // Drops the entries of dead engines, as the list's own pruning does. Never
  // throws; leaves a poisoned list alone.
  void drop_dead_indexes() const noexcept;
  // The live engines, in list order (strong references). Prunes dead entries.
  // Also throws std::bad_alloc.
  std::vector<std::shared_ptr<IndexAPI>> live_indexes() const;
  // The same, appended to `out` (a container of std::shared_ptr<IndexAPI>
  // with push_back), for callers that keep the list off the heap. Also throws
  // what `out` throws.
  template <typename Out>
  void live_indexes_into(Out& out) const;

  // Whether any engine is listed (live or not yet pruned).
  bool maybe_indexed() const;

  // The (attribute id, value) pairs, in map iteration order, as the engines
  // hold them (a pending assignment's value in place of the map's,
  // pending_assignments.h): for a caller holding mutation_lock(). Also throws
  // std::bad_alloc, and what AttributeEntry::value() throws.
  AttributeSnapshot snapshot_attributes() const;
  // The attribute ids alone, in map iteration order. Also throws
  // std::bad_alloc.
  std::vector<uint32_t> attribute_ids() const;
  // The same as the engines hold them (a pending assignment's attribute
  // counted as the engines hold it).
  std::vector<uint32_t> attribute_ids(const MutationToken& token) const;
  // The values in map iteration order, read in place (AttributeValues), as
  // the engines hold them (a pending assignment's value in place of the
  // map's, pending_assignments.h). Also throws std::bad_alloc.
  AttributeValues read_attributes(const MutationToken& token) const;
};

// An object's native part as an engine's store keeps it: a non-owning copy
// (copy_unowned) held inline, so a stored object costs no heap block beyond
// the shared one its copies count. Empty (false) when default-constructed or
// moved from, and when copied from a part without a shared block. Copies and
// moves do not throw.
class UnownedPart {
 public:
  UnownedPart() = default;
  explicit UnownedPart(const IndexableData& of) noexcept : data_(of.copy_unowned()) {}
  UnownedPart(const UnownedPart& other) noexcept : data_(other.data_.copy_unowned()) {}
  UnownedPart(UnownedPart&& other) noexcept = default;
  UnownedPart& operator=(UnownedPart other) noexcept {
    data_ = std::move(other.data_);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(data_.attributes); }
  const IndexableData* operator->() const { return &data_; }
  const IndexableData& operator*() const { return data_; }
  // Whether both are copies of the same object's part.
  bool same_object(const UnownedPart& other) const {
    return data_.attributes == other.data_.attributes;
  }

 private:
  IndexableData data_;
};

template <typename Out>
void IndexableData::live_indexes_into(Out& out) const {
  auto list = attributes.indexes().lock();
  list->erase_if([&](const IndexMeta& m) {
    auto e = m.engine.lock();
    if (!e) return true;
    out.push_back(std::move(e));
    return false;
  });
  list->size_at_prune = static_cast<uint32_t>(list->size());
}

}  // namespace kavrel
