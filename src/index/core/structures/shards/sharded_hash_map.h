// ShardedHashMap<K, V>: the exact-value map of a value index, split over
// independently read-write-locked shards.
//
// Guarantees:
//  - The shard of a key depends only on its cached 64-bit hash h:
//    shard_index(h) = FxHasher32 over the words of h (low word first, with the
//    final rotation) & mask. Equal keys have equal cached hashes, hence share a
//    shard and, within it, an entry.
//  - Each shard is its own hash map, hashing keys with SipHash-1-3 of the cached
//    hash under random keys drawn for that shard alone, so an adversary who
//    controls values cannot predict collisions within a shard.
//  - The map's own operations hold at most one shard lock at a time (all
//    shards share one rank in sync/lock_order.h). Shards of different hashes
//    never contend.
//  - Copies share the shards (the shard array is a shared handle); a guard
//    returned by get_shard/read_shard must not outlive every holder of the map.
//  - A poisoned shard lock (a FatalError raised while it was write-held) makes
//    every later access to that shard throw FatalError: get_shard, read_shard,
//    get, size_all, all_empty, the shard visits and validate throw it. A new
//    map (and next_sip_keys on a thread's first call) throws std::bad_alloc;
//    get throws what copying a V throws.
//
// K must provide `uint64_t cached_hash() const` and `bool operator==(const K&) const`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/core/structures/fx_hash.h"
#include "sync/fatal_error.h"
#include "sync/rw_lock.h"

namespace kavrel {

// The 128-bit key of a SipHash instance.
struct SipKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  bool operator==(const SipKeys&) const = default;
};

// SipHash-1-3 of the 8 little-endian bytes of `value`.
uint64_t siphash13_u64(SipKeys keys, uint64_t value);

// SipHash-c-d of arbitrary bytes (the reference definition; siphash13_u64 equals
// siphash_bytes(1, 3, ...) of the value's 8 little-endian bytes).
uint64_t siphash_bytes(int c_rounds, int d_rounds, SipKeys keys, std::string_view bytes);

// Fresh keys for a new hash map: per-thread random keys, seeded once per thread
// from std::random_device and advanced on every call, so no two maps created
// by one thread share keys.
SipKeys next_sip_keys();

// Hash of a shard's map: SipHash-1-3 of the key's cached hash under the map's keys.
template <typename K>
struct ShardKeyHash {
  SipKeys keys;
  size_t operator()(const K& key) const {
    return static_cast<size_t>(siphash13_u64(keys, key.cached_hash()));
  }
};

template <typename K>
struct ShardKeyEq {
  bool operator()(const K& a, const K& b) const { return a == b; }
};

template <typename K, typename V>
class ShardedHashMap {
 public:
  using Map = std::unordered_map<K, V, ShardKeyHash<K>, ShardKeyEq<K>>;
  using Shard = RwLock<Map>;
  using WriteGuard = typename Shard::WriteGuard;
  using ReadGuard = typename Shard::ReadGuard;

  static constexpr uint32_t kDefaultShardCount = 16;

  ShardedHashMap() : ShardedHashMap(kDefaultShardCount) {}

  // `count` empty shards; count must be a non-zero power of two (FatalError
  // otherwise). The system always passes 16.
  static ShardedHashMap with_shard_count(uint32_t count) { return ShardedHashMap(count); }

  uint32_t shard_count() const { return shard_count_; }

  size_t shard_index(uint64_t cached_hash) const {
    FxHasher32 h;
    h.write_u64(cached_hash);
    return static_cast<size_t>(h.finish() & mask_);
  }

  // The write-locked shard holding keys with this cached hash.
  WriteGuard get_shard(uint64_t cached_hash) {
    return (*shards_)[shard_index(cached_hash)].write();
  }

  // The read-locked shard holding keys with this cached hash.
  ReadGuard read_shard(uint64_t cached_hash) const {
    return (*shards_)[shard_index(cached_hash)].read();
  }

  // A copy of the value stored under `key`, or nullopt. Never inserts.
  std::optional<V> get(const K& key) const {
    ReadGuard shard = read_shard(key.cached_hash());
    auto it = shard->find(key);
    if (it == shard->end()) return std::nullopt;
    return it->second;
  }

  // Sum of the shard sizes, each read under its own lock in turn: exact only
  // when no writer runs concurrently.
  size_t size_all() const {
    size_t total = 0;
    for (uint32_t i = 0; i < shard_count_; ++i) total += (*shards_)[i].read()->size();
    return total;
  }

  // True if every shard is empty (same caveat as size_all).
  bool all_empty() const {
    for (uint32_t i = 0; i < shard_count_; ++i) {
      if (!(*shards_)[i].read()->empty()) return false;
    }
    return true;
  }

  // Calls f(Map&) on each shard in index order, each under its write lock,
  // releasing it before the next one is taken.
  template <class F>
  void for_each_shard_write(F&& f) {
    for (uint32_t i = 0; i < shard_count_; ++i) {
      WriteGuard shard = (*shards_)[i].write();
      f(*shard);
    }
  }

  // Calls f(const Map&) on each shard in index order, each under its read lock.
  template <class F>
  void for_each_shard_read(F&& f) const {
    for (uint32_t i = 0; i < shard_count_; ++i) {
      ReadGuard shard = (*shards_)[i].read();
      f(*shard);
    }
  }

  // Gives every shard `rank` (sync/lock_order.h); before the map is shared.
  void set_rank(uint32_t rank) {
    for (uint32_t i = 0; i < shard_count_; ++i) (*shards_)[i].set_rank(rank);
  }

  // Checks that every key lives in the shard of its cached hash and that
  // `valid_entry(const K&, const V&, const char** reason)` holds for every
  // entry, each shard read under its own lock in turn; on failure returns false
  // and sets `reason`.
  template <class F>
  bool validate(const char** reason, F&& valid_entry) const {
    bool ok = true;
    for (uint32_t i = 0; i < shard_count_ && ok; ++i) {
      ReadGuard shard = (*shards_)[i].read();
      for (const auto& [key, value] : *shard) {
        if (shard_index(key.cached_hash()) != i) {
          *reason = "key stored in another shard than its hash's";
          ok = false;
        } else {
          ok = valid_entry(key, value, reason);
        }
        if (!ok) break;
      }
    }
    return ok;
  }

  // The SipHash keys of shard `index` (FatalError if out of range).
  SipKeys shard_keys(size_t index) const {
    if (index >= shard_count_) fatal_index_out_of_bounds(index, shard_count_);
    return (*shards_)[index].read()->hash_function().keys;
  }

 private:
  friend struct StructureTestAccess;

  static uint32_t checked_count(uint32_t count) {
    if (count == 0 || (count & (count - 1)) != 0) {
      fatal("shard count must be a non-zero power of two, got " + std::to_string(count));
    }
    return count;
  }

  explicit ShardedHashMap(uint32_t count)
      : shards_(std::make_shared<std::vector<Shard>>(checked_count(count))),
        shard_count_(count),
        mask_(count - 1) {
    // Nobody else can see the shards yet, so they are set up without locking.
    for (uint32_t i = 0; i < count; ++i) {
      Map fresh(0, ShardKeyHash<K>{next_sip_keys()}, ShardKeyEq<K>{});
      (*shards_)[i].unsafe_get().swap(fresh);
    }
  }

  std::shared_ptr<std::vector<Shard>> shards_;
  uint32_t shard_count_;
  uint32_t mask_;
};

}  // namespace kavrel
