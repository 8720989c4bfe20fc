// KeyOrder and NumberIndex: randomized comparison with a map from identifier to
// key, validate() after every change, and equality and range answers against
// brute force, over key patterns that stress the fragments (ascending and
// descending runs, duplicates, keys spread over the whole order) and over the
// moves between the two forms of NumberIndex.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/core/query/number_index.h"
#include "index/core/structures/key_order/key_order.h"
#include "index/core/structures/numeric_column/numeric_column.h"

namespace kavrel {
namespace {

using Wide = KeyOrder::Wide;
using Model = std::map<uint32_t, NumKey>;

// How the keys of a run are drawn.
enum class Keys { Random, Ascending, Descending, FewInts, Wide };

struct KeySource {
  Keys kind;
  std::mt19937_64 rng;
  int64_t next = 0;

  NumKey operator()() {
    switch (kind) {
      case Keys::Random:
        return NumKey::of_double(std::uniform_real_distribution<double>(0, 1e6)(rng));
      case Keys::Ascending:
        return NumKey::of_int(next++);
      case Keys::Descending:
        return NumKey::of_int(next--);
      case Keys::FewInts:
        return NumKey::of_int(static_cast<int64_t>(rng() % 7));
      case Keys::Wide: {
        // Keys over the whole order: tiny, huge, negative, infinite.
        static const double kPool[] = {-1e300, -5.0, -1e-300, 0.0, 1e-300, 3.0, 1e300};
        const double base = kPool[rng() % 7];
        return NumKey::of_double(base * (1.0 + static_cast<double>(rng() % 1000) * 1e-9));
      }
    }
    return NumKey{};
  }
};

std::vector<uint32_t> brute_range(const Model& model, Wide lo, Wide hi) {
  std::vector<uint32_t> out;
  for (const auto& [id, k] : model) {
    const Wide w = KeyInterval::wide(k);
    if (w >= lo && w <= hi) out.push_back(id);
  }
  return out;
}

size_t brute_distinct(const Model& model) {
  std::vector<Wide> keys;
  for (const auto& [id, k] : model) keys.push_back(KeyInterval::wide(k));
  std::sort(keys.begin(), keys.end());
  return static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

void expect_valid(const KeyOrder& order, const NumericalBitmap& column, const std::string& at) {
  const char* reason = "";
  ASSERT_TRUE(order.validate(column, &reason)) << at << ": " << reason;
}

class KeyOrderRun : public ::testing::TestWithParam<Keys> {};

TEST_P(KeyOrderRun, AgreesWithAMapThroughInsertsAndRemovals) {
  KeySource keys{GetParam(), std::mt19937_64(11), 0};
  std::mt19937_64 rng(5);
  NumericalBitmap column;
  KeyOrder order;
  Model model;
  for (int step = 0; step < 6000; ++step) {
    const bool add = model.empty() || rng() % 3 != 0;
    if (add) {
      const uint32_t id = static_cast<uint32_t>(rng() % 5000);
      if (model.count(id)) continue;
      const NumKey k = keys();
      column.insert(id, k);
      order.insert(column, k, id);
      model[id] = k;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      ASSERT_TRUE(order.remove(column, it->second, it->first));
      column.remove(it->first, it->second);
      model.erase(it);
    }
    if (step % 97 == 0) {
      expect_valid(order, column, "step " + std::to_string(step));
      ASSERT_EQ(order.distinct(), brute_distinct(model));
    }
  }
  expect_valid(order, column, "end");
  ASSERT_EQ(order.size(), model.size());
  // Every interval between two held keys (and open ones) visits exactly the
  // holders of keys in it, in key order, and counts them.
  std::vector<Wide> bounds{0, ~Wide{0}};
  for (const auto& [id, k] : model) {
    if (rng() % 50 == 0) bounds.push_back(KeyInterval::wide(k));
  }
  for (Wide lo : bounds) {
    for (Wide hi : bounds) {
      const Wide h = std::min(hi, (Wide{1} << kNumKeyBits) - 1);
      std::vector<uint32_t> got;
      Wide previous = 0;
      order.visit_runs(column, lo, h, [&](const uint32_t* ids, size_t n) {
        for (size_t i = 0; i < n; ++i) {
          const Wide w = KeyInterval::wide(*column.key_of(ids[i]));
          EXPECT_GE(w, previous);
          previous = w;
          got.push_back(ids[i]);
        }
      });
      std::sort(got.begin(), got.end());
      const std::vector<uint32_t> want = brute_range(model, lo, h);
      ASSERT_EQ(got, want);
      ASSERT_EQ(order.count_upto(column, lo, h, SIZE_MAX), want.size());
    }
  }
  // A rebuild from the column gives the same order.
  std::vector<uint32_t> before;
  order.for_each_id([&](uint32_t id) { before.push_back(id); });
  KeyOrder rebuilt;
  rebuilt.rebuild(column);
  expect_valid(rebuilt, column, "rebuilt");
  std::vector<uint32_t> after;
  rebuilt.for_each_id([&](uint32_t id) { after.push_back(id); });
  EXPECT_EQ(before, after);
  EXPECT_EQ(rebuilt.distinct(), order.distinct());
}

INSTANTIATE_TEST_SUITE_P(Patterns, KeyOrderRun,
                         ::testing::Values(Keys::Random, Keys::Ascending, Keys::Descending,
                                           Keys::FewInts, Keys::Wide));

// NumberIndex over a phase of few keys, one of near-unique keys and few keys
// again: both forms and both conversions, checked against the model.
TEST(NumberIndex, AnswersAlikeInBothFormsAndAcrossConversions) {
  std::mt19937_64 rng(3);
  NumericalBitmap column;
  NumberIndex numbers;
  Model model;
  bool saw_column = false;
  bool saw_postings_after_column = false;
  auto check = [&](const std::string& at) {
    const char* reason = "";
    ASSERT_TRUE(numbers.validate(column, &reason)) << at << ": " << reason;
    ASSERT_EQ(numbers.held(), model.size()) << at;
    // Equality of a few held keys and of an absent one.
    for (int probe = 0; probe < 3 && !model.empty(); ++probe) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      const Wide w = KeyInterval::wide(it->second);
      ASSERT_EQ(numbers.eq(column, it->second, nullptr).to_vector(), brute_range(model, w, w))
          << at;
      ASSERT_EQ(numbers.eq_count(column, it->second), brute_range(model, w, w).size()) << at;
    }
    ASSERT_TRUE(numbers.eq(column, NumKey::of_double(-0.5), nullptr).is_empty());
  };
  auto key_for = [&](int phase) {
    return phase == 1 ? NumKey::of_double(std::uniform_real_distribution<double>(0, 1)(rng))
                      : NumKey::of_int(static_cast<int64_t>(rng() % 5));
  };
  for (int phase = 0; phase < 3; ++phase) {
    for (int step = 0; step < 10000; ++step) {
      const uint32_t id = static_cast<uint32_t>(rng() % 2000);
      auto it = model.find(id);
      const int op = static_cast<int>(rng() % 4);
      if (it == model.end()) {
        const NumKey k = key_for(phase);
        numbers.insert(column, k, id);
        model[id] = k;
      } else if (op == 0) {
        numbers.remove(column, it->second, id);
        model.erase(it);
      } else {
        const NumKey k = key_for(phase);
        numbers.move(column, id, it->second, k);
        it->second = k;
      }
      saw_column |= numbers.by_column();
      saw_postings_after_column |= saw_column && !numbers.by_column();
      if (step % 101 == 0)
        check("phase " + std::to_string(phase) + " step " + std::to_string(step));
    }
    check("end of phase " + std::to_string(phase));
  }
  EXPECT_TRUE(saw_column);
  EXPECT_TRUE(saw_postings_after_column);
}

// A bulk writer's batches reach the same contents as inserting one by one,
// whichever form the batch ends in.
TEST(NumberIndex, BufferedInsertsMatchSingleInserts) {
  for (const bool unique : {false, true}) {
    std::mt19937_64 rng(unique ? 1 : 2);
    NumericalBitmap column;
    NumberIndex numbers;
    NumberIndex::Batch batch;
    Model model;
    for (uint32_t id = 0; id < 20000; ++id) {
      const NumKey k = unique ? NumKey::of_double(static_cast<double>(rng() % 1000000) / 7.0)
                              : NumKey::of_int(static_cast<int64_t>(rng() % 30));
      numbers.insert_buffered(column, batch, k, id);
      model[id] = k;
    }
    numbers.flush(column, batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(numbers.by_column(), unique);
    const char* reason = "";
    ASSERT_TRUE(numbers.validate(column, &reason)) << reason;
    EXPECT_EQ(numbers.held(), model.size());
    for (uint32_t id = 0; id < 20000; id += 977) {
      const Wide w = KeyInterval::wide(model[id]);
      EXPECT_EQ(numbers.eq(column, model[id], nullptr).to_vector(), brute_range(model, w, w));
    }
  }
}

}  // namespace
}  // namespace kavrel
