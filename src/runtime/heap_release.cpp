#include "runtime/heap_release.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavrel {

namespace {
// Objects gone through by bulk operations since the last hand-back.
std::atomic<size_t> g_since_release{0};
// When the last hand-back was due; long before any clock reading at first.
std::atomic<int64_t> g_last_release_ns{INT64_MIN / 2};
}  // namespace

bool heap_release_due(size_t objects) noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return heap_release_due_at(objects,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

bool heap_release_due_at(size_t objects, int64_t now_ns) noexcept {
#if defined(__GLIBC__)
  auto due = [&](size_t count) {
    return count >= kHeapReleaseObjects ||
           (count >= kHeapReleaseMinObjects &&
            now_ns - g_last_release_ns.load(std::memory_order_relaxed) >= kHeapReleaseIntervalNs);
  };
  const size_t total = g_since_release.fetch_add(objects, std::memory_order_relaxed) + objects;
  if (!due(total)) return false;
  // Of the threads that saw a hand-back due, the one that takes the count
  // back to zero hands back; one that finds too little left (taken by another
  // thread's hand-back meanwhile) puts it back.
  const size_t taken = g_since_release.exchange(0, std::memory_order_relaxed);
  if (!due(taken)) {
    if (taken) g_since_release.fetch_add(taken, std::memory_order_relaxed);
    return false;
  }
  g_last_release_ns.store(now_ns, std::memory_order_relaxed);
  return true;
#else
  (void)objects;
  (void)now_ns;
  return false;
#endif
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kavrel
