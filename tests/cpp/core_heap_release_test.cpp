// heap_release_due: hand-backs come once the bulk operations since the last one
// reach the bound, or a smaller count once the interval has passed, never more
// than once per bound however many threads record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/heap_release.h"

namespace kavrel {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
static_assert(kHeapReleaseIntervalNs <= kSecond);

// Whatever earlier records left, the count starts from zero after this, with
// a hand-back dated `now`.
void start_count(int64_t now) {
  EXPECT_TRUE(heap_release_due_at(kHeapReleaseObjects, now));
}

TEST(HeapRelease, DueOnceTheOperationsSinceTheLastReachTheBound) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's heap is handed back";
#endif
  const int64_t t = 1000 * kSecond;
  start_count(t);
  EXPECT_FALSE(heap_release_due_at(0, t));
  EXPECT_FALSE(heap_release_due_at(kHeapReleaseObjects - 2, t + 1));
  EXPECT_FALSE(heap_release_due_at(1, t + 2));
  EXPECT_TRUE(heap_release_due_at(1, t + 3));
  // Counted from zero again: what came before the hand-back is not carried.
  EXPECT_FALSE(heap_release_due_at(kHeapReleaseObjects - 1, t + 4));
  EXPECT_TRUE(heap_release_due_at(1, t + 5));
  // One operation over many bounds' worth of objects hands back once.
  EXPECT_TRUE(heap_release_due_at(5 * kHeapReleaseObjects, t + 6));
  EXPECT_FALSE(heap_release_due_at(1, t + 7));
  release_free_heap();
}

TEST(HeapRelease, SmallerCountsAreDueOnceTheIntervalHasPassed) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's heap is handed back";
#endif
  const int64_t t = 2000 * kSecond;
  start_count(t);
  // Within the interval, only the bound makes a hand-back due.
  EXPECT_FALSE(heap_release_due_at(kHeapReleaseMinObjects, t + kHeapReleaseIntervalNs - 1));
  // Once it has passed, the count so far is enough...
  EXPECT_TRUE(heap_release_due_at(0, t + kHeapReleaseIntervalNs));
  // ...and the interval runs from that hand-back.
  const int64_t u = t + kHeapReleaseIntervalNs;
  EXPECT_FALSE(heap_release_due_at(kHeapReleaseMinObjects, u + kHeapReleaseIntervalNs / 2));
  // Below the smaller count, no time makes it due.
  start_count(u);
  EXPECT_FALSE(heap_release_due_at(kHeapReleaseMinObjects - 1, u + 100 * kSecond));
  EXPECT_TRUE(heap_release_due_at(1, u + 100 * kSecond));
  // The bound still counts as before.
  EXPECT_FALSE(heap_release_due_at(kHeapReleaseObjects - 1, u + 100 * kSecond + 1));
  EXPECT_TRUE(heap_release_due_at(1, u + 100 * kSecond + 2));
}

TEST(HeapRelease, ConcurrentRecordsHandBackAtMostOncePerBound) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's heap is handed back";
#endif
  // Every record at the time of the last hand-back: only the bound counts.
  const int64_t now = 3000 * kSecond;
  start_count(now);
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
        if (heap_release_due_at(kObjects, now)) due.fetch_add(1);
    });
  for (std::thread& t : threads) t.join();
  // Each hand-back takes a whole bound's worth of records with it; the first
  // thread to see the bound reached finds the count still there.
  EXPECT_GE(due.load(), 1u);
  EXPECT_LE(due.load(), kBounds);
}

}  // namespace
}  // namespace kavrel
