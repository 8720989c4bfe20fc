// AttributeMap: the attribute values of one Indexable, compactly.
//
// An entry is 16 bytes and holds its value directly. For the exact built-in
// scalars (int within int64, float, bool, str) it holds only the object's
// reference (one plain strong reference, owned by the entry) and what the
// object cannot give back by itself cheaply (a bool's truth, a str's UTF-8
// length): such objects never change, so the payload engines need (the
// number, or the address of the str object's own UTF-8 bytes) is read from the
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
// Storage: one block per map, none while it is empty: a header (size,
// capacity, the position table's shape), then the entries, then for maps of
// more than kSmallCapacity entries a position table: open addressing with
// linear probing, 4/3 slots per entry of capacity (at most three quarters
// full), a slot of 1, 2 or 4 bytes by capacity. So a map costs 16 bytes per
// entry plus 16 bytes, plus 1.34 (2.7 past 254 entries) bytes per entry past
// the small form, with no step
// anywhere: capacities are every count up to 16, then four classes per
// doubling (growth by a quarter). Blocks of up to kPooledClasses classes come
// from one pool per class, so the blocks of maps made one after another sit
// side by side (the collector reads them in that order) and a block freed by
// one object is reused by the next of its class.
//
// Guarantees: attribute ids are unique; iteration is in insertion order, and
// removal keeps the other entries' order. Up to kSmallCapacity entries are
// found by a linear scan; larger maps also keep the position table. No
// locking of its own (the owner's lock or the GIL discipline protects it; see
// indexable.h). Pointers returned by find() are invalidated by put() and
// take(). The map never reports itself small again once it has grown past
// kSmallCapacity (the capacity never shrinks; debug text shows the form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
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
  const char* (*str_utf8)(py::RawObject* obj) noexcept;
};
// `reader` must outlive every entry.
void set_scalar_payload_reader(const ScalarPayloadReader* reader) noexcept;

// Map blocks come from pools of their own (see AttributeMap).
// For the child of fork() (at_fork.h): the pools' locks, fresh.
void reset_entry_pools_in_forked_child();
// Pages the pools hold, for tests: at most one per pool (of
// AttributeMap::kPooledClasses) beyond what the maps alive use.
size_t entry_pool_pages();

class AttributeEntry {
 public:
  // The longest str held inline; longer ones are boxed.
  static constexpr size_t kMaxInlineStr = (size_t{1} << 24) - 1;

  // The constructors taking `obj` steal one strong reference to it (null only
  // for a bool). The entry drops it through the release the binding layer
  // installs (see object_ref.h).
  // `obj` must be an exact int whose value fits int64.
  static AttributeEntry of_int(uint32_t attr, py::RawObject* obj);
  // `obj` must be an exact float.
  static AttributeEntry of_float(uint32_t attr, py::RawObject* obj);
  static AttributeEntry of_bool(uint32_t attr, py::RawObject* obj, bool v);
  // `obj` must be an exact str that holds its UTF-8 form, of `utf8_size`
  // bytes, at most kMaxInlineStr.
  static AttributeEntry of_str(uint32_t attr, py::RawObject* obj, size_t utf8_size);
  // `obj` must be a tuple the installed ScalarTupleReader can read.
  static AttributeEntry of_scalar_tuple(uint32_t attr, py::RawObject* obj);
  // Any classified value: held as its reference alone where the value needs
  // nothing else (bool, None, unknown) and the value is that reference's only
  // holder, everything else boxed (classification does not say whether a
  // number's object is of the exact built-in type). Throws std::bad_alloc (the
  // box). The other constructors do not throw.
  static AttributeEntry of_value(uint32_t attr, PyValue v);

  AttributeEntry(AttributeEntry&& other) noexcept;
  AttributeEntry& operator=(AttributeEntry&& other) noexcept;
  AttributeEntry(const AttributeEntry&) = delete;
  AttributeEntry& operator=(const AttributeEntry&) = delete;
  ~AttributeEntry();

  uint32_t attr() const { return attr_; }
  EntryForm form() const { return static_cast<EntryForm>(form_ & kFormMask); }
  // Whether the stored object is one the garbage collector never tracks (an
  // exact int, float, str or bool), so that traversal passes the entry by
  // without reading the object. Set by the binding layer, which knows the type.
  bool object_untracked() const { return (form_ & kUntracked) != 0; }
  void mark_object_untracked() { form_ |= kUntracked; }
  // The stored object (a boxed value's source object).
  py::RawObject* object() const { return form() == EntryForm::Boxed ? box_->obj.get() : obj_; }
  // Payloads of the scalar forms. as_int, as_float and as_str read the object
  // through the installed ScalarPayloadReader (FatalError without one).
  int64_t as_int() const;
  double as_float() const;
  bool as_bool() const { return size_[0] != 0; }
  std::string_view as_str() const;
  // The boxed value, source object included.
  const PyValue& boxed() const { return *box_; }
  // For the collector: how many more references to object() the box holds
  // when they are all it holds that the collector follows; kVisitBox when the
  // box must be visited whole.
  static constexpr uint8_t kVisitBox = 0xFF;
  uint8_t boxed_object_references() const { return size_[0]; }

