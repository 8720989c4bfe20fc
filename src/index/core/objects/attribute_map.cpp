// AttributeMap and AttributeEntry: storage, lookup and engine-side values.
#include "index/core/objects/attribute_map.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/block_pool.h"
#include "sync/fatal_error.h"
#include "sync/lock_order.h"
#include "sync/mutex.h"

namespace kavrel {

static_assert(sizeof(AttributeEntry) == 8);

namespace {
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

// Capacity classes: nominally every count up to 16, then 2^k + j * 2^(k-3)
// for j < 8; a block holds the header word and as many entries as its size
// (rounded up to 16 bytes) has room for, so the capacities up to 17 are odd.
constexpr size_t kExactClasses = 16;
constexpr size_t kClassesPerDoubling = 8;

size_t nominal_capacity(size_t c) {
  if (c < kExactClasses) return c + 1;
  size_t k = 4 + (c - kExactClasses) / kClassesPerDoubling;
  size_t j = (c - kExactClasses) % kClassesPerDoubling;
  return (size_t{1} << k) + j * (size_t{1} << (k - 3));
}

size_t block_bytes_of_class(size_t c) {
  size_t bytes = sizeof(uint64_t) + nominal_capacity(c) * sizeof(AttributeEntry);
  return (bytes + 15) / 16 * 16;
}

// The smallest class of at least `n` (> 0) entries.
size_t class_of(size_t n) {
  if (n <= kExactClasses) return n - 1;
  size_t k = static_cast<size_t>(std::bit_width(n - 1)) - 1;  // 2^k < n <= 2^(k+1)
  size_t step = size_t{1} << (k - 3);
  size_t j = (n - (size_t{1} << k) + step - 1) / step;
  if (j == kClassesPerDoubling) ++k, j = 0;
  return kExactClasses + (k - 4) * kClassesPerDoubling + j;
}

BlockPool& entry_pool(size_t c) {
  static BlockPool* const pools = [] {
    auto* memory =
        static_cast<BlockPool*>(::operator new(AttributeMap::kPooledClasses * sizeof(BlockPool)));
    for (size_t i = 0; i < AttributeMap::kPooledClasses; ++i)
      new (&memory[i]) BlockPool(block_bytes_of_class(i));
    return memory;
  }();
  return pools[c];
}
}  // namespace

size_t AttributeMap::capacity_of_class(size_t c) {
  return (block_bytes_of_class(c) - sizeof(uint64_t)) / sizeof(AttributeEntry);
}

namespace {

void* allocate_block(size_t c) {
  if (c < AttributeMap::kPooledClasses) return entry_pool(c).allocate();
  return ::operator new(block_bytes_of_class(c));
}

void free_block(void* block, size_t c) noexcept {
  if (c < AttributeMap::kPooledClasses)
    entry_pool(c).free(block);
  else
    ::operator delete(block);
}
}  // namespace

void reset_layouts_in_forked_child();

void reset_entry_pools_in_forked_child() {
  for (size_t c = 0; c < AttributeMap::kPooledClasses; ++c) entry_pool(c).reset_in_forked_child();
  reset_layouts_in_forked_child();
}

size_t entry_pool_pages() {
  size_t pages = 0;
  for (size_t c = 0; c < AttributeMap::kPooledClasses; ++c) pages += entry_pool(c).page_count();
  return pages;
}

void set_scalar_tuple_reader(ScalarTupleReader reader) noexcept {
  g_scalar_tuple_reader.store(reader, std::memory_order_release);
}

void set_scalar_payload_reader(const ScalarPayloadReader* reader) noexcept {
  g_payload_reader.store(reader, std::memory_order_release);
}

AttributeEntry AttributeEntry::make(EntryForm form, const void* address, uint8_t payload) {
  auto a = reinterpret_cast<uintptr_t>(address);
  if ((uint64_t{a} & ~kAddressMask) != 0) fatal("an object address past 48 bits");
  return AttributeEntry(uint64_t{a} | (uint64_t{static_cast<uint8_t>(form)} << kFormShift) |
                        (uint64_t{payload} << kPayloadShift));
}

AttributeEntry AttributeEntry::of_int(py::RawObject* obj) {
  return make(EntryForm::Int, obj);
}

AttributeEntry AttributeEntry::of_float(py::RawObject* obj) {
  return make(EntryForm::Float, obj);
}

AttributeEntry AttributeEntry::of_bool(py::RawObject* obj, bool v) {
  return make(EntryForm::Bool, obj, v ? 1 : 0);
}

AttributeEntry AttributeEntry::of_str(py::RawObject* obj) {
  return make(EntryForm::Str, obj);
}

AttributeEntry AttributeEntry::of_scalar_tuple(py::RawObject* obj) {
  return make(EntryForm::ScalarTuple, obj);
}

AttributeEntry AttributeEntry::of_value(PyValue v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      if (!v.obj) return of_bool(nullptr, v.as_bool());
      if (py::RawObject* obj = v.obj.release_sole()) return of_bool(obj, v.as_bool());
      break;
    case ValueKind::Unknown:
      if (py::RawObject* obj = v.obj.release_sole()) return make(EntryForm::Unknown, obj);
      break;
    case ValueKind::Keyed:
      if (v.as_keyed().family() == KeyFamily::None) {
        if (py::RawObject* obj = v.obj.release_sole()) return make(EntryForm::NoneValue, obj);
      }
      break;
    default:
      break;
  }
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
  auto box = std::make_unique<PyValue>(std::move(v));
  AttributeEntry e = make(EntryForm::Boxed, box.get(), references);
  box.release();
  return e;
}

