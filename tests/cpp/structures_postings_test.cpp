// Posting and ValuePostings: randomized comparison with std::map / std::set,
// with validate() after every operation, and the range visit against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/core/structures/numeric_column/numeric_column.h"
#include "index/core/structures/postings/posting.h"
#include "index/core/structures/postings/value_postings.h"
#include "structure_checks.h"

namespace kavrel {
namespace {

std::vector<uint32_t> ids_of(const Posting& p) {
  std::vector<uint32_t> out;
  p.for_each([&](uint32_t id) { out.push_back(id); });
  return out;
}

void expect_valid(const Posting& p, const std::string& where) {
  const char* reason = "";
  EXPECT_TRUE(p.validate(&reason)) << where << ": " << reason;
}

enum class Form { Inline, Array, Bitmap };

Form form_of(Posting& p) {
  const uint32_t cap = StructureTestAccess::cap(p);
  return cap == 0 ? Form::Inline : cap == UINT32_MAX ? Form::Bitmap : Form::Array;
}

// Identifier i of a posting: spread over many bitmap containers, as the
// identifiers of one value are in a large index.
uint32_t spread_id(uint32_t i) {
  return i * 65537u + 11;
}

TEST(Posting, MatchesSetThroughEveryForm) {
  for (uint32_t seed : {1u, 7u, 99u}) {
    std::mt19937 rng(seed);
    Posting p;
    std::set<uint32_t> model;
    // Grows past the array form and shrinks back to inline, twice.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 2000; ++i) {
        const uint32_t id = rng() % (Posting::kSmallMax + Posting::kSmallMax / 2);
        if (rng() % 4 == 0) {
          p.remove(id);
          model.erase(id);
        } else {
          p.add(id);
          model.insert(id);
        }
        expect_valid(p, "seed " + std::to_string(seed));
        ASSERT_EQ(p.cardinality(), model.size()) << "seed " << seed;
        if (i % 50 != 0) continue;
        // Bases with gaps, and without: around every identifier (a copy) or
        // around some (an intersection).
        Bitmap holed{0, 3, 5, 8, 13, 21, 34, 55}, whole, part;
        for (uint32_t id = 0; id < 2 * Posting::kSmallMax; ++id) whole.add(id);
        for (uint32_t id = 40; id < 90; ++id) part.add(id);
        for (const Bitmap* base : {&holed, &whole, &part}) {
          std::vector<uint32_t> expected;
          for (uint32_t id : model)
            if (base->contains(id)) expected.push_back(id);
          ASSERT_EQ(p.and_of(*base).to_vector(), expected)
              << "seed " << seed << " step " << i << " base of " << base->cardinality();
          ASSERT_EQ(p.and_cardinality(*base), expected.size())
              << "seed " << seed << " step " << i << " base of " << base->cardinality();
        }
        // A visit that stops reads exactly the least identifiers, in order.
        for (size_t wanted : {size_t(1), size_t(2), model.size() / 2 + 1, model.size() + 1}) {
          std::vector<uint32_t> got;
          p.for_each_while([&](uint32_t id) {
            got.push_back(id);
            return got.size() < wanted;
          });
          std::vector<uint32_t> expected(model.begin(), model.end());
          expected.resize(std::min(wanted, expected.size()));
          ASSERT_EQ(got, expected) << "seed " << seed << " step " << i << " wanted " << wanted;
        }
        if (!model.empty()) {
          ASSERT_EQ(p.first(), *model.begin()) << "seed " << seed;
        }
      }
      EXPECT_EQ(ids_of(p), std::vector<uint32_t>(model.begin(), model.end())) << "seed " << seed;
      Posting copy(p);
      expect_valid(copy, "copy");
      EXPECT_EQ(ids_of(copy), ids_of(p));
      for (uint32_t id : std::set<uint32_t>(model)) {
        p.remove(id);
        model.erase(id);
        expect_valid(p, "draining");
      }
      EXPECT_TRUE(p.is_empty());
    }
  }
}

