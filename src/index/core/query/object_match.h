// Leaf queries answered on single objects by reading their attribute maps: the
// getattr chain of a dotted path, evaluated natively.
//
// Nested engines index the objects reached through a path, one engine per path
// step. A link that would close a cycle (or go deeper than the nesting bound)
// is not indexed below its owner, since the expansion would never end; the
// value index records it as a cut link instead, and a dotted path that goes on
// through a cut link is answered here. Every step consumes one name of the
// path, so the walk ends on every cycle. The semantics are those of the value
// indexes: the same equality, order and string matches, containers flattened.
//
// Locks: each object's attribute map is held only while its value is copied;
// nothing is held across steps. No interpreter is needed.
#pragma once

#include "index/core/query/query_ops.h"
#include "index/value.h"

namespace kavrel {

// True when `stored` (a scalar, never a container) satisfies the leaf `e`
// (Eq, In, a range, Bt or a string match) the way the value indexes answer it.
bool atom_matches(const PyValue& stored, const QueryExpr& e);

// True when following e.path from `object` reaches a value satisfying `e`.
bool object_matches(const StoredIndexable& object, const QueryExpr& e);

}  // namespace kavrel
