// Bitmap: chunked ascending reads and intersection counts, against std::set.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "index/core/structures/bitmap.h"

namespace kavrel {
namespace {

// Every identifier of `b` above `last` (all when empty), read `chunk` at a
// time, each chunk resuming after the last identifier of the previous one. A
// chunk may hold fewer than `chunk`; only an empty one ends the walk.
std::vector<uint32_t> read_all(const Bitmap& b, size_t chunk,
                               std::optional<uint32_t> last = std::nullopt) {
  std::vector<uint32_t> out, buffer(chunk);
  while (size_t n = b.read_after(last, buffer.data(), chunk)) {
    EXPECT_LE(n, chunk);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    last = buffer[n - 1];
  }
  return out;
}

TEST(BitmapReadAfter, ChunkedReadsVisitEveryIdentifierOnceInOrder) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint32_t>> sets = {
      {},
      {0},
      {UINT32_MAX},
      {0, 1, 2, 65535, 65536, 65537, UINT32_MAX - 1, UINT32_MAX},
  };
  std::vector<uint32_t> dense, sparse;
  for (uint32_t i = 1; i < 200000; ++i)
    if (rng() % 3) dense.push_back(i);
  for (int i = 0; i < 3000; ++i) sparse.push_back(static_cast<uint32_t>(rng()));
  sets.push_back(dense);
  sets.push_back(sparse);
  for (const auto& ids : sets) {
    Bitmap b = Bitmap::from_ids(ids.data(), ids.size());
    std::set<uint32_t> model(ids.begin(), ids.end());
    std::vector<uint32_t> expected(model.begin(), model.end());
    for (size_t chunk : {1, 3, 256, 100000}) EXPECT_EQ(read_all(b, chunk), expected) << chunk;
  }
}

TEST(BitmapReadAfter, ResumesAfterAnIdentifierThatLeftMeanwhile) {
  Bitmap b{5, 10, 70000, 900000};
  uint32_t out[4];
  ASSERT_EQ(b.read_after(std::nullopt, out, 1), 1u);
  EXPECT_EQ(out[0], 5u);
  b.remove(5);
  b.remove(10);
  EXPECT_EQ(read_all(b, 4, 5u), (std::vector<uint32_t>{70000, 900000}));
  EXPECT_EQ(b.read_after(900000u, out, 4), 0u);
  EXPECT_EQ(b.read_after(UINT32_MAX, out, 4), 0u);
}

TEST(BitmapAndCardinality, CountsTheIntersection) {
  Bitmap a{1, 2, 3, 100000, 200000}, b{2, 3, 4, 200000};
  EXPECT_EQ(a.and_cardinality(b), 3u);
  EXPECT_EQ(a.and_cardinality(Bitmap()), 0u);
  EXPECT_EQ(Bitmap().and_cardinality(a), 0u);
}

TEST(BitmapAddUnsorted, AddsEveryIdentifierWhateverTheOrder) {
  // Sizes on both sides of the switch to the radix sort; identifiers small
  // (high digits shared), spread over all 32 bits, and repeated.
  struct Case {
    size_t n;
    uint32_t below;
  };
  for (Case c : std::vector<Case>{{0, 10},
                                  {7, 10},
                                  {600, 1000},
                                  {600, 300},
                                  {5000, 200000},
                                  {5000, UINT32_MAX},
                                  {20000, 2048}}) {
    std::mt19937 rng(static_cast<uint32_t>(c.n + c.below));
    std::vector<uint32_t> ids(c.n);
    for (uint32_t& id : ids) id = static_cast<uint32_t>(rng() % c.below);
    if (!ids.empty()) ids.back() = c.below - 1;
    const std::set<uint32_t> expected(ids.begin(), ids.end());
    Bitmap b{c.below / 2};
    b.add_unsorted(ids);
    std::set<uint32_t> want = expected;
    want.insert(c.below / 2);
    EXPECT_EQ(b.to_vector(), std::vector<uint32_t>(want.begin(), want.end()))
        << c.n << " below " << c.below;
  }
}

}  // namespace
}  // namespace kavrel
