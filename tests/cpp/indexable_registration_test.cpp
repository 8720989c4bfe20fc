// An object's list of engines: registration order, duplicates, and pruning of
// dead entries that keeps the list proportional to the engines alive.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/core/index.h"
#include "index/core/objects/indexable.h"

namespace kavrel {
namespace {

// Reads the stored size, dead entries included, without calling live_indexes(), which prunes as it
// walks and would change the count.
size_t listed(const IndexableData& d) {
  return d.attributes.indexes().lock()->size();
}

size_t room(const IndexableData& d) {
  return d.attributes.indexes().lock()->capacity();
}

bool on_heap(const IndexableData& d) {
  return d.attributes.indexes().lock()->on_heap();
}

// Keeps one slot per entry: an entry whose engine has died yields a null pointer, so a comparison
// with the expected engines catches it.
std::vector<std::shared_ptr<IndexAPI>> engines_of(const IndexList& list) {
  std::vector<std::shared_ptr<IndexAPI>> out;
  for (const IndexMeta& m : list) out.push_back(m.engine.lock());
  return out;
}

std::vector<std::shared_ptr<IndexAPI>> make_engines(size_t n) {
  std::vector<std::shared_ptr<IndexAPI>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(IndexAPI::create());
  return out;
}

// No storage while empty; otherwise room for every entry and less than four
// times as many (the array halves when a removal leaves it a quarter full).
void expect_storage_follows(const IndexList& list) {
  // The upper bound is strict, so an array exactly a quarter full fails: 2 entries with room for 8
  // would need 8 < 8. A single entry may have room for 3 at most.
  if (list.empty()) {
    EXPECT_EQ(list.capacity(), 0u);
  } else {
    EXPECT_GE(list.capacity(), list.size());
    EXPECT_LT(list.capacity(), 4 * list.size());
  }
}

struct EraseCase {
  const char* name;
  size_t pushed;
  std::function<bool(size_t)> drop;  // by registration position
};

class IndexListErase : public ::testing::TestWithParam<EraseCase> {};

TEST_P(IndexListErase, KeepsTheRestInOrderAndStorageFollows) {
  const EraseCase& c = GetParam();
  auto engines = make_engines(c.pushed);
  IndexList list;
  for (const auto& e : engines) list.push_back(IndexMeta{e});
  EXPECT_EQ(engines_of(list), engines);
  EXPECT_LT(list.capacity(), 2 * c.pushed + 1);  // growth by doubling, from one entry
  expect_storage_follows(list);

  std::vector<std::shared_ptr<IndexAPI>> expected;
  for (size_t i = 0; i < c.pushed; ++i)
    if (!c.drop(i)) expected.push_back(engines[i]);
  // erase_if shows the predicate an entry, not its position, so the position is recovered by
  // looking the engine up in the vector. This works because each engine is pushed once and the
  // vector keeps it alive.
  list.erase_if([&](const IndexMeta& m) {
    auto e = m.engine.lock();
    for (size_t i = 0; i < engines.size(); ++i)
      if (engines[i] == e) return c.drop(i);
    ADD_FAILURE() << "an entry that was never pushed";
    return false;
  });
  EXPECT_EQ(engines_of(list), expected);
  expect_storage_follows(list);

  // The list stays usable after shrinking or emptying.
  auto late = IndexAPI::create();
  // When everything was dropped the list has no storage, so this push has to allocate again from
  // nothing.
  list.push_back(IndexMeta{late});
  expected.push_back(late);
  EXPECT_EQ(engines_of(list), expected);
  expect_storage_follows(list);
}

// Several sizes aim at the storage bounds. Nine pushes double the room to 16, and dropping
// positions 2 to 6 leaves 4 entries, exactly a quarter, so the array must shrink. Seventeen pushes
// reach room for 32, and the one entry left allows 3 at most.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexListErase,
    ::testing::Values(EraseCase{"one_kept", 1, [](size_t) { return false; }},
                      EraseCase{"one_dropped", 1, [](size_t) { return true; }},
                      EraseCase{"five_kept", 5, [](size_t) { return false; }},
                      EraseCase{"three_all_dropped", 3, [](size_t) { return true; }},
                      EraseCase{"eight_first_kept", 8, [](size_t i) { return i != 0; }},
                      EraseCase{"eight_evens_dropped", 8, [](size_t i) { return i % 2 == 0; }},
                      EraseCase{"seventeen_last_kept", 17, [](size_t i) { return i != 16; }},
                      EraseCase{"nine_middle_dropped", 9,
                                [](size_t i) { return i >= 2 && i < 7; }}),
    [](const ::testing::TestParamInfo<EraseCase>& info) { return std::string(info.param.name); });

TEST(IndexList, RemovalAtEachPositionKeepsTheOthersInOrder) {
  for (size_t pos = 0; pos < 4; ++pos) {
    auto engines = make_engines(4);
    IndexList list;
    for (const auto& e : engines) list.push_back(IndexMeta{e});
    list.erase_at(pos);
    auto expected = engines;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(pos));
    EXPECT_EQ(engines_of(list), expected) << "position " << pos;
  }
  auto engines = make_engines(4);
  IndexList list;
  for (const auto& e : engines) list.push_back(IndexMeta{e});
  // Walks the size down through 3, 2, 1 and 0. Four pushes make room for 4, so the array must have
  // shrunk by the time one entry is left.
  while (!list.empty()) {
    list.erase_at(list.size() - 1);
    expect_storage_follows(list);
  }
}

