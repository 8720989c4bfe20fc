// AttributeMap and AttributeEntry: storage, lookup and engine-side values.
#include "index/attribute_map.h"

#include <atomic>
#include <new>
#include <utility>

#include "index/block_pool.h"
#include "sync/fatal_error.h"

namespace kavrel {

// Keeps attribute values as 16-byte entries in one raw array per map, and turns an entry into an
// engine value only when asked. The binding layer classifies an object, one of the entry factories
// takes over its reference, and put() moves the entry into the array, making room first. Engines
// then go through find() and value(), which reads numbers, text and tuple elements out of the
// stored object through two process-wide readers, so these must be installed before such entries
// are read. Arrays are raw storage: entries are built with placement new and destroyed by hand,
// and the capacity decides which allocator gets the array back.
static_assert(sizeof(AttributeEntry) == 16);

namespace {
// Both pointers are null until installed. The release store pairs with the acquire load, so a
// thread that sees a reader also sees what it points to.
std::atomic<ScalarTupleReader> g_scalar_tuple_reader{nullptr};
std::atomic<const ScalarPayloadReader*> g_payload_reader{nullptr};

const ScalarPayloadReader& payload_reader() {
  const ScalarPayloadReader* reader = g_payload_reader.load(std::memory_order_acquire);
  if (!reader) fatal("a scalar held as its object, without a reader");
  return *reader;
}
}  // namespace

// Entry arrays of up to kPooledCapacity entries come from one pool per
// capacity: the arrays of objects created one after another then sit side by
// side, in the order the garbage collector visits those objects (its traversal
// reads every object's entries; from the C allocator, among the objects' other
// blocks, they cost a cache miss each). Larger arrays, of maps past their small
// form, come from the C allocator. The pools are never destroyed: entries of
// objects alive at exit still point into them.
namespace {
constexpr size_t kPooledCapacity = AttributeMap::kSmallCapacity;

// Index is capacity - 1, so capacity must be at least 1: capacity 3 uses pools[2], whose blocks
// hold 3 * 16 = 48 bytes. The static initialiser runs once even when several threads arrive
// together.
BlockPool& entry_pool(size_t capacity) {
  static BlockPool* const pools = [] {
    auto* memory = static_cast<BlockPool*>(::operator new(kPooledCapacity * sizeof(BlockPool)));
    for (size_t i = 0; i < kPooledCapacity; ++i)
      new (&memory[i]) BlockPool((i + 1) * sizeof(AttributeEntry));
    return memory;
  }();
  return pools[capacity - 1];
}

AttributeEntry* allocate_entries(size_t capacity) {
  if (capacity <= kPooledCapacity)
    return static_cast<AttributeEntry*>(entry_pool(capacity).allocate());
  return static_cast<AttributeEntry*>(::operator new(capacity * sizeof(AttributeEntry)));
}

// `capacity` must be the one the array was allocated with, since it alone selects the pool or
// operator delete. An empty map has a null array and capacity 0, and the null test keeps that 0
// from reaching entry_pool().
void free_entries(AttributeEntry* entries, size_t capacity) noexcept {
  if (!entries) return;
  if (capacity <= kPooledCapacity)
    entry_pool(capacity).free(entries);
  else
    ::operator delete(entries);
}
}  // namespace

// Only the mutexes are renewed; pages and blocks stay, so arrays inherited from the parent remain
// valid in the child.
void reset_entry_pools_in_forked_child() {
  for (size_t capacity = 1; capacity <= kPooledCapacity; ++capacity)
    entry_pool(capacity).reset_in_forked_child();
}

size_t entry_pool_pages() {
  size_t pages = 0;
  for (size_t capacity = 1; capacity <= kPooledCapacity; ++capacity)
    pages += entry_pool(capacity).page_count();
  return pages;
}

void set_scalar_tuple_reader(ScalarTupleReader reader) noexcept {
  g_scalar_tuple_reader.store(reader, std::memory_order_release);
}

void set_scalar_payload_reader(const ScalarPayloadReader* reader) noexcept {
  g_payload_reader.store(reader, std::memory_order_release);
}

AttributeEntry AttributeEntry::of_int(uint32_t attr, py::RawObject* obj) {
  return AttributeEntry(attr, EntryForm::Int, obj);
}

AttributeEntry AttributeEntry::of_float(uint32_t attr, py::RawObject* obj) {
  return AttributeEntry(attr, EntryForm::Float, obj);
}

// The truth is stored in the entry because the payload reader has no function for bools.
AttributeEntry AttributeEntry::of_bool(uint32_t attr, py::RawObject* obj, bool v) {
  AttributeEntry e(attr, EntryForm::Bool, obj);
  e.size_[0] = v ? 1 : 0;
  return e;
}

AttributeEntry AttributeEntry::of_str(uint32_t attr, py::RawObject* obj, size_t utf8_size) {
  AttributeEntry e(attr, EntryForm::Str, obj);
  // Three little-endian bytes, joined again by str_size(): 70000 is stored as 112, 17, 1 (112 + 17
  // * 256 + 65536). Nothing here checks the length, so a caller passing 2^24 or more would lose
  // the high bits.
  e.size_[0] = static_cast<uint8_t>(utf8_size);
  e.size_[1] = static_cast<uint8_t>(utf8_size >> 8);
  e.size_[2] = static_cast<uint8_t>(utf8_size >> 16);
  return e;
}

AttributeEntry AttributeEntry::of_scalar_tuple(uint32_t attr, py::RawObject* obj) {
  return AttributeEntry(attr, EntryForm::ScalarTuple, obj);
}

// The first switch tries to hold the bare reference. release_sole() yields the object only when
// this value is its one holder; otherwise the case breaks out with `v` intact and the value is
// boxed below.
AttributeEntry AttributeEntry::of_value(uint32_t attr, PyValue v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      if (!v.obj) return of_bool(attr, nullptr, v.as_bool());
      if (py::RawObject* obj = v.obj.release_sole()) return of_bool(attr, obj, v.as_bool());
      break;
    case ValueKind::Unknown:
      if (py::RawObject* obj = v.obj.release_sole())
        return AttributeEntry(attr, EntryForm::Unknown, obj);
      break;
    case ValueKind::Keyed:
      if (v.as_keyed().family() == KeyFamily::None) {
        if (py::RawObject* obj = v.obj.release_sole())
          return AttributeEntry(attr, EntryForm::NoneValue, obj);
      }
      break;
    default:
      break;
  }
  // Starts from the cautious answer, a full visit of the box. It is lowered to 1 where the value
  // holds one further reference to the same object, and to 0 for scalars, which hold none.
  uint8_t references = kVisitBox;
  switch (v.kind()) {
    case ValueKind::Iterable:
      if (v.as_iterable().scalar_elements && v.as_iterable().container.get() == v.obj.get())
        references = 1;
      break;
    case ValueKind::Ind:
      if (v.as_ind().python_handle.get() == v.obj.get()) references = 1;
      break;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Str:
    case ValueKind::Bool:
    case ValueKind::BigInt:
      references = 0;
      break;
    default:
      break;
  }
  // Built with a null pointer first, so if the allocation below throws, the destructor deletes
  // null. `references` was worked out earlier because `v` is moved from here.
  AttributeEntry e(attr, EntryForm::Boxed);
  e.box_ = new PyValue(std::move(v));
  e.size_[0] = references;
  return e;
}

