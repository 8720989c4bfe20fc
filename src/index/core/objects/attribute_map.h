// AttributeMap: the attribute values of one Indexable, compactly.
//
// An entry is 8 bytes: one word holding the object's address in its low 48
// bits (user-space addresses fit them on every platform the module builds for;
// an address that does not is a fatal error) and, above it, the entry's form,
// the collector's mark and one byte of payload. For the exact built-in scalars
// (int within int64, float, bool, str) an entry holds only the object's
// reference (one plain strong reference, owned by the entry) and a bool's
// truth: such objects never change, so the payload engines need (the number,
// or the str object's own UTF-8 bytes and their length) is read from the
// object itself when a value is built, through the reader the binding layer
// installs, which needs no interpreter lock. Objects nothing is indexed by and
// None are held as the reference alone. Values of every other kind
// (containers, Indexables, big ints, scalars of other types such as enum
// members or NumPy numbers, ...) are held as one boxed PyValue, source object
// included. Engines see PyValues built from entries on demand (value()); the
// hash is computed then, not stored.
//
// Engines keep only the payload of the unboxed forms (a number, a copy of the
// text, an identifier in a set, a tuple's elements), never the object, so
// value() hands them none: an entry's reference is never shared, and needs no
// shared count. Readers that want the object (attribute reads, pickling) take
// it from object() with the GIL held.
//
// A tuple whose items are all exact ints (within int64), floats, bools or strs
// is held as its object alone (ScalarTuple): such a tuple and its items never
// change, so engines read the elements from it when they need them (through
// the reader the binding layer installs, which needs no interpreter lock) and
// an object in no index pays nothing for them.
//
// A str payload points into the str object the entry holds a reference to:
// str objects are immutable and keep their UTF-8 form for their lifetime, so
// the bytes are stable and readable without the interpreter's lock.
//
// Names: an entry does not say which attribute it holds. A map's attribute
// ids, in order, live in its layout (AttributeLayout): shared, immutable and
// never freed, one per sequence of ids that maps were given in that order, and
// found from the layout one id shorter through a transition (so the objects of
// a class that assigns its attributes in the same order all point at one
// layout, and a map pays 8 bytes per attribute). A map whose ids no shared
// layout may hold (past kMaxSharedWidth ids, past a layout's transition
// budget or the process's budget for shared layouts) keeps a layout of its
// own, which it changes in place. Removal keeps the order: the map moves to
// the shared layout of the remaining ids (made ahead by prepare_take(), so
// that the removal itself cannot fail), or removes the id from its own. A
// sequence of n ids costs its shared layouts about 2n^2 bytes once, whatever
// the number of maps on it; the budgets bound what odd programs (a fresh name
// per object) make of that.
//
// Storage: one block per map, none while it is empty: a header word (the
// layout and the capacity class), then the values, 8 bytes each, in a block of
// a multiple of 16 bytes. Capacities are every odd count up to 17, then eight
// classes per doubling (growth by an eighth), so a map costs 8 bytes per entry
// plus 8, and at most an eighth more, with no step anywhere. Blocks of up to
// kPooledClasses classes come from one pool per class, so the blocks of maps
// made one after another sit side by side (the collector reads them in that
// order) and a block freed by one object is reused by the next of its class.
// A layout of more than kSmallCapacity ids also keeps a position table: open
// addressing with linear probing, 4/3 slots per id of capacity, a slot of 1,
// 2 or 4 bytes by capacity.
//
// Guarantees: attribute ids are unique; iteration is in insertion order, and
// removal keeps the other entries' order. No locking of its own (the owner's
// lock or the GIL discipline protects it; see indexable.h): a shared layout
// never changes once published, and new transitions are published under the
// layouts' own lock (a leaf, sync/lock_order.h) and read without it. Pointers
// returned by find() are invalidated by put() and take(). A map is small
// (its lookups scan the ids) while its layout has room for at most
// kSmallCapacity ids (a shared layout: holds at most that many); debug text
// shows the form.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "index/core/objects/object_ref.h"
#include "index/core/objects/value.h"

