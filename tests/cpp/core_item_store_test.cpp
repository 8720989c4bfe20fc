// ItemStore: lookups, replacement, removal with pages, their blocks and
// directory chunks given back, ascending walks (one slot at a time and in
// blocks) over sparse and dense identifiers, the object walk over an array of
// identifiers, several stores sharing one identifier space.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/core/item_store.h"

namespace kavrel {
namespace {

// A stand-in for an Indexable instance: a header, then the native part where
// the store looks for it. No release function is installed, so the stand-ins'
// "references" are left alone.
struct FakeObject {
  void* header[3] = {};
  IndexableData data;
};

FakeObject& fake_object(uint32_t id) {
  static std::deque<FakeObject> objects;  // outlive every store
  FakeObject& o = objects.emplace_back();
  set_native_part_offset(
      static_cast<size_t>(reinterpret_cast<char*>(&o.data) - reinterpret_cast<char*>(&o)));
  // A part with a block of its own, as every object has; its identifier is
  // not owned, so nothing goes back to the allocator.
  o.data.attributes = PartsHandle(new ObjectParts(AttributeMap()));
  o.data.id = id;
  return o;
}

py::RawObject* raw(FakeObject& o) {
  return reinterpret_cast<py::RawObject*>(&o);
}

StoredItem item(uint32_t id) {
  FakeObject& o = fake_object(id);
  return StoredItem{py::SharedPyRef::steal(raw(o)), UnownedPart(o.data)};
}

std::vector<uint32_t> walk(const ItemStore& store, const Bitmap& ids) {
  std::vector<uint32_t> out;
  store.for_each_of(ids, [&](const StoredRef& s) {
    EXPECT_EQ(s.part().id, s.id());
    out.push_back(s.id());
  });
  return out;
}

TEST(ItemStore, FindPutAndTake) {
  ItemStore store;
  EXPECT_FALSE(store.find(7));
  EXPECT_FALSE(store.put(item(7)).native_part);
  EXPECT_FALSE(store.put(item(UINT32_MAX)).native_part);
  ASSERT_TRUE(store.find(7));
  EXPECT_EQ(store.find(7).id(), 7u);
  EXPECT_EQ(store.find(7).part().id, 7u);
  EXPECT_TRUE(store.contains(UINT32_MAX));
  EXPECT_FALSE(store.contains(6));
  EXPECT_FALSE(store.contains(8));
  EXPECT_EQ(store.size(), 2u);

  StoredItem again = item(7);
  const UnownedPart fresh = again.native_part;
  py::RawObject* const fresh_object = again.python_handle.get();
  const py::RawObject* const first_object = store.find(7).object();
  StoredItem previous = store.put(std::move(again));
  ASSERT_TRUE(previous.native_part);
  EXPECT_EQ(previous.python_handle.get(), first_object);
  EXPECT_FALSE(previous.native_part.same_object(fresh));
  EXPECT_EQ(store.find(7).object(), fresh_object);
  EXPECT_TRUE(UnownedPart(store.find(7).part()).same_object(fresh));
  EXPECT_EQ(store.size(), 2u);

  StoredItem taken = store.take(7);
  EXPECT_EQ(taken.id(), 7u);
  EXPECT_EQ(taken.python_handle.get(), fresh_object);
  EXPECT_TRUE(taken.native_part.same_object(fresh));
  EXPECT_FALSE(store.take(7).native_part);
  EXPECT_FALSE(store.take(12345).native_part);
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

// Past kPooledBlocksAfter blocks, a store takes its blocks from the pool of
// huge pages; blocks of both kinds serve and go back alike.
TEST(ItemStore, LargeStoresTakeFurtherBlocksFromThePool) {
  constexpr size_t kExtra = 10;
  constexpr uint32_t kPages = (ItemStore::kPooledBlocksAfter + kExtra) * ItemStore::kBlockPages;
  ItemStore store, other;
  for (uint32_t p = 0; p < kPages; ++p) store.put(item(p * ItemStore::kPageSlots + p % 7));
  // Another store's blocks share the pool's pages.
  for (uint32_t p = 0; p < kPages; ++p) other.put(item(p * ItemStore::kPageSlots + 1));
  EXPECT_EQ(store.block_count(), ItemStore::kPooledBlocksAfter + kExtra);
  EXPECT_EQ(store.pooled_block_count(), kExtra);
  Bitmap all;
  for (uint32_t p = 0; p < kPages; ++p) all.add(p * ItemStore::kPageSlots + p % 7);
  EXPECT_EQ(walk(store, all), all.to_vector());
  // Every page of the last, pooled, blocks first: those go back to the pool.
  for (uint32_t p = kPages; p-- > 0;) {
    store.take(p * ItemStore::kPageSlots + p % 7);
    if (p == ItemStore::kPooledBlocksAfter * ItemStore::kBlockPages) {
      EXPECT_EQ(store.pooled_block_count(), 0u);
    }
  }
  EXPECT_EQ(store.block_count(), 0u);
  EXPECT_EQ(other.pooled_block_count(), kExtra);
  for (uint32_t p = 0; p < kPages; ++p) ASSERT_TRUE(other.contains(p * ItemStore::kPageSlots + 1));
}

TEST(ItemStore, AscendingWalkMatchesAMap) {
  std::mt19937 rng(99);
  ItemStore store;
  std::map<uint32_t, bool> model;
  for (int step = 0; step < 20000; ++step) {
    uint32_t id = rng() % 4 ? rng() % 3000 : rng();
    if (rng() % 3 == 0) {
      EXPECT_EQ(static_cast<bool>(store.take(id).native_part), model.erase(id) == 1);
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

constexpr uint32_t kChunk = ItemStore::kChunkIds;
constexpr uint32_t kPage = ItemStore::kPageSlots;

// Identifier layouts around the directory's page and chunk boundaries.
std::vector<uint32_t> layout(const std::string& name) {
  std::vector<uint32_t> ids;
  if (name == "dense") {
    for (uint32_t id = 1; id < 3 * kChunk + 77; ++id) ids.push_back(id);
  } else if (name == "boundaries") {
    for (uint32_t c : {0u, 1u, 2u, 1000u, UINT32_MAX / kChunk})
      for (uint32_t id :
           {c * kChunk, c * kChunk + kPage - 1, c * kChunk + kPage, c * kChunk + kChunk - 1})
        ids.push_back(id);
  } else if (name == "one per page") {
    for (uint32_t p = 0; p < 600; ++p) ids.push_back(p * kPage + p % kPage);
  } else if (name == "one per chunk") {
    for (uint32_t c = 0; c < 300; ++c) ids.push_back(c * kChunk + c % kChunk);
  } else {  // "scattered"
    std::mt19937 rng(7);
    for (int k = 0; k < 5000; ++k) ids.push_back(rng());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

class ItemStoreLayout : public ::testing::TestWithParam<const char*> {};

TEST_P(ItemStoreLayout, PagesAndChunksAreGivenBackAsTheyEmpty) {
  const std::vector<uint32_t> ids = layout(GetParam());
  ItemStore store;
  for (uint32_t id : ids) store.put(item(id));
  ASSERT_EQ(store.size(), ids.size());
  std::set<uint32_t> pages, chunks;
  for (uint32_t id : ids) {
    pages.insert(id / kPage);
    chunks.insert(id / kChunk);
  }
  EXPECT_EQ(store.page_count(), pages.size());
  EXPECT_EQ(store.chunk_count(), chunks.size());
  // Pages made one after another fill their blocks in turn.
  constexpr uint32_t kBlock = ItemStore::kBlockPages;
  EXPECT_EQ(store.block_count(), (pages.size() + kBlock - 1) / kBlock);

  // Half of them leave, in a shuffled order; the rest are still found.
  std::vector<uint32_t> order = ids;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const size_t half = order.size() / 2;
  for (size_t k = 0; k < half; ++k) EXPECT_EQ(store.take(order[k]).id(), order[k]);
  for (size_t k = 0; k < half; ++k) EXPECT_FALSE(store.find(order[k]));
  pages.clear();
  chunks.clear();
  for (size_t k = half; k < order.size(); ++k) {
    ASSERT_TRUE(store.find(order[k]));
    EXPECT_EQ(store.find(order[k]).part().id, order[k]);
    pages.insert(order[k] / kPage);
    chunks.insert(order[k] / kChunk);
  }
  EXPECT_EQ(store.page_count(), pages.size());
  EXPECT_EQ(store.chunk_count(), chunks.size());
  EXPECT_LE(store.block_count(), pages.size());

  // Freed pages are taken again before a new block is made.
  const size_t blocks_before = store.block_count();
  for (size_t k = 0; k < half && k < kBlock; ++k) store.put(item(order[k]));
  EXPECT_LE(store.block_count(), std::max<size_t>(blocks_before, 1));
  for (size_t k = 0; k < half && k < kBlock; ++k) {
    ASSERT_TRUE(store.find(order[k]));
    EXPECT_EQ(store.find(order[k]).part().id, order[k]);
    store.take(order[k]);
  }

  for (size_t k = half; k < order.size(); ++k) store.take(order[k]);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.page_count(), 0u);
  EXPECT_EQ(store.chunk_count(), 0u);
  EXPECT_EQ(store.block_count(), 0u);
}

TEST_P(ItemStoreLayout, BlocksHandOverTheHeldSlotsInOrder) {
  const std::vector<uint32_t> ids = layout(GetParam());
  ItemStore store;
  // Every third identifier is held; the query also names neighbours that are
  // not (empty slots of a held page, pages and chunks that do not exist).
  std::vector<uint32_t> expected;
  Bitmap query;
  for (size_t k = 0; k < ids.size(); ++k) {
    query.add(ids[k]);
    if (ids[k] < UINT32_MAX) query.add(ids[k] + 1);
    if (k % 3 == 0) {
      store.put(item(ids[k]));
      expected.push_back(ids[k]);
    }
  }
  query.add(UINT32_MAX - 1);
  std::vector<uint32_t> seen;
  store.for_each_block_of(query, [&](const StoredRef* slots, size_t n) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, ItemStore::kBlock);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(slots[i].object(), store.find(slots[i].id()).object());
      EXPECT_EQ(slots[i].part().id, slots[i].id());
      seen.push_back(slots[i].id());
    }
  });
  std::vector<uint32_t> held_queried;
  for (uint32_t id : expected)
    if (query.contains(id)) held_queried.push_back(id);
  EXPECT_EQ(seen, held_queried);
  EXPECT_EQ(walk(store, query), held_queried);
}

// The object walk over an array of identifiers hands over the Python object of
// every listed slot that has one, in the order of the array, and forgets the
// objects of slots taken out or replaced. The array also names identifiers of
// empty slots, missing pages and missing chunks, is longer than the walk's
// lookahead, and is walked whole, in part, unordered and with repeats.
TEST_P(ItemStoreLayout, ObjectWalkFollowsPutsAndTakes) {
  const std::vector<uint32_t> ids = layout(GetParam());
  // One distinct stand-in per identifier, so order and identity both show.
  std::map<uint32_t, py::RawObject*> model;
  ItemStore store;
  for (size_t k = 0; k < ids.size(); ++k) store.put(item(ids[k]));
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k % 3 == 1) {
      store.take(ids[k]);
      continue;
    }
    if (k % 3 == 2) {
      // Replaced by another object; every fourth of those shared out first,
      // so that its slot holds a count block.
      if (k % 4 == 0) store.find(ids[k]).share();
      store.put(item(ids[k]));
    } else if (k % 4 == 0) {
      StoredItem kept = store.find(ids[k]).share();
      EXPECT_EQ(kept.python_handle.get(), store.find(ids[k]).object());
    }
    model[ids[k]] = store.find(ids[k]).object();
  }
  std::vector<uint32_t> listed;
  for (uint32_t id : ids) {
    listed.push_back(id);
    if (id < UINT32_MAX) listed.push_back(id + 1);
  }
  listed.push_back(UINT32_MAX - 1);
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::vector<uint32_t> shuffled = listed;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  std::vector<uint32_t> repeated = {ids.front(), ids.front(), ids.back(), ids.front()};

  for (const std::vector<uint32_t>* order : {&listed, &shuffled, &repeated}) {
    for (size_t n : {order->size(), std::min<size_t>(order->size(), 3), size_t{0}}) {
      std::vector<py::RawObject*> seen;
      store.for_each_object_of(order->data(), n, [&](py::RawObject* o) { seen.push_back(o); });
      std::vector<py::RawObject*> expected;
      for (size_t i = 0; i < n; ++i) {
        auto it = model.find((*order)[i]);
        if (it != model.end()) expected.push_back(it->second);
      }
      EXPECT_EQ(seen, expected) << "of " << n << " identifiers";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ItemStoreLayout,
                         ::testing::Values("dense", "boundaries", "one per page", "one per chunk",
                                           "scattered"));

// Stores of several engines share the one identifier space, each holding an
// interleaved part of it: each costs pages and chunks for its own objects
// only, and finds none of the others'.
TEST(ItemStore, EnginesSharingTheIdentifierSpaceEachPayForTheirOwn) {
  constexpr int kStores = 40;
  constexpr uint32_t kIds = 200000;
  std::vector<ItemStore> stores(kStores);
  std::mt19937 rng(11);
  std::vector<int> owner(kIds + 1);
  for (uint32_t id = 1; id <= kIds; ++id) {
    // Most identifiers go to the first store, the others are spread thinly.
    owner[id] = rng() % 4 ? 0 : 1 + static_cast<int>(rng() % (kStores - 1));
    stores[owner[id]].put(item(id));
  }
  size_t total = 0;
  for (const ItemStore& s : stores) {
    total += s.size();
    EXPECT_LE(s.page_count(), s.size());
    EXPECT_LE(s.chunk_count(), s.page_count());
  }
  EXPECT_EQ(total, kIds);
  EXPECT_LE(stores[0].page_count(), kIds / kPage + 1);
  for (uint32_t id = 1; id <= kIds; id += 997)
    for (int s = 0; s < kStores; ++s) EXPECT_EQ(stores[s].contains(id), s == owner[id]);
  for (uint32_t id = 1; id <= kIds; ++id) stores[owner[id]].take(id);
  for (const ItemStore& s : stores) {
    EXPECT_EQ(s.page_count(), 0u);
    EXPECT_EQ(s.chunk_count(), 0u);
  }
}

// The chunk directory through growth and shrinking, with chunk numbers that
// collide in it: chunks added and taken in random orders, every lookup
// checked against the model after each round, probe runs kept intact by the
// removals in their middle.
TEST(ItemStore, ChunkDirectoryKeepsEveryChunkThroughGrowthAndRemovals) {
  std::mt19937 rng(23);
  std::set<uint32_t> numbers;
  while (numbers.size() < 3000)
    numbers.insert(static_cast<uint32_t>(rng() % (UINT32_MAX / kChunk)));
  // Numbers a multiple of a large power of two apart share their low bits,
  // the part of their hash a small table sees least mixed.
  for (uint32_t k = 1; k <= 64; ++k) numbers.insert(k << 14);
  std::vector<uint32_t> order(numbers.begin(), numbers.end());
  std::shuffle(order.begin(), order.end(), rng);
  ItemStore store;
  std::set<uint32_t> held;
  auto check = [&] {
    EXPECT_EQ(store.chunk_count(), held.size());
    for (uint32_t no : numbers) {
      ASSERT_EQ(store.contains(no * kChunk + 5), held.count(no) == 1) << no;
      EXPECT_FALSE(store.contains(no * kChunk + 6));
    }
  };
  for (size_t i = 0; i < order.size(); ++i) {
    store.put(item(order[i] * kChunk + 5));
    held.insert(order[i]);
    if (i % 500 == 0) check();
  }
  check();
  std::shuffle(order.begin(), order.end(), rng);
  // Down to a few, then back up, then empty.
  for (size_t i = 0; i + 10 < order.size(); ++i) {
    store.take(order[i] * kChunk + 5);
    held.erase(order[i]);
    if (i % 500 == 0) check();
  }
  check();
  for (size_t i = 0; i + 10 < order.size(); i += 3) {
    store.put(item(order[i] * kChunk + 5));
    held.insert(order[i]);
  }
  check();
  for (uint32_t no : std::vector<uint32_t>(held.begin(), held.end())) store.take(no * kChunk + 5);
  held.clear();
  check();
  EXPECT_EQ(store.page_count(), 0u);
}

// The store's references: a sole one goes to the release function when its
// slot is dropped, once; a slot shared out keeps its object until the last
// share goes too, whichever is dropped first. Replacing a slot hands back the
// reference it held, which the store no longer releases.
std::vector<py::RawObject*> g_released;
void record_release(py::RawObject* obj) noexcept {
  g_released.push_back(obj);
}

TEST(ItemStore, ReferencesGoOnceWhenTheirLastHolderGoes) {
  py::set_reference_release(record_release);
  g_released.clear();
  std::vector<py::RawObject*> objects;
  {
    std::optional<ItemStore> kept_store(std::in_place);
    ItemStore& store = *kept_store;
    for (uint32_t id = 1; id <= 4; ++id) {
      StoredItem s = item(id);
      objects.push_back(s.python_handle.get());
      store.put(std::move(s));
    }
    StoredItem shared = store.find(2).share();
    StoredItem shared_again = store.find(2).share();
    StoredItem of_taken = store.find(3).share();
    {
      StoredItem taken = store.take(3);
    }  // its share still holds it
    {
      StoredItem replaced = store.put(item(4));
    }
    EXPECT_EQ(g_released, (std::vector<py::RawObject*>{objects[3]}));
    shared = StoredItem();
    of_taken = StoredItem();
    EXPECT_EQ(g_released, (std::vector<py::RawObject*>{objects[3], objects[2]}));
    g_released.clear();
    // The store goes with objects 1, 2 (still shared once) and the new 4.
    const py::RawObject* fourth = store.find(4).object();
    kept_store.reset();
    EXPECT_EQ(g_released.size(), 2u);
    EXPECT_NE(std::find(g_released.begin(), g_released.end(), objects[0]), g_released.end());
    EXPECT_NE(std::find(g_released.begin(), g_released.end(), fourth), g_released.end());
    g_released.clear();
    shared_again = StoredItem();
    EXPECT_EQ(g_released, (std::vector<py::RawObject*>{objects[1]}));
  }
  py::set_reference_release(nullptr);
}

// Serials are kept while some view may ask for them, and all dropped by the
// first put made when none can.
TEST(ItemStore, SerialsAreKeptOnlyWhileAViewMayAsk) {
  ItemStore store;
  auto put = [&](uint32_t id, uint64_t serial, bool views) {
    StoredItem s = item(id);
    s.stored_at = serial;
    store.put(std::move(s), views);
  };
  put(1, 10, false);
  EXPECT_EQ(store.stored_at(1), 0u);
  put(2, 11, true);
  put(3, 12, true);
  put(2, 13, true);  // replaced: the newer serial
  EXPECT_EQ(store.stored_at(1), 0u);
  EXPECT_EQ(store.stored_at(2), 13u);
  EXPECT_EQ(store.stored_at(3), 12u);
  EXPECT_EQ(store.newest_serial(), 13u);
  store.take(3);
  EXPECT_EQ(store.stored_at(3), 0u);
  put(3, 14, true);
  EXPECT_EQ(store.stored_at(3), 14u);
  put(4, 15, false);
  for (uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(store.stored_at(id), 0u) << id;
  EXPECT_EQ(store.newest_serial(), 15u);
}

}  // namespace
}  // namespace kavrel
