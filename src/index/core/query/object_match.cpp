// The getattr-chain walk of cut links.
#include "index/core/query/object_match.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/core/query/query.h"
#include "index/indexable.h"

namespace kavrel {

using Op = QueryExpr::Op;

namespace {

// Exact numeric order of two numbers, neither a NaN: <0, 0, >0.
int numeric_order(const PyValue& a, const PyValue& b) {
  const NumKey ka = numeric_key(a), kb = numeric_key(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  // Same key: an inexact big int lies above its key.
  const bool ia = a.is_inexact_number(), ib = b.is_inexact_number();
  if (ia && ib) return compare_big(a.as_big(), b.as_big());
  // Equal keys with one inexact side: the exact number equals the key and the inexact one lies
  // above it, so the inexact side is the greater.
  return ia ? 1 : ib ? -1 : 0;
}

// Guards numeric_order(), which needs two numbers that are not NaN. A NaN on either side therefore
// fails equality and every range.
bool comparable(const PyValue& stored, const PyValue& operand) {
  return stored.is_number() && !stored.is_nan() && operand.is_number() && !operand.is_nan();
}

// The operand's kind picks the rule. Numbers compare across kinds, so a stored float 2.0 equals
// the integer 2, while strings and booleans match only their own kind.
bool equals(const PyValue& stored, const PyValue& operand) {
  switch (operand.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::BigInt:
      return comparable(stored, operand) && numeric_order(stored, operand) == 0;
    case ValueKind::Str:
      return stored.kind() == ValueKind::Str && stored.as_str().view() == operand.as_str().view();
    case ValueKind::Bool:
      return stored.kind() == ValueKind::Bool && stored.as_bool() == operand.as_bool();
    case ValueKind::Ind:
      // Objects are equal only when they are the same Python object; their attributes are not
      // compared.
      return stored.kind() == ValueKind::Ind &&
             stored.as_ind().python_handle.get() == operand.as_ind().python_handle.get();
    case ValueKind::Keyed:
      return stored.kind() == ValueKind::Keyed && stored.as_keyed().key == operand.as_keyed().key;
    default:
      return false;
  }
}

// Reduces each comparable pair to -1, 0 or 1 before applying the operator. Pairs without a common
// order, such as a string and a number, fail all four operators, so a false Lt does not imply Ge.
bool in_order(const PyValue& stored, Op op, const PyValue& operand) {
  int order;
  if (stored.kind() == ValueKind::Str && operand.kind() == ValueKind::Str) {
    const int c = stored.as_str().view().compare(operand.as_str().view());
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else if (comparable(stored, operand)) {
    order = numeric_order(stored, operand);
  } else if (stored.kind() == ValueKind::Keyed && operand.kind() == ValueKind::Keyed &&
             operand.as_keyed().ordered() &&
             stored.as_keyed().family() == operand.as_keyed().family()) {
    const int c = stored.as_keyed().key.view().compare(operand.as_keyed().key.view());
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else {
    return false;
  }
  switch (op) {
    case Op::Gt:
      return order > 0;
    case Op::Ge:
      return order >= 0;
    case Op::Lt:
      return order < 0;
    case Op::Le:
      return order <= 0;
    default:
      return false;
  }
}

bool is_bytes(const PyValue& v) {
  return v.kind() == ValueKind::Keyed && v.as_keyed().family() == KeyFamily::Bytes;
}

bool string_match(const PyValue& stored, Op op, const PyValue& operand) {
  // Bytes support only the prefix match; with the other two operators they fail the string check
  // below. An empty stored bytes value does match an empty prefix, unlike an empty string.
  if (op == Op::StartsWi && is_bytes(operand))
    return is_bytes(stored) &&
           stored.as_keyed().key.view().starts_with(operand.as_keyed().key.view());
  if (stored.kind() != ValueKind::Str || operand.kind() != ValueKind::Str) return false;
  std::string_view s = stored.as_str().view(), v = operand.as_str().view();
  // The positional index holds no empty string: "" matches no string pattern.
  if (s.empty()) return false;
  switch (op) {
    case Op::StartsWi:
      return s.starts_with(v);
    case Op::EndsWi:
      return s.ends_with(v);
    default:
      // Contains lands here. An empty pattern is found at position 0, so it matches every
      // non-empty string.
      return s.find(v) != std::string_view::npos;
  }
}

// Calls f on every scalar of a value: containers flattened, a dict holds none.
template <class F>
bool any_atom(const PyValue& v, F&& f) {
  // Stops at the first scalar for which f returns true; an f that returns false throughout visits
  // them all. Recursion goes as deep as the containers are nested.
  if (v.kind() != ValueKind::Iterable) return f(v);
  const auto& elements = v.as_iterable().elements;
  if (!elements) return false;
  for (const PyValue& e : *elements)
    if (any_atom(e, f)) return true;
  return false;
}

bool read_attribute(const IndexableData& object, uint32_t attribute, PyValue& out) {
  auto map = object.attributes->lock(kAttributesPoison);
  const AttributeEntry* e = map->find(attribute);
  if (!e) return false;
  // Copied while the guard is still held, because the entry belongs to the locked map. When the
  // attribute is absent, `out` keeps its former value.
  out = e->value();
  return true;
}

}  // namespace

bool atom_matches(const PyValue& stored, const QueryExpr& e) {
  switch (e.op) {
    case Op::Eq:
      return equals(stored, e.values[0]);
    case Op::In:
      for (const PyValue& v : e.values)
        if (equals(stored, v)) return true;
      return false;
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
      return in_order(stored, e.op, e.values[0]);
    case Op::Bt:
      // Both ends are included: with bounds 3 and 5, a stored 5 passes Ge 3 and Le 5. Reversed
      // bounds match nothing.
      return in_order(stored, Op::Ge, e.values[0]) && in_order(stored, Op::Le, e.values[1]);
    case Op::StartsWi:
    case Op::EndsWi:
    case Op::Contains:
      return string_match(stored, e.op, e.values[0]);
    default:
      return false;
  }
}

// For the path a.b, the first round gathers the objects held in attribute a, and the second tests
// attribute b of each against the leaf.
bool object_matches(const StoredIndexable& object, const QueryExpr& e) {
  // One frontier of objects per path step, each object once per step; values
  // are copies, so they keep their objects alive without any lock held.
  std::vector<StoredIndexable> frontier{object};
  std::string_view rest = e.path.view();
  while (!frontier.empty()) {
    const PathStep step = path_step(rest);
    if (!step.attribute) return false;
    const bool last = !step.rest;
    const uint32_t attribute = *step.attribute;
    std::vector<StoredIndexable> next;
    // Fresh for each step, so an object reached through two links is read once, yet may return in
    // a later step. A self-reference followed by a.a needs that.
    std::unordered_set<const void*> seen;
    for (const StoredIndexable& o : frontier) {
      PyValue v;
      // A missing attribute rules out this object only; the others in the frontier may still
      // match.
      if (!read_attribute(*o.owned_handle, attribute, v)) continue;
      if (last) {
        if (any_atom(v, [&](const PyValue& a) { return atom_matches(a, e); })) return true;
        continue;
      }
      any_atom(v, [&](const PyValue& a) {
        if (a.kind() == ValueKind::Ind && seen.insert(a.as_ind().python_handle.get()).second)
          next.push_back(a.as_ind());
        // Returning false keeps the walk going, so every object in a container joins the next
        // frontier. Scalars that are not objects are dropped, having no attributes to follow.
        return false;
      });
    }
    // Must come before the next line, which dereferences a rest that the last step does not have.
    if (last) return false;
    rest = *step.rest;
    frontier = std::move(next);
  }
  // Reached when a step before the last one yields no objects to follow.
  return false;
}

}  // namespace kavrel
