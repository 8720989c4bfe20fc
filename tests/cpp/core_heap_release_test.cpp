// heap_release_due: hand-backs come once the bulk operations since the last one
// reach the bound, never more than once per bound however many threads record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "index/core/heap_release.h"

namespace kavrel {
namespace {

// Whatever earlier records left, the count starts from zero after this.
void start_count() {
  heap_release_due(kHeapReleaseObjects);
}

TEST(HeapRelease, DueOnceTheOperationsSinceTheLastReachTheBound) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's heap is handed back";
#endif
  start_count();
  EXPECT_FALSE(heap_release_due(0));
  EXPECT_FALSE(heap_release_due(kHeapReleaseObjects - 2));
  EXPECT_FALSE(heap_release_due(1));
  EXPECT_TRUE(heap_release_due(1));
  // Counted from zero again: what came before the hand-back is not carried.
  EXPECT_FALSE(heap_release_due(kHeapReleaseObjects - 1));
  EXPECT_TRUE(heap_release_due(1));
  // One operation over many bounds' worth of objects hands back once.
  EXPECT_TRUE(heap_release_due(5 * kHeapReleaseObjects));
  EXPECT_FALSE(heap_release_due(1));
  release_free_heap();
}

TEST(HeapRelease, ConcurrentRecordsHandBackAtMostOncePerBound) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's heap is handed back";
#endif
  start_count();
  constexpr size_t kThreads = 4;
  constexpr size_t kRecords = 1 << 14;
  constexpr size_t kObjects = 16;
  constexpr size_t kBounds = kThreads * kRecords * kObjects / kHeapReleaseObjects;
  static_assert(kBounds >= 2);
  std::atomic<size_t> due{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (size_t i = 0; i < kRecords; ++i)
        if (heap_release_due(kObjects)) due.fetch_add(1);
    });
  for (std::thread& t : threads) t.join();
  // Each hand-back takes a whole bound's worth of records with it; the first
  // thread to see the bound reached finds the count still there.
  EXPECT_GE(due.load(), 1u);
  EXPECT_LE(due.load(), kBounds);
}

}  // namespace
}  // namespace kavrel