// Postings of every form and size (inline, array, bitmaps below and above the
// size merged whole), gathered into one result the way a range query unions
// them, over identifiers spread across many bitmap containers.
TEST(Posting, CollectIntoGathersEveryFormIntoOneUnion) {
  std::mt19937 rng(5);
  std::vector<Posting> postings;
  std::set<uint32_t> model;
  for (uint32_t size : {1u, 10u, Posting::kSmallMax + 1, 300u, Posting::kUnionMin - 1,
                        Posting::kUnionMin, 3 * Posting::kUnionMin}) {
    Posting p;
    while (p.cardinality() < size) {
      const uint32_t id = rng() % (size < 500 ? 5000000u : 400000u);
      p.add(id);
      model.insert(id);
    }
    expect_valid(p, "size " + std::to_string(size));
    postings.push_back(std::move(p));
  }
  const Bitmap before{7, 4000000};
  std::vector<const Bitmap*> whole{&before};
  std::vector<uint32_t> pending{123456, 9};
  model.insert({7, 4000000, 123456, 9});
  for (const Posting& p : postings) p.collect_into(whole, pending);
  Bitmap out = Bitmap::or_many(whole);
  out.add_unsorted(pending);
  EXPECT_EQ(out.to_vector(), std::vector<uint32_t>(model.begin(), model.end()));
}

TEST(Posting, AnArrayShrunkFromABitmapGrowsNoLargerThanTheArrayBound) {
  // Narrowed to 3 identifiers (an array of capacity 6), then grown past
  // kSmallMax: the array stops at kSmallMax and the bitmap takes over.
  Posting p;
  for (uint32_t id = 0; id < Posting::kSmallMax + 40; ++id) p.add(id);
  p.keep_only(Bitmap{0, 1, 2});
  expect_valid(p, "shrunk");
  for (uint32_t id = 100; id < 100 + Posting::kSmallMax; ++id) {
    p.add(id);
    expect_valid(p, "growing again, " + std::to_string(p.cardinality()) + " identifiers");
  }
  EXPECT_EQ(p.cardinality(), 3 + Posting::kSmallMax);
}

TEST(Posting, KeepOnlyPicksTheSmallestForm) {
  struct Case {
    uint32_t size;
    uint32_t kept;
  };
  constexpr uint32_t kBig = Posting::kSmallMax + 40;
  for (Case c : std::vector<Case>{{1, 0},
                                  {1, 1},
                                  {3, 1},
                                  {10, 2},
                                  {40, 3},
                                  {40, 10},
                                  {40, 40},
                                  {kBig, 1},
                                  {kBig, 3},
                                  {kBig, Posting::kSmallMax / 4},
                                  {kBig, Posting::kSmallMax / 4 + 1},
                                  {kBig, kBig}}) {
    Posting p;
    Bitmap keep;
    for (uint32_t i = 0; i < c.size; ++i) {
      p.add(i * 3);
      if (i < c.kept) keep.add(i * 3);
    }
    p.keep_only(keep);
    expect_valid(p, "keep_only " + std::to_string(c.size) + "/" + std::to_string(c.kept));
    EXPECT_EQ(p.to_bitmap().to_vector(), keep.to_vector());
  }
}

// The form follows the size with hysteresis: growing, an array up to
// kSmallMax and a bitmap past it; shrinking, a bitmap down to kSmallMax / 4 + 1
// and an array below. Each row grows a posting to `peak`, shrinks it to
// `low`, then churns one identifier in and out at that size.
TEST(Posting, FormFollowsSizeWithHysteresis) {
  constexpr uint32_t kMax = Posting::kSmallMax;
  constexpr uint32_t kBack = Posting::kSmallMax / 4;
  struct Case {
    uint32_t peak, low;
  };
  const std::vector<Case> cases = {
      {2, 2},
      {kMax - 1, kMax - 1},
      {kMax, kMax},
      {kMax + 1, kMax + 1},
      {kMax + 2, kMax},
      {kMax + 1, kBack + 1},
      {kMax + 1, kBack},
      {kMax + 1, kBack - 1},
      {kMax, kBack},
      {kMax, 2},
      {3 * kMax, kBack + 1},
      {3 * kMax, 1},
  };
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.peak) + " then " + std::to_string(c.low);
    Posting p;
    std::set<uint32_t> model;
    for (uint32_t i = 0; i < c.peak; ++i) {
      p.add(spread_id(i));
      model.insert(spread_id(i));
      const Form grown = p.cardinality() == 1      ? Form::Inline
                         : p.cardinality() <= kMax ? Form::Array
                                                   : Form::Bitmap;
      ASSERT_EQ(form_of(p), grown) << where << ", growing at " << p.cardinality();
    }
    const bool was_bitmap = c.peak > kMax;
    for (uint32_t i = c.peak; i-- > c.low;) {
      p.remove(spread_id(i));
      model.erase(spread_id(i));
      expect_valid(p, where);
    }
    const Form settled = c.low == 1                    ? Form::Inline
                         : was_bitmap && c.low > kBack ? Form::Bitmap
                                                       : Form::Array;
    EXPECT_EQ(form_of(p), settled) << where;
    // Churn at the boundary: the bitmap is built or dropped at most once each
    // way. (Between one inline identifier and an array of two the form does
    // follow every change: that costs one small allocation.)
    const uint32_t extra = spread_id(c.peak + 7);
    int changes = 0;
    Form before = form_of(p);
    auto note = [&] {
      const Form now = form_of(p);
      changes += now != before && (now == Form::Bitmap || before == Form::Bitmap);
      before = now;
    };
    for (int round = 0; round < 50; ++round) {
      p.add(extra);
      note();
      p.remove(extra);
      note();
      expect_valid(p, where + ", churning");
    }
    EXPECT_LE(changes, 2) << where;
    EXPECT_EQ(ids_of(p), std::vector<uint32_t>(model.begin(), model.end())) << where;
  }
}

