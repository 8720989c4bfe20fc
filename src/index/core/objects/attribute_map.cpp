// AttributeMap and AttributeEntry: storage, lookup and engine-side values.
#include "index/core/objects/attribute_map.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/block_pool.h"
#include "sync/fatal_error.h"

namespace kavrel {

// Stores an object's attributes as an array of 16-byte entries in one block, behind a header and,
// for larger maps, followed by a hash table of positions. Block sizes come in classes, and the
// header records the class so that a block goes back to the pool or allocator it came from. An
// entry holds either the Python object itself, read through installed readers, or a boxed PyValue.
// Readers must therefore be installed before the payload of such an object is asked for. Growing
// and removing move entries, then rebuild the table from them.
static_assert(sizeof(AttributeEntry) == 16);

namespace {
// Stored with release and loaded with acquire, so a thread that sees a reader also sees whatever
// was written before it was installed.
std::atomic<ScalarTupleReader> g_scalar_tuple_reader{nullptr};
std::atomic<const ScalarPayloadReader*> g_payload_reader{nullptr};

const ScalarPayloadReader& payload_reader() {
  const ScalarPayloadReader* reader = g_payload_reader.load(std::memory_order_acquire);
  if (!reader) fatal("a scalar held as its object, without a reader");
  return *reader;
}
}  // namespace

// Map blocks of the pooled classes come from one pool per class: the blocks
// of objects created one after another then sit side by side, in the order the
// garbage collector visits those objects (its traversal reads every object's
// entries; from the C allocator, among the objects' other blocks, they cost a
// cache miss each), and a steady churn of objects reuses the same pages.
// Larger blocks come from the C allocator. The pools are never destroyed:
// entries of objects alive at exit still point into them.
namespace {

// Capacity classes: every count up to 16, then 2^k + j * 2^(k-2) for j < 4.
constexpr size_t kExactClasses = 16;

// Inverse of class_of() for the classes it returns. Class 21 gives k = 5 and j = 1, so 32 + 8 = 40
// entries.
size_t capacity_of_class(size_t c) {
  if (c < kExactClasses) return c + 1;
  size_t k = 4 + (c - kExactClasses) / 4, j = (c - kExactClasses) % 4;
  return (size_t{1} << k) + j * (size_t{1} << (k - 2));
}

// The smallest class of at least `n` (> 0) entries.
size_t class_of(size_t n) {
  // Up to 16 the class is the count less one, so n = 0 would wrap around: callers pass at least 1.
  if (n <= kExactClasses) return n - 1;
  size_t k = static_cast<size_t>(std::bit_width(n - 1)) - 1;  // 2^k < n <= 2^(k+1)
  size_t step = size_t{1} << (k - 2);
  // Rounds up to whole steps. For n = 21, k = 4 and step = 4, so j = (5 + 3) / 4 = 2: class 18, 24
  // entries.
  size_t j = (n - (size_t{1} << k) + step - 1) / step;
  // Rounding up may reach the next power of two: n = 30 gives j = 4, which becomes k = 5, j = 0,
  // class 20, 32 entries.
  if (j == 4) ++k, j = 0;
  return kExactClasses + (k - 4) * 4 + j;
}

// Position table slots for `capacity` entries: none for small maps, else
// enough to keep the table at most three quarters full.
size_t table_slots(size_t capacity) {
  if (capacity <= AttributeMap::kSmallCapacity) return 0;
  // Four thirds of the capacity, rounded up: 20 entries get 27 slots. A full map thus still leaves
  // free slots, which is what ends the probe in insert_position().
  return (capacity * 4 + 2) / 3;
}

// Slots hold position + 1, with 0 for a free one, so the largest number stored equals the
// capacity, and the width must fit that.
uint8_t slot_width(size_t capacity) {
  return capacity < 0xFF ? 1 : capacity < 0xFFFF ? 2 : 4;
}

// Header, entries and table, rounded up to a multiple of 16. With one-byte slots, 20 entries take
// 16 + 320 + 27 = 363 bytes, hence 368.
size_t block_bytes_of_class(size_t c) {
  size_t capacity = capacity_of_class(c);
  size_t bytes =
      16 + capacity * sizeof(AttributeEntry) + table_slots(capacity) * slot_width(capacity);
  return (bytes + 15) / 16 * 16;
}

BlockPool& entry_pool(size_t c) {
  // Built once, on first use, in raw memory because each pool is constructed with its own block
  // size. The array is reached through a plain pointer, so no destructor runs at exit.
  static BlockPool* const pools = [] {
    auto* memory =
        static_cast<BlockPool*>(::operator new(AttributeMap::kPooledClasses * sizeof(BlockPool)));
    for (size_t i = 0; i < AttributeMap::kPooledClasses; ++i)
      new (&memory[i]) BlockPool(block_bytes_of_class(i));
    return memory;
  }();
  return pools[c];
}

void* allocate_block(size_t c) {
  if (c < AttributeMap::kPooledClasses) return entry_pool(c).allocate();
  return ::operator new(block_bytes_of_class(c));
}

// `c` must be the class the block was allocated with: it alone decides between pool and C
// allocator.
void free_block(void* block, size_t c) noexcept {
  if (c < AttributeMap::kPooledClasses)
    entry_pool(c).free(block);
  else
    ::operator delete(block);
}
}  // namespace

void reset_entry_pools_in_forked_child() {
  for (size_t c = 0; c < AttributeMap::kPooledClasses; ++c) entry_pool(c).reset_in_forked_child();
}

size_t entry_pool_pages() {
  size_t pages = 0;
  for (size_t c = 0; c < AttributeMap::kPooledClasses; ++c) pages += entry_pool(c).page_count();
  return pages;
}

// Only the pointer is kept, so what it points to must stay valid for as long as entries may be
// read. The same holds for the payload reader below.
void set_scalar_tuple_reader(ScalarTupleReader reader) noexcept {
  g_scalar_tuple_reader.store(reader, std::memory_order_release);
}

void set_scalar_payload_reader(const ScalarPayloadReader* reader) noexcept {
  g_payload_reader.store(reader, std::memory_order_release);
}

// The entry takes over the caller's reference to `obj`; the destructor drops it.
AttributeEntry AttributeEntry::of_int(uint32_t attr, py::RawObject* obj) {
  return AttributeEntry(attr, EntryForm::Int, obj);
}

AttributeEntry AttributeEntry::of_float(uint32_t attr, py::RawObject* obj) {
  return AttributeEntry(attr, EntryForm::Float, obj);
}

AttributeEntry AttributeEntry::of_bool(uint32_t attr, py::RawObject* obj, bool v) {
  AttributeEntry e(attr, EntryForm::Bool, obj);
  e.size_[0] = v ? 1 : 0;
  return e;
}

// The size is kept in 24 bits, low byte first, so it must be below 2^24: 70000 (0x011170) is
// stored as 0x70, 0x11, 0x01.
AttributeEntry AttributeEntry::of_str(uint32_t attr, py::RawObject* obj, size_t utf8_size) {
  AttributeEntry e(attr, EntryForm::Str, obj);
  e.size_[0] = static_cast<uint8_t>(utf8_size);
  e.size_[1] = static_cast<uint8_t>(utf8_size >> 8);
  e.size_[2] = static_cast<uint8_t>(utf8_size >> 16);
  return e;
}

AttributeEntry AttributeEntry::of_scalar_tuple(uint32_t attr, py::RawObject* obj) {
  return AttributeEntry(attr, EntryForm::ScalarTuple, obj);
}

// Prefers the compact forms, which need the object's reference handed over by release_sole(). When
// that yields null, the value goes into a box with whatever reference it has. A Bool without an
// object needs neither, as its value fits in the entry.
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
  // Worked out before `v` is moved into the box, and kept in size_[0]: 0 for scalar kinds, 1 where
  // the container or handle inside the value is the value's own object, and kVisitBox for the
  // rest, whose box has to be looked into.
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
  AttributeEntry e(attr, EntryForm::Boxed);
  e.box_ = new PyValue(std::move(v));
  e.size_[0] = references;
  return e;
}