// obj_ and box_ share storage, so exchanging obj_ hands over either kind of pointer. The raw form
// byte is copied, which carries the kUntracked flag along.
AttributeEntry::AttributeEntry(AttributeEntry&& other) noexcept
    : obj_(std::exchange(other.obj_, nullptr)),
      attr_(other.attr_),
      form_(other.form_),
      size_{other.size_[0], other.size_[1], other.size_[2]} {
  // The moved-from entry owns nothing (a null object under any form).
  other.form_ = static_cast<uint8_t>(EntryForm::Unknown);
}

AttributeEntry& AttributeEntry::operator=(AttributeEntry&& other) noexcept {
  // Without this test, self-assignment would destroy the entry before reading it.
  if (this != &other) {
    this->~AttributeEntry();
    new (this) AttributeEntry(std::move(other));
  }
  return *this;
}

AttributeEntry::~AttributeEntry() {
  // The form tells which union member is live; deleting the box also drops the source object held
  // inside it.
  if (form() == EntryForm::Boxed) {
    delete box_;
  } else if (obj_) {
    // Dropped through the installed release, as every engine-side reference is.
    py::SharedPyRef dropped = py::SharedPyRef::steal(obj_);
  }
}

int64_t AttributeEntry::as_int() const {
  return payload_reader().int_value(obj_);
}

double AttributeEntry::as_float() const {
  return payload_reader().float_value(obj_);
}

// The length comes from the entry, not from a terminator, so text with embedded zero bytes keeps
// its full length. The view is valid only while the entry holds the object.
std::string_view AttributeEntry::as_str() const {
  return std::string_view(payload_reader().str_utf8(obj_), str_size());
}

PyValue AttributeEntry::value() const {
  switch (form()) {
    case EntryForm::Int:
      return PyValue(py::SharedPyRef(), as_int());
    case EntryForm::Float:
      return PyValue(py::SharedPyRef(), as_float());
    case EntryForm::Bool:
      return PyValue(py::SharedPyRef(), as_bool());
    case EntryForm::Str:
      return PyValue(py::SharedPyRef(), SmallString(as_str()));
    case EntryForm::Unknown:
      return PyValue(py::SharedPyRef(), UnknownValue{});
    case EntryForm::NoneValue:
      return PyValue(py::SharedPyRef(), KeyedValue::none());
    case EntryForm::ScalarTuple: {
      ScalarTupleReader read = g_scalar_tuple_reader.load(std::memory_order_acquire);
      if (!read) fatal("a tuple held as its object, without a reader");
      return PyValue(py::SharedPyRef(),
                     IterableValue{IterableKind::Tuple, true, py::SharedPyRef(), read(obj_)});
    }
    case EntryForm::Boxed:
      break;
  }
  // Returns a copy; the box stays with the entry.
  return *box_;
}