  // The value as engines see it: a boxed value whole, the other forms without
  // their object (see above). Needs neither the GIL nor any lock beyond what
  // keeps the entry in place. Throws std::bad_alloc, or FatalError when the
  // entry's form needs a reader that is not installed.
  PyValue value() const;

 private:
  static constexpr uint8_t kFormMask = 0x7F;
  static constexpr uint8_t kUntracked = 0x80;

  AttributeEntry(uint32_t attr, EntryForm form, py::RawObject* obj = nullptr)
      : obj_(obj), attr_(attr), form_(static_cast<uint8_t>(form)) {}
  size_t str_size() const {
    return size_t{size_[0]} | (size_t{size_[1]} << 8) | (size_t{size_[2]} << 16);
  }

  // Boxed: `box_` (owned), whose value holds the object's reference. Every
  // other form: `obj_`, the entry's own strong reference (or null).
  union {
    py::RawObject* obj_;
    PyValue* box_;
  };
  uint32_t attr_;
  uint8_t form_;  // an EntryForm, with kUntracked
  // Str: the UTF-8 length, little-endian. Bool: [0] is the value. Boxed: [0]
  // is boxed_object_references().
  uint8_t size_[3] = {0, 0, 0};
};

class AttributeMap {
 public:
  static constexpr size_t kSmallCapacity = 8;
  // Capacity classes whose blocks come from pools: capacities up to 224.
  static constexpr size_t kPooledClasses = 32;

  AttributeMap() = default;
  AttributeMap(AttributeMap&& other) noexcept : entries_(other.entries_) {
    other.entries_ = nullptr;
  }
  AttributeMap& operator=(AttributeMap&& other) noexcept;
  AttributeMap(const AttributeMap&) = delete;
  AttributeMap& operator=(const AttributeMap&) = delete;
  ~AttributeMap();

  const AttributeEntry* find(uint32_t attr) const { return find_in(entries_, attr); }
  // Stores `entry`, replacing the entry of the same attribute, which is handed
  // back for the caller to release where it chooses. Throws std::bad_alloc
  // and then leaves the map as it was.
  std::optional<AttributeEntry> put(AttributeEntry&& entry);
  // Takes the entry of `attr` out (nothing when absent). Never throws.
  std::optional<AttributeEntry> take(uint32_t attr) noexcept;
  // Room for `n` entries in all (creation knows its attribute count). Throws
  // std::bad_alloc, changing nothing.
  void reserve(size_t n);

  size_t size() const { return size_of(entries_); }
  size_t capacity() const { return entries_ ? header_of(entries_).capacity : 0; }
  bool empty() const { return size() == 0; }
  bool is_small() const { return capacity() <= kSmallCapacity; }
  const AttributeEntry* begin() const { return entries_; }
  const AttributeEntry* end() const { return entries_ + size(); }
  // Bytes of the map's block, as allocated (0 while empty).
  size_t block_bytes() const;
  // Checks the header, the position table and the uniqueness of ids; null
  // when they hold, else what is wrong.
  const char* validate() const;

  // The same lookups from begin() alone, for readers that keep a copy of it
  // (an Indexable's read view) and so need not visit the map itself: the
  // header sits in front of the entries.
  static size_t size_of(const AttributeEntry* entries) {
    return entries ? header_of(entries).size : 0;
  }
  static const AttributeEntry* find_in(const AttributeEntry* entries, uint32_t attr);

 private:
  struct Header {
    uint32_t size;
    uint32_t capacity;
    // Slots of the position table; 0 when there is none.
    uint32_t slots;
    // Bytes per slot: 1, 2 or 4 (positions are stored plus one; 0 is empty).
    uint8_t slot_bytes;
    // The capacity class, which names the pool of the block.
    uint8_t size_class;
    uint16_t unused;
  };
  static_assert(sizeof(Header) == 16);

  static const Header& header_of(const AttributeEntry* entries) {
    return *reinterpret_cast<const Header*>(reinterpret_cast<const char*>(entries) -
                                            sizeof(Header));
  }
  Header& header() const {
    return *reinterpret_cast<Header*>(reinterpret_cast<char*>(entries_) - sizeof(Header));
  }
  static const unsigned char* table_of(const AttributeEntry* entries) {
    return reinterpret_cast<const unsigned char*>(entries + header_of(entries).capacity);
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
  // Moves the entries to a block of the class holding at least `capacity`.
  void grow_to(size_t capacity);
  // Fills the position table from the entries.
  void index_positions() noexcept;
  void insert_position(uint32_t attr, uint32_t position) noexcept;

  // The first entry of the block (the header precedes it); null while empty.
  AttributeEntry* entries_ = nullptr;
};

inline const AttributeEntry* AttributeMap::find_in(const AttributeEntry* entries, uint32_t attr) {
  if (!entries) return nullptr;
  const Header& h = header_of(entries);
  if (h.slots == 0) {
    for (uint32_t i = 0; i < h.size; ++i)
      if (entries[i].attr() == attr) return &entries[i];
    return nullptr;
  }
  const unsigned char* table = table_of(entries);
  for (uint32_t i = first_slot(attr, h.slots);; i = next_slot(i, h.slots)) {
    uint32_t stored = slot_at(table, h.slot_bytes, i);
    if (stored == 0) return nullptr;
    if (entries[stored - 1].attr() == attr) return &entries[stored - 1];
  }
}

}  // namespace kavrel