AttributeEntry& AttributeEntry::operator=(AttributeEntry&& other) noexcept {
  if (this != &other) {
    this->~AttributeEntry();
    bits_ = std::exchange(other.bits_, kMovedFrom);
  }
  return *this;
}

AttributeEntry::~AttributeEntry() {
  if (form() == EntryForm::Boxed) {
    delete box();
  } else if (address() != 0) {
    // Dropped through the installed release, as every engine-side reference is.
    py::SharedPyRef dropped = py::SharedPyRef::steal(object());
  }
}

int64_t AttributeEntry::as_int() const {
  return payload_reader().int_value(object());
}

double AttributeEntry::as_float() const {
  return payload_reader().float_value(object());
}

std::string_view AttributeEntry::as_str() const {
  return payload_reader().str_utf8(object());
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
                     IterableValue{IterableKind::Tuple, true, py::SharedPyRef(), read(object())});
    }
    case EntryForm::Boxed:
      break;
  }
  return *box();
}

// ---------------------------------------------------------------- layouts

namespace {
// Position table slots for `capacity` ids: none for small layouts, else
// enough to keep the table at most three quarters full.
size_t table_slots(size_t capacity) {
  if (capacity <= AttributeMap::kSmallCapacity) return 0;
  return (capacity * 4 + 2) / 3;
}

uint8_t slot_width(size_t capacity) {
  return capacity < 0xFF ? 1 : capacity < 0xFFFF ? 2 : 4;
}
}  // namespace

struct LayoutOps {
  static size_t bytes_for(size_t capacity) {
    return sizeof(AttributeLayout) + capacity * sizeof(uint32_t) +
           table_slots(capacity) * slot_width(capacity);
  }

  // A layout holding `ids` (unique), with room for `capacity` >= their count.
  // Throws std::bad_alloc.
  static AttributeLayout* make(const uint32_t* ids, size_t n, size_t capacity, bool shared) {
    if (capacity > UINT32_MAX - 1) throw std::bad_alloc();
    void* memory = ::operator new(bytes_for(capacity));
    // A map's header keeps the address in 48 bits (see AttributeMap).
    if ((reinterpret_cast<uintptr_t>(memory) >> 48) != 0) fatal("a layout address past 48 bits");
    auto* l = new (memory) AttributeLayout();
    l->capacity_ = static_cast<uint32_t>(capacity);
    l->slots_ = static_cast<uint32_t>(table_slots(capacity));
    l->slot_bytes_ = slot_width(capacity);
    l->shared_ = shared;
    l->size_ = static_cast<uint32_t>(n);
    if (n) std::memcpy(l->ids(), ids, n * sizeof(uint32_t));
    index_positions(l);
    return l;
  }