// ------------------------------------------------------------------- map

AttributeMap::AttributeMap(AttributeMap&& other) noexcept
    : entries_(std::exchange(other.entries_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      positions_(std::move(other.positions_)) {}

AttributeMap& AttributeMap::operator=(AttributeMap&& other) noexcept {
  if (this != &other) {
    this->~AttributeMap();
    new (this) AttributeMap(std::move(other));
  }
  return *this;
}

AttributeMap::~AttributeMap() {
  for (uint32_t i = 0; i < size_; ++i) entries_[i].~AttributeEntry();
  free_entries(entries_, capacity_);
}

const AttributeEntry* AttributeMap::find(uint32_t attr) const {
  // Once the table exists it is the sole lookup path, so it must match the array after each
  // change.
  if (positions_) {
    auto it = positions_->find(attr);
    return it == positions_->end() ? nullptr : &entries_[it->second];
  }
  for (uint32_t i = 0; i < size_; ++i)
    if (entries_[i].attr() == attr) return &entries_[i];
  return nullptr;
}

// Allocation comes first, so a throw leaves the map untouched; the moves after it cannot throw.
// The table stores indices rather than pointers and so stays correct when the array moves.
void AttributeMap::grow_to(size_t capacity) {
  AttributeEntry* fresh = allocate_entries(capacity);
  for (uint32_t i = 0; i < size_; ++i) {
    new (&fresh[i]) AttributeEntry(std::move(entries_[i]));
    entries_[i].~AttributeEntry();
  }
  free_entries(entries_, capacity_);
  entries_ = fresh;
  capacity_ = static_cast<uint32_t>(capacity);
}

void AttributeMap::reserve(size_t n) {
  if (n > capacity_) grow_to(n);
}

void AttributeMap::index_positions() {
  if (size_ <= kSmallCapacity && !positions_) return;
  if (!positions_) positions_ = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
  positions_->clear();
  positions_->reserve(size_);
  // Entries keep insertion order in the array, so the index is all the table needs.
  for (uint32_t i = 0; i < size_; ++i) positions_->emplace(entries_[i].attr(), i);
}

std::optional<AttributeEntry> AttributeMap::put(AttributeEntry&& entry) {
  // A replacement reuses the slot of the old entry, so order, size and table stay as they are.
  if (const AttributeEntry* found = find(entry.attr())) {
    auto* slot = const_cast<AttributeEntry*>(found);
    std::optional<AttributeEntry> previous(std::move(*slot));
    slot->~AttributeEntry();
    new (slot) AttributeEntry(std::move(entry));
    return previous;
  }
  // Grown by put() alone, capacity goes 0, 1, 2, 3, 4, 6, 9, 13: small maps waste little, and the
  // step from 6 to 9 leaves the pools for the C allocator.
  if (size_ == capacity_) grow_to(capacity_ < 4 ? capacity_ + 1 : capacity_ + capacity_ / 2);
  // Room is made before anything changes, so a failed allocation leaves the
  // map as it was.
  if (positions_ || size_ + 1 > kSmallCapacity) {
    // Reached with the ninth entry. The table is filled in a local first, so a failure midway does
    // not leave a partial table that find() would trust.
    if (!positions_) {
      auto table = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
      table->reserve(size_ + 1);
      for (uint32_t i = 0; i < size_; ++i) table->emplace(entries_[i].attr(), i);
      positions_ = std::move(table);
    }
    positions_->emplace(entry.attr(), size_);
  }
  // Cannot throw, so the position recorded just above always gets its entry.
  new (&entries_[size_]) AttributeEntry(std::move(entry));
  ++size_;
  return std::nullopt;
}

std::optional<AttributeEntry> AttributeMap::take(uint32_t attr) {
  const AttributeEntry* found = find(attr);
  if (!found) return std::nullopt;
  auto i = static_cast<uint32_t>(found - entries_);
  std::optional<AttributeEntry> taken(std::move(entries_[i]));
  // Closes the gap by shifting: taking the first of a, b, c moves b to 0 and c to 1, and the
  // emptied last slot is then destroyed.
  for (; i + 1 < size_; ++i) entries_[i] = std::move(entries_[i + 1]);
  entries_[size_ - 1].~AttributeEntry();
  --size_;
  // Shifting changed the index of each later entry, so the table is refilled even if the map is
  // now small enough for a scan.
  if (positions_) index_positions();
  return taken;
}

}  // namespace kavrel