// Sixteen bytes have room for one pointer beside the id, form and size, so box_ and obj_ share a
// word, and moving obj_ moves a box as well.
AttributeEntry::AttributeEntry(AttributeEntry&& other) noexcept
    : obj_(std::exchange(other.obj_, nullptr)),
      attr_(other.attr_),
      form_(other.form_),
      size_{other.size_[0], other.size_[1], other.size_[2]} {
  // The moved-from entry owns nothing (a null object under any form).
  other.form_ = static_cast<uint8_t>(EntryForm::Unknown);
}

// Releases the old value, then builds the new one in place. Without the self check, the entry
// would destroy the value it is about to move from.
AttributeEntry& AttributeEntry::operator=(AttributeEntry&& other) noexcept {
  if (this != &other) {
    this->~AttributeEntry();
    new (this) AttributeEntry(std::move(other));
  }
  return *this;
}

AttributeEntry::~AttributeEntry() {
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

// The length comes from the entry, the bytes from the object: the view borrows them and must not
// outlive the object.
std::string_view AttributeEntry::as_str() const {
  return std::string_view(payload_reader().str_utf8(obj_), str_size());
}

// Except for a box, which is copied whole, the result carries an empty Python reference: it
// describes the value without sharing the entry's object.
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
  return *box_;
}

