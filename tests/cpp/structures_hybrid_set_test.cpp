// HybridSet: state transitions, fatal errors and a randomized comparison with
// std::set.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/core/structures/hybrid_set/hybrid_set.h"
#include "structure_checks.h"
#include "sync/fatal_error.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::fatal_text;

using Kind = HybridSet::Kind;
using Ids = std::vector<uint32_t>;

// The kind of the result follows from the adds: one that finds three identifiers already in a
// Small set converts it to Large, so a Small set built here holds at most three.
HybridSet from_adds(const Ids& ids) {
  HybridSet s;
  for (uint32_t id : ids) s.add(id);
  return s;
}

// A Small set of up to 4 identifiers, made by union of two add-built halves.
HybridSet small_of(const Ids& ids) {
  HybridSet s;
  HybridSet first;
  HybridSet second;
  // At most two identifiers go to each half, so neither half reaches the add that converts. The
  // unions then see sizes 0 + 2 and 2 + 2, and 4 still fits a Small set.
  for (size_t i = 0; i < ids.size(); ++i) (i < 2 ? first : second).add(ids[i]);
  s.union_with(first);
  s.union_with(second);
  return s;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Empty:
      return "Empty";
    case Kind::Small:
      return "Small";
    case Kind::Large:
      return "Large";
  }
  return "?";
}

// What decides is how many identifiers the set holds before the add, not how many it holds after.
// {7, 3, 5, 5} has three when the last 5 arrives and becomes Large with three; {7, 7, 7} never
// holds more than one and stays Small.
TEST(HybridSet, AddTransitions) {
  struct Case {
    Ids adds;
    Kind kind;
    Ids contents;
  };
  const std::vector<Case> cases = {
      {{}, Kind::Empty, {}},
      {{7}, Kind::Small, {7}},
      {{7, 3, 5}, Kind::Small, {3, 5, 7}},
      {{7, 3, 5, 9}, Kind::Large, {3, 5, 7, 9}},
      // The fourth add converts even when it adds nothing.
      {{7, 3, 5, 5}, Kind::Large, {3, 5, 7}},
      // Re-adding to a Small set of fewer than 3 stays Small.
      {{7, 7, 7}, Kind::Small, {7}},
      {{7, 3, 7}, Kind::Small, {3, 7}},
      {{1, 2, 3, 4, 5, 6}, Kind::Large, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    HybridSet s = from_adds(c.adds);
    SCOPED_TRACE(::testing::PrintToString(c.adds));
    EXPECT_EQ(kind_name(s.kind()), kind_name(c.kind));
    EXPECT_EQ(s.to_vector(), c.contents);
    EXPECT_EQ(s.to_bitmap().to_vector(), c.contents);
    EXPECT_EQ(s.cardinality(), c.contents.size());
  }
}

TEST(HybridSet, SingleIsSmall) {
  HybridSet s = HybridSet::single(42);
  EXPECT_EQ(s.kind(), Kind::Small);
  EXPECT_EQ(s.to_vector(), Ids{42});
  EXPECT_TRUE(s.contains(42));
  EXPECT_FALSE(s.contains(41));
}

// Removing the last identifier does not lead back to Empty. The difference matters to callers,
// since `is_empty` and `remove` are fatal on Empty but work on a Small set with nothing in it.
TEST(HybridSet, EmptiedSmallStaysSmallAndReusesItsArray) {
  HybridSet s = from_adds({7, 3, 5});
  for (uint32_t id : {3u, 5u, 7u}) s.remove(id);
  EXPECT_EQ(s.kind(), Kind::Small);
  EXPECT_TRUE(s.is_empty());
  s.add(9);
  EXPECT_EQ(s.kind(), Kind::Small);
  EXPECT_EQ(s.to_vector(), Ids{9});
}

TEST(HybridSet, EmptiedLargeStaysLarge) {
  HybridSet s = from_adds({1, 2, 3, 4});
  for (uint32_t id : {1u, 2u, 3u, 4u}) s.remove(id);
  EXPECT_EQ(s.kind(), Kind::Large);
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.cardinality(), 0u);
}

TEST(HybridSet, RemovingAbsentIdChangesNothing) {
  // The lists are ascending, so they can be compared with `to_vector` as they are. They cover
  // Small and Large; Empty is left out because removing from it is fatal.
  for (const Ids& adds : {Ids{4}, Ids{1, 4, 8}, Ids{1, 2, 3, 4, 5}}) {
    HybridSet s = from_adds(adds);
    const Kind before = s.kind();
    s.remove(100);
    EXPECT_EQ(s.kind(), before);
    EXPECT_EQ(s.to_vector(), adds);
  }
}

