// HybridHashmap: the inline-to-table switch, replacement and iteration order.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/hybrid_hashmap.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::numbered;

using StrMap = HybridHashmap<uint32_t, std::string>;

// A vector preserves the visiting order and any repeated visit, which a map or set would hide. The
// tests compare order for the small form, and counts and keys for the table form.
std::vector<std::pair<uint32_t, std::string>> entries(const StrMap& map) {
  std::vector<std::pair<uint32_t, std::string>> out;
  map.for_each([&](const uint32_t& k, const std::string& v) { out.emplace_back(k, v); });
  return out;
}

TEST(HybridHashmap, EightKeysStayInlineAndTheNinthSwitchesToATable) {
  StrMap map;
  EXPECT_TRUE(map.is_small());
  EXPECT_TRUE(map.empty());
  for (uint32_t k = 1; k <= 8; ++k) map.insert(k * 10, numbered("v", k));
  EXPECT_TRUE(map.is_small());
  EXPECT_EQ(map.size(), 8u);

  map.insert(90, "v9");
  EXPECT_FALSE(map.is_small());
  EXPECT_EQ(map.size(), 9u);
  for (uint32_t k = 1; k <= 9; ++k) {
    const std::string* v = map.get(k * 10);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(*v, numbered("v", k));
  }
  EXPECT_EQ(map.get(5), nullptr);

  // Growing on never makes it small again.
  for (uint32_t k = 100; k < 200; ++k) map.insert(k, "x");
  EXPECT_FALSE(map.is_small());
  // Keys 100 to 199 are all new, so the count is 9 + 100. Key 40, read next, was stored inline, so
  // finding it shows that its value outlived both the switch and the later growth.
  EXPECT_EQ(map.size(), 109u);
  EXPECT_EQ(*map.get(40), "v4");
}

TEST(HybridHashmap, ReinsertingAKeyKeepsTheCountInBothForms) {
  StrMap map;
  map.insert(3, "old");
  map.insert(3, "new");
  EXPECT_TRUE(map.is_small());
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.get(3), "new");

  // Eight distinct keys fill the array; re-inserting one of them is not a 9th key.
  for (uint32_t k = 4; k <= 10; ++k) map.insert(k, "k");
  // Keys 3 to 10 occupy all eight slots, so insert has to look for the key before it treats the
  // array as full; otherwise this call would switch to a table.
  map.insert(10, "again");
  EXPECT_TRUE(map.is_small());
  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(*map.get(10), "again");

  map.insert(11, "ninth");
  map.insert(3, "newest");
  map.insert(11, "ninth again");
  EXPECT_FALSE(map.is_small());
  EXPECT_EQ(map.size(), 9u);
  EXPECT_EQ(*map.get(3), "newest");
  EXPECT_EQ(*map.get(11), "ninth again");
}

TEST(HybridHashmap, ReplaceHandsBackThePreviousValue) {
  StrMap map;
  EXPECT_EQ(map.replace(1, "a"), std::nullopt);
  EXPECT_EQ(map.replace(1, "b"), std::optional<std::string>("a"));
  EXPECT_EQ(*map.get(1), "b");
  // With key 1 these make nine keys, so the switch happens inside replace() at k = 9, which must
  // still report that there was no previous value.
  for (uint32_t k = 2; k <= 9; ++k) EXPECT_EQ(map.replace(k, "n"), std::nullopt);
  ASSERT_FALSE(map.is_small());
  EXPECT_EQ(map.replace(1, "c"), std::optional<std::string>("b"));
  EXPECT_EQ(map.replace(9, "m"), std::optional<std::string>("n"));
  EXPECT_EQ(map.replace(50, "z"), std::nullopt);
  EXPECT_EQ(*map.get(1), "c");
  EXPECT_EQ(map.size(), 10u);
}

TEST(HybridHashmap, InsertReleasesThePreviousValueAndTheSwitchMovesValues) {
  using PtrMap = HybridHashmap<uint32_t, std::shared_ptr<int>>;
  PtrMap map;
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  // Moving the pointer in leaves the map as its only owner, so watch expires exactly when the map
  // lets go of the value.
  map.insert(7, std::move(first));
  map.insert(7, std::make_shared<int>(2));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(**map.get(7), 2);

  auto kept = map.replace(7, std::make_shared<int>(3));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(**kept, 2);
  EXPECT_EQ(kept->use_count(), 1);  // the map no longer holds it

  std::vector<std::weak_ptr<int>> held;
  for (uint32_t k = 0; k < 8; ++k) {
    // Key 7 already holds a value from above. The other seven bring the map to exactly eight
    // entries, so key 8 is the ninth and causes the switch.
    if (k == 7) continue;
    auto v = std::make_shared<int>(static_cast<int>(k));
    held.push_back(v);
    map.insert(k, std::move(v));
  }
  map.insert(8, std::make_shared<int>(8));  // switch
  ASSERT_FALSE(map.is_small());
  // The weak pointers add nothing to the count: 2 would mean a copy left behind in the old
  // storage, 0 a value lost on the way.
  for (const auto& w : held) EXPECT_EQ(w.use_count(), 1);  // moved, not copied or lost
  EXPECT_EQ(**map.get(3), 3);
}

