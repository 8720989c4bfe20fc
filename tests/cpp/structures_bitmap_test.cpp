// Bitmap: chunked ascending reads and intersection counts, against std::set.
#include <gtest/gtest.h>

#include <algorithm>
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
    // A visit that stops reads the least identifiers only; the bounds agree.
    for (size_t wanted : {size_t(1), size_t(5), expected.size() + 1}) {
      std::vector<uint32_t> got;
      b.for_each_while([&](uint32_t id) {
        got.push_back(id);
        return got.size() < wanted;
      });
      std::vector<uint32_t> prefix = expected;
      prefix.resize(std::min(wanted, prefix.size()));
      EXPECT_EQ(got, prefix) << wanted;
    }
    EXPECT_EQ(b.minimum(), expected.empty() ? std::nullopt : std::optional(expected.front()));
    EXPECT_EQ(b.maximum(), expected.empty() ? std::nullopt : std::optional(expected.back()));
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

TEST(BitmapSpans, OnlyAnUnbrokenRunCoveringTheOtherSet) {
  Bitmap run;
  for (uint32_t id = 65530; id < 200000; ++id) run.add(id);  // across containers
  Bitmap holed = run;
  holed.remove(100000);
  struct Case {
    Bitmap outer, inner;
    bool spans;
  };
  const Bitmap empty;
  for (const Case& c : std::vector<Case>{{run, Bitmap{65530, 100000, 199999}, true},
                                         {run, Bitmap{65529, 100000}, false},
                                         {run, Bitmap{100000, 200000}, false},
                                         {run, Bitmap(), true},
                                         {holed, Bitmap{65530, 199999}, false},
                                         {holed, Bitmap{100000}, false},
                                         {empty, Bitmap(), true},
                                         {empty, Bitmap{1}, false},
                                         {Bitmap{7}, Bitmap{7}, true},
                                         {Bitmap{7, 9}, Bitmap{7}, false}}) {
    EXPECT_EQ(c.outer.spans(c.inner), c.spans) << c.inner.cardinality();
    if (!c.inner.is_empty()) {
      EXPECT_EQ(c.outer.spans_range(*c.inner.to_vector().begin(), *c.inner.maximum()), c.spans)
          << c.inner.cardinality();
    }
    // Spanning is a sufficient test of inclusion.
    if (c.spans) {
      EXPECT_EQ(Bitmap::and_of(c.outer, c.inner), c.inner);
    }
  }
}

TEST(BitmapAddUnsorted, AddsEveryIdentifierWhateverTheOrder) {
  // add_ascending gets the same identifiers sorted, and must agree.
  // Sizes on both sides of the switch to linear time; identifiers small (high
  // digits shared), spread over all 32 bits (more containers than
  // identifiers), starting far from zero, and repeated; containers of a few
  // identifiers, of just up to and just over the largest array, and of many;
  // into an empty bitmap and into one holding an identifier already.
  struct Case {
    size_t n;
    uint32_t from, below;
    bool empty_before;
  };
  for (Case c : std::vector<Case>{{0, 0, 10, false},
                                  {7, 0, 10, false},
                                  {600, 0, 1000, false},
                                  {600, 0, 300, true},
                                  {5000, 0, 200000, false},
                                  {5000, 0, UINT32_MAX, false},
                                  {5000, 0, UINT32_MAX, true},
                                  {20000, 0, 2048, false},
                                  {20000, 0, 2000000, true},
                                  {20000, 7u << 16, (7u << 16) + 2000000, false},
                                  {4096, 3u << 16, (3u << 16) + 4096, true},
                                  {4097, 3u << 16, (3u << 16) + 4097, true},
                                  {300000, 0, 1u << 20, false},
                                  {300000, 0, 1u << 20, true},
                                  {1000, 0xFFFF0000u, UINT32_MAX, true}}) {
    std::mt19937 rng(static_cast<uint32_t>(c.n + c.below));
    std::vector<uint32_t> ids(c.n);
    const uint32_t width = c.below - c.from;
    if (c.n == width) {
      // Every identifier of the interval once (a container exactly full up to
      // its size), shuffled.
      for (size_t i = 0; i < c.n; ++i) ids[i] = c.from + static_cast<uint32_t>(i);
      std::shuffle(ids.begin(), ids.end(), rng);
    } else {
      for (uint32_t& id : ids) id = c.from + static_cast<uint32_t>(rng() % width);
      if (!ids.empty()) ids.back() = c.below - 1;
    }
    std::set<uint32_t> want(ids.begin(), ids.end());
    std::vector<uint32_t> ascending = ids;
    std::sort(ascending.begin(), ascending.end());
    Bitmap b, a;
    if (!c.empty_before) {
      b.add(c.from + width / 2);
      a.add(c.from + width / 2);
      want.insert(c.from + width / 2);
    }
    b.add_unsorted(ids);
    a.add_ascending(ascending);
    EXPECT_EQ(a.to_vector(), std::vector<uint32_t>(want.begin(), want.end()))
        << "ascending " << c.n << " in [" << c.from << ", " << c.below << ")";
    EXPECT_EQ(b.to_vector(), std::vector<uint32_t>(want.begin(), want.end()))
        << c.n << " in [" << c.from << ", " << c.below << ")";
    EXPECT_EQ(b.cardinality(), want.size());
    const char* reason = nullptr;
    EXPECT_TRUE(b.validate(&reason)) << reason;
  }
}