TEST(HybridSet, EmptyRejectsRemoveAndIsEmpty) {
  HybridSet s;
  EXPECT_EQ(fatal_text([&] { s.remove(1); }), "called remove on Empty");
  EXPECT_EQ(fatal_text([&] { (void)s.is_empty(); }), "called is_empty on Empty");
  // Unlike the two calls above, `cardinality` and `to_bitmap` accept an Empty set, so a caller
  // unsure of the state can test for a cardinality of 0.
  EXPECT_EQ(s.cardinality(), 0u);
  EXPECT_TRUE(s.to_bitmap().is_empty());
}

// How a side of a union case is built: `-` for Empty, `a` by adds, `u` as a
// Small set made by union (the only way to a Small set of 4).
HybridSet build(char how, const Ids& ids) {
  if (how == '-') return HybridSet();
  return how == 'u' ? small_of(ids) : from_adds(ids);
}

// Empty takes on the kind of the other side, and a Large side makes the result Large. Two Small
// sets stay Small only if their sizes add up to at most 4, overlap not deducted: {1, 2} with {2,
// 3} counts 4 and stays Small, while {1, 2, 3, 4} with {4} counts 5 and turns Large although the
// union has only four identifiers.
TEST(HybridSet, UnionTable) {
  struct Case {
    char self_how;
    Ids self_ids;
    char other_how;
    Ids other_ids;
    Kind kind;
    Ids contents;
  };
  const Case cases[] = {
      {'a', {1, 2}, 'a', {2, 3}, Kind::Small, {1, 2, 3}},
      {'a', {1, 2}, 'a', {3, 4}, Kind::Small, {1, 2, 3, 4}},
      // Decided on the sizes (3 + 2 = 5), not on the size of the union.
      {'a', {1, 2, 3}, 'a', {3, 4}, Kind::Large, {1, 2, 3, 4}},
      {'-', {}, '-', {}, Kind::Empty, {}},
      {'-', {}, 'a', {5, 6}, Kind::Small, {5, 6}},
      {'-', {}, 'a', {1, 2, 3, 4}, Kind::Large, {1, 2, 3, 4}},
      {'a', {5}, '-', {}, Kind::Small, {5}},
      {'a', {1, 2, 3, 4}, '-', {}, Kind::Large, {1, 2, 3, 4}},
      {'a', {9}, 'a', {1, 2, 3, 4}, Kind::Large, {1, 2, 3, 4, 9}},
      {'a', {1, 2, 3, 4}, 'a', {9}, Kind::Large, {1, 2, 3, 4, 9}},
      {'a', {1, 2, 3, 4}, 'a', {3, 4, 5, 6}, Kind::Large, {1, 2, 3, 4, 5, 6}},
      {'u', {1, 2, 3, 4}, 'a', {4}, Kind::Large, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.self_ids) + " | " +
                 ::testing::PrintToString(c.other_ids));
    HybridSet s = build(c.self_how, c.self_ids);
    const HybridSet o = build(c.other_how, c.other_ids);
    // Taken before the union to show that the argument is only read, also when an Empty set takes
    // over its contents.
    const Ids other_before = o.to_vector();
    s.union_with(o);
    EXPECT_EQ(kind_name(s.kind()), kind_name(c.kind));
    EXPECT_EQ(s.to_vector(), c.contents);
    EXPECT_EQ(o.to_vector(), other_before);
  }
}

TEST(HybridSet, AddToSmallOfFourFromUnionConverts) {
  HybridSet s = small_of({1, 2, 3, 4});
  ASSERT_EQ(s.kind(), Kind::Small);
  s.add(5);
  EXPECT_EQ(s.kind(), Kind::Large);
  EXPECT_EQ(s.to_vector(), (Ids{1, 2, 3, 4, 5}));
}

TEST(HybridSet, KeepOnly) {
  const Bitmap kept{2, 3, 9};
  HybridSet small = from_adds({1, 2, 3});
  small.keep_only(kept);
  EXPECT_EQ(small.kind(), Kind::Small);
  EXPECT_EQ(small.to_vector(), (Ids{2, 3}));

  HybridSet large = from_adds({1, 2, 3, 4});
  // Leaves a Large set of three identifiers, few enough for a Small one. Neither this nor the
  // narrowing after it turns the set back. The 9 in `kept` is in neither set and must not appear
  // in the results.
  large.remove(4);
  large.keep_only(kept);
  EXPECT_EQ(large.kind(), Kind::Large);
  EXPECT_EQ(large.to_vector(), (Ids{2, 3}));

  HybridSet empty;
  // Narrowing is allowed on Empty, unlike `remove`, and leaves it Empty.
  empty.keep_only(kept);
  EXPECT_EQ(empty.kind(), Kind::Empty);
}

