/*
 * Sorts positions instead of moving the caller's keys: ascending input returns at once, fewer than
 * 256 keys take a comparison sort, and larger batches are scattered digit by digit between two
 * buffers.
 */
#include "index/core/structures/radix_order.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace kavrel {

std::vector<uint32_t> order_by_keys(const uint64_t* keys, size_t n) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  if (n < 2) return order;
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = keys[i - 1] <= keys[i];
  if (ascending) return order;
  if (n < 256) {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    return order;
  }
  constexpr int kBits = 11;
  // Rounds up: 74 / 11 gives 6, the last pass covering the 9 bits from bit 55.
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  constexpr uint32_t kDigits = 1u << kBits;
  // Every pass's histogram from one read of the keys.
  std::vector<std::array<uint32_t, kDigits>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (size_t i = 0; i < n; ++i)
    for (int p = 0; p < kPasses; ++p) ++counts[p][(keys[i] >> (p * kBits)) & (kDigits - 1)];
  // Key and position travel together, so each pass reads one array in order.
  struct Item {
    uint64_t key;
    uint32_t at;
  };
  std::vector<Item> items(n), spare(n);
  for (size_t i = 0; i < n; ++i) items[i] = Item{keys[i], static_cast<uint32_t>(i)};
  for (int p = 0; p < kPasses; ++p) {
    auto& c = counts[p];
    const int shift = p * kBits;
    // Passes only permute the items, so counts from the input order stay valid and keys[0] can
    // represent all.
    if (c[(keys[0] >> shift) & (kDigits - 1)] == n) continue;  // one digit for all
    uint32_t at = 0;
    // Counts become start offsets: 3, 0, 2 turns into 0, 3, 3.
    for (uint32_t& slot : c) {
      const uint32_t here = slot;
      slot = at;
      at += here;
    }
    // Must run front to back: ties keep the order set by lower digits.
    for (const Item& it : items) spare[c[(it.key >> shift) & (kDigits - 1)]++] = it;
    items.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) order[i] = items[i].at;
  return order;
}

}  // namespace kavrel
