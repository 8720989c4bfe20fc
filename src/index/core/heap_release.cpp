#include "index/core/heap_release.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavrel {

namespace {
// Objects gone through by bulk operations since the last hand-back.
std::atomic<size_t> g_since_release{0};
}  // namespace

bool heap_release_due(size_t objects) noexcept {
#if defined(__GLIBC__)
  const size_t total = g_since_release.fetch_add(objects, std::memory_order_relaxed) + objects;
  if (total < kHeapReleaseObjects) return false;
  // Of the threads that saw the count reach the bound, the one that takes it
  // back to zero hands back.
  return g_since_release.exchange(0, std::memory_order_relaxed) >= kHeapReleaseObjects;
#else
  (void)objects;
  return false;
#endif
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kavrel
