// ShardedHashMap: shard choice from the cached hash, equality-based entries,
// per-shard keyed hashing and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "index/core/structures/shards/sharded_hash_map.h"
#include "sync/fatal_error.h"
#include "test_support.h"

namespace kavrel {
namespace {

using test_support::run_with_deadline;

// A stand-in for a classified value: two representations of one number (a
// built-in and a NumPy-like one) compare equal and carry equal cached hashes.
struct Num {
  int64_t value;
  bool numpy_like = false;
  uint64_t hash = 0;

  static Num of(int64_t v, bool numpy_like = false) {
    // Deliberately weak: makes collisions between different values easy to build.
    return Num{v, numpy_like, static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull};
  }
  uint64_t cached_hash() const { return hash; }
  bool operator==(const Num& other) const { return value == other.value; }
};

using NumMap = ShardedHashMap<Num, int>;

// NumMap::validate with every entry accepted: only the placement is checked.
::testing::AssertionResult placed_by_hash(const NumMap& map) {
  const char* reason = "";
  if (map.validate(&reason, [](const Num&, int, const char**) { return true; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reason;
}

// The shard formula restated independently of the class: the 32-bit
// multiplicative hasher over the low then the high word, rotated left by 15.
size_t expected_shard(uint64_t h, uint32_t mask) {
  uint32_t x = 0;
  for (uint32_t w : {static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)}) {
    x = (x + w) * 0x93d765ddu;
  }
  x = (x << 15) | (x >> 17);
  return x & mask;
}

TEST(ShardedHashMap, ShardDependsOnlyOnTheCachedHashThroughTheFxFormula) {
  NumMap a;
  NumMap b;
  EXPECT_EQ(a.shard_count(), 16u);
  const uint64_t hashes[] = {0, 1, 0xdeadbeefcafebabeull, 1ull << 32, ~0ull, 0x0123456789abcdefull};
  for (uint64_t h : hashes) {
    EXPECT_EQ(a.shard_index(h), expected_shard(h, 15)) << std::hex << h;
    EXPECT_EQ(b.shard_index(h), a.shard_index(h)) << std::hex << h;
  }
  // Worked out separately, word by word and then the rotation; the shard is the
  // low 4 bits of the full 32-bit hash.
  EXPECT_EQ(a.shard_index(0), 0u);
  EXPECT_EQ(a.shard_index(1), 15u);                     // full hash 0x106487df
  EXPECT_EQ(a.shard_index(0xdeadbeefcafebabeull), 3u);  // full hash 0xbf40aa33
  EXPECT_EQ(a.shard_index(1ull << 32), 11u);            // full hash 0xb2eec9eb
  EXPECT_EQ(a.shard_index(~0ull), 5u);                  // full hash 0x3cad2e35

  std::set<size_t> used;
  for (uint64_t h = 0; h < 256; ++h) used.insert(a.shard_index(h * 0x9E3779B97F4A7C15ull));
  EXPECT_EQ(used.size(), 16u);  // every shard is reachable

  auto four = NumMap::with_shard_count(4);
  EXPECT_EQ(four.shard_count(), 4u);
  for (uint64_t h : hashes) EXPECT_EQ(four.shard_index(h), expected_shard(h, 3));
  EXPECT_THROW(NumMap::with_shard_count(0), FatalError);
  EXPECT_THROW(NumMap::with_shard_count(12), FatalError);
}

TEST(ShardedHashMap, EqualKeysShareOneShardAndOneEntry) {
  NumMap map;
  Num builtin = Num::of(7);
  Num numpy = Num::of(7, /*numpy_like=*/true);
  ASSERT_EQ(map.shard_index(builtin.cached_hash()), map.shard_index(numpy.cached_hash()));

  map.get_shard(builtin.cached_hash())->emplace(builtin, 1);
  EXPECT_EQ(map.get(numpy), 1);
  {
    auto shard = map.get_shard(numpy.cached_hash());
    (*shard)[numpy] += 10;
    EXPECT_EQ(shard->size(), 1u);
  }
  EXPECT_EQ(map.get(builtin), 11);
  EXPECT_EQ(map.size_all(), 1u);
}

TEST(ShardedHashMap, GetOfAnAbsentKeyReturnsNothingAndCreatesNothing) {
  NumMap map;
  EXPECT_TRUE(map.all_empty());
  EXPECT_EQ(map.get(Num::of(3)), std::nullopt);
  EXPECT_TRUE(map.all_empty());
  EXPECT_EQ(map.size_all(), 0u);

  // Same cached hash, different value: same shard, but not the same entry.
  Num present = Num::of(3);
  Num collider{4, false, present.hash};
  map.get_shard(present.cached_hash())->emplace(present, 30);
  EXPECT_EQ(map.get(collider), std::nullopt);
  EXPECT_EQ(map.size_all(), 1u);
  EXPECT_FALSE(map.all_empty());
  EXPECT_EQ(map.read_shard(present.cached_hash())->count(collider), 0u);
}

TEST(ShardedHashMap, EveryShardOfEveryMapGetsItsOwnSipKeys) {
  NumMap a;
  NumMap b;
  std::set<std::pair<uint64_t, uint64_t>> keys;
  for (const NumMap* m : {&a, &b}) {
    for (uint32_t i = 0; i < m->shard_count(); ++i) {
      SipKeys k = m->shard_keys(i);
      keys.insert({k.k0, k.k1});
    }
  }
  EXPECT_EQ(keys.size(), 32u);
  EXPECT_THROW(a.shard_keys(16), FatalError);

  // Another thread draws from its own, independently seeded key stream.
  SipKeys here = next_sip_keys();
  SipKeys there = std::async(std::launch::async, [] { return next_sip_keys(); }).get();
  EXPECT_NE(here, there);

  // The same value hashes differently under different keys.
  SipKeys k0 = a.shard_keys(0);
  SipKeys k1 = b.shard_keys(0);
  EXPECT_NE(siphash13_u64(k0, 42), siphash13_u64(k1, 42));
}

TEST(SipHash, MatchesThePublishedVectorAndTheByteFormForEightBytes) {
  // Key 00..0f, message 00..0e: the example of the SipHash paper (SipHash-2-4).
  SipKeys key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string msg;
  for (char c = 0; c < 15; ++c) msg.push_back(c);
  EXPECT_EQ(siphash_bytes(2, 4, key, msg), 0xa129ca6149be45e5ull);

  // The fast 1-3 form of a u64 is the byte form over its 8 little-endian bytes.
  for (uint64_t v : {0ull, 1ull, 0x0102030405060708ull, ~0ull}) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    EXPECT_EQ(siphash13_u64(key, v), siphash_bytes(1, 3, key, bytes)) << v;
  }
  EXPECT_NE(siphash13_u64(key, 1), siphash13_u64(key, 2));
}

TEST(ShardedHashMap, CopiesShareShardsAndShardWalksSeeEveryEntry) {
  NumMap map;
  NumMap alias = map;
  for (int64_t v = 0; v < 100; ++v) {
    Num k = Num::of(v);
    alias.get_shard(k.cached_hash())->emplace(k, static_cast<int>(v));
  }
  EXPECT_EQ(map.size_all(), 100u);
  EXPECT_TRUE(placed_by_hash(map));
  EXPECT_EQ(map.get(Num::of(42)), 42);

  map.for_each_shard_write([](NumMap::Map& shard) {
    for (auto it = shard.begin(); it != shard.end();) {
      it = (it->second % 2 == 0) ? shard.erase(it) : std::next(it);
    }
  });
  size_t seen = 0;
  alias.for_each_shard_read([&](const NumMap::Map& shard) {
    for (const auto& [k, v] : shard) {
      EXPECT_EQ(v % 2, 1);
      ++seen;
    }
  });
  EXPECT_EQ(seen, 50u);
  EXPECT_EQ(alias.get(Num::of(42)), std::nullopt);
}

TEST(ShardedHashMap, ConcurrentWritersAndReadersKeepEveryUpdate) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 2000;
  constexpr int kSharedBumps = 5000;
  NumMap map;
  const Num shared = Num::of(-1);
  run_with_deadline(std::chrono::seconds(60), [&] {
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        // Each writer owns a disjoint range of values, spread over all shards,
        // and every writer also bumps one common key.
        for (int i = 0; i < kPerWriter; ++i) {
          Num k = Num::of(static_cast<int64_t>(t) * kPerWriter + i);
          map.get_shard(k.cached_hash())->emplace(k, t);
          if (i < kSharedBumps / kWriters) ++(*map.get_shard(shared.cached_hash()))[shared];
        }
      });
    }
    std::thread reader([&] {
      while (!stop.load()) {
        for (int64_t v = 0; v < 64; ++v) {
          auto got = map.get(Num::of(v));
          if (got) {
            EXPECT_EQ(*got, 0);  // values 0..63 belong to writer 0
          }
        }
      }
    });
    for (auto& th : threads) th.join();
    stop.store(true);
    reader.join();
  });
  EXPECT_EQ(map.size_all(), static_cast<size_t>(kWriters * kPerWriter + 1));
  EXPECT_TRUE(placed_by_hash(map));
  EXPECT_EQ(map.get(shared), (kSharedBumps / kWriters) * kWriters);
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_EQ(map.get(Num::of(static_cast<int64_t>(t) * kPerWriter + kPerWriter - 1)), t);
  }
}

}  // namespace
}  // namespace kavrel
