#include "index/core/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavrel {

void release_heap_after_bulk(size_t objects) noexcept {
  if (objects < kHeapReleaseObjects) return;
#if defined(__GLIBC__)
  // Walks every arena's free blocks and advises away the whole pages inside
  // them; the cost is proportional to the free blocks and to the pages given
  // back, not to what the heap holds.
  malloc_trim(0);
#endif
}

}  // namespace kavrel
