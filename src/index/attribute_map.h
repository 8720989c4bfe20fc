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
// Guarantees: attribute ids are unique; iteration is in insertion order, and
// removal keeps the other entries' order. Up to kSmallCapacity entries are
// found by a linear scan; larger maps also keep a position table. No locking of
// its own (the owner's lock or the GIL discipline protects it; see
// indexable.h). Pointers returned by find() are invalidated by put() and
// take(). The map never reports itself small again once it has grown past
// kSmallCapacity (debug text shows the form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/object_ref.h"
#include "index/value.h"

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

// Entry arrays of small maps come from pools of their own (see the source).
// For the child of fork() (at_fork.h): the pools' locks, fresh.
void reset_entry_pools_in_forked_child();
// Pages the pools hold, for tests: at most one per pool beyond what the maps
// alive use.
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

  AttributeMap() = default;
  AttributeMap(AttributeMap&& other) noexcept;
  AttributeMap& operator=(AttributeMap&& other) noexcept;
  AttributeMap(const AttributeMap&) = delete;
  AttributeMap& operator=(const AttributeMap&) = delete;
  ~AttributeMap();

  const AttributeEntry* find(uint32_t attr) const;
  // Stores `entry`, replacing the entry of the same attribute, which is handed
  // back for the caller to release where it chooses. Throws std::bad_alloc
  // and then leaves the map as it was.
  std::optional<AttributeEntry> put(AttributeEntry&& entry);
  // Takes the entry of `attr` out (nothing when absent). A large map rebuilds
  // its position table: std::bad_alloc then, with the entry already gone and
  // the table incomplete.
  std::optional<AttributeEntry> take(uint32_t attr);
  // Room for `n` entries in all (creation knows its attribute count). Throws
  // std::bad_alloc, changing nothing.
  void reserve(size_t n);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool is_small() const { return !positions_; }
  const AttributeEntry* begin() const { return entries_; }
  const AttributeEntry* end() const { return entries_ + size_; }

 private:
  void grow_to(size_t capacity);
  void index_positions();

  AttributeEntry* entries_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  // Positions by attribute id, kept from the moment the map first holds more
  // than kSmallCapacity entries (so also what tells the two forms apart).
  std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> positions_;
};

}  // namespace kavrel
