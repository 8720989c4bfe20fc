// order_by_keys against a stable comparison sort of the same positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index/core/structures/radix_order.h"

namespace kavrel {
namespace {

// Each case fills a key array from its generator, orders the positions 0 to n - 1 by key with
// std::stable_sort, and expects order_by_keys to return the same vector of positions. Because the
// reference is stable, equal keys must keep their positions in ascending order: "all equal"
// expects 0, 1, 2 up to 2999.
TEST(RadixOrder, MatchesAStableComparisonSort) {
  std::mt19937_64 rng(12345);
  struct Case {
    const char* name;
    size_t n;
    std::function<uint64_t(size_t)> key;
  };
  const Case cases[] = {
      {"empty", 0, [](size_t) { return uint64_t{0}; }},
      {"one", 1, [](size_t) { return uint64_t{7}; }},
      {"ascending", 5000, [](size_t i) { return uint64_t{i} * 3; }},
      {"descending", 5000, [](size_t i) { return ~uint64_t{i}; }},
      {"all equal", 3000, [](size_t) { return uint64_t{42}; }},
      {"few, shuffled", 100, [&](size_t) { return rng() % 10; }},
      {"many repeats", 20000, [&](size_t) { return rng() % 300; }},
      {"near unique, full width", 20000, [&](size_t) { return rng(); }},
      {"only the top bits differ", 4000, [&](size_t) { return (rng() % 16) << 60; }},
      {"only the low bits differ", 4000,
       [&](size_t) { return (uint64_t{0xABC} << 40) | (rng() % 5000); }},
      {"ascending but one", 3000, [](size_t i) { return i == 1500 ? uint64_t{0} : uint64_t{i}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> keys(c.n);
    // The keys are drawn once and stored, so both sorts see the same values. Generators that
    // capture rng share one sequence, so adding or reordering cases changes the random keys of
    // later ones.
    for (size_t i = 0; i < c.n; ++i) keys[i] = c.key(i);
    std::vector<uint32_t> expected(c.n);
    std::iota(expected.begin(), expected.end(), uint32_t{0});
    std::stable_sort(expected.begin(), expected.end(),
                     [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(order_by_keys(keys.data(), keys.size()), expected);
  }
}

}  // namespace
}  // namespace kavrel
