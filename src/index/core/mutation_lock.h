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
// It ranks first among the native locks: every other lock is taken under it
// (sync/lock_order.h has the whole table). Since writers never overlap, code
// under it never re-checks a state "another writer" could have changed; only
// readers run beside it.
#pragma once

#include "sync/mutex.h"

namespace kavrel {

struct MutationToken {};
Mutex<MutationToken>& MUTATION_LOCK();

}  // namespace kavrel