// An array posting keeps room for its identifiers within a factor of four,
// whatever mix of additions, removals and narrowing it went through.
TEST(Posting, ArrayRoomStaysProportionalToItsIdentifiers) {
  std::mt19937 rng(3);
  for (uint32_t top : {8u, 64u, Posting::kSmallMax}) {
    Posting p;
    std::set<uint32_t> model;
    for (uint32_t i = 0; i < top; ++i) {
      p.add(spread_id(i));
      model.insert(spread_id(i));
    }
    for (int step = 0; step < 400; ++step) {
      const uint32_t id = spread_id(rng() % top);
      if (rng() % 3 == 0) {
        p.add(id);
        model.insert(id);
      } else {
        p.remove(id);
        model.erase(id);
      }
      if (step % 97 == 0) {
        Bitmap keep;
        for (uint32_t kept : model)
          if (rng() % 2) keep.add(kept);
        p.keep_only(keep);
        std::set<uint32_t> narrowed;
        for (uint32_t kept : model)
          if (keep.contains(kept)) narrowed.insert(kept);
        model = narrowed;
      }
      expect_valid(p, "top " + std::to_string(top) + ", step " + std::to_string(step));
      ASSERT_EQ(p.cardinality(), model.size());
      if (form_of(p) == Form::Array) {
        const uint32_t cap = StructureTestAccess::cap(p);
        EXPECT_TRUE(cap <= Posting::kMinCap || cap < 4 * p.cardinality())
            << cap << " for " << p.cardinality();
      }
    }
    EXPECT_EQ(ids_of(p), std::vector<uint32_t>(model.begin(), model.end()));
  }
}