  static void destroy(const AttributeLayout* l) noexcept {
    l->~AttributeLayout();
    ::operator delete(const_cast<AttributeLayout*>(l));
  }

  static unsigned char* table(AttributeLayout* l) {
    return const_cast<unsigned char*>(static_cast<const AttributeLayout*>(l)->table());
  }

  static void insert_position(AttributeLayout* l, uint32_t attr, uint32_t position) noexcept {
    unsigned char* t = table(l);
    uint32_t i = AttributeLayout::first_slot(attr, l->slots_);
    while (AttributeLayout::slot_at(t, l->slot_bytes_, i) != 0)
      i = AttributeLayout::next_slot(i, l->slots_);
    uint32_t stored = position + 1;
    switch (l->slot_bytes_) {
      case 1:
        t[i] = static_cast<unsigned char>(stored);
        break;
      case 2: {
        auto v = static_cast<uint16_t>(stored);
        std::memcpy(t + 2 * size_t{i}, &v, 2);
        break;
      }
      default:
        std::memcpy(t + 4 * size_t{i}, &stored, 4);
        break;
    }
  }

  static void index_positions(AttributeLayout* l) noexcept {
    if (l->slots_ == 0) return;
    std::memset(table(l), 0, size_t{l->slots_} * l->slot_bytes_);
    for (uint32_t i = 0; i < l->size_; ++i) insert_position(l, l->ids()[i], i);
  }

  // The shared layout of `parent`'s ids followed by `attr` (not among them),
  // made and published when new; null when no shared layout may hold them.
  // Throws std::bad_alloc.
  static const AttributeLayout* child(const AttributeLayout* parent, uint32_t attr);
  // The layout of `ids` (unique, in order): shared where allowed, else one of
  // the caller's own with room for `capacity`. Throws std::bad_alloc.
  static const AttributeLayout* of_ids(const std::vector<uint32_t>& ids, size_t capacity);
  // A layout of the map's own: `from`'s ids (and `attr` after them unless
  // kAbsent), with room for at least `capacity`. Throws std::bad_alloc.
  static AttributeLayout* own_copy(const AttributeLayout* from, uint32_t attr, size_t capacity);
};

namespace {

// The layout of no ids, the root of every shared layout.
AttributeLayout* empty_layout() {
  static AttributeLayout* const root = LayoutOps::make(nullptr, 0, 0, true);
  return root;
}

// Shared layouts are never freed; these bound what they may take: the
// transitions of one layout (one per id that followed its ids in some map) and
// the bytes of all of them. Past either, maps keep layouts of their own.
constexpr uint32_t kMaxChildren = 1024;
constexpr size_t kMaxSharedBytes = size_t{64} << 20;

// Guards the publication of new shared layouts and the counts above. A leaf:
// taken under an object's attribute lock, nothing is taken under it.
struct LayoutRegistry {
  LayoutRegistry() { mutex.set_rank(rank_of(LockRank::AttributeLayouts)); }
  Mutex<size_t> mutex;  // bytes of all shared layouts
};

LayoutRegistry& layout_registry() {
  static LayoutRegistry* const registry = new LayoutRegistry();  // outlives every map
  return *registry;
}

}  // namespace

