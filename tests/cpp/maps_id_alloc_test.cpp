// Identifier allocator: reuse order, exhaustion without wrap-around, and
// uniqueness of live ids under concurrent allocate/free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/core/objects/id_alloc.h"
#include "sync/fatal_error.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::parallelize;
using test_support::run_with_deadline;

// Empties the free list and moves the counter for one test, and puts both back
// afterwards, so other tests in the same process keep allocating normally.
class IsolatedAllocator {
 public:
  // After this the next allocation returns `counter` itself: with 5, allocate_id() gives 5 and
  // leaves the counter at 6.
  explicit IsolatedAllocator(uint32_t counter) {
    // The list has to be emptied as well, because allocation takes freed ids before it touches the
    // counter.
    saved_free_ = std::exchange(*free_id_list().lock(), {});
    saved_counter_ = test_hooks::set_id_counter_for_tests(counter);
  }
  ~IsolatedAllocator() {
    // The assignment below overwrites whatever the test left on the list, so ids from its
    // temporary range do not reach later tests.
    test_hooks::set_id_counter_for_tests(saved_counter_);
    *free_id_list().lock() = std::move(saved_free_);
  }

 private:
  std::vector<uint32_t> saved_free_;
  uint32_t saved_counter_;
};

// Zero can mark exhaustion because it is never a valid id. Only OverflowFailure is turned into 0;
// any other exception still propagates.
uint32_t allocate_or_zero() {
  try {
    return allocate_id();
  } catch (const OverflowFailure&) {
    return 0;
  }
}

TEST(IdAlloc, FreedIdsAreReusedMostRecentFirst) {
  // Runs on the shared allocator, whose list may already hold ids, so the checks compare ids with
  // each other and not with fixed values.
  uint32_t a = allocate_id();
  uint32_t b = allocate_id();
  uint32_t c = allocate_id();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  free_id(a);
  free_id(c);
  // The list is last in, first out: a was freed before c, so c returns first and then a.
  EXPECT_EQ(allocate_id(), c);
  EXPECT_EQ(allocate_id(), a);
  uint32_t d = allocate_id();
  EXPECT_NE(d, a);
  EXPECT_NE(d, b);
  EXPECT_NE(d, c);
  // All four are live here, so each is freed exactly once.
  for (uint32_t id : {a, b, c, d}) free_id(id);
}

TEST(IdAlloc, ZeroIsNeverGivenBackOrHandedOut) {
  IsolatedAllocator isolated(5);
  // If 0 were stored, the next allocation would pop it instead of taking 5 from the counter.
  free_id(0);
  EXPECT_TRUE(free_id_list().lock()->empty());
  EXPECT_EQ(allocate_id(), 5u);
  EXPECT_EQ(GLOBAL_ID_COUNTER.load(), 6u);
}

TEST(IdAlloc, ExhaustionRaisesOverflowWithoutWrappingAndRecoversOnFree) {
  // Leaves exactly two ids, UINT32_MAX - 1 and UINT32_MAX.
  IsolatedAllocator isolated(UINT32_MAX - 1);
  EXPECT_EQ(allocate_id(), UINT32_MAX - 1);
  EXPECT_EQ(allocate_id(), UINT32_MAX);
  try {
    allocate_id();
    ADD_FAILURE() << "expected OverflowFailure";
  } catch (const OverflowFailure& e) {
    EXPECT_NE(std::string(e.what()).find("identifier space exhausted"), std::string::npos)
        << e.what();
  }
  // Still exhausted, still not wrapped: the next attempt fails the same way.
  EXPECT_THROW(allocate_id(), OverflowFailure);
  // The list must stay usable after a failed allocation, since the frees below go through the same
  // lock.
  EXPECT_FALSE(free_id_list().is_poisoned());

  // With the counter used up, the list is the only source, so one free pays for exactly one
  // allocation.
  free_id(UINT32_MAX - 1);
  EXPECT_EQ(allocate_id(), UINT32_MAX - 1);
  EXPECT_THROW(allocate_id(), OverflowFailure);
  free_id(17);
  free_id(UINT32_MAX);
  EXPECT_EQ(allocate_id(), UINT32_MAX);
  EXPECT_EQ(allocate_id(), 17u);
  EXPECT_THROW(allocate_id(), OverflowFailure);
}