namespace kavrel {

enum class EntryForm : uint8_t { Int, Float, Bool, Str, Unknown, Boxed, NoneValue, ScalarTuple };

// The elements of a tuple of exact scalars, in order, as classification would
// have built them but holding no object of their own: they are copies of the
// payloads (texts included), valid after the tuple is gone. Called on any
// thread, with or without the GIL; throws std::bad_alloc only. Installed once
// by the binding layer, before any ScalarTuple entry exists.
using ScalarTupleReader = std::shared_ptr<const std::vector<PyValue>> (*)(py::RawObject* tuple);
void set_scalar_tuple_reader(ScalarTupleReader reader) noexcept;

// The payload of an exact built-in int (within int64), float or str (whose
// UTF-8 form the object already holds). Called on any thread, with or without
// the GIL; never throws. Installed once by the binding layer, before any entry
// of those forms exists.
struct ScalarPayloadReader {
  int64_t (*int_value)(py::RawObject* obj) noexcept;
  double (*float_value)(py::RawObject* obj) noexcept;
  std::string_view (*str_utf8)(py::RawObject* obj) noexcept;
};
// `reader` must outlive every entry.
void set_scalar_payload_reader(const ScalarPayloadReader* reader) noexcept;

// Map blocks come from pools of their own (see AttributeMap).
// For the child of fork() (at_fork.h): the pools' locks and the layouts' lock,
// fresh.
void reset_entry_pools_in_forked_child();
// Pages the pools hold, for tests: at most one per pool (of
// AttributeMap::kPooledClasses) beyond what the maps alive use.
size_t entry_pool_pages();

class AttributeEntry {
 public:
  // The constructors taking `obj` steal one strong reference to it (null only
  // for a bool). The entry drops it through the release the binding layer
  // installs (see object_ref.h).
  // `obj` must be an exact int whose value fits int64.
  static AttributeEntry of_int(py::RawObject* obj);
  // `obj` must be an exact float.
  static AttributeEntry of_float(py::RawObject* obj);
  static AttributeEntry of_bool(py::RawObject* obj, bool v);
  // `obj` must be an exact str that holds its UTF-8 form.
  static AttributeEntry of_str(py::RawObject* obj);
  // `obj` must be a tuple the installed ScalarTupleReader can read.
  static AttributeEntry of_scalar_tuple(py::RawObject* obj);
  // Any classified value: held as its reference alone where the value needs
  // nothing else (bool, None, unknown) and the value is that reference's only
  // holder, everything else boxed (classification does not say whether a
  // number's object is of the exact built-in type). Throws std::bad_alloc (the
  // box). The other constructors do not throw.
  static AttributeEntry of_value(PyValue v);

  AttributeEntry(AttributeEntry&& other) noexcept : bits_(std::exchange(other.bits_, kMovedFrom)) {}
  AttributeEntry& operator=(AttributeEntry&& other) noexcept;
  AttributeEntry(const AttributeEntry&) = delete;
  AttributeEntry& operator=(const AttributeEntry&) = delete;
  ~AttributeEntry();

  EntryForm form() const { return static_cast<EntryForm>((bits_ >> kFormShift) & 7); }
  // Whether the stored object is one the garbage collector never tracks (an
  // exact int, float, str or bool), so that traversal passes the entry by
  // without reading the object. Set by the binding layer, which knows the type.
  bool object_untracked() const { return (bits_ & kUntracked) != 0; }
  void mark_object_untracked() { bits_ |= kUntracked; }
  // The stored object (a boxed value's source object).
  py::RawObject* object() const {
    return form() == EntryForm::Boxed ? box()->obj.get()
                                      : reinterpret_cast<py::RawObject*>(address());
  }
  // Payloads of the scalar forms. as_int, as_float and as_str read the object
  // through the installed ScalarPayloadReader (FatalError without one).
  int64_t as_int() const;
  double as_float() const;
  bool as_bool() const { return payload() != 0; }
  std::string_view as_str() const;
  // The boxed value, source object included.
  const PyValue& boxed() const { return *box(); }
  // For the collector: how many more references to object() the box holds
  // when they are all it holds that the collector follows; kVisitBox when the
  // box must be visited whole.
  static constexpr uint8_t kVisitBox = 0xFF;
  uint8_t boxed_object_references() const { return payload(); }

  // The value as engines see it: a boxed value whole, the other forms without
  // their object (see above). Needs neither the GIL nor any lock beyond what
  // keeps the entry in place. Throws std::bad_alloc, or FatalError when the
  // entry's form needs a reader that is not installed.
  PyValue value() const;

 private:
  // Bits 0-47: the address; 48-50: the form; 51: the collector's mark; 56-63:
  // the payload byte (a bool's truth, a box's reference count for the
  // collector).
  static constexpr int kFormShift = 48;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kFormShift) - 1;
  static constexpr uint64_t kUntracked = uint64_t{1} << 51;
  static constexpr int kPayloadShift = 56;
  // Owns nothing: a null object under the Unknown form.
  static constexpr uint64_t kMovedFrom = uint64_t{static_cast<uint8_t>(EntryForm::Unknown)}
                                         << kFormShift;

