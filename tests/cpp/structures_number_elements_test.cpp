// NumberElements: randomized comparison with a std::set of (key, holder)
// pairs, validate() after every change, and the range visit against brute
// force, over keys of few holders (kept as pairs), of many (postings) and
// keys moving between the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/numeric_order.h"
#include "index/core/structures/postings/number_elements.h"

namespace kavrel {
namespace {

using Model = std::set<std::pair<int64_t, uint32_t>>;

// A failed ASSERT_TRUE leaves just this helper, not the test that called it, so the random loop
// asks HasFatalFailure() after its checks.
void expect_valid(const NumberElements& e, const std::string& where) {
  const char* reason = "";
  ASSERT_TRUE(e.validate(&reason)) << where << ": " << reason;
}

// The holders of keys in [lo, hi] (by the structure's visit), ascending.
std::vector<uint32_t> visit(const NumberElements& e, const NumKey* lo, bool lo_inclusive,
                            const NumKey* hi, bool hi_inclusive) {
  std::vector<uint32_t> out;
  // Keys of many holders arrive as whole postings and the others as single identifiers; both
  // callbacks fill one list, so the comparison does not depend on which form a key has.
  e.visit_range(
      lo, lo_inclusive, hi, hi_inclusive,
      [&](const Posting& p) { p.for_each([&](uint32_t id) { out.push_back(id); }); },
      [&](uint32_t id) { out.push_back(id); });
  // An identifier holding two keys of the range comes up twice: the pairs (3, 9) and (5, 9) over
  // [0, 10] give 9, 9. unique() drops neighbouring repeats, hence the sort first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint32_t> brute(const Model& m, int64_t lo, bool lo_inclusive, int64_t hi,
                            bool hi_inclusive) {
  std::vector<uint32_t> out;
  for (const auto& [k, id] : m) {
    if (k < lo || (k == lo && !lo_inclusive)) continue;
    if (k > hi || (k == hi && !hi_inclusive)) continue;
    out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Four random ranges, the count under each lower bound, then the range open on both sides. `span`
// is a divisor, so it must be above zero.
void expect_same(const NumberElements& e, const Model& m, std::mt19937& rng, int64_t span,
                 const std::string& where) {
  for (int q = 0; q < 4; ++q) {
    int64_t lo = static_cast<int64_t>(rng() % span);
    int64_t hi = static_cast<int64_t>(rng() % span);
    // With few keys the bounds often coincide; a strict side then makes the range empty, as [3, 3)
    // is, and visit_range() has to agree.
    if (hi < lo) std::swap(lo, hi);
    const bool li = rng() % 2, hin = rng() % 2;
    const NumKey klo = NumKey::of_int(lo), khi = NumKey::of_int(hi);
    ASSERT_EQ(visit(e, &klo, li, &khi, hin), brute(m, lo, li, hi, hin))
        << where << " [" << lo << ", " << hi << "]";
    uint64_t expected = 0;
    // The model is a set, so a pair added twice counts once here, and cardinality() must do the
    // same.
    for (const auto& [k, id] : m) expected += k == lo;
    ASSERT_EQ(e.cardinality(klo), expected) << where << " key " << lo;
  }
  // A null bound leaves its side open; the model has no such form and takes the two ends of int64
  // instead.
  ASSERT_EQ(visit(e, nullptr, true, nullptr, true), brute(m, INT64_MIN, true, INT64_MAX, true))
      << where;
  ASSERT_EQ(e.is_empty(), m.empty()) << where;
}

struct Case {
  const char* name;
  int64_t keys;      // keys drawn from [0, keys)
  uint32_t holders;  // holders drawn from [0, holders)
};

class NumberElementsRandom : public ::testing::TestWithParam<Case> {};

// Of ten steps about one adds a batch, four add a pair and five remove one. The seed is fixed, so
// a failing step number comes back on the next run.
TEST_P(NumberElementsRandom, AgreesWithASetOfPairs) {
  const Case c = GetParam();
  std::mt19937 rng(12345);
  NumberElements e;
  Model m;
  for (int step = 0; step < 4000; ++step) {
    const int64_t k = static_cast<int64_t>(rng() % c.keys);
    const uint32_t id = rng() % c.holders;
    const std::string where = std::string(c.name) + " step " + std::to_string(step);
    switch (rng() % 10) {
      case 0: {
        // A batch, repeats included.
        NumberElements::Batch batch;
        const int n = 1 + static_cast<int>(rng() % 300);
        for (int i = 0; i < n; ++i) {
          const int64_t bk = static_cast<int64_t>(rng() % c.keys);
          const uint32_t bid = rng() % c.holders;
          batch.emplace_back(NumKey::of_int(bk), bid);
          m.emplace(bk, bid);
        }
        // The model took the pairs while the batch was built, since add_batch() leaves the vector
        // empty.
        e.add_batch(batch);
        EXPECT_TRUE(batch.empty());
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4:
        e.add(NumKey::of_int(k), id);
        m.emplace(k, id);
        break;
      default:
        // The pair is drawn at random, so often it is not held; the structure must then change
        // nothing, as erase() on the set does.
        e.remove(NumKey::of_int(k), id);
        m.erase({k, id});
        break;
    }
    // Every few steps: a split, merge or promotion shows within a few more.
    if (step % 4 == 0) expect_valid(e, where);
    if (step % 50 == 0) expect_same(e, m, rng, c.keys, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
  expect_same(e, m, rng, c.keys, std::string(c.name) + " end");

  // Narrowing keeps the holders asked for; a merge adds those of a filter.
  Bitmap keep;
  for (uint32_t id = 0; id < c.holders; id += 3) keep.add(id);
  NumberElements copy;
  // The merge comes before the narrowing: from an already narrowed source, `copy` would match
  // `kept` even if the filter were ignored.
  copy.merge_from(e, keep);
  e.keep_only(keep);
  Model kept;
  for (const auto& p : m)
    if (keep.contains(p.second)) kept.insert(p);
  expect_valid(e, "kept");
  expect_valid(copy, "merged");
  expect_same(e, kept, rng, c.keys, std::string(c.name) + " kept");
  expect_same(copy, kept, rng, c.keys, std::string(c.name) + " merged");
  // Everything removed leaves nothing behind.
  for (const auto& [k, id] : kept) e.remove(NumKey::of_int(k), id);
  expect_valid(e, "emptied");
  EXPECT_TRUE(e.is_empty());
  EXPECT_EQ(e.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NumberElementsRandom,
                         ::testing::Values(Case{"near-unique keys", 100000, 5000},
                                           Case{"few keys", 8, 2000}, Case{"mixed", 400, 300}),
                         [](const auto& info) {
                           // GoogleTest takes letters, digits and underscores in these names, so
                           // "near-unique keys" becomes near_unique_keys.
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(NumberElements, KeysOfManyHoldersMoveToPostingsAndAddsAreIdempotent) {
  NumberElements e;
  const NumKey k = NumKey::of_int(7);
  // Identifiers 0 to kPromote - 2, one holder short of a posting.
  for (uint32_t id = 0; id + 1 < NumberElements::kPromote; ++id) {
    e.add(k, id);
    e.add(k, id);  // a container holding the element twice
  }
  EXPECT_TRUE(e.postings().is_empty());
  EXPECT_EQ(e.cardinality(k), NumberElements::kPromote - 1);
  // The holder that completes kPromote; 100 must not be among the loop's identifiers, or this
  // would be a repeat and no posting would appear.
  e.add(k, 100);
  ASSERT_TRUE(e.postings().find(k));
  EXPECT_EQ(e.postings().find(k)->cardinality(), NumberElements::kPromote);
  EXPECT_EQ(e.size(), 1u);  // one posting, no pairs
  // The second removal names a pair no longer held and must not lower the count again.
  e.remove(k, 100);
  e.remove(k, 100);
  EXPECT_EQ(e.cardinality(k), NumberElements::kPromote - 1);
  const char* reason = "";
  EXPECT_TRUE(e.validate(&reason)) << reason;
}

}  // namespace
}  // namespace kavrel
