// The process-wide mutation lock.
//
// Every operation that changes an index, or an object's attributes or index
// registrations, holds this lock for its whole native part: attribute
// assignment (from the first index update until the new value is in the
// attribute map), add_object, add_object_many, reduce, rebase and union_with.
// It is always taken with the GIL released and never held while waiting for
// the GIL. Queries and attribute reads never take it, so they run in parallel
// with each other and with the one writer.
//
// Why one lock: per-object locks nested across objects deadlock on mutual
// references (a.x = b and b.y = a at once) and self-references; a single writer
// also makes each assignment atomic with respect to other writers, so indexes
// and attribute maps never disagree.
//
// Lock order: mutation lock, then an object's `indexes` (leaf, short), an
// object's `attributes` (leaf, short), an engine's query_maps, ids, items, the
// parts of a value index, outer engines before nested ones; the interner's
// writer mutex innermost. Object locks are never held while another object's
// lock is taken.
#pragma once

#include "sync/mutex.h"

namespace kavrel {

struct MutationToken {};
Mutex<MutationToken>& MUTATION_LOCK();

}  // namespace kavrel