  explicit AttributeEntry(uint64_t bits) : bits_(bits) {}
  // Throws FatalError for an address past 48 bits.
  static AttributeEntry make(EntryForm form, const void* address, uint8_t payload = 0);
  uint64_t address() const { return bits_ & kAddressMask; }
  uint8_t payload() const { return static_cast<uint8_t>(bits_ >> kPayloadShift); }
  PyValue* box() const { return reinterpret_cast<PyValue*>(address()); }

  uint64_t bits_;
};

// The attribute ids of a map, in order, with their positions: see the header
// comment. A shared layout is never changed or freed once published; a map's
// own layout belongs to the map.
class AttributeLayout {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  uint32_t size() const { return size_; }
  uint32_t id_at(uint32_t i) const { return ids()[i]; }
  bool shared() const { return shared_; }
  // Whether lookups scan the ids (no position table).
  bool scans() const { return slots_ == 0; }
  // The position of `attr`, kAbsent when the layout does not hold it.
  uint32_t position(uint32_t attr) const;

 private:
  friend class AttributeMap;
  friend struct LayoutOps;

  const uint32_t* ids() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  uint32_t* ids() { return reinterpret_cast<uint32_t*>(this + 1); }
  const unsigned char* table() const {
    return reinterpret_cast<const unsigned char*>(ids() + capacity_);
  }
  // A slot in [0, slots) from the id's multiplicative hash, by the hash's
  // high bits (no power-of-two table size needed).
  static uint32_t first_slot(uint32_t attr, uint32_t slots) {
    return static_cast<uint32_t>((uint64_t{attr * 0x9E3779B1u} * slots) >> 32);
  }
  static uint32_t next_slot(uint32_t i, uint32_t slots) { return i + 1 == slots ? 0 : i + 1; }
  static uint32_t slot_at(const unsigned char* table, uint8_t width, uint32_t i) {
    switch (width) {
      case 1:
        return table[i];
      case 2: {
        uint16_t v;
        std::memcpy(&v, table + 2 * size_t{i}, 2);
        return v;
      }
      default: {
        uint32_t v;
        std::memcpy(&v, table + 4 * size_t{i}, 4);
        return v;
      }
    }
  }

  uint32_t size_ = 0;
  // Room for ids (a shared layout: exactly its size).
  uint32_t capacity_ = 0;
  // Slots of the position table; 0 when there is none.
  uint32_t slots_ = 0;
  // Bytes per slot: 1, 2 or 4 (positions are stored plus one; 0 is empty).
  uint8_t slot_bytes_ = 1;
  bool shared_ = false;
  // Shared layouts: the layout one id shorter, the layouts one id longer
  // (a list through next_), and the child last found, tried first. The list
  // grows under the layouts' lock; readers walk it without.
  const AttributeLayout* parent_ = nullptr;
  std::atomic<AttributeLayout*> first_child_{nullptr};
  std::atomic<AttributeLayout*> next_{nullptr};
  mutable std::atomic<AttributeLayout*> last_found_{nullptr};
  uint32_t children_ = 0;  // guarded by the layouts' lock
  // Followed by uint32_t ids[capacity_], then the position table.
};

class AttributeMap {
 public:
  static constexpr size_t kSmallCapacity = 8;
  // Capacity classes whose blocks come from pools: capacities up to 31
  // (blocks of up to 256 bytes). A pool page's alignment costs the heap about
  // the same whatever its blocks, so per block it is noticeable for larger
  // ones, which come from the C allocator.
  static constexpr size_t kPooledClasses = 24;
  // The widest layout that may be shared.
  static constexpr size_t kMaxSharedWidth = 256;

  AttributeMap() = default;
  AttributeMap(AttributeMap&& other) noexcept : entries_(other.entries_) {
    other.entries_ = nullptr;
  }
  AttributeMap& operator=(AttributeMap&& other) noexcept;
  AttributeMap(const AttributeMap&) = delete;
  AttributeMap& operator=(const AttributeMap&) = delete;
  ~AttributeMap();

  const AttributeEntry* find(uint32_t attr) const { return find_in(entries_, attr); }
  // Stores `entry` under `attr`, replacing the entry of the same attribute,
  // which is handed back for the caller to release where it chooses. Throws
  // std::bad_alloc and then leaves the map's entries as they were.
  std::optional<AttributeEntry> put(uint32_t attr, AttributeEntry&& entry);
  // A removal made ready: the layout the map moves to when an entry leaves it,
  // made ahead (where it is new) so that the removal itself cannot fail.
  // Valid until the map next changes; dropping it unused changes nothing.
  class Removal {
   public:
    Removal() = default;
    Removal(Removal&& other) noexcept
        : map_(std::exchange(other.map_, nullptr)),
          next_(other.next_),
          position_(other.position_),
          made_(std::exchange(other.made_, false)) {}
    Removal& operator=(Removal&&) = delete;
    ~Removal();
    // Whether the map holds the attribute.
    bool found() const { return map_ != nullptr; }

