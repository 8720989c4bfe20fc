// SipHash and the per-thread key source of the sharded maps.
#include "index/core/structures/shards/sharded_hash_map.h"

#include <cstring>
#include <random>

namespace kavrel {
namespace {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  explicit SipState(SipKeys k)
      : v0(k.k0 ^ 0x736f6d6570736575ull),
        v1(k.k1 ^ 0x646f72616e646f6dull),
        v2(k.k0 ^ 0x6c7967656e657261ull),
        v3(k.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(uint64_t m, int c_rounds) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  }

  uint64_t finish(int d_rounds) {
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

uint64_t load_le64(const unsigned char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (8 * i);
  return w;
}

}  // namespace

uint64_t siphash_bytes(int c_rounds, int d_rounds, SipKeys keys, std::string_view bytes) {
  SipState s(keys);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  while (n >= 8) {
    s.absorb(load_le64(p, 8), c_rounds);
    p += 8;
    n -= 8;
  }
  // Last block: the remaining bytes, with the total length (mod 256) in the top byte.
  s.absorb(load_le64(p, n) | (static_cast<uint64_t>(bytes.size() & 0xff) << 56), c_rounds);
  return s.finish(d_rounds);
}

uint64_t siphash13_u64(SipKeys keys, uint64_t value) {
  // Eight message bytes: one full block, then the length-only block (8 << 56).
  SipState s(keys);
  s.absorb(value, 1);
  s.absorb(uint64_t{8} << 56, 1);
  return s.finish(3);
}

SipKeys next_sip_keys() {
  // Seeded once per thread; advancing k0 keeps every map's keys distinct
  // without paying for the random device on each map.
  thread_local SipKeys keys = [] {
    std::random_device rd;
    auto word = [&rd] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
    SipKeys k;
    k.k0 = word();
    k.k1 = word();
    return k;
  }();
  SipKeys out = keys;
  keys.k0 += 1;
  return out;
}

}  // namespace kavrel