TEST(HybridSet, CopiesAreIndependent) {
  // One Small and one Large set, so that copying is checked for both forms of storage.
  for (const Ids& adds : {Ids{1, 2}, Ids{1, 2, 3, 4, 5}}) {
    HybridSet a = from_adds(adds);
    HybridSet b = a;
    b.add(100);
    b.remove(1);
    EXPECT_EQ(a.to_vector(), adds);
    HybridSet c = std::move(b);
    EXPECT_TRUE(c.contains(100));
    EXPECT_FALSE(c.contains(1));
  }
}

TEST(HybridSet, IntoBitmapHandsOverContents) {
  for (const Ids& adds : {Ids{}, Ids{3, 1}, Ids{1, 2, 3, 4, 5}}) {
    HybridSet s = from_adds(adds);
    // Read beforehand, because `into_bitmap` is called on an rvalue and may take the contents
    // away. The expected value comes from the set and not from `adds`, since {3, 1} is not in
    // ascending order.
    const Ids expected = s.to_vector();
    EXPECT_EQ(std::move(s).into_bitmap().to_vector(), expected);
  }
}

TEST(HybridSet, RandomizedAgainstStdSet) {
  const uint32_t seed = 77031;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] HybridSet randomized: " << seed << "\n";
  std::mt19937 rng(seed);
  auto rand_id = [&] { return static_cast<uint32_t>(rng() % 24); };
  for (int round = 0; round < 300; ++round) {
    // Starting from a single identifier keeps the set out of Empty for the whole round, since no
    // operation leads back there. Otherwise the `remove` and `is_empty` calls below could be
    // fatal.
    HybridSet s = HybridSet::single(rand_id());
    // Reads the identifier back from the set, as another call to `rand_id` would draw a different
    // one.
    std::set<uint32_t> ref = {s.to_vector().front()};
    int max_kind = static_cast<int>(s.kind());
    for (int step = 0; step < 40; ++step) {
      switch (rng() % 5) {
        case 0:
        case 1: {
          const uint32_t id = rand_id();
          s.add(id);
          ref.insert(id);
          break;
        }
        case 2: {
          const uint32_t id = rand_id();
          s.remove(id);
          ref.erase(id);
          break;
        }
        case 3: {
          HybridSet other;
          std::set<uint32_t> other_ref;
          // Zero to six adds, repeats possible, so the other side may be Empty, Small or Large.
          const int n = static_cast<int>(rng() % 7);
          for (int i = 0; i < n; ++i) {
            const uint32_t id = rand_id();
            other.add(id);
            other_ref.insert(id);
          }
          s.union_with(other);
          ref.insert(other_ref.begin(), other_ref.end());
          break;
        }
        case 4: {
          Bitmap kept;
          std::set<uint32_t> next;
          // Goes through all 24 possible identifiers, keeping each with a chance of about two in
          // three; `next` becomes the part of the reference that is kept.
          for (uint32_t id = 0; id < 24; ++id) {
            if (rng() % 3 != 0) {
              kept.add(id);
              if (ref.count(id)) next.insert(id);
            }
          }
          s.keep_only(kept);
          ref = next;
          break;
        }
      }
      ASSERT_TRUE(test_support::is_valid(s)) << "round " << round << " step " << step;
      const int kind = static_cast<int>(s.kind());
      // Compares the kinds as numbers, which relies on the enumerators being declared in the order
      // Empty, Small, Large. Since a lower kind stops the test here, the assignment below needs no
      // maximum.
      ASSERT_GE(kind, max_kind) << "a set moved to a smaller state at round " << round;
      max_kind = kind;
      ASSERT_EQ(s.to_vector(), Ids(ref.begin(), ref.end())) << "round " << round;
      ASSERT_EQ(s.is_empty(), ref.empty());
      ASSERT_EQ(s.cardinality(), ref.size());
      if (s.kind() == Kind::Small) {
        // Four is the most a Small set can hold, and only a union gets it there; adds alone stop
        // at three.
        ASSERT_LE(ref.size(), 4u);
      }
      for (uint32_t id = 0; id < 24; ++id) ASSERT_EQ(s.contains(id), ref.count(id) == 1);
    }
  }
}

}  // namespace
}  // namespace kavrel
