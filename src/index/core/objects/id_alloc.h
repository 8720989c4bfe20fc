// The process-wide object identifier allocator.
//
// Guarantees:
//  - allocate_id() never returns 0 and never returns an id that is live (handed
//    out and not yet given back with free_id).
//  - Given-back ids are reused first, most recently freed first; otherwise the
//    counter hands out 1, 2, ... up to 2^32 - 1 and never wraps.
//  - When every id is live, allocate_id() throws OverflowFailure (raised to
//    Python as OverflowError) and changes nothing; it succeeds again as soon as
//    an id is given back.
//  - free_id_list() is a leaf (sync/lock_order.h): nothing else is locked under it, and it is never
//    held while an exception leaves the allocator (so it is never poisoned by
//    the exhaustion path).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "sync/mutex.h"

namespace kavrel {

// The next identifier the counter hands out. Starts at 1. The value 0 means
// every counter identifier (1 .. 2^32 - 1) has been handed out; the counter
// never moves away from 0 on its own.
extern std::atomic<uint32_t> GLOBAL_ID_COUNTER;

// Identifiers given back, most recently freed last. Created on first use and
// never destroyed. The first call throws std::bad_alloc.
Mutex<std::vector<uint32_t>>& free_id_list();

// Throws OverflowFailure when every identifier is live (nothing changes then),
// FatalError when free_id_list() is poisoned.
uint32_t allocate_id();
// `n` identifiers at once, or none: when the space runs out part way, the ones
// taken are given back and OverflowFailure is thrown. (bad_alloc likewise;
// FatalError when free_id_list() is poisoned.)
std::vector<uint32_t> allocate_ids(size_t n);

// Gives `id` back for reuse. Must be an id from allocate_id() that is live;
// 0 is ignored (it is never handed out). Never throws: when the free list
// cannot grow (or free_id_list() is poisoned) the id is lost to reuse instead.
void free_id(uint32_t id) noexcept;
// Gives back every id of `ids` under one hold of free_id_list() (same contract as
// free_id for each). Never throws for a well-formed set, so owners may call it
// from destructors.
void free_ids(const Bitmap& ids) noexcept;

namespace test_hooks {
// Moves GLOBAL_ID_COUNTER (tests of exhaustion); returns its previous value.
// Does not throw.
uint32_t set_id_counter_for_tests(uint32_t value);
// Identifiers handed out and not given back (objects alive). Throws
// FatalError when free_id_list() is poisoned.
uint64_t live_id_count();
// Makes allocation fail (OverflowFailure) once `n` more identifiers have been
// handed out; a negative `n` turns the failure off. For tests of what a failed
// allocation leaves behind.
void fail_id_alloc_after(int64_t n);
}  // namespace test_hooks

}  // namespace kavrel