// The prefix a chunk searches by never contradicts the key order: for keys in
// ascending order the prefixes never fall, and they differ wherever the first
// eight bytes (or the top 64 key bits) do.
TEST(OrderPrefix, AgreesWithKeyOrder) {
  std::vector<std::string> strings = {"",
                                      std::string("\0", 1),
                                      "a",
                                      std::string("a\0", 2),
                                      std::string("a\0\0\0\0\0\0\0\0", 9),
                                      "ab",
                                      "abcdefgh",
                                      std::string("abcdefgh\0", 9),
                                      "abcdefghi",
                                      "abcdefghz" + std::string(30, 'q'),
                                      "abcdefgi",
                                      "b",
                                      "\x7f",
                                      "\x80",
                                      "\xc3\xa9t\xc3\xa9",
                                      "\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
  std::sort(strings.begin(), strings.end());
  const OrderPrefix<SmallString> string_prefix;
  for (size_t i = 0; i + 1 < strings.size(); ++i) {
    const SmallString a(strings[i]), b(strings[i + 1]);
    EXPECT_LE(string_prefix(a), string_prefix(b)) << i;
    if (strings[i].substr(0, 8) != strings[i + 1].substr(0, 8) && strings[i].size() >= 8 &&
        strings[i + 1].size() >= 8) {
      EXPECT_LT(string_prefix(a), string_prefix(b)) << i;
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<NumKey> numbers = {NumKey::of_double(-inf),
                                 NumKey::of_int(INT64_MIN),
                                 NumKey::of_double(-1.5),
                                 NumKey::of_int(-1),
                                 NumKey::of_double(-std::numeric_limits<double>::denorm_min()),
                                 NumKey::of_int(0),
                                 NumKey::of_double(std::numeric_limits<double>::denorm_min()),
                                 NumKey::of_double(0.1),
                                 NumKey::of_int(1),
                                 NumKey::of_double(1.0000000000000002),
                                 NumKey::of_int(2),
                                 NumKey::of_int(INT64_MAX - 1),
                                 NumKey::of_int(INT64_MAX),
                                 NumKey::of_double(1e300),
                                 NumKey::largest_finite(),
                                 NumKey::of_double(inf)};
  const OrderPrefix<NumKey> number_prefix;
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    ASSERT_LT(numbers[i], numbers[i + 1]) << i;
    EXPECT_LE(number_prefix(numbers[i]), number_prefix(numbers[i + 1])) << i;
  }
  EXPECT_LT(number_prefix(NumKey::of_int(-1)), number_prefix(NumKey::of_int(0)));
  const std::vector<int64_t> integers = {INT64_MIN, -2, -1, 0, 1, INT64_MAX};
  const OrderPrefix<int64_t> integer_prefix;
  for (size_t i = 0; i + 1 < integers.size(); ++i)
    EXPECT_LT(integer_prefix(integers[i]), integer_prefix(integers[i + 1])) << i;
  EXPECT_LT(number_prefix(NumKey::of_double(0.1)), number_prefix(NumKey::of_double(0.2)));
}

using Model = std::map<uint64_t, std::set<uint32_t>>;

// Model key k as a key of each kind, in the same order as k: numbers, and
// strings (zero-padded digits; every third one long enough to live in a shared
// heap buffer rather than inline).
struct NumberKeys {
  using Postings = ValuePostings<NumKey>;
  static NumKey key_of(uint64_t k) { return NumKey::of_int(static_cast<int64_t>(k)); }
  static std::string show(const NumKey& key) {
    return std::to_string(key.hi) + ":" + std::to_string(key.lo);
  }
};

struct BytewiseLess {
  bool operator()(const SmallString& a, const SmallString& b) const { return a.view() < b.view(); }
};

struct StringKeys {
  using Postings = ValuePostings<SmallString, BytewiseLess>;
  static SmallString key_of(uint64_t k) {
    std::string digits = std::to_string(k);
    std::string s = std::string(12 - digits.size(), '0') + digits;
    if (k % 3 == 0) s += std::string(20, 'x');
    return SmallString(s);
  }
  static std::string show(const SmallString& key) { return std::string(key.view()); }
};

template <typename Keys>
class ValuePostingsTest : public ::testing::Test {};
using KeyKinds = ::testing::Types<NumberKeys, StringKeys>;
TYPED_TEST_SUITE(ValuePostingsTest, KeyKinds);

template <typename Keys>
void expect_same(const typename Keys::Postings& vp, const Model& model, const std::string& where) {
  const char* reason = "";
  ASSERT_TRUE(vp.validate(&reason)) << where << ": " << reason;
  ASSERT_EQ(vp.distinct(), model.size()) << where;
  auto it = model.begin();
  vp.for_each([&](const typename Keys::Postings::Entry& e) {
    ASSERT_TRUE(it != model.end()) << where;
    EXPECT_EQ(Keys::show(e.key), Keys::show(Keys::key_of(it->first))) << where;
    EXPECT_EQ(ids_of(e.ids), std::vector<uint32_t>(it->second.begin(), it->second.end())) << where;
    ++it;
  });
}

TYPED_TEST(ValuePostingsTest, MatchesMapUnderRandomEdits) {
  using Keys = TypeParam;
  using VP = typename Keys::Postings;
  auto key_of = [](uint64_t k) { return Keys::key_of(k); };
  // Key spaces small and large relative to the chunk size, rising and random.
  struct Case {
    uint32_t seed;
    uint64_t keys;
    int steps;
    bool rising;
  };
  for (Case c :
       std::vector<Case>{{3, 20, 3000, false}, {5, 5000, 6000, false}, {8, 100000, 4000, true}}) {
    const std::string where = "seed " + std::to_string(c.seed);
    std::mt19937_64 rng(c.seed);
    VP vp;
    Model model;
    for (int step = 0; step < c.steps; ++step) {
      const uint64_t k = c.rising ? uint64_t(step) : rng() % c.keys;
      const uint32_t id = static_cast<uint32_t>(rng() % 50);  // ids below 60 throughout
      if (!c.rising && rng() % 3 == 0) {
        vp.remove(key_of(k), id);
        auto found = model.find(k);
        if (found != model.end()) {
          found->second.erase(id);
          if (found->second.empty()) model.erase(found);
        }
      } else {
        vp.add(key_of(k), id);
        model[k].insert(id);
      }
      const char* reason = "";
      ASSERT_TRUE(vp.validate(&reason)) << where << " step " << step << ": " << reason;
      if (step % 500 == 0) expect_same<Keys>(vp, model, where);
    }
    expect_same<Keys>(vp, model, where);
    // Batches small against the structure (pair by pair) and large (one merge),
    // with repeated keys and identifiers.
    for (size_t size : {size_t(3), vp.distinct() / 4 + 1, vp.distinct() * 2 + 50}) {
      typename VP::Batch batch;
      for (size_t i = 0; i < size; ++i) {
        const uint64_t k = rng() % (c.keys + c.keys / 4 + 5);
        const uint32_t id = static_cast<uint32_t>(rng() % 60);
        batch.emplace_back(key_of(k), id);
        model[k].insert(id);
      }
      vp.add_batch(batch);
      EXPECT_TRUE(batch.empty());
      expect_same<Keys>(vp, model, where + " after a batch of " + std::to_string(size));
    }
    // Equality lookups, present and absent.
    for (int i = 0; i < 200; ++i) {
      const uint64_t k = rng() % (c.keys + 10);
      const Posting* p = vp.find(key_of(k));
      auto found = model.find(k);
      ASSERT_EQ(p != nullptr, found != model.end()) << where << " key " << k;
      if (p) {
        EXPECT_EQ(p->cardinality(), found->second.size());
      }
    }
    // Range visits with every bound kind against the model.
    for (int i = 0; i < 100; ++i) {
      uint64_t a = rng() % (c.keys + 10), b = rng() % (c.keys + 10);
      if (b < a) std::swap(a, b);
      const bool ai = rng() % 2, bi = rng() % 2, open_lo = rng() % 5 == 0, open_hi = rng() % 5 == 0;
      std::vector<std::string> expected;
      for (const auto& [k, ids] : model) {
        if (!open_lo && (ai ? k < a : k <= a)) continue;
        if (!open_hi && (bi ? k > b : k >= b)) continue;
        expected.push_back(Keys::show(key_of(k)));
      }
      std::vector<std::string> got;
      const auto ka = key_of(a), kb = key_of(b);
      vp.visit_range(open_lo ? nullptr : &ka, ai, open_hi ? nullptr : &kb, bi,
                     [&](const typename VP::Entry& e) {
                       got.push_back(Keys::show(e.key));
                       return true;
                     });
      EXPECT_EQ(got, expected) << where << " range " << a << ".." << b;
    }
    // The descending visit meets every key in reverse order and stops when told.
    {
      std::vector<std::string> expected;
      for (auto it = model.rbegin(); it != model.rend(); ++it)
        expected.push_back(Keys::show(key_of(it->first)));
      for (size_t wanted : {size_t(1), expected.size() / 3 + 1, expected.size() + 1}) {
        std::vector<std::string> got;
        vp.visit_descending([&](const typename VP::Entry& e) {
          got.push_back(Keys::show(e.key));
          return got.size() < wanted;
        });
        std::vector<std::string> prefix = expected;
        prefix.resize(std::min(wanted, prefix.size()));
        EXPECT_EQ(got, prefix) << where << " descending, " << wanted << " wanted";
      }
    }
    // Narrowing keeps exactly the kept identifiers and drops emptied keys.
    Bitmap keep;
    for (uint32_t id = 0; id < 60; id += 3) keep.add(id);
    vp.keep_only(keep);
    for (auto it = model.begin(); it != model.end();) {
      std::erase_if(it->second, [&](uint32_t id) { return !keep.contains(id); });
      it = it->second.empty() ? model.erase(it) : std::next(it);
    }
    expect_same<Keys>(vp, model, where + " after keep_only");
    // Merging into an empty structure through a filter rebuilds the filtered part.
    VP merged;
    Bitmap filter;
    for (uint32_t id = 0; id < 60; id += 2) filter.add(id);
    merged.merge_from(vp, filter);
    for (auto it = model.begin(); it != model.end();) {
      std::erase_if(it->second, [&](uint32_t id) { return !filter.contains(id); });
      it = it->second.empty() ? model.erase(it) : std::next(it);
    }
    expect_same<Keys>(merged, model, where + " after merge_from");
  }
}

}  // namespace
}  // namespace kavrel
