// ItemStore: lookups, replacement, removal with pages given back, ascending
// walks over sparse and dense identifiers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "index/core/item_store.h"

namespace kavrel {
namespace {

StoredItem item(uint32_t id) {
  auto native = std::make_shared<IndexableData>();
  native->id = id;  // not owned: nothing goes back to the allocator
  return StoredItem{py::SharedPyRef(), std::move(native)};
}

std::vector<uint32_t> walk(const ItemStore& store, const Bitmap& ids) {
  std::vector<uint32_t> out;
  store.for_each_of(ids, [&](const StoredItem& s) { out.push_back(s.id()); });
  return out;
}

TEST(ItemStore, FindPutAndTake) {
  ItemStore store;
  EXPECT_EQ(store.find(7), nullptr);
  EXPECT_FALSE(store.put(item(7)).owned_handle);
  EXPECT_FALSE(store.put(item(UINT32_MAX)).owned_handle);
  ASSERT_NE(store.find(7), nullptr);
  EXPECT_EQ(store.find(7)->id(), 7u);
  EXPECT_TRUE(store.contains(UINT32_MAX));
  EXPECT_FALSE(store.contains(6));
  EXPECT_FALSE(store.contains(8));
  EXPECT_EQ(store.size(), 2u);

  StoredItem again = item(7);
  const IndexableData* fresh = again.owned_handle.get();
  StoredItem previous = store.put(std::move(again));
  ASSERT_TRUE(previous.owned_handle);
  EXPECT_NE(previous.owned_handle.get(), fresh);
  EXPECT_EQ(store.find(7)->owned_handle.get(), fresh);
  EXPECT_EQ(store.size(), 2u);

  EXPECT_EQ(store.take(7).id(), 7u);
  EXPECT_FALSE(store.take(7).owned_handle);
  EXPECT_FALSE(store.take(12345).owned_handle);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.page_count(), 1u);
  store.take(UINT32_MAX);
  EXPECT_EQ(store.page_count(), 0u);  // emptied pages are given back
}

TEST(ItemStore, PagesFollowTheObjectsHeldNotTheLargestIdentifier) {
  ItemStore store;
  for (uint32_t k = 0; k < 100; ++k) store.put(item(k * 1000003u));
  EXPECT_EQ(store.page_count(), 100u);
  ItemStore dense;
  for (uint32_t id = 5000; id < 6000; ++id) dense.put(item(id));
  EXPECT_LE(dense.page_count(), 1000 / ItemStore::kPageSlots + 2);
}

TEST(ItemStore, AscendingWalkMatchesAMap) {
  std::mt19937 rng(99);
  ItemStore store;
  std::map<uint32_t, bool> model;
  for (int step = 0; step < 20000; ++step) {
    uint32_t id = rng() % 4 ? rng() % 3000 : rng();
    if (rng() % 3 == 0) {
      EXPECT_EQ(store.take(id).owned_handle != nullptr, model.erase(id) == 1);
    } else {
      store.put(item(id));
      model[id] = true;
    }
  }
  EXPECT_EQ(store.size(), model.size());
  // Every other small id (held or not) and every large one held.
  Bitmap query;
  for (uint32_t id = 0; id < 3000; id += 2) query.add(id);
  for (const auto& [id, held] : model)
    if (id >= 3000) query.add(id);
  std::vector<uint32_t> expected;
  for (const auto& [id, held] : model)
    if (query.contains(id)) expected.push_back(id);
  EXPECT_EQ(walk(store, query), expected);
}

}  // namespace
}  // namespace kavrel
