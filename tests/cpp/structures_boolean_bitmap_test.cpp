// BooleanBitmap: insertion, removal, the bulk buffers, narrowing and merging,
// with a randomized comparison against std::map<id, bool>.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/core/structures/boolean_bitmap/boolean_bitmap.h"
#include "structure_checks.h"

namespace kavrel {
namespace {

using Ids = std::vector<uint32_t>;

TEST(BooleanBitmap, InsertAndRemove) {
  BooleanBitmap b;
  EXPECT_TRUE(b.is_empty());
  b.insert(4, true);
  b.insert(5, false);
  EXPECT_EQ(b.true_ids().to_vector(), Ids{4});
  EXPECT_EQ(b.false_ids().to_vector(), Ids{5});
  EXPECT_EQ(b.all_ids().to_vector(), (Ids{4, 5}));
  b.remove(4, false);  // wrong side: nothing changes
  EXPECT_EQ(b.true_ids().to_vector(), Ids{4});
  b.remove(4, true);
  EXPECT_TRUE(b.true_ids().is_empty());
  // Only the true side has been emptied. The bitmap counts as empty only when both sides are, and
  // 5 is still on the false side.
  EXPECT_FALSE(b.is_empty());
  b.remove(5, false);
  EXPECT_TRUE(b.is_empty());
}

TEST(BooleanBitmap, BufferedSidesFlushAtCapacityAndOnFlush) {
  BooleanBitmap b;
  // Stops one short of capacity, so that the true side still sits entirely in its buffer when it
  // is read below.
  for (uint32_t id = 0; id < BooleanBitmap::kBuffer - 1; ++id) b.insert_buffered(id, true);
  b.insert_buffered(1000, false);
  // Reading a side shows only what was flushed into it, while `is_empty` also looks at the
  // buffers. Code that reads the sides after buffered insertions has to flush first.
  EXPECT_TRUE(b.true_ids().is_empty());
  EXPECT_FALSE(b.is_empty());                           // buffered identifiers count
  b.insert_buffered(BooleanBitmap::kBuffer - 1, true);  // fills the true side only
  EXPECT_EQ(b.true_ids().cardinality(), BooleanBitmap::kBuffer);
  EXPECT_TRUE(b.false_ids().is_empty());
  b.flush();
  EXPECT_EQ(b.false_ids().to_vector(), Ids{1000});
  b.flush();  // nothing left to add
  EXPECT_EQ(b.true_ids().cardinality(), BooleanBitmap::kBuffer);
  EXPECT_EQ(b.false_ids().cardinality(), 1u);
}

TEST(BooleanBitmap, RandomizedAgainstStdMap) {
  const uint32_t seed = 2718;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] BooleanBitmap randomized: " << seed << "\n";
  std::mt19937 rng(seed);
  BooleanBitmap b;
  BooleanBitmap bulk;
  std::map<uint32_t, bool> ref;
  std::map<uint32_t, bool> bulk_ref;
  for (int step = 0; step < 5000; ++step) {
    const uint32_t id = rng() % 700;
    const bool flag = rng() % 2;
    // An identifier already present is taken out from the side it is on before it may come back,
    // perhaps with the other flag. Without this, one identifier could end up on both sides, which
    // the map cannot express.
    auto it = ref.find(id);
    if (it != ref.end()) {
      b.remove(id, it->second);
      ref.erase(it);
    }
    if (rng() % 4 != 0) {
      b.insert(id, flag);
      ref.emplace(id, flag);
    }
    // `bulk` gets each identifier at most once, with the first flag drawn for it, so no later draw
    // can put it on the other side as well.
    if (!bulk_ref.count(id)) {
      bulk.insert_buffered(id, flag);
      bulk_ref.emplace(id, flag);
    }
    ASSERT_TRUE(test_support::is_valid(b)) << step;
    ASSERT_TRUE(test_support::is_valid(bulk)) << step;
    if (step % 100 != 0) continue;
    Ids t, f;
    // The map iterates in ascending order, so both lists come out sorted, as `to_vector` returns
    // them.
    for (const auto& [rid, v] : ref) (v ? t : f).push_back(rid);
    ASSERT_EQ(b.true_ids().to_vector(), t) << step;
    ASSERT_EQ(b.false_ids().to_vector(), f) << step;
    ASSERT_EQ(b.is_empty(), ref.empty());
  }
  // Identifiers may still be waiting in the buffers, so the sides of `bulk` are compared only
  // after this.
  bulk.flush();
  Ids t, f;
  for (const auto& [rid, v] : bulk_ref) (v ? t : f).push_back(rid);
  EXPECT_EQ(bulk.true_ids().to_vector(), t);
  EXPECT_EQ(bulk.false_ids().to_vector(), f);

  // Narrowing and merging against the same reference.
  Bitmap keep;
  for (uint32_t id = 0; id < 700; id += 3) keep.add(id);
  BooleanBitmap narrowed = b;
  narrowed.keep_only(keep);
  BooleanBitmap extra;
  // 5000 and 5001 lie above every identifier drawn (0 to 699), so they collide with none, and
  // appending them to the expected lists below keeps those sorted.
  extra.insert(5000, true);
  extra.insert_buffered(5001, false);  // still buffered when merged
  // The union has to take in the buffers of `extra` too: 5001 is expected on the false side of
  // `narrowed` although neither bitmap is flushed here.
  narrowed.union_with(extra);
  Ids nt, nf;
  for (const auto& [rid, v] : ref) {
    if (keep.contains(rid)) (v ? nt : nf).push_back(rid);
  }
  nt.push_back(5000);
  nf.push_back(5001);
  EXPECT_TRUE(test_support::is_valid(narrowed));
  EXPECT_EQ(narrowed.true_ids().to_vector(), nt);
  EXPECT_EQ(narrowed.false_ids().to_vector(), nf);
}

}  // namespace
}  // namespace kavrel