TEST(IdAlloc, ContendedTailOfTheCounterHandsOutEachLastIdExactlyOnce) {
  constexpr uint32_t kLeft = 1000;  // ids UINT32_MAX - kLeft .. UINT32_MAX remain
  constexpr int kThreads = 8;
  IsolatedAllocator isolated(UINT32_MAX - kLeft);
  std::vector<std::vector<uint32_t>> got(kThreads);
  run_with_deadline(std::chrono::seconds(60), [&] {
    parallelize(kThreads, [&](int t) {
      // The zero that ends this loop is not recorded, so the zeros counted later come only from
      // the 100 extra attempts.
      for (uint32_t id; (id = allocate_or_zero()) != 0;) got[t].push_back(id);
      // Once exhausted, further attempts keep failing.
      for (int i = 0; i < 100; ++i) got[t].push_back(allocate_or_zero());
    });
  });
  std::unordered_set<uint32_t> all;
  size_t zeros = 0;
  for (const auto& ids : got) {
    for (uint32_t id : ids) {
      if (id == 0) {
        ++zeros;
        continue;
      }
      // A wrapped counter would hand out small ids, which this bound catches.
      EXPECT_GE(id, UINT32_MAX - kLeft);
      EXPECT_TRUE(all.insert(id).second) << "id " << id << " handed out twice";
    }
  }
  // Both ends of the range count, hence 1001 ids for kLeft = 1000.
  EXPECT_EQ(all.size(), size_t{kLeft} + 1);
  EXPECT_EQ(zeros, size_t{100} * kThreads);
}

TEST(IdAlloc, ConcurrentAllocateAndFreeNeverHandOutALiveIdTwice) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::mutex live_mutex;
  std::unordered_set<uint32_t> live;
  std::atomic<int> duplicates{0};
  std::atomic<int> zeros{0};
  run_with_deadline(std::chrono::seconds(120), [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Fixed seeds repeat each thread's sequence of draws, though not the interleaving between
        // threads.
        std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1);
        std::vector<uint32_t> mine;
        for (int r = 0; r < kRounds; ++r) {
          // About two draws in three allocate, so the held set tends to grow. The empty check also
          // keeps the modulo below from dividing by zero.
          if (mine.empty() || rng() % 3 != 0) {
            uint32_t id = allocate_id();
            if (id == 0) zeros.fetch_add(1);
            {
              std::lock_guard<std::mutex> g(live_mutex);
              // An id is in `live` only while a thread holds it, so a failed insert means two
              // holders at once.
              if (!live.insert(id).second) duplicates.fetch_add(1);
            }
            mine.push_back(id);
          } else {
            size_t pick = rng() % mine.size();
            uint32_t id = mine[pick];
            // Removes in constant time by moving the last element into the gap; order in `mine`
            // does not matter.
            mine[pick] = mine.back();
            mine.pop_back();
            {
              // Leaves the live set before it is given back, so a reuse by
              // another thread is never mistaken for a duplicate.
              std::lock_guard<std::mutex> g(live_mutex);
              live.erase(id);
            }
            free_id(id);
          }
        }
        // Returns the leftovers in the same erase-then-free order, which is what lets `live` end
        // up empty.
        for (uint32_t id : mine) {
          {
            std::lock_guard<std::mutex> g(live_mutex);
            live.erase(id);
          }
          free_id(id);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(zeros.load(), 0);
  EXPECT_TRUE(live.empty());
}

}  // namespace
}  // namespace kavrel
