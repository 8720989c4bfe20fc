// MutableInterner: segmented entries, a doubling linear-probing table.
#include "index/core/structures/string_interner/mutable_interner.h"

#include <bit>

#include "index/core/structures/fx_hash.h"
#include "sync/fatal_error.h"

namespace kavrel {

namespace {
// Gives names dense ids and finds them again through an atomic probe table that leads from hash to
// stored entry. A miss in find() makes intern() fill the entry at index size_, grow the table if
// needed, place the slot and only then raise size_. Readers need no lock because each release
// store follows the data it exposes, so the order of the writer's steps must stay.
struct Position {
  size_t segment;
  size_t offset;
};

// Segment s covers ids [64 * (2^s - 1), 64 * (2^(s+1) - 1)).
Position position_of(uint32_t id, size_t first) {
  // Adding `first` makes the segment a matter of bit widths. Id 200 gives v = 264, width 9 against
  // 7 for 64, so segment 2 and offset 264 - 256 = 8. The sum is 64-bit because the largest ids
  // would wrap in 32.
  const uint64_t v = uint64_t(id) + first;
  const size_t segment = size_t(std::bit_width(v)) - size_t(std::bit_width(first));
  return Position{segment, size_t(v - (uint64_t(first) << segment))};
}

uint32_t tag_of(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32);
}
}  // namespace

// `slot_count` must be a power of two, or the mask would leave slots unreachable. Relaxed stores
// are enough here: the table is still private, and the release store to table_ publishes the zeros
// with it.
MutableInterner::Table::Table(size_t slot_count)
    : mask(slot_count - 1), slots(new std::atomic<uint64_t>[slot_count]) {
  for (size_t i = 0; i < slot_count; ++i) slots[i].store(0, std::memory_order_relaxed);
}

MutableInterner::MutableInterner(HashFn hash) : hash_(hash ? hash : &hash_bytes64) {
  tables_.push_back(std::make_unique<Table>(2 * kInitialCapacity));
  table_.store(tables_.back().get(), std::memory_order_release);
}

MutableInterner::~MutableInterner() {
  for (auto& s : segments_) delete[] s.load(std::memory_order_relaxed);
}

// The id must already be published, since the segment pointer is dereferenced without a null
// check.
const MutableInterner::Entry& MutableInterner::entry(uint32_t id) const {
  Position p = position_of(id, kFirstSegment);
  return segments_[p.segment].load(std::memory_order_acquire)[p.offset];
}

MutableInterner::Entry& MutableInterner::writable_entry(uint32_t id) {
  Position p = position_of(id, kFirstSegment);
  Entry* segment = segments_[p.segment].load(std::memory_order_relaxed);
  // If a later step of intern() throws, the segment stays and the next new name, getting the same
  // id, reuses it.
  if (!segment) {
    segment = new Entry[kFirstSegment << p.segment];
    segments_[p.segment].store(segment, std::memory_order_release);
  }
  return segment[p.offset];
}

std::optional<uint32_t> MutableInterner::find(std::string_view name) const {
  const uint64_t hash = hash_(name);
  const uint32_t tag = tag_of(hash);
  const Table* t = table_.load(std::memory_order_acquire);
  for (size_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    const uint64_t slot = t->slots[i].load(std::memory_order_acquire);
    if (slot == 0) return std::nullopt;
    // A differing tag rules the entry out without reading its text; an equal tag proves nothing,
    // so the bytes are still compared.
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const uint32_t id = static_cast<uint32_t>(slot) - 1;
    if (entry(id).text == name) return id;
  }
}

// The caller guarantees that the id is not yet in `t` and that a slot is empty, otherwise the scan
// would not end.
void MutableInterner::place(Table& t, uint64_t hash, uint32_t id) {
  size_t i = hash & t.mask;
  while (t.slots[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & t.mask;
  t.slots[i].store((uint64_t(tag_of(hash)) << 32) | (uint64_t(id) + 1), std::memory_order_release);
}

void MutableInterner::grow() {
  const Table& current = *table_.load(std::memory_order_relaxed);
  auto bigger = std::make_unique<Table>(2 * (current.mask + 1));
  const uint32_t n = size_.load(std::memory_order_relaxed);
  for (uint32_t id = 0; id < n; ++id) place(*bigger, entry(id).hash, id);
  // Ownership is stored before publication: if push_back throws, table_ still points to the old,
  // complete table.
  tables_.push_back(std::move(bigger));
  table_.store(tables_.back().get(), std::memory_order_release);
}

uint32_t MutableInterner::intern(std::string_view name, bool* added) {
  if (added) *added = false;
  if (auto id = find(name)) return *id;
  const uint32_t id = size_.load(std::memory_order_relaxed);
  if (id >= kMaxNames) fatal("attribute name identifiers exhausted");
  Entry& e = writable_entry(id);
  e.text.assign(name);
  e.hash = hash_(name);
  // At most half full after this insertion.
  if (2 * (size_t(id) + 1) > table_.load(std::memory_order_relaxed)->mask + 1) grow();
  // table_ is loaded again because grow() may have replaced it. With 2048 slots, id 1023 still
  // fits (2048 > 2048 is false), while id 1024 needs 2050 and doubles the table first.
  place(*table_.load(std::memory_order_relaxed), e.hash, id);
  size_.store(id + 1, std::memory_order_release);
  if (added) *added = true;
  return id;
}

bool MutableInterner::validate(const char** reason) const {
  const uint32_t n = size();
  for (uint32_t id = 0; id < n; ++id) {
    const Entry& e = entry(id);
    if (e.hash != hash_(e.text)) {
      *reason = "interned name stored with another hash than its digest";
      return false;
    }
    // This also catches a name stored twice, as the lookup returns one id for both entries.
    if (find(e.text) != id) {
      *reason = "interned name not found under its id";
      return false;
    }
  }
  const Table& t = *table_.load(std::memory_order_acquire);
  const size_t slot_count = t.mask + 1;
  size_t full = 0;
  for (size_t i = 0; i < slot_count; ++i) {
    const uint64_t slot = t.slots[i].load(std::memory_order_acquire);
    if (slot == 0) continue;
    ++full;
    const uint64_t id_plus_one = slot & 0xFFFFFFFFu;
    // The range tests come first so that entry() is never asked for id -1 or an unpublished one.
    if (id_plus_one == 0 || id_plus_one > n ||
        static_cast<uint32_t>(slot >> 32) != tag_of(entry(uint32_t(id_plus_one - 1)).hash)) {
      *reason = "interner slot names no published id under its tag";
      return false;
    }
  }
  if (full != n) {
    *reason = "interner table slots differ from the names";
    return false;
  }
  if (2 * size_t(n) > slot_count) {
    *reason = "interner table more than half full";
    return false;
  }
  return true;
}

std::string_view MutableInterner::name(uint32_t id) const {
  if (id >= size()) fatal_index_out_of_bounds(id, size());
  return entry(id).text;
}

}  // namespace kavrel
