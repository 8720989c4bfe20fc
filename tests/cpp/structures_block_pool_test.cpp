// BlockPool: blocks allocated in sequence sit side by side, freed blocks are
// reused, empty pages go back, and no block is ever handed out twice, from one
// thread or several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/block_pool.h"
#include "test_support.h"

namespace kavrel {
namespace {

uintptr_t address(void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

TEST(BlockPool, BlocksAllocatedInSequenceAreConsecutive) {
  for (size_t bytes : {1, 16, 48, 112, 128}) {
    BlockPool pool(bytes);
    ASSERT_EQ(pool.block_bytes() % BlockPool::kAlign, 0u);
    ASSERT_GE(pool.block_bytes(), bytes);
    std::vector<void*> blocks;
    for (size_t i = 0; i < pool.blocks_per_page(); ++i) blocks.push_back(pool.allocate());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(address(blocks[i]) % BlockPool::kAlign, 0u) << bytes;
      if (i) {
        EXPECT_EQ(address(blocks[i]) - address(blocks[i - 1]), pool.block_bytes()) << bytes;
      }
    }
    EXPECT_EQ(pool.page_count(), 1u);
    // The block after a full page comes from another page.
    void* next = pool.allocate();
    EXPECT_EQ(pool.page_count(), 2u);
    pool.free(next);
    for (void* b : blocks) pool.free(b);
  }
}

TEST(BlockPool, PagesOfAnySizeHoldTheirBlocksWithinThem) {
  // A pool for huge pages works the same whether or not the system grants them.
  for (auto [page_bytes, huge] : {std::pair{size_t{16384}, false},
                                  {BlockPool::kPageBytes, false},
                                  {BlockPool::kHugePageBytes, true}}) {
    BlockPool pool(4500, page_bytes, huge);
    ASSERT_EQ(pool.page_bytes(), page_bytes);
    std::vector<void*> blocks;
    for (size_t i = 0; i < 2 * pool.blocks_per_page() + 1; ++i) {
      blocks.push_back(pool.allocate());
      // Written whole: a block past its page's end would be caught by the
      // address sanitizer, or corrupt the next page's header.
      std::memset(blocks.back(), 0xAB, pool.block_bytes());
    }
    EXPECT_EQ(pool.page_count(), 3u);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uintptr_t page = address(blocks[i]) & ~(uintptr_t{page_bytes} - 1);
      EXPECT_LE(address(blocks[i]) + pool.block_bytes(), page + page_bytes) << page_bytes;
    }
    for (void* b : blocks) pool.free(b);
    EXPECT_EQ(pool.page_count(), 1u);
  }
  EXPECT_THROW(BlockPool(16, 3000), std::bad_alloc);
  EXPECT_THROW(BlockPool(16, 4096 + 16), std::bad_alloc);
  EXPECT_THROW(BlockPool(3000, 4096), std::bad_alloc);
}

TEST(BlockPool, FreedBlocksAreReusedBeforeUnusedOnes) {
  BlockPool pool(32);
  void* a = pool.allocate();
  void* b = pool.allocate();
  void* c = pool.allocate();
  pool.free(a);
  pool.free(c);
  EXPECT_EQ(pool.allocate(), c);
  EXPECT_EQ(pool.allocate(), a);
  EXPECT_EQ(address(pool.allocate()), address(c) + pool.block_bytes());
  EXPECT_EQ(pool.blocks_in_use(), 4u);
  (void)b;
}

TEST(BlockPool, EmptyPagesGoBackButTheOneAllocatedFrom) {
  BlockPool pool(64);
  const size_t per_page = pool.blocks_per_page();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 5 * per_page + 3; ++i) blocks.push_back(pool.allocate());
  EXPECT_EQ(pool.page_count(), 6u);
  // Freeing in an order unrelated to the allocations' empties pages one by
  // one, in no particular order.
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  const size_t half = blocks.size() / 2;
  for (size_t i = 0; i < half; ++i) pool.free(blocks[i]);
  EXPECT_EQ(pool.blocks_in_use(), blocks.size() - half);
  // Pages still holding a block stay; the rest went back.
  std::set<uintptr_t> holding;
  for (size_t i = half; i < blocks.size(); ++i)
    holding.insert(address(blocks[i]) & ~(uintptr_t{pool.page_bytes()} - 1));
  EXPECT_LE(pool.page_count(), holding.size() + 1);
  for (size_t i = half; i < blocks.size(); ++i) pool.free(blocks[i]);
  EXPECT_EQ(pool.blocks_in_use(), 0u);
  EXPECT_EQ(pool.page_count(), 1u);
  // A page with room is allocated from again before a new one is made.
  std::vector<void*> again;
  for (size_t i = 0; i < per_page; ++i) again.push_back(pool.allocate());
  EXPECT_EQ(pool.page_count(), 1u);
  for (void* b : again) pool.free(b);
}

TEST(BlockPool, PartlyUsedPagesAreFilledBeforeNewOnes) {
  BlockPool pool(16);
  const size_t per_page = pool.blocks_per_page();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 3 * per_page; ++i) blocks.push_back(pool.allocate());
  // One block freed in each of the first two pages: the next two allocations
  // take those, not a fourth page.
  pool.free(blocks[0]);
  pool.free(blocks[per_page]);
  std::set<void*> got = {pool.allocate(), pool.allocate()};
  EXPECT_EQ(got, (std::set<void*>{blocks[0], blocks[per_page]}));
  EXPECT_EQ(pool.page_count(), 3u);
  for (void* b : blocks) pool.free(b);
  EXPECT_EQ(pool.page_count(), 1u);
}

TEST(BlockPool, ThreadsNeverShareABlock) {
  BlockPool pool(48);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  test_support::run_with_deadline(std::chrono::seconds(120), [&] {
    std::vector<std::thread> threads;
    std::vector<int> faults(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        std::vector<unsigned char*> mine;
        for (int r = 0; r < kRounds; ++r) {
          if (mine.empty() || random() % 3 != 0) {
            auto* b = static_cast<unsigned char*>(pool.allocate());
            std::memset(b, t + 1, pool.block_bytes());
            mine.push_back(b);
          } else {
            size_t at = random() % mine.size();
            unsigned char* b = mine[at];
            // A block handed to another thread meanwhile would hold its mark.
            for (size_t i = 0; i < pool.block_bytes(); ++i) faults[t] += b[i] != t + 1;
            mine[at] = mine.back();
            mine.pop_back();
            pool.free(b);
          }
        }
        for (unsigned char* b : mine) {
          for (size_t i = 0; i < pool.block_bytes(); ++i) faults[t] += b[i] != t + 1;
          pool.free(b);
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << t;
  });
  EXPECT_EQ(pool.blocks_in_use(), 0u);
  EXPECT_EQ(pool.page_count(), 1u);
}

}  // namespace
}  // namespace kavrel
