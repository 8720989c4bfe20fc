// Ordering and aggregates read from the value indexes' own order.
//
// The order of values, fixed and the same for every call:
//   numbers (int, float, big ints, rationals) and bools, by numeric value
//     (False as 0, True as 1, as Python compares them); exact values among
//     numbers sharing a key, where a big int lies between two keys
//   strs, in code point order
//   the ordered keyed families, in family order: bytes, dates, naive
//     datetimes, aware datetimes, naive times, aware times, timedeltas
// Everything else has no place in it: NaN, None, enum members, objects,
// unknown values, and (for the ordering of objects) container values. Those
// objects, and the objects without the attribute, come after every ordered
// one, in identifier order, whatever the direction.
//
// Nothing here needs the interpreter: callers run it with the GIL released.
// Locks: the caller holds `query_maps` (and the engine's members) for
// reading; each value index part is read-held in rank order (numeric and
// boolean for the key column's ordering; boolean, numbers and inexact for a
// walk of numbers, with the container elements before inexact where the
// walk counts them; strings, then the elements; keyed alone), elements read
// whole and released before anything is emitted; the steps of a dotted path
// take their parts, of higher rank, while a walk holds those. Failures: std::bad_alloc, FatalError
// (a poisoned lock, a bitmap that cannot allocate).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/core/filtered_index.h"
#include "index/core/item_store.h"
#include "index/core/objects/value.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/small_string.h"

namespace kavrel {

// One distinct value of an attribute, with the members holding it.
struct ValueGroup {
  enum class Kind : uint8_t { Number, Bool, Str, Keyed };
  Kind kind = Kind::Number;
  NumKey number;  // Number, and Bool (the key of 0 or 1)
  bool truth = false;
  SmallString key;  // Str: the text; Keyed: the family key
  // Number: the exact value where the key lies below it.
  std::optional<BigIntValue> exact;
  Bitmap holders;
  // The value as a holder has it (the key alone does not tell an int from a
  // float, nor rebuild a date): read from the attribute map of an object
  // holding it under the path's last attribute, or from the container of an
  // object holding it as an element. Absent for strs and bools (their keys rebuild
  // them), and when the holder read changed its value meanwhile.
  std::optional<PyValue> element;
  // Set when this group is equal, in Python's order, to the one before it
  // (a bool and the number 0 or 1): the two are one place of the order.
  bool tied_with_previous = false;
};

// `items` is the engine's object store, read-held by the caller (after the
// members, before any value index part).
struct ValueScope {
  const QueryMaps& maps;
  const Bitmap& members;
  const ItemStore& items;
};

// The identifiers of `scope.members` ordered by their value of `path` (a
// name or a dotted path): ascending, or descending when `reverse`, members
// of equal value in identifier order, then the members with no ordered
// value, in identifier order. A member that a dotted path reaches through
// several objects takes the first place any of them gives. At most `limit`
// identifiers; a limited ordering stops walking the values once it has them,
// so its cost follows the limit and the keys passed, not the members.
std::vector<uint32_t> sorted_members(const ValueScope& scope, std::string_view path, bool reverse,
                                     uint64_t limit);

// The distinct ordered values of `path` among the members, in the order
// above (descending when `reverse`), with their holders; container elements
// count for the objects holding them. With `first_only`, only the first
// place of the order (a group and the groups tied with it).
std::vector<ValueGroup> value_groups(const ValueScope& scope, std::string_view path, bool reverse,
                                     bool first_only);

// The families of ordered values the value index of `path`'s last attribute
// holds (elements included): bit 0 numbers and bools, bit 1 strs, bit 1 +
// family for each keyed family. An object (a path step) that has none holds
// nothing. Used to refuse ranges whose bound compares with none of them.
uint32_t held_families(const QueryMaps& maps, std::string_view path);
// The bit of keyed family `f` in held_families.
constexpr uint32_t held_family_bit(KeyFamily f) {
  return uint32_t{1} << (1 + static_cast<uint32_t>(f));
}
// The family bit of a range bound, 0 when the bound orders with nothing.
uint32_t family_of(const PyValue& bound);
// The first group of family `bit` (as held_families numbers them), for a
// type name in an error message; nullopt when none.
std::optional<ValueGroup> first_of_family(const QueryMaps& maps, const ItemStore& items,
                                          std::string_view path, uint32_t bit);

}  // namespace kavrel
