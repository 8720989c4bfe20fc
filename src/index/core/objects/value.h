// PyValue: one attribute value or query operand, classified once.
//
// Guarantees:
//  - `obj` holds the source object of a value built from Python, except in the
//    values an attribute map builds for engines from what it holds unboxed,
//    which engines key by payload alone (AttributeEntry::value()).
//  - `hash` is computed at classification and never recomputed; equal values
//    have equal hashes (the variant code is hashed, so 1, 1.0 and True differ).
//  - Copies share every reference-counted part (source object, long strings,
//    container elements, indexable handles) and need neither the GIL nor any
//    lock; the last copy to go releases the Python references (queued when the
//    GIL is not held).
//  - Container values carry their elements, classified recursively with the GIL
//    held at classification, so engine code never reads a container itself
//    (a tuple of exact scalars, which never changes, is the one exception: an
//    attribute map holds it alone and its elements are read from it when an
//    engine needs them, see attribute_map.h).
// Neither this header nor value.cpp (hashing, equality, debug text) needs the
// interpreter: engine code handles values without it. Classification and
// conversion back to Python are in value_py.h / value_py.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "index/core/objects/object_ref.h"
#include "index/core/structures/numeric_order.h"
#include "index/core/structures/small_string.h"

namespace kavrel {

struct IndexableData;
class PyValue;

enum class IterableKind : uint8_t { List, Dict, Tuple, Set };

struct IterableValue {
  IterableKind kind;
  // Every element is exactly an int, float, str or bool: no element
  // holds a reference the garbage collector follows, so its traversal skips
  // them. (Beside `kind`, where it costs no room.)
  bool scalar_elements = false;
  py::SharedPyRef container;
  // Elements in container order (set: iteration order at classification); empty
  // for Dict, which records nothing.
  std::shared_ptr<const std::vector<PyValue>> elements;
};

struct StoredIndexable {
  py::SharedPyRef python_handle;
  // A copy of the object's native part that shares its index list and attribute
  // map and does not own the identifier.
  std::shared_ptr<IndexableData> native_part;
  uint32_t id() const;
};

struct UnknownValue {};

// Values Python compares only within their own family, each family ordered
// (or not) on its own. The key's first byte is the family; the bytes after it
// compare (as unsigned bytes) as Python orders the values of that family, and
// equal keys mean equal values:
//   None          nothing else (None equals only None; unordered)
//   Enum          the member's address (an enum member without a value type
//                 equals only itself; unordered). The value holds the member,
//                 so an address in an index always names a live member.
//   Bytes         the bytes themselves
//   Date          proleptic ordinal, 4 bytes
//   DateTime      ordinal, 4 bytes; microsecond of the day, 5 bytes (naive)
//   DateTimeAware UTC microseconds from the ordinal epoch + 2^63, 8 bytes
//   Time          microsecond of the day, 5 bytes (naive)
//   TimeAware     microsecond of the day minus the UTC offset + 2^63, 8 bytes
//   TimeDelta     days + 2^31, 4 bytes; microsecond of the day, 5 bytes
// Naive and aware datetimes (and times) are separate families: Python never
// finds them equal and refuses to order them; a date is never a datetime.
enum class KeyFamily : uint8_t {
  None = 1,
  Enum,
  Bytes,
  Date,
  DateTime,
  DateTimeAware,
  Time,
  TimeAware,
  TimeDelta
};

struct KeyedValue {
  SmallString key;
  static KeyedValue none() {
    const char family = static_cast<char>(KeyFamily::None);
    return KeyedValue{SmallString(std::string_view(&family, 1))};
  }
  KeyFamily family() const { return static_cast<KeyFamily>(key.view()[0]); }
  // Ranges (gt, bt, ...) apply within the family.
  bool ordered() const { return family() != KeyFamily::None && family() != KeyFamily::Enum; }
};

// Variant order is the declaration order Int, Float, Str, Bool, Iterable, Ind,
// Unknown, BigInt, Keyed; the hash's variant code is index() + 1.
using CastValue = std::variant<int64_t, double, SmallString, bool, IterableValue, StoredIndexable,
                               UnknownValue, BigIntValue, KeyedValue>;

enum class ValueKind : uint8_t { Int = 1, Float, Str, Bool, Iterable, Ind, Unknown, BigInt, Keyed };

// One classified attribute value or query operand, read without the interpreter (a historical
// name).
class PyValue {
 public:
  PyValue() : primitave(UnknownValue{}), hash(0) {}
  PyValue(py::SharedPyRef obj, CastValue primitave);

  ValueKind kind() const { return static_cast<ValueKind>(primitave.index() + 1); }
  uint64_t cached_hash() const { return hash; }
  bool operator==(const PyValue& other) const;

  bool is_number() const {
    return kind() == ValueKind::Int || kind() == ValueKind::Float || kind() == ValueKind::BigInt;
  }
  bool is_nan() const;
  // A big int whose numeric key is below it (value indexes record it exactly).
  bool is_inexact_number() const {
    return kind() == ValueKind::BigInt && !std::get<BigIntValue>(primitave).exact;
  }
  // The payload of a value of that kind; std::bad_variant_access when the
  // value is of another kind (callers check kind() first).
  int64_t as_int() const { return std::get<int64_t>(primitave); }
  double as_float() const { return std::get<double>(primitave); }
  const SmallString& as_str() const { return std::get<SmallString>(primitave); }
  bool as_bool() const { return std::get<bool>(primitave); }
  const IterableValue& as_iterable() const { return std::get<IterableValue>(primitave); }
  const StoredIndexable& as_ind() const { return std::get<StoredIndexable>(primitave); }
  const BigIntValue& as_big() const { return std::get<BigIntValue>(primitave); }
  const KeyedValue& as_keyed() const { return std::get<KeyedValue>(primitave); }

  // The debug text shown inside query reprs:
  // PyValue { obj: Some(Py(0x...)), primitave: Int(5), hash: 123 }
  // Throws std::bad_alloc.
  std::string debug_text() const;

  py::SharedPyRef obj;
  CastValue primitave;
  uint64_t hash;
};

// The variant hash: FxHasher32 over the payload words then the variant code.
// The ordered key of a number (Int, Float or BigInt); does not throw.
NumKey numeric_key(const PyValue& v);

uint64_t hash_cast_value(const CastValue& v, const void* iterable_identity);

// `s` quoted and escaped as in the debug text ("a\"b", "\u{301}"). Throws
// std::bad_alloc.
std::string debug_quote(std::string_view utf8);

// Whether a code point from U+0080 up is printable, for debug text. The
// binding layer installs the interpreter's own test.
using PrintableTest = bool (*)(uint32_t code_point);
void set_printable_test(PrintableTest test) noexcept;

}  // namespace kavrel
