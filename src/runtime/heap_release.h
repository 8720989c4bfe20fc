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
#include <cstdint>

namespace kavrel {

// Objects that bulk operations may go through between two hand-backs. A hand-
// back costs about a millisecond on a heap of a few hundred megabytes (a walk
// over the allocator's free blocks, a system call for each that spans whole
// pages, faults when those pages are used again), well under 1% of building
// the value indexes of this many objects. Counting across operations
// lets a program that adds many small batches hand back now and then instead
// of never or after each.
inline constexpr size_t kHeapReleaseObjects = 65536;
// A smaller count is handed back too once kHeapReleaseInterval has passed
// since the last hand-back: a program that adds a batch now and then would
// otherwise keep its temporaries' pages until the count reaches the bound,
// which may be never. A hand-back at most once per interval costs a
// millisecond a second at worst, however small the batches.
inline constexpr size_t kHeapReleaseMinObjects = 4096;
inline constexpr int64_t kHeapReleaseIntervalNs = 1'000'000'000;

// Records a finished bulk operation over `objects` objects; true when a hand-
// back is due: the operations recorded since the last one (this one included)
// reach kHeapReleaseObjects, or reach kHeapReleaseMinObjects at least
// kHeapReleaseInterval after the last one (the first of a process counts as
// long after). A true result starts the count again and dates the hand-back.
// Always false with allocators other than glibc's. Thread-safe: records that
// reach the bound at once hand back once. Never throws.
bool heap_release_due(size_t objects) noexcept;
// The same at time `now_ns` of a monotonic clock (the nanoseconds of
// std::chrono::steady_clock for heap_release_due()).
bool heap_release_due_at(size_t objects, int64_t now_ns) noexcept;

// Hands the allocator's free pages back. Takes the allocator's own locks
// (other threads' allocations wait meanwhile), so call it with no lock of
// this library held and, where a wait of a millisecond matters, without the
// GIL. Does nothing with allocators other than glibc's. Never throws.
void release_free_heap() noexcept;

}  // namespace kavrel