TEST(IndexList, AThrowingPredicateKeepsItsEntryAndAllAfterIt) {
  auto engines = make_engines(6);
  IndexList list;
  for (const auto& e : engines) list.push_back(IndexMeta{e});
  size_t seen = 0;
  EXPECT_THROW(list.erase_if([&](const IndexMeta&) {
    size_t i = seen++;
    if (i == 3) throw std::runtime_error("predicate");
    return i < 2;
  }),
               std::runtime_error);
  // Removals decided before the throw stand: positions 0 and 1 are gone. Position 2 was refused, 3
  // threw, and 4 and 5 were not reached, so all four stay.
  std::vector<std::shared_ptr<IndexAPI>> expected(engines.begin() + 2, engines.end());
  EXPECT_EQ(engines_of(list), expected);
  expect_storage_follows(list);
}

// An object's storage for its list through the registration protocol: one
// entry's worth in one index, none once nothing is listed.
TEST(IndexRegistration, StorageIsOneEntryInOneIndexAndNoneWhenUnlisted) {
  IndexableData d = IndexableData::fresh();
  EXPECT_EQ(room(d), 0u);
  auto a = IndexAPI::create();
  d.register_index(a);
  EXPECT_EQ(room(d), 1u);
  EXPECT_FALSE(on_heap(d));  // the first entry sits in the object's block
  auto b = IndexAPI::create();
  d.register_index(b);
  EXPECT_TRUE(on_heap(d));
  EXPECT_EQ(engines_of(*d.attributes.indexes().lock()),
            (std::vector<std::shared_ptr<IndexAPI>>{a, b}));
  EXPECT_TRUE(d.unregister_one(a.get()));
  EXPECT_FALSE(on_heap(d));  // back inline, keeping the other entry
  EXPECT_EQ(engines_of(*d.attributes.indexes().lock()),
            (std::vector<std::shared_ptr<IndexAPI>>{b}));
  EXPECT_TRUE(d.unregister_one(b.get()));
  EXPECT_EQ(room(d), 0u);

  auto more = make_engines(5);
  for (const auto& e : more) d.register_index(e);
  d.trim_indexes(more[0].get());
  EXPECT_EQ(listed(d), 4u);
  more.clear();  // every listed engine dies
  EXPECT_TRUE(d.live_indexes().empty());
  EXPECT_EQ(listed(d), 0u);
  EXPECT_EQ(room(d), 0u);
  EXPECT_FALSE(d.maybe_indexed());
}

TEST(IndexRegistration, LiveEnginesComeBackInRegistrationOrderWithDuplicates) {
  IndexableData d = IndexableData::fresh();
  auto a = IndexAPI::create(), b = IndexAPI::create(), c = IndexAPI::create();
  for (const auto& e : {c, a, b, a}) d.register_index(e);
  std::vector<std::shared_ptr<IndexAPI>> expected = {c, a, b, a};
  EXPECT_EQ(d.live_indexes(), expected);

  // The engine is listed twice and one call removes one entry, the later one: {c, a, b, a} becomes
  // {c, a, b}.
  EXPECT_TRUE(d.unregister_one(a.get()));
  expected = {c, a, b};
  EXPECT_EQ(d.live_indexes(), expected);
  b.reset();
  // The vector still held a strong reference to b after the reset above, so this assignment is
  // what lets the engine die. If live_indexes() ran before it, b would still come back.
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
    // Keeps 200 of the 20000 engines. The others live until e goes out of scope, so the size
    // sampled next is taken while the newest engine is still alive.
    if (i % 100 == 0) kept.push_back(e);  // the others die at once
    most = std::max(most, listed(d));
  }
  // Between prunes the list at most doubles from what the last prune left.
  EXPECT_LE(most, 2 * kept.size() + 2 * IndexList::kMinPrune);
  EXPECT_EQ(d.live_indexes(), kept);
}

}  // namespace
}  // namespace kavrel
