// Relation against a reference model (child -> set of holders) under random
// links and unlinks that move holder sets through all three forms.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "index/core/structures/relation/relation.h"
#include "structure_checks.h"

namespace kavrel {
namespace {

using Model = std::map<uint32_t, std::set<uint32_t>>;

// Compares per child, then in total, then link by link. The model must hold no child with an empty
// holder set, since its size is compared with child_count().
void expect_agrees(const Relation& r, const Model& m) {
  const char* reason = "";
  ASSERT_TRUE(r.validate(&reason)) << reason;
  uint64_t links = 0;
  for (const auto& [child, holders] : m) {
    links += holders.size();
    EXPECT_EQ(r.holder_count(child), holders.size());
    EXPECT_EQ(r.holders_of(Bitmap{child}).to_vector(),
              std::vector<uint32_t>(holders.begin(), holders.end()));
  }
  EXPECT_EQ(r.link_count(), links);
  EXPECT_EQ(r.child_count(), m.size());
  Model seen;
  // Collecting into sets would hide a link visited twice.
  r.for_each_link([&](uint32_t c, uint32_t h) { seen[c].insert(h); });
  EXPECT_EQ(seen, m);
}

TEST(Relation, AgreesWithModelThroughEveryForm) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    Relation r;
    Model m;
    // Few children with many holders (arrays and bitmaps), then many children.
    const uint32_t children = seed % 2 ? 5 : 3000;
    const uint32_t holders = seed % 2 ? 200 : 50;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t c = rng() % children + 1;
      const uint32_t h = rng() % holders;
      // Links are added with probability 70% for the first 10000 steps and 30% afterwards, so
      // holder sets grow and then shrink.
      const bool add = rng() % 100 < (step < 10000 ? 70 : 30);
      if (add) {
        // link() must report whether the link is new, as set insertion does; a repeated link gives
        // false.
        EXPECT_EQ(r.link(c, h), m[c].insert(h).second);
      } else {
        auto it = m.find(c);
        const bool had = it != m.end() && it->second.erase(h) == 1;
        // A child that loses its last holder leaves the model, or child_count() would no longer
        // match.
        if (it != m.end() && it->second.empty()) m.erase(it);
        EXPECT_EQ(r.unlink(c, h), had);
      }
      if (step % 2500 == 0) expect_agrees(r, m);
    }
    expect_agrees(r, m);
  }
}

TEST(Relation, HoldersOfManyChildrenAndNarrowing) {
  Relation r;
  Model m;
  for (uint32_t c = 1; c <= 1000; ++c)
    for (uint32_t k = 0; k < c % 40; ++k) {
      // Here k is at most 38 and 38 * 13 = 494, below 500, so the holders of one child are
      // distinct. Child 40 gets none, as 40 % 40 is 0.
      const uint32_t h = (c * 7 + k * 13) % 500;
      r.link(c, h);
      m[c].insert(h);
    }
  Bitmap asked;
  std::set<uint32_t> expected;
  for (uint32_t c = 1; c <= 1000; c += 3) {
    asked.add(c);
    // Counting first keeps m[c] from creating an empty entry for a child without holders.
    if (m.count(c)) expected.insert(m[c].begin(), m[c].end());
  }
  EXPECT_EQ(r.holders_of(asked).to_vector(),
            std::vector<uint32_t>(expected.begin(), expected.end()));
  // Narrowing keeps the links whose both ends are kept.
  Bitmap keep;
  for (uint32_t i = 0; i <= 1000; i += 2) keep.add(i);
  r.keep_only(keep);
  Model narrowed;
  for (const auto& [c, hs] : m) {
    if (!keep.contains(c)) continue;
    // The entry in narrowed appears with its first kept holder, so a kept child whose holders are
    // all dropped is absent from the expected result.
    for (uint32_t h : hs)
      if (keep.contains(h)) narrowed[c].insert(h);
  }
  expect_agrees(r, narrowed);
  EXPECT_EQ(r.children().cardinality(), narrowed.size());
}

TEST(Relation, EmptyAndSelfHolders) {
  Relation r;
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.holders_of(Bitmap{1, 2}).is_empty());
  EXPECT_FALSE(r.unlink(1, 2));
  r.link(7, 7);
  EXPECT_TRUE(r.has_holders(7));
  // An identifier that holds itself counts as a holder but not as another holder; adding holder 8
  // changes the second answer.
  EXPECT_FALSE(r.has_other_holder(7));
  r.link(7, 8);
  EXPECT_TRUE(r.has_other_holder(7));
  EXPECT_TRUE(r.unlink(7, 8));
  EXPECT_TRUE(r.unlink(7, 7));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.memory_bytes() > 0, true);  // the table stays allocated
}

}  // namespace
}  // namespace kavrel
