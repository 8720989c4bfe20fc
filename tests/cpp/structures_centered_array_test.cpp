// CenteredArray<4>: layout after each operation, fatal errors, and a randomized
// comparison with std::set.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/core/structures/centered_array/centered_array.h"
#include "structure_checks.h"
#include "sync/fatal_error.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::fatal_text;

using Array = CenteredArray<4>;
constexpr uint32_t kOut = UINT32_MAX;  // marks a slot outside the run

// The four slots as seen from outside: run slots hold values, others kOut.
std::vector<uint32_t> layout(const Array& a) {
  std::vector<uint32_t> out(4, kOut);
  // Relies on the run ending within the four slots; a longer one would write past `out`.
  for (size_t i = a.start(); i < a.start() + a.len(); ++i) out[i] = a.slot(i);
  return out;
}

std::vector<uint32_t> values(const Array& a) {
  return std::vector<uint32_t>(a.begin(), a.end());
}

// Takes at most four values, since inserting into a full array is a fatal error.
Array built(std::initializer_list<uint32_t> vs) {
  Array a;
  for (uint32_t v : vs) a.insert(v);
  return a;
}

TEST(CenteredArray, NewArrayIsEmptyAtSlotZero) {
  Array a;
  EXPECT_EQ(a.len(), 0u);
  EXPECT_EQ(a.start(), 0u);
  EXPECT_EQ(a.begin(), a.end());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(a.slot(i), 0u);
}

// One array goes through all the steps, so each row starts from the layout the previous row left.
TEST(CenteredArray, InsertionLayoutStepByStep) {
  struct Step {
    uint32_t insert;
    std::vector<uint32_t> slots;
    size_t start;
  };
  // The first value lands in slot 2. Inserting 3 pushes 5 right to slot 3. The right end is then
  // taken, so 7 makes room by moving 3 and 5 one slot left, and 1 fills the remaining slot 0.
  const std::vector<Step> steps = {
      {5, {kOut, kOut, 5, kOut}, 2},
      {3, {kOut, kOut, 3, 5}, 2},
      {7, {kOut, 3, 5, 7}, 1},
      {1, {1, 3, 5, 7}, 0},
  };
  Array a;
  for (const Step& s : steps) {
    SCOPED_TRACE("insert " + std::to_string(s.insert));
    a.insert(s.insert);
    EXPECT_EQ(layout(a), s.slots);
    EXPECT_EQ(a.start(), s.start);
  }
}

// Compares the values and checks that the run stays within the slots, but does not fix where it
// sits. No case holds four values, because inserting into a full array is fatal even for a value
// it has.
TEST(CenteredArray, InsertingPresentValueKeepsValues) {
  struct Case {
    std::vector<uint32_t> before;
    uint32_t again;
  };
  const std::vector<Case> cases = {
      {{5}, 5}, {{3, 5}, 3}, {{3, 5}, 5}, {{3, 5, 7}, 7}, {{3, 5, 7}, 3}};
  for (const Case& c : cases) {
    Array a;
    for (uint32_t v : c.before) a.insert(v);
    a.insert(c.again);
    EXPECT_EQ(values(a), c.before);
    EXPECT_LE(a.start() + a.len(), 4u);
  }
}