// ------------------------------------------------------------------- map

AttributeMap& AttributeMap::operator=(AttributeMap&& other) noexcept {
  if (this != &other) {
    this->~AttributeMap();
    new (this) AttributeMap(std::move(other));
  }
  return *this;
}

AttributeMap::~AttributeMap() {
  if (!entries_) return;
  Header& h = header();
  // Entries live in raw block memory, so their destructors are run by hand before the block is
  // given back.
  for (uint32_t i = 0; i < h.size; ++i) entries_[i].~AttributeEntry();
  free_block(&h, h.size_class);
}

size_t AttributeMap::block_bytes() const {
  return entries_ ? block_bytes_of_class(header().size_class) : 0;
}

// Adds a slot without looking for a duplicate: `attr` must not be in the table yet, and the map
// must have one (slots > 0).
void AttributeMap::insert_position(uint32_t attr, uint32_t position) noexcept {
  Header& h = header();
  auto* table = const_cast<unsigned char*>(table_of(entries_));
  uint32_t i = first_slot(attr, h.slots);
  while (slot_at(table, h.slot_bytes, i) != 0) i = next_slot(i, h.slots);
  uint32_t stored = position + 1;
  switch (h.slot_bytes) {
    case 1:
      table[i] = static_cast<unsigned char>(stored);
      break;
    case 2: {
      auto v = static_cast<uint16_t>(stored);
      std::memcpy(table + 2 * size_t{i}, &v, 2);
      break;
    }
    default:
      std::memcpy(table + 4 * size_t{i}, &stored, 4);
      break;
  }
}

// Rebuilds the table from the entries alone, at a cost proportional to the table. Nothing in it
// needs to be valid beforehand, so it serves both a fresh block and one whose entries have
// shifted.
void AttributeMap::index_positions() noexcept {
  Header& h = header();
  if (h.slots == 0) return;
  std::memset(const_cast<unsigned char*>(table_of(entries_)), 0, size_t{h.slots} * h.slot_bytes);
  for (uint32_t i = 0; i < h.size; ++i) insert_position(entries_[i].attr(), i);
}

// Moves the map into a block of at least `capacity` entries, which must be neither 0 nor less than
// size(). The allocation is the only step that can throw and comes before any entry moves.
void AttributeMap::grow_to(size_t capacity) {
  // Keeps position + 1 within the 32 bits of the widest slot.
  if (capacity > UINT32_MAX - 1) throw std::bad_alloc();
  size_t c = class_of(capacity);
  auto* fresh_header = static_cast<Header*>(allocate_block(c));
  size_t fresh_capacity = capacity_of_class(c);
  size_t slots = table_slots(fresh_capacity);
  fresh_header->size = static_cast<uint32_t>(size());
  fresh_header->capacity = static_cast<uint32_t>(fresh_capacity);
  fresh_header->slots = static_cast<uint32_t>(slots);
  fresh_header->slot_bytes = slot_width(fresh_capacity);
  fresh_header->size_class = static_cast<uint8_t>(c);
  fresh_header->unused = 0;
  auto* fresh = reinterpret_cast<AttributeEntry*>(fresh_header + 1);
  if (entries_) {
    Header& h = header();
    for (uint32_t i = 0; i < h.size; ++i) {
      new (&fresh[i]) AttributeEntry(std::move(entries_[i]));
      entries_[i].~AttributeEntry();
    }
    free_block(&h, h.size_class);
  }
  entries_ = fresh;
  index_positions();
}

