// An object's list of engines: registration order, duplicates, and pruning of
// dead entries that keeps the list proportional to the engines alive.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "index/core/index.h"
#include "index/indexable.h"

namespace kavrel {
namespace {

size_t listed(const IndexableData& d) {
  return d.attributes.indexes().lock()->entries.size();
}

TEST(IndexRegistration, LiveEnginesComeBackInRegistrationOrderWithDuplicates) {
  IndexableData d = IndexableData::fresh();
  auto a = IndexAPI::create(), b = IndexAPI::create(), c = IndexAPI::create();
  for (const auto& e : {c, a, b, a}) d.register_index(e);
  std::vector<std::shared_ptr<IndexAPI>> expected = {c, a, b, a};
  EXPECT_EQ(d.live_indexes(), expected);

  EXPECT_TRUE(d.unregister_one(a.get()));
  expected = {c, a, b};
  EXPECT_EQ(d.live_indexes(), expected);
  b.reset();
  expected = {c, a};
  EXPECT_EQ(d.live_indexes(), expected);
  EXPECT_EQ(listed(d), 2u);  // the walk pruned the dead entry
}

TEST(IndexRegistration, DeadEntriesArePrunedAsTheListGrows) {
  IndexableData d = IndexableData::fresh();
  std::vector<std::shared_ptr<IndexAPI>> kept;
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    auto e = IndexAPI::create();
    d.register_index(e);
    if (i % 100 == 0) kept.push_back(e);  // the others die at once
    most = std::max(most, listed(d));
  }
  // Between prunes the list at most doubles from what the last prune left.
  EXPECT_LE(most, 2 * kept.size() + 2 * IndexList::kMinPrune);
  EXPECT_EQ(d.live_indexes(), kept);
}

TEST(IndexRegistration, ThePlaceholderEngineIsNeverKept) {
  IndexableData d = IndexableData::fresh();
  for (int i = 0; i < 8; ++i) d.register_index(DEFAULT_INDEX_ARC());
  EXPECT_LT(listed(d), 8u);
}

}  // namespace
}  // namespace kavrel