// Containers built from words: empty ones skipped, arrays up to the largest
// array size and bitsets beyond it, the first and last container keys; the
// result must be a well-formed bitmap that other operations accept.
TEST(CountBits, MatchesABitByBitCount) {
  std::mt19937_64 rng(99);
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{1024}}) {
    std::vector<uint64_t> words(n);
    for (uint64_t& w : words) {
      switch (rng() % 3) {
        case 0:
          w = 0;
          break;
        case 1:
          w = ~uint64_t{0};
          break;
        default:
          w = rng();
          break;
      }
    }
    uint64_t expected = 0;
    for (uint64_t w : words)
      for (int b = 0; b < 64; ++b) expected += (w >> b) & 1;
    EXPECT_EQ(count_bits(words.data(), n), expected) << n << " words";
  }
}

TEST(BitmapWordsBuilder, BuildsEachContainerFromItsWords) {
  std::mt19937_64 rng(4242);
  struct Container {
    uint16_t key;
    uint32_t bits;  // how many distinct bits to set
  };
  const std::vector<Container> plan = {{0, 1},     {1, 0},    {2, 4096},    {3, 4097},
                                       {9, 65536}, {300, 17}, {65535, 2000}};
  BitmapWordsBuilder builder;
  std::set<uint32_t> want;
  std::vector<uint64_t> words(BitmapWordsBuilder::kWords);
  for (const Container& c : plan) {
    std::fill(words.begin(), words.end(), 0);
    std::vector<uint32_t> lows(65536);
    for (uint32_t i = 0; i < lows.size(); ++i) lows[i] = i;
    std::shuffle(lows.begin(), lows.end(), rng);
    for (uint32_t i = 0; i < c.bits; ++i) {
      words[lows[i] / 64] |= uint64_t{1} << (lows[i] % 64);
      want.insert((uint32_t{c.key} << 16) | lows[i]);
    }
    builder.add_container(c.key, words.data());
  }
  Bitmap b = builder.build();
  EXPECT_EQ(b.to_vector(), std::vector<uint32_t>(want.begin(), want.end()));
  EXPECT_EQ(b.cardinality(), want.size());
  EXPECT_EQ(b.container_count(), plan.size() - 1);
  const char* reason = nullptr;
  EXPECT_TRUE(b.validate(&reason)) << reason;
  const Bitmap probe{0, 5, (2u << 16) + 7, (9u << 16) + 1, UINT32_MAX};
  std::vector<uint32_t> both;
  for (uint32_t id : probe.to_vector())
    if (want.count(id)) both.push_back(id);
  EXPECT_EQ(Bitmap::and_of(b, probe).to_vector(), both);
  EXPECT_TRUE(BitmapWordsBuilder().build().is_empty());
}

TEST(BitmapOrMany, UnitesAnyNumberOfSetsEmptyOnesIncluded) {
  // Both forms (borrowing the sets, taking them apart); no set, one, two
  // (merged one after the other) and several (merged at once), with empty sets
  // among them; sets of sparse containers whose union
  // stays sparse, and of containers that overflow into words only together;
  // overlapping sets; one set spread over all 32 bits.
  struct Case {
    std::vector<size_t> sizes;  // 0: an empty set
    uint32_t below;
  };
  for (const Case& c : std::vector<Case>{{{}, 1000},
                                         {{0}, 1000},
                                         {{500}, 1000},
                                         {{0, 3000}, 1u << 20},
                                         {{3000, 3000}, 1u << 20},
                                         {{3000, 0, 3000, 3000}, 1u << 20},
                                         {{2000, 2000, 2000, 2000, 2000, 2000}, 1u << 17},
                                         {{20000, 20000, 20000}, 2000000},
                                         {{60000, 60000, 60000, 60000}, 1u << 17},
                                         {{1000, 50, 1000}, UINT32_MAX}}) {
    std::mt19937 rng(static_cast<uint32_t>(c.sizes.size() * 7 + c.below));
    std::vector<Bitmap> sets(c.sizes.size());
    std::set<uint32_t> want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      for (size_t k = 0; k < c.sizes[i]; ++k) {
        const uint32_t id = static_cast<uint32_t>(rng() % c.below);
        sets[i].add(id);
        want.insert(id);
      }
    }
    std::vector<const Bitmap*> pointers;
    for (const Bitmap& s : sets) pointers.push_back(&s);
    const std::vector<Bitmap> before = sets;
    const Bitmap borrowed = Bitmap::or_many(pointers);
    const Bitmap owned = Bitmap::or_many(std::vector<Bitmap>(sets));
    for (size_t i = 0; i < sets.size(); ++i)
      EXPECT_EQ(sets[i].to_vector(), before[i].to_vector()) << "borrowed set " << i << " changed";
    for (const Bitmap* out : {&borrowed, &owned}) {
      EXPECT_EQ(out->to_vector(), std::vector<uint32_t>(want.begin(), want.end()))
          << c.sizes.size() << " sets below " << c.below << (out == &owned ? ", owned" : "");
      EXPECT_EQ(out->cardinality(), want.size());
      EXPECT_EQ(out->is_empty(), want.empty());
      const char* reason = nullptr;
      EXPECT_TRUE(out->validate(&reason)) << reason;
    }
  }
}

}  // namespace
}  // namespace kavrel
