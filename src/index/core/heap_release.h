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

// The smallest bulk operation, in objects, after which free pages are handed
// back. Below it the temporaries are small, and the walk over the allocator's
// free blocks (tens of microseconds on a heap of gigabytes) would weigh on a
// program that adds many small batches.
inline constexpr size_t kHeapReleaseObjects = 4096;

// Hands the allocator's free pages back once a bulk operation over `objects`
// objects has finished, if `objects` is at least kHeapReleaseObjects. Takes
// the allocator's own locks (other threads' allocations wait meanwhile), so
// call it with no lock of this library and without the GIL. Does nothing with
// allocators other than glibc's. Never throws.
void release_heap_after_bulk(size_t objects) noexcept;

}  // namespace kavrel