   private:
    friend class AttributeMap;
    const AttributeMap* map_ = nullptr;
    const AttributeLayout* next_ = nullptr;
    uint32_t position_ = 0;
    bool made_ = false;  // `next_` is a layout of the map's own, made here
  };
  // Prepares the removal of `attr` (not found when absent). Throws
  // std::bad_alloc (a layout for the remaining ids), changing nothing.
  Removal prepare_take(uint32_t attr) const;
  // Takes the prepared entry out (nothing when it was absent). Never throws.
  std::optional<AttributeEntry> take(Removal&& removal) noexcept;
  // Both steps at once: also throws what prepare_take() throws, and then
  // changes nothing.
  std::optional<AttributeEntry> take(uint32_t attr) { return take(prepare_take(attr)); }
  // Room for `n` entries in all (creation knows its attribute count). Throws
  // std::bad_alloc, changing nothing.
  void reserve(size_t n);

  size_t size() const { return size_of(entries_); }
  size_t capacity() const {
    return entries_ ? capacity_of_class(header_of(entries_).size_class()) : 0;
  }
  bool empty() const { return size() == 0; }
  bool is_small() const { return !entries_ || layout()->scans(); }
  // The entries in order; attr_at(i) is the id of begin()[i].
  const AttributeEntry* begin() const { return entries_; }
  const AttributeEntry* end() const { return entries_ + size(); }
  uint32_t attr_at(size_t i) const {
    return header_of(entries_).layout()->id_at(static_cast<uint32_t>(i));
  }
  // The layout (null while the map has no block).
  const AttributeLayout* layout() const {
    return entries_ ? header_of(entries_).layout() : nullptr;
  }
  // Bytes of the map's block, as allocated (0 while empty), and of the
  // layout when the map has one of its own.
  size_t block_bytes() const;
  // Checks the header, the layout's position table and the uniqueness of
  // ids; null when they hold, else what is wrong.
  const char* validate() const;

  // The same lookups from begin() alone, for readers that keep a copy of it
  // (an Indexable's read view) and so need not visit the map itself: the
  // header sits in front of the entries.
  static size_t size_of(const AttributeEntry* entries) {
    return entries ? header_of(entries).layout()->size() : 0;
  }
  // The layout of a non-null begin().
  static const AttributeLayout* layout_of(const AttributeEntry* entries) {
    return header_of(entries).layout();
  }
  static const AttributeEntry* find_in(const AttributeEntry* entries, uint32_t attr) {
    if (!entries) return nullptr;
    uint32_t i = header_of(entries).layout()->position(attr);
    return i == AttributeLayout::kAbsent ? nullptr : &entries[i];
  }

 private:
  // One word: the layout's address in the low 48 bits, the capacity class
  // (which names the pool of the block) in the top byte.
  struct Header {
    uint64_t bits;
    const AttributeLayout* layout() const {
      return reinterpret_cast<const AttributeLayout*>(bits & ((uint64_t{1} << 48) - 1));
    }
    uint8_t size_class() const { return static_cast<uint8_t>(bits >> 56); }
    void set_layout(const AttributeLayout* l) {
      bits = (bits & ~((uint64_t{1} << 48) - 1)) | reinterpret_cast<uintptr_t>(l);
    }
  };
  static_assert(sizeof(Header) == 8);
  // The entries a block of class `c` holds.
  static size_t capacity_of_class(size_t c);

  static const Header& header_of(const AttributeEntry* entries) {
    return *reinterpret_cast<const Header*>(reinterpret_cast<const char*>(entries) -
                                            sizeof(Header));
  }
  Header& header() const {
    return *reinterpret_cast<Header*>(reinterpret_cast<char*>(entries_) - sizeof(Header));
  }
  // Moves the entries to a block of the class holding at least `capacity`.
  void grow_to(size_t capacity);
  AttributeEntry* values() const { return const_cast<AttributeEntry*>(entries_); }

  // The first entry of the block (the header precedes it); null while empty.
  AttributeEntry* entries_ = nullptr;
};

inline uint32_t AttributeLayout::position(uint32_t attr) const {
  const uint32_t* id = ids();
  if (slots_ == 0) {
    for (uint32_t i = 0; i < size_; ++i)
      if (id[i] == attr) return i;
    return kAbsent;
  }
  const unsigned char* t = table();
  for (uint32_t i = first_slot(attr, slots_);; i = next_slot(i, slots_)) {
    uint32_t stored = slot_at(t, slot_bytes_, i);
    if (stored == 0) return kAbsent;
    if (id[stored - 1] == attr) return stored - 1;
  }
}

}  // namespace kavrel
