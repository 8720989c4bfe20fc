// PyValue: one attribute value or query operand, classified once.
//
// Guarantees:
//  - `obj` always holds the source object of a value built from Python.
//  - `hash` is computed at classification and never recomputed; equal values
//    have equal hashes (the variant code is hashed, so 1, 1.0 and True differ).
//  - Copies share every reference-counted part (source object, long strings,
//    container elements, indexable handles) and need neither the GIL nor any
//    lock; the last copy to go releases the Python references (queued when the
//    GIL is not held).
//  - Container values carry their elements, classified recursively with the GIL
//    held at classification, so engine code never reads a container itself.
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

#include "index/core/object_ref.h"
#include "index/small_string.h"

namespace kavrel {

struct IndexableData;
class PyValue;

enum class IterableKind : uint8_t { List, Dict, Tuple, Set };

struct IterableValue {
  IterableKind kind;
  py::SharedPyRef container;
  // Elements in container order (set: iteration order at classification); empty
  // for Dict, which records nothing.
  std::shared_ptr<const std::vector<PyValue>> elements;
};

struct StoredIndexable {
  py::SharedPyRef python_handle;
  // A copy of the object's native part that shares its index list and attribute
  // map and does not own the identifier.
  std::shared_ptr<IndexableData> owned_handle;
  uint32_t id() const;
};

struct UnknownValue {};

// An int outside int64: the exact magnitude, and the numeric key (NumKey) of
// the largest key value not above the number, with whether it is the number
// itself. Only numbers of 65 bits or more can be inexact; those compare exactly
// through `magnitude` where keys tie.
struct BigIntValue {
  std::shared_ptr<const std::string> magnitude;  // |v| big-endian, no leading zero byte
  bool negative = false;
  bool exact = true;
  uint16_t key_hi = 0;
  uint64_t key_lo = 0;
};

// <0, 0, >0 as a compares with b, exactly.
int compare_big(const BigIntValue& a, const BigIntValue& b);

// Variant order is the declaration order Int, Float, Str, Bool, Iterable, Ind,
// Unknown, BigInt; the hash's variant code is index() + 1.
using CastValue = std::variant<int64_t, double, SmallString, bool, IterableValue, StoredIndexable,
                               UnknownValue, BigIntValue>;

enum class ValueKind : uint8_t { Int = 1, Float, Str, Bool, Iterable, Ind, Unknown, BigInt };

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
  int64_t as_int() const { return std::get<int64_t>(primitave); }
  double as_float() const { return std::get<double>(primitave); }
  const SmallString& as_str() const { return std::get<SmallString>(primitave); }
  bool as_bool() const { return std::get<bool>(primitave); }
  const IterableValue& as_iterable() const { return std::get<IterableValue>(primitave); }
  const StoredIndexable& as_ind() const { return std::get<StoredIndexable>(primitave); }
  const BigIntValue& as_big() const { return std::get<BigIntValue>(primitave); }

  // The debug text shown inside query reprs:
  // PyValue { obj: Some(Py(0x...)), primitave: Int(5), hash: 123 }
  std::string debug_text() const;

  py::SharedPyRef obj;
  CastValue primitave;
  uint64_t hash;
};

// The variant hash: FxHasher32 over the payload words then the variant code.
uint64_t hash_cast_value(const CastValue& v, const void* iterable_identity);

// `s` quoted and escaped as in the debug text ("a\"b", "\u{301}").
std::string debug_quote(std::string_view utf8);

// Whether a code point from U+0080 up is printable, for debug text. The
// binding layer installs the interpreter's own test.
using PrintableTest = bool (*)(uint32_t code_point);
void set_printable_test(PrintableTest test) noexcept;

}  // namespace kavrel