void AttributeMap::reserve(size_t n) {
  if (n > capacity()) grow_to(n);
}

// Replaces in place or appends. The previous entry is handed back rather than destroyed here, so
// the caller decides when its reference is dropped.
std::optional<AttributeEntry> AttributeMap::put(AttributeEntry&& entry) {
  if (const AttributeEntry* found = find(entry.attr())) {
    auto* slot = const_cast<AttributeEntry*>(found);
    std::optional<AttributeEntry> previous(std::move(*slot));
    slot->~AttributeEntry();
    // Same id at the same position, so the position table stays right as it is.
    new (slot) AttributeEntry(std::move(entry));
    return previous;
  }
  // Room is made before anything changes, so a failed allocation leaves the
  // map as it was.
  // Growth by a quarter: up to 16 entries by count, past them to the next
  // class (classes are a quarter apart, so rounding up again would compound).
  size_t capacity = this->capacity();
  // Capacities run 1 to 8 one by one, then 10, 12, 15; from 15 the request is 18, which its class
  // rounds up to 20, then 24, 28, 32, 40.
  if (size() == capacity)
    grow_to(capacity < 4               ? capacity + 1
            : capacity < kExactClasses ? capacity + capacity / 4
                                       : capacity + 1);
  // Fetched only now, because grow_to() may have replaced the block.
  Header& h = header();
  new (&entries_[h.size]) AttributeEntry(std::move(entry));
  // grow_to() indexed only the entries counted in size, so the new one is added here exactly once.
  if (h.slots) insert_position(entries_[h.size].attr(), h.size);
  ++h.size;
  return std::nullopt;
}

// Closes the gap by shifting, which keeps the remaining entries in order: taking b from a, b, c, d
// leaves a, c, d. The capacity is not reduced.
std::optional<AttributeEntry> AttributeMap::take(uint32_t attr) noexcept {
  const AttributeEntry* found = find(attr);
  if (!found) return std::nullopt;
  Header& h = header();
  auto i = static_cast<uint32_t>(found - entries_);
  std::optional<AttributeEntry> taken(std::move(entries_[i]));
  for (; i + 1 < h.size; ++i) entries_[i] = std::move(entries_[i + 1]);
  // After the shift the last place holds a moved-from entry, or the taken one's remains if it was
  // last.
  entries_[h.size - 1].~AttributeEntry();
  --h.size;
  // Positions past the removed entry moved down by one.
  index_positions();
  return taken;
}

// Returns null for a consistent map, else a description of the first rule found broken.
const char* AttributeMap::validate() const {
  if (!entries_) return nullptr;
  const Header& h = header();
  if (h.size > h.capacity) return "more entries than capacity";
  if (h.size_class != class_of(h.capacity) || capacity_of_class(h.size_class) != h.capacity)
    return "capacity is not its class's";
  size_t slots = table_slots(h.capacity);
  if (slots != h.slots) return "position table of the wrong size";
  if (h.slot_bytes != slot_width(h.capacity)) return "position slots of the wrong width";
  for (uint32_t i = 0; i < h.size; ++i)
    if (find_in(entries_, entries_[i].attr()) != &entries_[i])
      return "an entry not found at its own position (or an id held twice)";
  if (h.slots) {
    size_t used = 0;
    for (uint32_t i = 0; i < h.slots; ++i) {
      uint32_t stored = slot_at(table_of(entries_), h.slot_bytes, i);
      if (stored > h.size) return "a position past the entries";
      // Every entry was found above, so equal counts mean that no stale slot is left over.
      used += stored != 0;
    }
    if (used != h.size) return "position table and entries differ in count";
  }
  return nullptr;
}

}  // namespace kavrel
