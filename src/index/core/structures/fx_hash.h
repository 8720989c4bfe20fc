// The system's fast non-cryptographic hashing.
//
// FxHasher32: h = (h + w) * 0x93d765dd over 32-bit words, rotated left by 15 at
// the end. hash_bytes64: a 64-bit digest of a byte string (the string digest
// that enters value hashes and interner keys). Neither is keyed; use them only
// where an adversary cannot choose collisions that matter (the exact-value maps
// re-hash with a per-map random key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kavrel {

class FxHasher32 {
 public:
  void write_u32(uint32_t w) { h_ = (h_ + w) * 0x93d765ddu; }
  void write_u64(uint64_t w) {
    write_u32(static_cast<uint32_t>(w));
    write_u32(static_cast<uint32_t>(w >> 32));
  }
  uint64_t finish() const { return static_cast<uint64_t>((h_ << 15) | (h_ >> 17)); }

 private:
  uint32_t h_ = 0;
};

inline uint64_t fx_hash_u32(uint32_t key) {
  FxHasher32 h;
  h.write_u32(key);
  return h.finish();
}

// 64-bit digest of bytes: 8-byte blocks mixed with a multiply-xorshift, then a
// final avalanche (the finaliser of MurmurHash3's 64-bit variant).
inline uint64_t hash_bytes64(std::string_view bytes) {
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0xCBF29CE484222325ull ^ (bytes.size() * k);
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ (w * k)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ (w * k)) * 0xFF51AFD7ED558CCDull;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace kavrel