const AttributeLayout* LayoutOps::child(const AttributeLayout* parent, uint32_t attr) {
  auto last_id = [](const AttributeLayout* l) { return l->ids()[l->size_ - 1]; };
  if (AttributeLayout* hint = parent->last_found_.load(std::memory_order_acquire);
      hint && last_id(hint) == attr)
    return hint;
  auto find = [&]() -> AttributeLayout* {
    for (AttributeLayout* c = parent->first_child_.load(std::memory_order_acquire); c;
         c = c->next_.load(std::memory_order_acquire))
      if (last_id(c) == attr) {
        parent->last_found_.store(c, std::memory_order_release);
        return c;
      }
    return nullptr;
  };
  if (AttributeLayout* found = find()) return found;
  if (parent->size_ + size_t{1} > AttributeMap::kMaxSharedWidth) return nullptr;
  auto guard = layout_registry().mutex.lock();
  if (AttributeLayout* found = find()) return found;
  const size_t n = parent->size_ + size_t{1};
  if (parent->children_ >= kMaxChildren || *guard + bytes_for(n) > kMaxSharedBytes) return nullptr;
  std::vector<uint32_t> ids(parent->ids(), parent->ids() + parent->size_);
  ids.push_back(attr);
  AttributeLayout* made = make(ids.data(), n, n, true);
  made->parent_ = parent;
  auto* p = const_cast<AttributeLayout*>(parent);
  made->next_.store(p->first_child_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  p->first_child_.store(made, std::memory_order_release);
  ++p->children_;
  *guard += bytes_for(n);
  parent->last_found_.store(made, std::memory_order_release);
  return made;
}

const AttributeLayout* LayoutOps::of_ids(const std::vector<uint32_t>& ids, size_t capacity) {
  const AttributeLayout* l = empty_layout();
  for (uint32_t attr : ids) {
    const AttributeLayout* next = child(l, attr);
    if (!next) return make(ids.data(), ids.size(), std::max(capacity, ids.size()), false);
    l = next;
  }
  return l;
}

AttributeLayout* LayoutOps::own_copy(const AttributeLayout* from, uint32_t attr, size_t capacity) {
  size_t n = from->size_ + (attr == AttributeLayout::kAbsent ? 0 : 1);
  AttributeLayout* l = make(from->ids(), from->size_, std::max(capacity, n), false);
  if (attr != AttributeLayout::kAbsent) {
    l->ids()[l->size_] = attr;
    if (l->slots_) insert_position(l, attr, l->size_);
    ++l->size_;
  }
  return l;
}

void reset_layouts_in_forked_child() {
  layout_registry().mutex.reset_in_forked_child();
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
  for (uint32_t i = 0, n = h.layout()->size(); i < n; ++i) entries_[i].~AttributeEntry();
  if (!h.layout()->shared()) LayoutOps::destroy(h.layout());
  free_block(&h, h.size_class());
}

size_t AttributeMap::block_bytes() const {
  if (!entries_) return 0;
  const Header& h = header();
  return block_bytes_of_class(h.size_class()) +
         (h.layout()->shared() ? 0 : LayoutOps::bytes_for(h.layout()->capacity_));
}

void AttributeMap::grow_to(size_t capacity) {
  if (capacity > UINT32_MAX - 1) throw std::bad_alloc();
  size_t c = class_of(capacity);
  auto* fresh_header = static_cast<Header*>(allocate_block(c));
  fresh_header->bits = uint64_t{c} << 56;
  fresh_header->set_layout(entries_ ? header().layout() : empty_layout());
  auto* fresh = reinterpret_cast<AttributeEntry*>(fresh_header + 1);
  if (entries_) {
    Header& h = header();
    for (uint32_t i = 0, n = h.layout()->size(); i < n; ++i) {
      new (&fresh[i]) AttributeEntry(std::move(entries_[i]));
      entries_[i].~AttributeEntry();
    }
    free_block(&h, h.size_class());
  }
  entries_ = fresh;
}

void AttributeMap::reserve(size_t n) {
  if (n > capacity()) grow_to(n);
}

std::optional<AttributeEntry> AttributeMap::put(uint32_t attr, AttributeEntry&& entry) {
  if (const AttributeEntry* found = find(attr)) {
    auto* slot = const_cast<AttributeEntry*>(found);
    std::optional<AttributeEntry> previous(std::move(*slot));
    *slot = std::move(entry);
    return previous;
  }
  // Room is made before anything changes, so a failed allocation leaves the
  // entries as they were (a larger block holds the same entries).
  // Growth to the next class: by two entries up to 17, then by an eighth
  // (classes are an eighth apart, so rounding up again would compound).
  size_t capacity = this->capacity();
  if (size() == capacity) grow_to(capacity + 1);
  Header& h = header();
  const AttributeLayout* layout = h.layout();
  const uint32_t n = layout->size();
  const AttributeLayout* next;
  if (layout->shared()) {
    next = LayoutOps::child(layout, attr);
    if (!next) next = LayoutOps::own_copy(layout, attr, capacity_of_class(h.size_class()));
  } else if (layout->size_ < layout->capacity_) {
    auto* own = const_cast<AttributeLayout*>(layout);
    own->ids()[own->size_] = attr;
    if (own->slots_) LayoutOps::insert_position(own, attr, own->size_);
    ++own->size_;
    next = own;
  } else {
    next = LayoutOps::own_copy(layout, attr, 2 * size_t{layout->capacity_});
  }
  new (&entries_[n]) AttributeEntry(std::move(entry));
  if (next != layout && !layout->shared()) LayoutOps::destroy(layout);
  h.set_layout(next);
  return std::nullopt;
}

AttributeMap::Removal::~Removal() {
  if (made_) LayoutOps::destroy(next_);
}

AttributeMap::Removal AttributeMap::prepare_take(uint32_t attr) const {
  Removal r;
  if (!entries_) return r;
  const Header& h = header();
  const AttributeLayout* layout = h.layout();
  const uint32_t i = layout->position(attr);
  if (i == AttributeLayout::kAbsent) return r;
  r.map_ = this;
  r.position_ = i;
  const uint32_t n = layout->size();
  if (!layout->shared()) {
    r.next_ = layout;  // changed in place
  } else if (i + 1 == n) {
    r.next_ = layout->parent_;
  } else {
    std::vector<uint32_t> ids(layout->ids(), layout->ids() + n);
    ids.erase(ids.begin() + i);
    r.next_ = LayoutOps::of_ids(ids, capacity_of_class(h.size_class()));
    r.made_ = !r.next_->shared();
  }
  return r;
}

std::optional<AttributeEntry> AttributeMap::take(Removal&& removal) noexcept {
  if (removal.map_ != this) return std::nullopt;
  Header& h = header();
  const AttributeLayout* layout = h.layout();
  const uint32_t i = removal.position_;
  const uint32_t n = layout->size();
  if (!layout->shared()) {
    auto* own = const_cast<AttributeLayout*>(layout);
    std::memmove(own->ids() + i, own->ids() + i + 1, (n - i - 1) * sizeof(uint32_t));
    --own->size_;
    // Positions past the removed entry moved down by one.
    LayoutOps::index_positions(own);
  }
  std::optional<AttributeEntry> taken(std::move(entries_[i]));
  for (uint32_t k = i; k + 1 < n; ++k) entries_[k] = std::move(entries_[k + 1]);
  entries_[n - 1].~AttributeEntry();
  h.set_layout(removal.next_);
  removal.made_ = false;  // the map's own now
  removal.map_ = nullptr;
  return taken;
}

const char* AttributeMap::validate() const {
  if (!entries_) return nullptr;
  const Header& h = header();
  const AttributeLayout* l = h.layout();
  if (!l) return "no layout";
  if (l->size_ > capacity()) return "more entries than capacity";
  if (l->size_ > l->capacity_) return "more ids than the layout's room";
  if (l->shared_ && l->capacity_ != l->size_) return "a shared layout with room to spare";
  if (l->shared_ && l->size_ > 0 &&
      (!l->parent_ || l->parent_->size_ + 1 != l->size_ ||
       std::memcmp(l->parent_->ids(), l->ids(), l->parent_->size_ * sizeof(uint32_t)) != 0))
    return "a shared layout that does not extend its parent";
  if (capacity() < nominal_capacity(h.size_class())) return "capacity is not its class's";
  if (l->slots_ != table_slots(l->capacity_)) return "position table of the wrong size";
  if (l->slot_bytes_ != slot_width(l->capacity_)) return "position slots of the wrong width";
  for (uint32_t i = 0; i < l->size_; ++i)
    if (l->position(l->ids()[i]) != i)
      return "an entry not found at its own position (or an id held twice)";
  if (l->slots_) {
    size_t used = 0;
    for (uint32_t i = 0; i < l->slots_; ++i) {
      uint32_t stored = AttributeLayout::slot_at(l->table(), l->slot_bytes_, i);
      if (stored > l->size_) return "a position past the entries";
      used += stored != 0;
    }
    if (used != l->size_) return "position table and entries differ in count";
  }
  return nullptr;
}

}  // namespace kavrel