TEST(HybridHashmap, SmallFormIteratesInInsertionOrderAndTableFormVisitsEachEntryOnce) {
  StrMap map;
  map.insert(5, "e");
  map.insert(1, "a");
  map.insert(9, "i");
  map.insert(3, "c");
  map.insert(1, "A");  // replacement keeps the original position
  using Entries = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(entries(map), (Entries{{5, "e"}, {1, "A"}, {9, "i"}, {3, "c"}}));

  for (uint32_t k = 20; k < 30; ++k) map.insert(k, "t");
  ASSERT_FALSE(map.is_small());
  auto all = entries(map);
  std::set<uint32_t> keys;
  for (const auto& [k, v] : all) keys.insert(k);
  // Four early keys and ten from 20 to 29 make 14. Both sizes are needed: if one entry were
  // visited twice and another missed, only the set would come out smaller.
  EXPECT_EQ(all.size(), 14u);
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_TRUE(keys.count(9) && keys.count(29));
}

TEST(HybridHashmap, RemoveHandsBackTheValueAndKeepsTheOthersInOrder) {
  for (uint32_t n : {5u, 12u}) {  // small form, then table form
    StrMap map;
    for (uint32_t k = 1; k <= n; ++k) map.insert(k, numbered("v", k));
    EXPECT_EQ(map.remove(3), std::optional<std::string>("v3")) << n;
    EXPECT_EQ(map.remove(3), std::nullopt) << n;
    EXPECT_EQ(map.remove(99), std::nullopt) << n;
    EXPECT_EQ(map.size(), n - 1) << n;
    EXPECT_EQ(map.get(3), nullptr) << n;
    std::set<uint32_t> keys;
    for (const auto& [k, v] : entries(map)) {
      EXPECT_EQ(v, numbered("v", k));
      keys.insert(k);
    }
    EXPECT_EQ(keys.size(), n - 1) << n;
    if (n <= StrMap::kSmallCapacity) {
      // With n = 5 the entries left are 1, 2, 4, 5, so index 2 holds key 4. Filling the gap with
      // the last entry would put 5 there.
      EXPECT_EQ(entries(map).front().first, 1u);
      EXPECT_EQ(entries(map)[2].first, 4u);  // order kept after the gap
    }
    map.insert(3, "again");
    EXPECT_EQ(*map.get(3), "again");
  }
}

// Much of this check happens at compile time: a form that default-constructed its values would not
// build with Boxed. Twelve keys take the map through both forms.
TEST(HybridHashmap, ValuesNeedNoDefaultConstructor) {
  struct Boxed {
    explicit Boxed(int v) : value(v) {}
    int value;
  };
  HybridHashmap<uint32_t, Boxed> map;
  for (uint32_t k = 0; k < 12; ++k) map.insert(k, Boxed(static_cast<int>(k) * 2));
  EXPECT_EQ(map.get(11)->value, 22);
  const auto& cmap = map;
  EXPECT_EQ(cmap.get(4)->value, 8);
}

TEST(HybridKeyHash, ThirtyTwoBitKeysUseTheMultiplyRotateHasher) {
  // Independent statement of the hasher: k * 0x93d765dd mod 2^32, rotated left 15.
  auto expected = [](uint32_t k) {
    uint32_t x = k * 0x93d765ddu;
    // Both shifts work on 32 bits before the cast, so bits pushed out on the left come back only
    // through the right shift, and the upper half of a 64-bit size_t stays zero.
    return static_cast<size_t>((x << 15) | (x >> 17));
  };
  HybridKeyHash<uint32_t> hash;
  // The edge keys can be worked by hand: the multiplier is odd, so 0x80000000 multiplied by it is
  // 0x80000000 again, and the rotation moves that one bit to give 0x4000.
  for (uint32_t k : {0u, 1u, 2u, 1000u, 0x80000000u, 0xffffffffu}) {
    EXPECT_EQ(hash(k), expected(k)) << k;
  }
  EXPECT_EQ(hash(1), size_t{0xb2eec9ebu});  // 0x93d765dd rotated left by 15, worked by hand
}

}  // namespace
}  // namespace kavrel
