// Handing the C allocator's free pages back to the system after bulk work.
//
// Building value indexes for many objects at once (adding a batch, a union, a
// rebase) allocates temporaries in between the blocks the index keeps: each
// value index's batch of keys and its sorted copy, posting containers
// outgrown while they fill. A narrowing frees what the dropped objects' values
// occupied, among what the kept ones still use. Either way the freed blocks
// are holes inside the heap, and glibc's allocator keeps the pages of such
// holes resident: it gives memory back on its own only from the top of the
// heap. After a batch of 200,000 objects with seven attributes the holes held
// about a quarter of what the index had grown the process by; after narrowing
// such an index to one object in a hundred, about two thirds of it. The
// address ranges stay the allocator's; only their pages go, to be faulted in
// again when something is allocated there.
#pragma once

#include <cstddef>

namespace kavrel {

// Objects that bulk operations may go through between two hand-backs. A hand-
// back costs about a millisecond on a heap of a few hundred megabytes (a walk
// over the allocator's free blocks, a system call for each that spans whole
// pages, faults when those pages are used again), well under 1% of building
// the value indexes of this many objects. Counting across operations
// lets a program that adds many small batches hand back now and then instead
// of never or after each.
inline constexpr size_t kHeapReleaseObjects = 65536;

// Records a finished bulk operation over `objects` objects; true when the
// operations recorded since the last hand-back (this one included) reach
// kHeapReleaseObjects, which starts the count again. Always false with
// allocators other than glibc's. Thread-safe; never throws.
bool heap_release_due(size_t objects) noexcept;

// Hands the allocator's free pages back. Takes the allocator's own locks
// (other threads' allocations wait meanwhile), so call it with no lock of
// this library held and without the GIL. Does nothing with allocators other
// than glibc's. Never throws.
void release_free_heap() noexcept;

}  // namespace kavrel