TEST(CenteredArray, InsertIntoFullArrayIsFatal) {
  Array a = built({1, 2, 3, 4});
  EXPECT_EQ(fatal_text([&] { a.insert(9); }), "CenteredArray full");
  // 2 is already present, yet the insertion is still fatal: being full counts before any look for
  // a duplicate. Callers must check the length, not just membership.
  EXPECT_EQ(fatal_text([&] { a.insert(2); }), "CenteredArray full");
  EXPECT_EQ(values(a), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(CenteredArray, RemoveShiftsTowardsTheMiddle) {
  struct Case {
    std::vector<uint32_t> inserts;
    uint32_t remove;
    std::vector<uint32_t> slots;
    size_t start;
  };
  const std::vector<Case> cases = {
      // [1,3,5,7] start 0: removing 1 (slot 0 < len/2 = 2) moves nothing before it; start 1.
      {{5, 3, 7, 1}, 1, {kOut, 3, 5, 7}, 1},
      // removing 3 (slot 1 < 2) moves 1 back one slot.
      {{5, 3, 7, 1}, 3, {kOut, 1, 5, 7}, 1},
      // removing 5 (slot 2, not < 2) moves 7 forward.
      {{5, 3, 7, 1}, 5, {1, 3, 7, kOut}, 0},
      {{5, 3, 7, 1}, 7, {1, 3, 5, kOut}, 0},
      // [_, 3, 5, 7] start 1: removing 3 compares slot 1 with len/2 = 1: moves 5, 7 forward.
      {{5, 3, 7}, 3, {kOut, 5, 7, kOut}, 1},
      // absent value: nothing changes.
      {{5, 3, 7}, 4, {kOut, 3, 5, 7}, 1},
      {{}, 4, {kOut, kOut, kOut, kOut}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("remove " + std::to_string(c.remove));
    Array a;
    for (uint32_t v : c.inserts) a.insert(v);
    // What is compared with len/2 is the slot, not the position within the run. In [_, 3, 5, 7]
    // the value 3 has position 0 but slot 1; going by position, the start would move to 2 and 5
    // and 7 would stay where they are.
    a.remove(c.remove);
    EXPECT_EQ(layout(a), c.slots);
    EXPECT_EQ(a.start(), c.start);
  }
}

// The result is centred afresh from its own size, wherever the two runs were: the start is (4 -
// size) / 2, rounded down. {2, 4} with {4, 6} has 3 values and starts at 0; {1, 5} with itself has
// 2 and starts at 1; two empty arrays give start 2, unlike a new array, which starts at 0.
TEST(CenteredArray, Union) {
  struct Case {
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    std::vector<uint32_t> slots;
    size_t start;
  };
  const std::vector<Case> cases = {
      {{2, 4}, {4, 6}, {2, 4, 6, kOut}, 0},    {{9}, {}, {kOut, 9, kOut, kOut}, 1},
      {{}, {9}, {kOut, 9, kOut, kOut}, 1},     {{}, {}, {kOut, kOut, kOut, kOut}, 2},
      {{1, 2}, {3, 4}, {1, 2, 3, 4}, 0},       {{3, 4}, {1, 2}, {1, 2, 3, 4}, 0},
      {{1, 5}, {1, 5}, {kOut, 1, 5, kOut}, 1}, {{1, 2, 3}, {2}, {1, 2, 3, kOut}, 0},
  };
  for (const Case& c : cases) {
    Array a;
    for (uint32_t v : c.a) a.insert(v);
    Array b;
    for (uint32_t v : c.b) b.insert(v);
    a.union_with(b);
    EXPECT_EQ(layout(a), c.slots);
    EXPECT_EQ(a.start(), c.start);
  }
}

TEST(CenteredArray, UnionThatDoesNotFitIsFatal) {
  const std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> cases = {
      {{1, 2, 3}, {4, 5}},     // a tail that does not fit after the merge
      {{1, 3, 5}, {2, 4, 6}},  // both runs still going when the array is full
      {{1, 2, 3, 4}, {0}},
  };
  for (const auto& [x, y] : cases) {
    Array a;
    for (uint32_t v : x) a.insert(v);
    Array b;
    for (uint32_t v : y) b.insert(v);
    // `rfind` with position 0 can match only at the very start, so a result of 0 means the message
    // begins with this text; whatever follows it is left open.
    EXPECT_EQ(fatal_text([&] { a.union_with(b); }).rfind("index out of bounds", 0), 0u);
  }
}

void expect_matches(const Array& a, const std::set<uint32_t>& ref) {
  // A failed ASSERT leaves only this helper, not the test that called it, which is why the caller
  // looks at `HasFailure` afterwards.
  ASSERT_LE(a.start() + a.len(), 4u);
  EXPECT_EQ(values(a), std::vector<uint32_t>(ref.begin(), ref.end()));
  // Covers the whole range the randomized test draws from, 0 to 11, so absent values are checked
  // as well as present ones.
  for (uint32_t v = 0; v < 12; ++v) EXPECT_EQ(a.contains(v), ref.count(v) == 1) << v;
}

TEST(CenteredArray, RandomizedAgainstStdSet) {
  const uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "[ seed ] CenteredArray randomized: " << seed << "\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> value(0, 11);
  Array a;
  std::set<uint32_t> ref;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    // Inserting into a full array is fatal, so with four values held this step does nothing.
    if (op == 0 && ref.size() < 4) {
      const uint32_t v = value(rng);
      a.insert(v);
      ref.insert(v);
    } else if (op == 1) {
      const uint32_t v = value(rng);
      a.remove(v);
      ref.erase(v);
    } else if (op == 2) {
      Array other;
      std::set<uint32_t> other_ref;
      // The other array gets no more values than there are free slots, so the union fits even when
      // the two are disjoint. With 3 values held, `room` is 1 and `k` is 0 or 1; with 4 held, the
      // union is with an empty array.
      const size_t room = 4 - ref.size();
      const size_t k = room ? rng() % (room + 1) : 0;
      while (other_ref.size() < k) {
        const uint32_t v = value(rng);
        other.insert(v);
        other_ref.insert(v);
      }
      a.union_with(other);
      ref.insert(other_ref.begin(), other_ref.end());
    }
    expect_matches(a, ref);
    EXPECT_TRUE(test_support::is_valid(a));
    // Stops at the first divergence; later steps would only repeat its consequences.
    if (HasFailure()) {
      ADD_FAILURE() << "first divergence at step " << step;
      return;
    }
  }
}

}  // namespace
}  // namespace kavrel
